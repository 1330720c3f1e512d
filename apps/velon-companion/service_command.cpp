#include "apps/velon-companion/service_command.h"

#include <filesystem>

#include "base/file.h"
#include "state/control_token.h"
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

// Replaced atomically like every state file: a half-written copy would stop the service from
// starting and would no longer be moved again. The user's file keeps its bytes under a new name.
Status moveIntoService(const std::string& source, const std::string& target, int mode, const std::string& what) {
  auto bytes = readFile(pathFromUtf8(source));
  if (!bytes) {
    if (isNotExist(bytes.error())) return {};
    return wrap(bytes.error(), "read existing bridge " + what);
  }
  std::string moving = "move existing bridge " + what;
  VELON_TRY(writeFileAtomic(pathFromUtf8(target), *bytes, mode,
                            {.write = moving, .secure = moving, .replace = moving}));
  VELON_TRY_WRAP(renameReplace(pathFromUtf8(source), pathFromUtf8(source + ".moved-to-service")),
                 "retire existing bridge " + what);
  return {};
}

#ifndef _WIN32
// The files an install may write in the state directory and in the user's, as they were, and
// whether the state directory was there: an install that fails half-way puts them back.
class StateCheckpoint {
 public:
  static Result<StateCheckpoint> take(const std::string& dir, const std::optional<std::string>& userDir) {
    StateCheckpoint point;
    point.dir_ = dir;
    point.dirExisted_ = pathExists(pathFromUtf8(dir)).value_or(true);
    std::vector<std::string> paths;
    for (std::string_view name : {state::kStateFile, state::kSettingsFile, state::kControlTokenFile}) {
      paths.push_back(state::joinPath(dir, name));
    }
    if (userDir) {
      for (std::string_view name : {state::kStateFile, state::kSettingsFile}) {
        paths.push_back(state::joinPath(*userDir, name));
        paths.push_back(state::joinPath(*userDir, name) + ".moved-to-service");
      }
    }
    for (const std::string& path : paths) {
      File file{path, std::nullopt, 0600};
      auto bytes = readFile(pathFromUtf8(path));
      if (bytes) {
        file.bytes = std::move(*bytes);
        std::error_code ec;
        file.mode = static_cast<int>(std::filesystem::status(pathFromUtf8(path), ec).permissions() &
                                     std::filesystem::perms::mask);
      } else if (!isNotExist(bytes.error())) {
        return wrap(bytes.error(), "read " + path);
      }
      point.files_.push_back(std::move(file));
    }
    return point;
  }

  // Best effort: what cannot be put back stays as the failed install left it.
  void restore() const {
    if (!dirExisted_) (void)removeTree(pathFromUtf8(dir_));
    for (const File& file : files_) {
      if (file.bytes) {
        (void)writeFileAtomic(pathFromUtf8(file.path), *file.bytes, file.mode, {});
      } else if (dirExisted_ || !file.path.starts_with(dir_)) {
        (void)removeFile(pathFromUtf8(file.path));
      }
    }
  }

 private:
  struct File {
    std::string path;
    std::optional<std::string> bytes;  // nullopt: it was not there
    int mode;
  };
  std::string dir_;
  bool dirExisted_ = true;
  std::vector<File> files_;
};
#endif

// The steps of an install. "Moved the bridge ... keep working" only once the service runs.
Status installSteps(const options& opts, const std::string& dir, const std::string& user, std::ostream& out,
                    const service::Manager& manager) {
  VELON_TRY(manager.Prepare(dir, user));
  std::optional<std::string> movedFrom = VELON_TRY(adoptUserState(dir));
  VELON_TRY(state::Store::Open(dir, opts.name));
  VELON_TRY(manager.Install(dir, user));
  if (movedFrom) out << movedMessage(*movedFrom);
  out << "Velon Companion service installed and started.\n";
  if (auto settings = state::LoadSettings(dir); settings && settings->remoteBridge) {
    out << "Run velon-companion pair to add a phone.\n";
  }
  return {};
}

Status install(const options& opts, const std::string& dir, const std::string& user, std::ostream& out,
               const service::Manager& manager) {
#ifdef _WIN32
  return installSteps(opts, dir, user, out, manager);
#else
  // Nothing changes before the checks (root, systemd running); a later step that fails puts
  // back what the earlier ones changed.
  service::InstallPoint point = VELON_TRY(manager.Checkpoint());
  auto userDir = installingUserDirectory();
  StateCheckpoint files = VELON_TRY(StateCheckpoint::take(dir, userDir ? std::optional(*userDir) : std::nullopt));
  Status installed = installSteps(opts, dir, user, out, manager);
  if (!installed) {
    manager.RollBack(point);
    files.restore();
  }
  return installed;
#endif
}

}  // namespace

Result<std::string> installingUserDirectory() { return state::UserDirectory(); }

std::string movedMessage(const std::string& userDir) {
  return "Moved the bridge from " + userDir + " into the service; paired phones keep working.\n";
}

Result<std::optional<std::string>> adoptUserState(const std::string& dir) {
  std::string target = state::joinPath(dir, state::kStateFile);
  if (pathExists(pathFromUtf8(target)).value_or(true)) return std::optional<std::string>();
  auto userDir = installingUserDirectory();
  if (!userDir) return std::optional<std::string>();
  if (cleanPath(*userDir) == cleanPath(dir)) return std::optional<std::string>();

  std::string source = state::joinPath(*userDir, state::kStateFile);
  auto bytes = readFile(pathFromUtf8(source));
  if (!bytes) {
    if (isNotExist(bytes.error())) return std::optional<std::string>();
    return wrap(bytes.error(), "read existing bridge state");
  }
  VELON_TRY(moveIntoService(source, target, 0600, "state"));
  // The bridge keeps its features: the settings come along unless the service has its own.
  std::string settings = state::joinPath(dir, state::kSettingsFile);
  if (!pathExists(pathFromUtf8(settings)).value_or(true)) {
    VELON_TRY(moveIntoService(state::joinPath(*userDir, state::kSettingsFile), settings, 0644, "settings"));
  }
  return std::optional(*userDir);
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
