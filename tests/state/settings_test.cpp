/*
 * Checks how feature switches are changed, loaded and saved. The first tests work on `Settings` in
 * memory; the fixture tests then go through `LoadSettings` and `SaveSettings` on a temporary
 * directory. Loading consults the `VELON_COMPANION_FEATURES` variable first, then `settings.json`,
 * and falls back to defaults when the file is missing. Failures are told apart by the start of the
 * error text, so those prefixes are part of what is pinned here.
 */
#include "state/settings.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "support.h"

namespace velon::state {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::readText;
using testing::writeText;

// Expected both from `Set` and from `LoadSettings` with the variable set, so the two routes must
// report a bad name with identical text, including the order of the listed names.
constexpr std::string_view kUnknownPower =
    "unknown feature \"Power\"; use one of network-scan, power, power.shutdown, power.restart, "
    "power.sleep, power.lock, remote-bridge";

// A default `Settings` has the scan and all power commands on. Starting from everything off lets a
// test see exactly which members a name switches on.
Settings allOff() {
  Settings s;
  s.networkScan = false;
  s.power = PowerSettings{false, false, false, false};
  s.remoteBridge = false;
  return s;
}

// Each test gets its own directory and starts with the feature variable unset. A value inherited
// from the environment would replace the file and make the file tests meaningless.
class SettingsTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv features{"VELON_COMPANION_FEATURES", std::nullopt};
  std::filesystem::path file() const { return dir.path() / "settings.json"; }
};

TEST(SettingsSet, EachNameSwitchesItsOwnMembers) {
  struct Case {
    std::string_view name;
    Settings expected;
  };
  // Builds an expected value that differs from `allOff()` only by the given change, so a name that
  // also touches a neighbouring member fails the comparison.
  auto with = [](auto change) {
    Settings s = allOff();
    change(s);
    return s;
  };
  const Case cases[] = {
      {"network-scan", with([](Settings& s) { s.networkScan = true; })},
      {"power", with([](Settings& s) { s.power = PowerSettings{}; })},
      {"power.shutdown", with([](Settings& s) { s.power.shutdown = true; })},
      {"power.restart", with([](Settings& s) { s.power.restart = true; })},
      {"power.sleep", with([](Settings& s) { s.power.sleep = true; })},
      {"power.lock", with([](Settings& s) { s.power.lock = true; })},
      {"remote-bridge", with([](Settings& s) { s.remoteBridge = true; })},
  };
  for (const Case& c : cases) {
    Settings on = allOff();
    ASSERT_TRUE(on.Set(c.name, true)) << c.name;
    EXPECT_EQ(on, c.expected) << c.name;
    // Switching off again undoes exactly that change.
    ASSERT_TRUE(on.Set(c.name, false)) << c.name;
    EXPECT_EQ(on, allOff()) << c.name;
  }
}

TEST(SettingsSet, UnknownNamesAreRefusedAndChangeNothing) {
  // The names are switched off on a default `Settings`, where scan and power are on. A lenient
  // match of "Power" or "network_scan" would therefore show up as a changed member.
  for (std::string_view name : {"Power", "power.", "", "network_scan", "power.all"}) {
    Settings s;
    auto result = s.Set(name, false);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(s, Settings{}) << name;
  }
  Settings s;
  EXPECT_EQ(s.Set("Power", true).error().text(), kUnknownPower);
  // The refused name is escaped inside the message: the quote becomes `\"` and the line break
  // becomes `\n`, which keeps the error on one line.
  EXPECT_EQ(s.Set("a\"b\n", true).error().text(),
            "unknown feature \"a\\\"b\\n\"; use one of " + featureNamesText());
}

TEST(PowerSettingsAny, TrueWhenAnyCommandIsOn) {
  EXPECT_FALSE((PowerSettings{false, false, false, false}.Any()));
  EXPECT_TRUE((PowerSettings{false, false, false, true}.Any()));
  EXPECT_TRUE((PowerSettings{true, false, false, false}.Any()));
  EXPECT_TRUE(PowerSettings{}.Any());
}

