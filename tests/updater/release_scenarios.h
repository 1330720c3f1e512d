#pragma once
// The release server of the update tests: each scenario is a base address "/<name>" on one
// HTTPS server, holding latest.json and release folders as the case needs. The same server
// runs in the Linux tests and, as velon-test-release-server, for the Windows tests.

#include <string>
#include <string_view>

#include "net/test_server.h"

namespace velon::updater::testing {

// The asset names the server lists and serves in every release folder.
inline constexpr std::string_view kWindowsAsset = "velon-companion-windows-amd64.exe";
inline constexpr std::string_view kLinuxAsset = "velon-companion-linux-amd64";

// The answer to a request for target (path and query). Unknown targets get 404.
net::testing::TestReply releaseReply(const std::string& target);

// The program a scenario serves as its asset (the same bytes for every asset name).
const std::string& programOf(std::string_view scenario);

}  // namespace velon::updater::testing
