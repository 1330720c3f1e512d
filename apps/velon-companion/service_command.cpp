/*
 * Turns the service subcommands into calls on a service::Manager, all against one state directory
 * chosen at the start. Installing does more than the others: it prepares the directory, takes over
 * a bridge kept in the user's own directory, checks that the store opens, and then has the manager
 * install the service. The first failing step ends the command, and later steps do not run.
 */
#include "apps/velon-companion/service_command.h"

#include "base/file.h"
#include "base/quote.h"
#include "state/paths.h"
#include "state/settings.h"
#include "state/store.h"

namespace velon::cli {

namespace {

constexpr std::string_view kUsage = "usage: velon-companion service install [--user NAME]|uninstall [--purge]|status";

struct ServiceArguments {
  std::string command;
  bool purge = false;
  std::string user;
};

// Accepts exactly three shapes. A lone word passes whatever it is, so "service stop" parses with
// command "stop" and is turned down at the end of runService, while "status --purge" fails here
// with the usage text.
Result<ServiceArguments> parseServiceArguments(const std::vector<std::string>& args) {
  if (args.size() == 1) return ServiceArguments{args[0], false, {}};
  if (args.size() == 2 && args[0] == "uninstall" && args[1] == "--purge") return ServiceArguments{args[0], true, {}};
  if (args.size() == 3 && args[0] == "install" && args[1] == "--user") return ServiceArguments{args[0], false, args[2]};
  return fail(std::string(kUsage));
}

Status install(const options& opts, const std::string& dir, const std::string& user, std::ostream& out,
               const service::Manager& manager) {
  VELON_TRY(manager.Prepare(dir, user));
  // This must come before the store is opened: adoptUserState does nothing once dir holds a state
  // file, so one created first would keep the user's paired phones from being moved.
  VELON_TRY(adoptUserState(dir, out));
  // The opened store is not kept. Opening it here makes bad state fail the command before the
  // service is installed.
  VELON_TRY(state::Store::Open(dir, opts.name));
  VELON_TRY(manager.Install(dir, user));
  out << "Velon Companion service installed and started.\n";
  if (auto settings = state::LoadSettings(dir); settings && settings->remoteBridge) {
    out << "Run velon-companion pair to add a phone.\n";
  }
  return {};
}

}  // namespace

Result<std::string> installingUserDirectory() { return state::UserDirectory(); }

Status adoptUserState(const std::string& dir, std::ostream& out) {
  std::string target = state::joinPath(dir, state::kStateFile);
  // When the check itself fails, the file counts as present, so state that might exist is not
  // overwritten.
  if (pathExists(pathFromUtf8(target)).value_or(true)) return {};
  auto userDir = installingUserDirectory();
  if (!userDir) return {};
  if (cleanPath(*userDir) == cleanPath(dir)) return {};

  std::string source = state::joinPath(*userDir, state::kStateFile);
  auto bytes = readFile(pathFromUtf8(source));
  if (!bytes) {
    // No state in the user's directory means a fresh installation, which is a success; other read
    // errors stop the install.
    if (isNotExist(bytes.error())) return {};
    return wrap(bytes.error(), "read existing bridge state");
  }
  // Replaced atomically like every state file: a half-written copy would stop the service
  // from starting and would no longer be moved again.
  VELON_TRY(writeFileAtomic(pathFromUtf8(target), *bytes, 0600,
                            {.write = "move existing bridge state",
                             .secure = "move existing bridge state",
                             .replace = "move existing bridge state"}));
  // The source is renamed after the copy is in place, so an interruption between the two steps
  // leaves the state in both directories rather than in neither.
  VELON_TRY_WRAP(renameReplace(pathFromUtf8(source), pathFromUtf8(source + ".moved-to-service")),
                 "retire existing bridge state");
  out << "Moved the bridge from " << *userDir << " into the service; paired phones keep working.\n";
  return {};
}

Status runService(const options& opts, const std::vector<std::string>& args, std::ostream& out,
                  const service::Manager& manager) {
  // Never the default directory: the service always serves the system's.
  std::string dir = opts.configDir.empty() ? state::SystemDirectory() : opts.configDir;
  ServiceArguments parsed = VELON_TRY(parseServiceArguments(args));

  if (parsed.command == "install") return install(opts, dir, parsed.user, out, manager);
  // Tested before the plain uninstall below, which compares just the command word and would
  // otherwise take this case and keep the data.
  if (parsed.command == "uninstall" && parsed.purge) {
    VELON_TRY(manager.Purge(dir, ""));
    out << "Velon Companion was removed, along with its identity, paired phones and logs.\n";
    return {};
  }
  if (parsed.command == "uninstall") {
    VELON_TRY(manager.Uninstall(dir, ""));
    out << "Velon Companion service stopped and uninstalled. Bridge identity and paired phones were kept.\n";
    return {};
  }
  if (parsed.command == "status") {
    std::string status = VELON_TRY(manager.Status(dir, ""));
    out << "Service: " << status << "\n";
    return {};
  }
  return fail("unknown service command " + quote(parsed.command));
}

Status runServiceCommand(const Invocation& in) {
  return runService(in.opts, in.args, in.out, service::Manager::system(in.out));
}

}  // namespace velon::cli
