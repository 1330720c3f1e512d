#include "state/settings.h"

#include "base/ascii.h"
#include "base/file.h"
#include "base/json.h"
#include "base/quote.h"
#include "state/directories.h"
#include "state/environment.h"
#include "state/paths.h"

namespace velon::state {

namespace {

// Everything starts off and the list only switches on: "network-scan, power.lock" leaves the other
// three power actions and the remote bridge off. An empty list turns everything off.
Result<Settings> settingsFromFeatureList(std::string_view list) {
  Settings settings;
  settings.networkScan = false;
  settings.power = PowerSettings{false, false, false, false};
  settings.remoteBridge = false;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = trimAsciiSpace(list.substr(0, comma));
    // Empty items, as from a trailing comma, are skipped; one unknown name fails the whole list.
    if (!item.empty()) VELON_TRY(settings.Set(item, true));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return settings;
}

}  // namespace

bool PowerSettings::Any() const { return shutdown || restart || sleep || lock; }

Status Settings::Set(std::string_view feature, bool on) {
  if (feature == "network-scan") {
    networkScan = on;
  } else if (feature == "power") {
    // Sets all four actions at once, overriding earlier single choices, so the order of calls
    // matters: "power" off after "power.lock" on leaves lock off.
    power = PowerSettings{on, on, on, on};
  } else if (feature == "power.shutdown") {
    power.shutdown = on;
  } else if (feature == "power.restart") {
    power.restart = on;
  } else if (feature == "power.sleep") {
    power.sleep = on;
  } else if (feature == "power.lock") {
    power.lock = on;
  } else if (feature == "remote-bridge") {
    remoteBridge = on;
  } else {
    return fail("unknown feature " + quote(feature) + "; use one of " + featureNamesText());
  }
  return {};
}

std::string featureNamesText() {
  std::string text;
  for (std::string_view name : kFeatureNames) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

std::string encodeSettings(const Settings& settings) {
  Json power = Json::object();
  power["shutdown"] = settings.power.shutdown;
  power["restart"] = settings.power.restart;
  power["sleep"] = settings.power.sleep;
  power["lock"] = settings.power.lock;
  Json json = Json::object();
  json["networkScan"] = settings.networkScan;
  json["power"] = std::move(power);
  json["remoteBridge"] = settings.remoteBridge;
  return toFileJson(json);
}

Result<Settings> decodeSettings(std::string_view text) {
  Json json = VELON_TRY(parseJson(text));
  Settings settings;
  // Read leniently, a null document is an empty record: the defaults.
  if (json.is_null()) return settings;
  VELON_TRY(expectObject(json, "settings"));
  VELON_TRY(readMember(json, "networkScan", settings.networkScan));
  if (const Json* power = findMember(json, "power")) {
    VELON_TRY(expectObject(*power, "power"));
    VELON_TRY(readMember(*power, "shutdown", settings.power.shutdown));
    VELON_TRY(readMember(*power, "restart", settings.power.restart));
    VELON_TRY(readMember(*power, "sleep", settings.power.sleep));
    VELON_TRY(readMember(*power, "lock", settings.power.lock));
  }
  VELON_TRY(readMember(json, "remoteBridge", settings.remoteBridge));
  return settings;
}

Result<Settings> LoadSettings(const std::string& dir) {
  if (auto features = lookupEnv(kFeaturesVariable)) {
    return settingsFromFeatureList(*features);
  }
  return LoadSavedSettings(dir);
}

bool featuresOverridden() { return lookupEnv(kFeaturesVariable).has_value(); }

Result<Settings> LoadSavedSettings(const std::string& dir) {
  auto text = readFileNoFollow(toPath(joinPath(dir, kSettingsFile)));
  if (!text) {
    if (isNotExist(text.error())) return Settings{};
    return wrap(text.error(), "read settings");
  }
  auto settings = decodeSettings(*text);
  if (!settings) return wrap(settings.error(), "read settings");
  return settings;
}

Status SaveSettings(const std::string& dir, const Settings& settings) {
  // A computer where the bridge never ran has no state directory yet.
  VELON_TRY(CreateStateDirectory(dir));
  // While VELON_COMPANION_FEATURES is defined, LoadSettings keeps answering from it, and what is
  // saved here shows only once it is gone.
  return writeFileAtomic(toPath(joinPath(dir, kSettingsFile)), encodeSettings(settings), 0644,
                         {.write = "write settings", .secure = "", .replace = "replace settings"});
}

}  // namespace velon::state