TEST_F(SettingsTest, FeatureVariableReplacesTheFile) {
  struct Case {
    std::string_view value;
    Settings expected;
  };
  // Expected for " power ,\tremote-bridge ,,": spaces and tabs around items are trimmed and empty
  // items skipped, leaving two names applied to an all-off start.
  Settings powerAndBridge = allOff();
  powerAndBridge.power = PowerSettings{};
  powerAndBridge.remoteBridge = true;
  // Three single commands are listed, so sleep, the third member, stays off. Had loading started
  // from the defaults, it would have been on.
  Settings noSleep = allOff();
  noSleep.power = PowerSettings{true, true, false, true};
  const Case cases[] = {
      {"", allOff()},
      {" , ,", allOff()},
      {" power ,\tremote-bridge ,,", powerAndBridge},
      // Items only switch on, in order: a later "power" cannot be undone by an earlier item.
      {"power.shutdown,power.restart,power.lock", noSleep},
  };
  // The file says the opposite of every case; it must not be read.
  writeText(file(), R"({"networkScan": true, "power": {"sleep": true}, "remoteBridge": false})");
  for (const Case& c : cases) {
    // Overrides the fixture's unset variable for one pass of the loop only.
    ScopedEnv env("VELON_COMPANION_FEATURES", std::string(c.value));
    auto settings = LoadSettings(dir.text());
    ASSERT_TRUE(settings) << c.value << ": " << settings.error().text();
    EXPECT_EQ(*settings, c.expected) << c.value;
  }
}

// One unknown item fails the whole load, even after valid ones: "network-scan,bogus" gives an
// error, not settings with just the scan on.
TEST_F(SettingsTest, FeatureVariableWithUnknownNameFails) {
  for (std::string_view value : {"Power", "power, Power", "network-scan,bogus"}) {
    ScopedEnv env("VELON_COMPANION_FEATURES", std::string(value));
    auto settings = LoadSettings(dir.text());
    ASSERT_FALSE(settings) << value;
    EXPECT_TRUE(settings.error().text().starts_with("unknown feature \"")) << value;
  }
  ScopedEnv env("VELON_COMPANION_FEATURES", "Power");
  EXPECT_EQ(LoadSettings(dir.text()).error().text(), kUnknownPower);
}

TEST_F(SettingsTest, MissingFileGivesDefaults) {
  auto settings = LoadSettings(dir.text());
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(*settings, Settings{});
  EXPECT_FALSE(settings->remoteBridge);
  // A directory that does not exist at all is no error either.
  EXPECT_EQ(LoadSettings(dir.text("missing")).value(), Settings{});
}

// The file is laid over the defaults. Member names match regardless of case, unknown members are
// ignored, and null counts as absent: with "power": null all four commands stay on.
TEST_F(SettingsTest, MissingMembersKeepTheirDefaults) {
  struct Case {
    std::string_view text;
    Settings expected;
  };
  Settings noSleep;
  noSleep.power.sleep = false;
  Settings scanOffBridgeOn;
  scanOffBridgeOn.networkScan = false;
  scanOffBridgeOn.remoteBridge = true;
  const Case cases[] = {
      {R"({"power": {"sleep": false}})", noSleep},
      {R"({"POWER": {"Sleep": false}, "unknown": [1, 2]})", noSleep},
      {R"({"networkscan": false, "remoteBridge": true, "power": null})", scanOffBridgeOn},
      {"{}", Settings{}},
  };
  for (const Case& c : cases) {
    writeText(file(), c.text);
    auto settings = LoadSettings(dir.text());
    ASSERT_TRUE(settings) << c.text << ": " << settings.error().text();
    EXPECT_EQ(*settings, c.expected) << c.text;
  }
}

// Read leniently, the JSON literal null is an empty record.
TEST_F(SettingsTest, ANullFileGivesTheDefaults) {
  for (std::string_view text : {"null", " null\n"}) {
    writeText(file(), text);
    auto settings = LoadSettings(dir.text());
    ASSERT_TRUE(settings) << text << ": " << settings.error().text();
    EXPECT_EQ(*settings, Settings{});
  }
}

