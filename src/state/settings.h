#pragma once
// Feature switches kept in settings.json, plus (through the headers below) the directories,
// access lists and control-token file of the state component.

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "state/access.h"
#include "state/control_token.h"
#include "state/directories.h"

namespace velon::state {

struct PowerSettings {
  bool shutdown = true, restart = true, sleep = true, lock = true;
  bool Any() const;
  bool operator==(const PowerSettings&) const = default;
};

struct Settings {
  bool networkScan = true;
  PowerSettings power;
  bool remoteBridge = false;

  // Switches the named feature ("power" switches all four power commands). Names are
  // case-sensitive; any other name fails with "unknown feature ...; use one of ...".
  Status Set(std::string_view feature, bool on);
  bool operator==(const Settings&) const = default;
};

// Feature names in the order they are shown.
inline constexpr std::array<std::string_view, 7> kFeatureNames = {
    "network-scan", "power",       "power.shutdown", "power.restart",
    "power.sleep",  "power.lock", "remote-bridge"};

// The feature names joined with ", ", as printed in messages.
std::string featureNamesText();

inline constexpr std::string_view kSettingsFile = "settings.json";

// VELON_COMPANION_FEATURES, when defined at all, replaces the file: a comma-separated list of
// the features that are on. Otherwise settings.json in dir over the defaults; a missing file
// gives the defaults. Errors: "read settings: ...", or the error of Set for the variable.
Result<Settings> LoadSettings(const std::string& dir);

// settings.json in dir over the defaults, whatever VELON_COMPANION_FEATURES says: what a change
// of the switches starts from, so that saving it keeps the file's other switches.
Result<Settings> LoadSavedSettings(const std::string& dir);

// The variable that replaces settings.json while it is defined.
inline constexpr std::string_view kFeaturesVariable = "VELON_COMPANION_FEATURES";
bool featuresOverridden();

// Replaces settings.json in dir atomically (permission bits 644), creating dir as the store
// does (CreateStateDirectory) when it is not there yet.
Status SaveSettings(const std::string& dir, const Settings& settings);

// The file form (two-space indentation, final line feed) and its lenient reading over the
// defaults; exposed for tests of the format.
std::string encodeSettings(const Settings& settings);
Result<Settings> decodeSettings(std::string_view text);

}  // namespace velon::state
