// Soak and fault programs: the bridge under long runs, faults and floods, on loopback inside a
// network namespace of its own. Each sub-command prints its figures and ends with 1 when a check
// failed; its options scale it down for a short run.
//   build/linux/bench/soak/bench_soak commands|relay-restarts|crashes|flood|compressed|recovery [OPTIONS]

#include <cstdio>
#include <iostream>
#include <string_view>

#include "soak.h"
#include "soak_programs.h"

namespace velon::soak {

void parseOrExit(FlagSet& flags, const std::vector<std::string>& args) {
  auto rest = flags.parse(args);
  if (!rest) std::exit(is(rest.error(), kHelpRequested) ? 0 : 2);
  if (!rest->empty()) {
    std::cerr << "bench_soak: unexpected argument " << rest->front() << "\n";
    flags.printUsage();
    std::exit(2);
  }
}

}  // namespace velon::soak

int main(int argc, char** argv) {
  using namespace velon::soak;
  struct Program {
    std::string_view name, summary;
    int (*run)(const std::vector<std::string>&);
  };
  static constexpr Program programs[] = {
      {"commands", "phones send commands, replays and expired ones among them; every answer checked",
       commandsProgram},
      {"relay-restarts", "the relay killed and restarted while phones send commands", relayRestartsProgram},
      {"crashes", "kill -9 of the bridge during pairings and revocations", crashesProgram},
      {"flood", "scan requests, datagrams and pairing requests flood the bridge while a phone sends commands",
       floodProgram},
      {"compressed", "a day of the bridge's timers in minutes", compressedProgram},
      {"recovery", "how soon the bridge is back after relay restarts, silent outages, address changes and stops",
       recoveryProgram},
  };
  if (argc >= 2) {
    for (const auto& p : programs) {
      if (argv[1] == p.name) {
        enterOwnNamespace(argc, argv);
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        return p.run(std::vector<std::string>(argv + 2, argv + argc));
      }
    }
  }
  std::fprintf(stderr, "usage: bench_soak PROGRAM [OPTIONS]   (PROGRAM --help lists its options)\n");
  for (const auto& p : programs) {
    std::fprintf(stderr, "  %-15.*s %.*s\n", static_cast<int>(p.name.size()), p.name.data(),
                 static_cast<int>(p.summary.size()), p.summary.data());
  }
  return 2;
}
