/*
 * Pins down the text rules an update rests on: which address is asked, how a version becomes a
 * folder, which digest in a checksum list belongs to an asset, and what the asset and its staged
 * copy are called. Inputs are literals and results are compared as exact strings, error texts
 * included, so rewording a message breaks a test. The release address test also depends on the
 * process environment, which it changes through ScopedEnv objects.
 */
#include "updater/release.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "net/url.h"
#include "state/support.h"

namespace velon::updater {
namespace {

// Exactly 64 hex digits; the line length test below counts on that.
const std::string kHex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(ChecksumList, FindsTheAssetsDigest) {
  struct Case {
    const char* name;
    std::string list;
    std::string digest;  // empty: not contained
  };
  const std::string other = std::string(64, 'e');
  // Malformed lines and missing names end in the same "does not contain" error. In the short
  // digest case the second line would match, yet nothing is found: a 63-digit digest ends the
  // search instead of being skipped, while blank lines are passed over.
  const Case cases[] = {
      {"binary marker", other + " *other.exe\n" + kHex + " *velon.exe\n", kHex},
      {"text mode, two spaces", kHex + "  velon.exe\n", kHex},
      {"upper case digest kept as listed", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08 velon.exe",
       "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"},
      {"CRLF and tabs", other + "\tother.exe\r\n" + kHex + "\t*velon.exe\r\n", kHex},
      {"last line without line feed", "\n\n" + kHex + " velon.exe", kHex},
      {"three fields", kHex + " *velon.exe extra\n", ""},
      {"name only in part", kHex + " *velon.exe.sig\n" + kHex + " old-velon.exe\n", ""},
      {"marker twice", kHex + " **velon.exe\n", ""},
      {"short digest stops the search", kHex.substr(1) + " velon.exe\n" + kHex + " velon.exe\n", ""},
      {"empty list", "", ""},
  };
  for (const Case& c : cases) {
    auto found = checksumFor(c.list, "velon.exe");
    if (c.digest.empty()) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().text(), "SHA256SUMS does not contain velon.exe") << c.name;
    } else {
      ASSERT_TRUE(found) << c.name << ": " << found.error().text();
      EXPECT_EQ(*found, c.digest) << c.name;
    }
  }
}

TEST(ChecksumList, ALineLongerThan64KiBEndsTheReading) {
  // One character over the limit. The second line would match, so the length error shows that
  // reading stops here.
  std::string list = std::string(kMaxChecksumLine + 1, '#') + "\n" + kHex + " velon.exe\n";
  auto found = checksumFor(list, "velon.exe");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "read SHA256SUMS: line longer than 64 KiB");
  // 64 KiB itself is not longer, with or without a carriage return before its line feed.
  for (std::string_view end : {"\n", "\r\n"}) {
    // The '#' line holds no digest but is within the limit, so the search goes on to the next
    // line.
    EXPECT_TRUE(checksumFor(std::string(kMaxChecksumLine, '#') + std::string(end) + kHex + " velon.exe\n", "velon.exe"));
  }
  // 64 digits and a space take 65 characters, so this name fills the line exactly to the limit;
  // substr(65) below is the name.
  std::string asset = kHex + " " + std::string(kMaxChecksumLine - 65, 'v');
  ASSERT_EQ(asset.size(), kMaxChecksumLine);
  EXPECT_EQ(checksumFor(asset, asset.substr(65)).value_or(""), kHex) << "a last line without its line feed";
}

TEST(ReleaseAddress, EnvironmentOverridesTheBuiltInServer) {
  state::testing::ScopedEnv unset("VELON_COMPANION_RELEASE_URL", std::nullopt);
  auto builtIn = net::parseUrl(releaseBaseUrl());
  ASSERT_TRUE(builtIn) << releaseBaseUrl();
  EXPECT_EQ(builtIn->scheme, "https");
  EXPECT_EQ(builtIn->target, "/downloads/companion");
  {
    // An empty value counts as unset and falls back to the built-in address.
    state::testing::ScopedEnv empty("VELON_COMPANION_RELEASE_URL", "");
    EXPECT_EQ(releaseBaseUrl(), std::string(defaultReleaseUrl()));
  }
  state::testing::ScopedEnv set("VELON_COMPANION_RELEASE_URL", "https://mirror.example/velon//");
  EXPECT_EQ(releaseBaseUrl(), "https://mirror.example/velon/") << "one trailing slash goes";
}

TEST(ReleaseFolder, VersionsAreOnePathSegment) {
  struct Case {
    const char* version;
    const char* folder;
  };
  // Slashes are encoded too, so "../../etc" stays one segment under the base. Encoding goes byte
  // by byte: é is two bytes in UTF-8, hence %C3%A9.
  const Case cases[] = {
      {"2.1.0", "https://r.example/c/2.1.0"},
      {"2.1.0-rc.1+build~5", "https://r.example/c/2.1.0-rc.1%2Bbuild~5"},
      {"2.1.0 beta/x", "https://r.example/c/2.1.0%20beta%2Fx"},
      {"../../etc?x#y", "https://r.example/c/..%2F..%2Fetc%3Fx%23y"},
      {"\xc3\xa9", "https://r.example/c/%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(releaseFolder("https://r.example/c", c.version), c.folder) << c.version;
}

TEST(ReleaseManifest, VersionLosesOneLeadingV) {
  // Just one lower-case v goes: "vv2" keeps its second, and a lone "v" leaves an empty version.
  EXPECT_EQ(latestVersion("v2.1.0"), "2.1.0");
  EXPECT_EQ(latestVersion("2.1.0"), "2.1.0");
  EXPECT_EQ(latestVersion("vv2"), "v2");
  EXPECT_EQ(latestVersion("v"), "");
  EXPECT_EQ(latestVersion("V2"), "V2");
}

TEST(ReleaseManifest, OnlyTheFirstJsonValueCounts) {
  EXPECT_EQ(firstJsonValue("  {\"version\":\"2\"}  {\"version\":\"3\"}"), "  {\"version\":\"2\"}");
  // Brackets inside a string don't count and the escaped quote doesn't end it, so the value closes
  // at the brace before " tail".
  EXPECT_EQ(firstJsonValue("{\"a\":\"}\\\"]\",\"b\":[{}]} tail"), "{\"a\":\"}\\\"]\",\"b\":[{}]}");
  // A value that never closes comes back whole.
  EXPECT_EQ(firstJsonValue("{\"cut\":\"at 1 MiB"), "{\"cut\":\"at 1 MiB");
  EXPECT_EQ(firstJsonValue("null"), "null");
}

TEST(ReleaseAsset, NamesProgramSystemArchitectureAndSuffix) {
#ifdef _WIN32
  EXPECT_EQ(releaseAssetName(), "velon-companion-windows-amd64.exe");
  // The suffix follows the full file name, so the staged name still ends in .exe.
  EXPECT_EQ(stagedPath("C:\\Program Files\\Velon Companion\\velon-companion.exe"),
            "C:\\Program Files\\Velon Companion\\velon-companion.exe.new.exe");
#else
  EXPECT_EQ(releaseAssetName(), "velon-companion-linux-amd64");
  EXPECT_EQ(stagedPath("/usr/local/lib/velon-companion/velon-companion"),
            "/usr/local/lib/velon-companion/velon-companion.new");
#endif
}

}  // namespace
}  // namespace velon::updater
