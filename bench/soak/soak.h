#pragma once
// What the soak programs share: the namespace they run in, the bridge as a child process whose
// log lines are counted, the figures of a process (threads, open handles, resident memory,
// processor time), phones paired ahead in the state and the checked exchange of one command.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "relay.h"
#include "phone/tunnel_client.h"
#include "protocol/command.h"
#include "support/child_process.h"
#include "tunnelnet/keys/keys.h"

namespace velon::soak {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what, const std::string& why);

template <typename T>
T must(Result<T> r, const std::string& what) {
  if (!r) die(what, r.error().text());
  return std::move(*r);
}
void must(const Status& s, const std::string& what);

// The bridge listens on its fixed ports and the floods go to them: the program starts itself
// again under `unshare --net` (as root) unless VELON_BENCH_NETNS=1 says it already runs in a
// namespace of its own; loopback is brought up there.
void enterOwnNamespace(int argc, char** argv);

// The test relay's region as a file in dir (the bridge's --relay-region); its path.
std::string writeRegionFile(const testrelay::Relay& relay, const std::filesystem::path& dir);

// A temporary folder removed with everything in it when this goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// build/linux/bench/soak/bench_soak -> build/linux/<relative>
std::filesystem::path programInBuild(const std::string& relative);

struct ProcessFigures {
  long threads = -1;
  long handles = -1;      // open file descriptors
  long residentKiB = -1;
  long anonymousKiB = -1;  // of the resident memory, what is not pages of files (code, libraries)
  double cpuSeconds = -1;  // user and system time so far
};
ProcessFigures figuresOf(int pid);
std::string text(const ProcessFigures& f);
// "threads 12 -> 12, handles 40 -> 41, resident 9120 -> 9500 KiB"
std::string change(const ProcessFigures& before, const ProcessFigures& after);

// The bridge program, `velon-companion run`, with its log (standard error) read on a thread of
// its own: lines holding a watched text are counted, the last ones kept for a failure report.
class BridgeProcess {
 public:
  struct Options {
    std::string configDir;
    std::string regionFile;
    std::string features = "remote-bridge";  // VELON_COMPANION_FEATURES
  };
  explicit BridgeProcess(const Options& options);
  ~BridgeProcess();  // SIGTERM, then reaped
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  int pid() const { return pid_; }
  // Lines so far holding text (`msg="..."` of a log line, say).
  long count(const std::string& text) const;
  // Waits until more than `above` lines hold text; false after the limit or when it ended.
  bool waitCount(const std::string& text, long above, std::chrono::milliseconds limit) const;
  bool running();
  // kill -9 and reaped.
  void kill();
  std::string lastLines() const;

 private:
  void readLog();
  std::unique_ptr<testsupport::ChildProcess> child_;
  int pid_ = -1;
  mutable std::mutex mu_;
  std::map<std::string, long, std::less<>> counts_;
  std::vector<std::string> last_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

inline constexpr const char* kReady = "msg=\"Velon Companion ready\"";
inline constexpr const char* kRelayConnected = "msg=\"connected to the relay\"";
inline constexpr const char* kRelayLost = "msg=\"lost the connection to the relay; reconnecting\"";

// Phones in the state file before the bridge starts, as if each had paired; their keys.
std::vector<tunnelnet::NodePrivateKey> pairAhead(const std::string& configDir, const std::string& bridgeName,
                                                 int phones);

// The bridge's tunnel address once its control API reports one; dies after the limit.
std::string waitForAddress(const std::string& configDir, BridgeProcess& bridge, std::chrono::seconds limit);

// What a phone sends and what it must be answered.
enum class Kind { Fresh, Replay, Expired };
enum class Outcome { Right, Wrong, Lost };
struct Checked {
  Outcome outcome;
  std::string why;  // for Wrong and Lost
};
// A fresh "info" command valid for `validity`, or one stamped outside its validity window
// (expired a minute ago, or issued a minute ahead).
protocol::Command freshInfo(std::chrono::seconds validity);
protocol::Command outsideWindow(bool ahead);
// Sends the command and checks the answer: a fresh one answered ok with the bridge's name, a
// replay refused as "duplicate", one outside its window refused as "expired"; each answer
// under the command's id.
Checked exchange(phone::TunnelClient& phone, const protocol::Command& command, Kind kind,
                 const std::string& bridgeName, std::chrono::seconds limit = std::chrono::seconds(30));

double seconds(Clock::duration d);

}  // namespace velon::soak
