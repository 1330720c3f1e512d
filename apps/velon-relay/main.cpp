// velon-relay: a relay for the bridge and its phones that anyone can run on a small Linux
// server.
//
//   velon-relay run --hostname relay.example.com --cert fullchain.pem --key privkey.pem
//   velon-relay region --hostname relay.example.com > region.json
//   velon-relay run --hostname b.example.com --cert ... --key ...
//       --mesh-with a.example.com,b.example.com,c.example.com --mesh-key-file /etc/velon-relay/mesh.key
//       (one relay of a region of three)
//   velon-relay service install -- --hostname relay.example.com --cert ... --key ...

#include <sys/resource.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/program.h"
#include "core/region.h"
#include "mesh_key_file.h"
#include "run_options.h"
#include "server/server.h"
#include "server/server_signals.h"
#include "service_command.h"
#include "service_notify.h"

// The first code of this program that runs, before any constructor: from here on a reload or
// stop signal waits for the server to take it (or for another command to let it through).
[[gnu::used, gnu::section(".preinit_array")]] static void (*const blockSignalsFirst)(int, char**, char**) =
    [](int, char**, char**) { velon::relay::blockServerSignals(); };

namespace {

using namespace velon;
using namespace velon::relay;

constexpr std::string_view kUsage =
    "Usage: velon-relay COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  run [OPTIONS]          serve as a relay (TLS with --cert/--key, or --plain behind a proxy)\n"
    "  region [OPTIONS]       print the region file for a bridge's --relay-region (with\n"
    "                         --mesh-with: every relay of the region, in that order)\n"
    "  relay-list [OPTIONS]   print the relay list this relay serves\n"
    "  service install [--unit-file FILE] [--system=false] -- RUN OPTIONS\n"
    "                         install the program and the systemd unit, create its user, enable\n"
    "                         and start it\n"
    "  service uninstall [--unit-file FILE] [--system=false]\n"
    "                         stop and remove the systemd unit\n"
    "  service check -- RUN OPTIONS\n"
    "                         check that the service could start with these options\n"
    "  service limits -- RUN OPTIONS\n"
    "                         print the unit's memory and task limits for these options\n"
    "\n"
    "`velon-relay run --help` lists the options; `run --options-file FILE` reads them from a file,\n"
    "one a line. SIGHUP reloads the certificate; SIGTERM stops\n"
    "gracefully, telling every client when to reconnect.\n";

// Each connection is a descriptor: take what the hard limit allows.
void raiseDescriptorLimit() {
  // A process may raise its soft limit up to the hard one without privileges. If that fails, the
  // relay carries on with the limit it has.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The flag parser reports a request for help as an error too, but it ends with status 0 and no
// further message. Real usage errors give 2, which sets them apart from the 1 that runCommand
// returns when the server or its port file cannot be set up.
int usageError(const Error& error) {
  if (is(error, kHelpRequested)) return 0;
  std::cerr << "velon-relay: " << error.text() << "\n";
  return 2;
}

int runCommand(const std::vector<std::string>& args) {
  auto options = parseRunOptions(args, std::cerr, "run");
  if (!options) return usageError(options.error());
  if (auto transport = requireTransport(*options); !transport) {
    if (options->optionsFile.empty()) return usageError(transport.error());
    // The package's file as installed: nothing filled in yet.
    return usageError(Error::wrapWithTrailer(transport.error(), options->optionsFile,
                                             "fill in the file (it explains each option), then start the relay again"));
  }
  if (!options->meshKeyFile.empty()) {
    auto key = loadMeshKeyFile(options->meshKeyFile);
    if (!key) {
      std::cerr << "Error: " << key.error().text() << "\n";
      return 2;
    }
    options->server.meshKey = std::move(*key);
  }
  options->server.logger = Logger::toStdout(options->verbose ? LogLevel::Debug : LogLevel::Info);
  raiseDescriptorLimit();
  auto server = Server::create(options->server);
  if (!server) {
    std::cerr << "Error: " << server.error().text() << "\n";
    return 1;
  }
  if (!options->portFile.empty()) {
    Status written = writeFileAtomic(options->portFile, std::to_string((*server)->port()) + "\n", 0644,
                                     {.write = "write port file", .secure = {}, .replace = "replace port file"});
    if (!written) {
      std::cerr << "Error: " << written.error().text() << "\n";
      return 1;
    }
  }
  if (const char* socket = std::getenv("NOTIFY_SOCKET")) {
    if (Status told = notifyServiceManager(socket, "READY=1"); !told) {
      options->server.logger.warn("could not tell the service manager that the relay is ready", {{"error", told.error()}});
    }
  }
  (*server)->run(true);
  return 0;
}

// Takes the same options as run, so one set of arguments works for both, but does not ask for a
// certificate. Messages from parsing go to stderr and only the JSON goes to stdout, which lets the
// output be redirected straight into a file.
int printCommand(const std::vector<std::string>& args, const std::string& command) {
  auto options = parseRunOptions(args, std::cerr, command);
  if (!options) return usageError(options.error());
  const RegionOptions& region = options->server.region;
  std::cout << (command == "region" ? toFileJson(tunnelnet::derp::toJson(regionFor(region)))
                                    : toFileJson(tunnelnet::derp::toJson(relayListFor(region))));
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::cout << kUsage;
    return args.empty() ? 2 : 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "run") return runCommand(rest);
  // Only the server takes the signals itself; the other commands end on them as usual.
  unblockServerSignals();
  if (args[0] == "region" || args[0] == "relay-list") return printCommand(rest, args[0]);
  if (args[0] == "service") return serviceCommand(rest, std::cout, std::cerr);
  std::cerr << "velon-relay: unknown command \"" << args[0] << "\"\n\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first, before anything can be printed or parsed.
  velon::prepareStandardStreams();
  return run(velon::programArguments(argc, argv));
}
