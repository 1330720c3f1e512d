#pragma once
// The release server's layout and formats: latest.json under the base address, and in each
// release's folder the checksum list SHA256SUMS and the program for each system.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velon::updater {

inline constexpr std::size_t kManifestLimit = 1 << 20;
inline constexpr std::size_t kChecksumsLimit = 1 << 20;
inline constexpr std::size_t kAssetLimit = 100 << 20;
// Longer lines (not counting their line end) end the reading of the checksum list.
inline constexpr std::size_t kMaxChecksumLine = 64 * 1024;

// VELON_COMPANION_RELEASE_URL when set and not empty, else the built-in release address;
// one trailing "/" removed.
std::string releaseBaseUrl();
// The built-in release address.
std::string_view defaultReleaseUrl();

// The base address without one trailing "/".
std::string trimBase(std::string_view base);

// The manifest's version without one leading "v".
std::string latestVersion(std::string_view manifestVersion);

// The version as one URL path segment: everything but unreserved characters percent-encoded.
std::string escapePathSegment(std::string_view segment);

// base + "/" + the escaped version.
std::string releaseFolder(std::string_view base, std::string_view version);

// "velon-companion-windows-amd64.exe": program, system, architecture and executable suffix.
std::string releaseAssetName();

// The digest listed for the asset in a checksum list (lines of a digest and a file name, the
// name perhaps marked binary with a leading "*"). Fails when the asset is not listed, or its
// digest is not 64 characters long, or a line is longer than kMaxChecksumLine.
Result<std::string> checksumFor(std::string_view list, std::string_view asset);

// The first JSON value of text, for bodies that may carry more after it; the whole text when
// the value does not end.
std::string_view firstJsonValue(std::string_view text);

// Where a verified download waits beside the running executable.
std::string stagedPath(std::string_view executable);

}  // namespace velon::updater
