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
#include "updater/signature.h"

namespace velon::updater {

// Each request, with its redirects and its whole body, ends within this.
inline constexpr std::chrono::seconds kRequestTimeout{60};

struct UpdateOptions {
  std::string baseUrl;  // empty: releaseBaseUrl()
  net::HttpClientOptions http;
  std::chrono::milliseconds requestTimeout = kRequestTimeout;
  std::size_t assetLimit = kAssetLimit;  // tests keep their downloads small
  service::ExecutableLocator executable = service::runningExecutable;
  SignatureReader signature = readSignature;
};

struct UpdateResult {
  std::string current;
  std::string latest;
  bool restartNeeded = false;
  std::string message;
};

// Writes the verified download beside the executable (its path + ".new.exe") and returns the
// message that tells how to finish. When the executable is signed, the download is staged only
// if it is signed by the same publisher (sameSigner); it is checked under a name of its own
// first, so that a refused download is never found at the staged path.
Result<std::string> stageUpdate(const std::string& executable, std::string_view bytes, const SignatureReader& signature);

// Fails with "updates require a versioned release build" for an empty or "dev" version.
Result<UpdateResult> Update(const Context& ctx, std::string_view currentVersion, const UpdateOptions& options = {});

}  // namespace velon::updater
