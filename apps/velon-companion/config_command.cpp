/*
 * Prints the feature switches when called without arguments; with "set", applies name and value
 * pairs to the saved settings and writes them back. The pairs change an in-memory copy, and a
 * failure at any step before the save leaves the file as it was. After a save, the service is
 * restarted only when the system directory is in use and the manager does not report the service
 * as not installed; otherwise the user is told to restart.
 */
#include "apps/velon-companion/config_command.h"

#include "base/quote.h"
#include "service/names.h"
#include "state/settings.h"

namespace velon::cli {

namespace {

const char* onOff(bool on) { return on ? "on" : "off"; }

void printSettings(const state::Settings& s, std::ostream& out) {
  out << "network-scan    " << onOff(s.networkScan) << "\n";
  out << "power.shutdown  " << onOff(s.power.shutdown) << "\n";
  out << "power.restart   " << onOff(s.power.restart) << "\n";
  out << "power.sleep     " << onOff(s.power.sleep) << "\n";
  out << "power.lock      " << onOff(s.power.lock) << "\n";
  out << "remote-bridge   " << onOff(s.remoteBridge) << "\n";
}

// Every pair is checked before anything is saved.
Status applyPairs(state::Settings& settings, const std::vector<std::string>& args) {
  // Index 0 holds "set". The caller admits only odd counts from 3 up, so "set network-scan on"
  // runs once with i = 1 and no name is left without a value.
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    const std::string& feature = args[i];
    const std::string& value = args[i + 1];
    if (value != "on" && value != "off") return fail(feature + " must be on or off, not " + quote(value));
    VELON_TRY(settings.Set(feature, value == "on"));
  }
  return {};
}

}  // namespace

Status runConfig(const options& opts, const std::vector<std::string>& args, std::ostream& out,
                 const service::Manager& manager) {
  std::string dir = opts.configDir.empty() ? VELON_TRY(state::DefaultDirectory()) : opts.configDir;
  if (args.empty()) {
    printSettings(VELON_TRY(state::LoadSettings(dir)), out);
    return {};
  }
  if (args.size() < 3 || args.size() % 2 == 0 || args[0] != "set") {
    return fail("usage: velon-companion config set FEATURE on|off [FEATURE on|off ...], where FEATURE is one of " +
                state::featureNamesText());
  }
  // The change goes to the file's switches: the variable's would replace them all.
  state::Settings settings = VELON_TRY(state::LoadSavedSettings(dir));
  VELON_TRY(applyPairs(settings, args));
  if (auto saved = state::SaveSettings(dir, settings); !saved) {
    if (isPermission(saved.error())) return fail("changing features needs administrator rights; run it with sudo");
    return saved;
  }

  // Only the service's own directory is worth a restart; nothing else asks the service manager.
  bool serviceDirectory = dir == state::SystemDirectory();
  bool installed = false;
  if (serviceDirectory) {
    auto status = manager.Status(dir, "");
    // A failed status query counts as installed, so the restart is attempted and its error reaches
    // the user.
    installed = !status || *status != service::kStatusNotInstalled;
  }
  if (!installed) {
    out << "Saved. Restart Velon Companion for the change to take effect.\n";
  } else {
    // The settings are already saved here: a failed restart returns an error but does not undo the
    // change.
    VELON_TRY(manager.Restart());
    out << "Saved and restarted Velon Companion.\n";
  }
  if (state::featuresOverridden()) out << kFeaturesOverrideNote << "\n";
  return {};
}

Status runConfigCommand(const Invocation& in) {
  return runConfig(in.opts, in.args, in.out, service::Manager::system(in.out));
}

}  // namespace velon::cli
