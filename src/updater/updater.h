#pragma once
// Self-update: asks the release server for the latest version and, when it differs from this
// build, downloads the release's checksum list and program, checks the program's SHA-256
// against the list and stages it beside the running executable. What it downloads is never
// run; the administrator replaces the executable.

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "service/executable.h"
#include "updater/release.h"

namespace velon::updater {

// Each request, with its redirects and its whole body, ends within this.
inline constexpr std::chrono::seconds kRequestTimeout{60};

struct UpdateOptions {
  std::string baseUrl;  // empty: releaseBaseUrl()
  net::HttpClientOptions http;
  std::chrono::milliseconds requestTimeout = kRequestTimeout;
  std::size_t assetLimit = kAssetLimit;  // tests keep their downloads small
  service::ExecutableLocator executable = service::runningExecutable;
};

struct UpdateResult {
  std::string current;
  std::string latest;
  bool restartNeeded = false;
  std::string message;
};

// Fails with "updates require a versioned release build" for an empty or "dev" version.
Result<UpdateResult> Update(const Context& ctx, std::string_view currentVersion, const UpdateOptions& options = {});

}  // namespace velon::updater