// An empty file is an error, unlike a missing one. The other inputs cover a wrong top-level type,
// wrong member types, an unclosed object and a byte that is not valid UTF-8.
TEST_F(SettingsTest, InvalidFileFailsWithReadSettings) {
  for (std::string_view text :
       {"", "not json", "[]", "true", R"({"networkScan": "yes"})", R"({"power": true})",
        R"({"power": {"lock": 1}})", R"({"remoteBridge": true)", "{\"networkScan\": \"\xff\"}"}) {
    writeText(file(), text);
    auto settings = LoadSettings(dir.text());
    ASSERT_FALSE(settings) << text;
    EXPECT_TRUE(settings.error().text().starts_with("read settings: ")) << settings.error().text();
  }
}

TEST_F(SettingsTest, DeeplyNestedFileIsRefusedWithoutCrashing) {
  // The brackets balance, so only the depth and the type of "power" are wrong. A parser recursing
  // once per bracket could exhaust the stack here.
  writeText(file(), "{\"power\": " + std::string(200000, '[') + std::string(200000, ']') + "}");
  auto settings = LoadSettings(dir.text());
  ASSERT_FALSE(settings);
  EXPECT_TRUE(settings.error().text().starts_with("read settings: ")) << settings.error().text();
}

TEST_F(SettingsTest, UnreadableFileFailsWithReadSettings) {
  // A directory under the file's name exists but cannot be read as a file. It must not be reported
  // as not existing, since a missing file silently yields defaults.
  std::filesystem::create_directory(file());
  auto settings = LoadSettings(dir.text());
  ASSERT_FALSE(settings);
  EXPECT_TRUE(settings.error().text().starts_with("read settings: ")) << settings.error().text();
  EXPECT_FALSE(isNotExist(settings.error()));
}

TEST_F(SettingsTest, ASettingsFileThatIsALinkIsRefused) {
  // Switches someone else chose, behind a link planted where the bridge keeps its own.
  writeText(dir.path() / "planted.json", R"({"remoteBridge": true})");
  if (!testing::makeLink(dir.path() / "planted.json", file())) GTEST_SKIP() << "no symbolic link can be made here (Wine makes none)";
  auto settings = LoadSettings(dir.text());
  ASSERT_FALSE(settings);
  EXPECT_TRUE(settings.error().text().starts_with("read settings: ")) << settings.error().text();
  // The link's target holds valid settings, so following it would load successfully. This check
  // also separates the refusal from an ordinary read failure.
  EXPECT_TRUE(isLinkRefused(settings.error())) << settings.error().text();
}

TEST_F(SettingsTest, SaveWritesTheFileFormAndLoadsBack) {
  Settings s;
  s.power.restart = false;
  s.remoteBridge = true;
  ASSERT_TRUE(SaveSettings(dir.text(), s));
  // Pins the exact text: member order, two-space indent and the final line break.
  EXPECT_EQ(readText(file()),
            "{\n"
            "  \"networkScan\": true,\n"
            "  \"power\": {\n"
            "    \"shutdown\": true,\n"
            "    \"restart\": false,\n"
            "    \"sleep\": true,\n"
            "    \"lock\": true\n"
            "  },\n"
            "  \"remoteBridge\": true\n"
            "}\n");
  EXPECT_EQ(LoadSettings(dir.text()).value(), s);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json.tmp"));
}

TEST_F(SettingsTest, FailedSaveLeavesTheOldFile) {
  ASSERT_TRUE(SaveSettings(dir.text(), Settings{}));
  std::string before = readText(file());
  Settings changed;
  changed.networkScan = false;

  // A directory occupying the temporary name makes the first stage fail, before the real file is
  // touched. It is removed afterwards.
  std::filesystem::create_directory(dir.path() / "settings.json.tmp");
  auto result = SaveSettings(dir.text(), changed);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("write settings: ")) << result.error().text();
  EXPECT_EQ(readText(file()), before);
  std::filesystem::remove(dir.path() / "settings.json.tmp");

  // A target that cannot be replaced (a directory with content) fails at the rename.
  TempDir other;
  std::filesystem::create_directories(other.path() / "settings.json" / "keep");
  // Here the temporary name is free, so writing succeeds and the error comes from the second
  // stage, with its own prefix.
  result = SaveSettings(other.text(), changed);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("replace settings: ")) << result.error().text();
}

}  // namespace
}  // namespace velon::state
