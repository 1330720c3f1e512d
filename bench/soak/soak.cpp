/*
 * Starts the bridge as a child process, follows its log, and sends it commands whose answers are
 * checked. A caller normally pairs phones in the state folder with pairAhead, then constructs
 * BridgeProcess on the same folder, then asks waitForAddress where the phones should connect, and
 * after that calls exchange as often as it likes. Inside BridgeProcess a reader thread fills the
 * line counts and the last lines, and callers read both under one mutex. Setup steps that fail end
 * the program through die, while a command that fails comes back as an Outcome for the caller to
 * count.
 */
#include "soak.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/time.h"
#include "control/client.h"
#include "control/listener_trust.h"
#include "phone/command_builder.h"
#include "protocol/error.h"
#include "state/control_token.h"
#include "state/store.h"

namespace velon::soak {

using namespace std::chrono_literals;

// Does not return, so must() can use its result right after the check.
void die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "bench_soak: %s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

void must(const Status& s, const std::string& what) {
  if (!s) die(what, s.error().text());
}

// The bridge's ports are fixed: never run it in the namespace of this machine's interfaces.
void enterOwnNamespace(int argc, char** argv) {
  // The returned text is the reason for a failure; an empty one means the program may go on.
  if (std::string failed = testsupport::enterOwnNetworkNamespace(argc, argv); !failed.empty()) {
    die("enter a network namespace", failed);
  }
}

std::string writeRegionFile(const testrelay::Relay& relay, const std::filesystem::path& dir) {
  const std::string regionFile = (dir / "region.json").string();
  must(writeFileAtomic(regionFile, toFileJson(tunnelnet::derp::toJson(relay.region())), 0644,
                       {.write = "write region", .secure = {}, .replace = "replace region"}),
       "write region file");
  return regionFile;
}

TempDir::TempDir(const std::string& prefix) {
  // Six random bytes give twelve hex digits after the prefix, which keeps runs at the same time in
  // separate folders.
  path_ = std::filesystem::temp_directory_path() / (prefix + toHex(must(randomBytes(6), "random")));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form is used because an exception leaving a destructor would end the program.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path programInBuild(const std::string& relative) {
  auto self = std::filesystem::canonical("/proc/self/exe");
  // The first parent_path drops the file name, the next two drop soak and bench, which leaves
  // build/linux.
  auto program = self.parent_path().parent_path().parent_path() / relative;
  if (!std::filesystem::exists(program)) die("find " + relative, program.string() + " is not built");
  return program;
}

namespace {

long statusKiB(int pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon must follow the name directly, so a longer field that merely begins with it does
    // not match. For "VmRSS:   9120 kB" parsing starts at offset 6, strtol skips the blanks and
    // stops at the unit, giving 9120.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  // Reached when the process is gone or has no such field; -1 cannot be mistaken for a real
  // figure.
  return -1;
}

long entriesIn(const std::filesystem::path& dir) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  // An error while opening or walking the folder gives -1 rather than a partial count.
  return ec ? -1 : n;
}

// utime and stime of /proc/PID/stat, fields 14 and 15 counted after the command name.
double cpuSecondsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // only the last one ends it.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The text after the name begins with field 3, hence the start of i; fields 3 to 13 are read
  // only to get past them.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both times are in clock ticks: 250 and 50 ticks at 100 per second make 3 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

ProcessFigures figuresOf(int pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  return {.threads = statusKiB(pid, "Threads"),
          .handles = entriesIn(proc / "fd"),
          .residentKiB = statusKiB(pid, "VmRSS"),
          .anonymousKiB = statusKiB(pid, "RssAnon"),
          .cpuSeconds = cpuSecondsOf(pid)};
}

std::string text(const ProcessFigures& f) {
  char line[160];
  std::snprintf(line, sizeof line, "threads %ld, handles %ld, resident %ld KiB", f.threads, f.handles,
                f.residentKiB);
  return line;
}

std::string change(const ProcessFigures& before, const ProcessFigures& after) {
  char line[200];
  // %+ld prints the sign of the difference, so 9120 to 9500 ends in "+380 KiB".
  std::snprintf(line, sizeof line, "threads %ld -> %ld, handles %ld -> %ld, resident %ld -> %ld KiB (%+ld KiB)",
                before.threads, after.threads, before.handles, after.handles, before.residentKiB,
                after.residentKiB, after.residentKiB - before.residentKiB);
  return line;
}

BridgeProcess::BridgeProcess(const Options& options) {
  static const auto program = programInBuild("apps/velon-companion/velon-companion").string();
  // The log goes to standard error; the capture reads standard output.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", program, "--config-dir",
                                   options.configDir};
  // The option has to go in before "run" is appended, and is left out when no region file was
  // given.
  if (!options.regionFile.empty()) argv.insert(argv.end(), {"--relay-region", options.regionFile});
  argv.push_back("run");
  child_ = testsupport::ChildProcess::spawn(
      argv, {.output = testsupport::ChildOutput::Capture,
             .extraEnvironment = {"VELON_COMPANION_FEATURES=" + options.features}});
  if (!child_) die("start the bridge", "could not run " + program);
  // The shell replaces itself through exec, so this is the bridge's own process id, and signals
  // and figures concern the bridge rather than a shell.
  pid_ = child_->pid();
  // Started last, because readLog uses child_ at once.
  reader_ = std::thread([this] { readLog(); });
}

BridgeProcess::~BridgeProcess() {
  if (child_->finished() == std::nullopt) {
    child_->signal(SIGTERM);
    child_->wait();
  }
  stop_ = true;
  // The reader uses child_, the mutex and the counts, so it must have ended before the members are
  // destroyed. It sees stop_ after its current read and pause.
  reader_.join();
}

void BridgeProcess::readLog() {
  static const std::vector<std::string> watched = {kReady, kRelayConnected, kRelayLost};
  while (!stop_) {
    auto asked = Clock::now();
    // The 200 ms limit also bounds how long a silent bridge keeps the loop from looking at stop_.
    std::string line = child_->readLine(200ms);
    if (line.empty()) {
      // At the end of the output an empty line comes back at once.
      if (Clock::now() - asked < 100ms) std::this_thread::sleep_for(100ms);
      continue;
    }
    std::lock_guard lock(mu_);
    for (const auto& w : watched) {
      // Only the watched texts are counted; to have count() or waitCount() work for another one,
      // add it to that list.
      if (line.find(w) != std::string::npos) ++counts_[w];
    }
    last_.push_back(std::move(line));
    // Keeps the newest 20 lines, so a long run does not grow this program's memory.
    if (last_.size() > 20) last_.erase(last_.begin());
  }
}

long BridgeProcess::count(const std::string& text) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(text);
  return it == counts_.end() ? 0 : it->second;
}

bool BridgeProcess::waitCount(const std::string& text, long above, std::chrono::milliseconds limit) const {
  // Take `above` from count() before causing the event: with 3 connections counted before a relay
  // restart, this waits for the fourth. The lock is held only inside count(), so the reader can go
  // on between polls.
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (count(text) > above) return true;
  }
  return false;
}

bool BridgeProcess::running() { return child_->finished() == std::nullopt; }

void BridgeProcess::kill() {
  child_->signal(SIGKILL);
  child_->wait();
}

std::string BridgeProcess::lastLines() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : last_) out += "  " + l + "\n";
  return out;
}

std::vector<tunnelnet::NodePrivateKey> pairAhead(const std::string& configDir, const std::string& bridgeName,
                                                 int phones) {
  // Call this before the bridge starts on the same folder. The store gets only the public keys;
  // the private ones are returned in the order of the phone numbers.
  auto store = must(state::Store::Open(configDir, bridgeName), "open bridge state");
  std::vector<tunnelnet::NodePrivateKey> keys;
  for (int i = 0; i < phones; ++i) {
    keys.push_back(must(tunnelnet::generateNodePrivateKey(), "phone key"));
    must(store->AddClient({.publicKey = keys.back().publicKey().text(),
                           .extraKeys = {},
                           .name = "soak phone " + std::to_string(i),
                           .pairedAt = now()}),
         "add phone");
  }
  return keys;
}

std::string waitForAddress(const std::string& configDir, BridgeProcess& bridge, std::chrono::seconds limit) {
  // The token is read once, before the first poll, so it must already exist in configDir; a failed
  // read ends the program instead of being retried.
  control::Client api(must(state::ReadControlToken(configDir), "read control token"), control::trustFor(configDir),
                      {.timeout = 2s});
  for (auto until = Clock::now() + limit;; std::this_thread::sleep_for(20ms)) {
    if (Clock::now() > until) die("wait for the bridge", "no tunnel address in time; its log:\n" + bridge.lastLines());
    if (!bridge.running()) die("wait for the bridge", "it ended; its log:\n" + bridge.lastLines());
    // A failed request and a status without an address both mean not ready yet, and lead to
    // another try after 20 ms.
    if (auto status = api.GetStatus(Context::background()); status && !status->address.empty()) {
      return status->address;
    }
  }
}

protocol::Command freshInfo(std::chrono::seconds validity) {
  return must(phone::buildCommand("info", {}, now(), validity), "build command");
}

protocol::Command outsideWindow(bool ahead) {
  // A minute ahead is beyond the clock difference allowed; a minute behind is past its end.
  Time issued = ahead ? now() + 60s : now() - 120s;
  // With now at second 1000, the command ahead runs from 1060 to 1120 and the one behind from 880
  // to 940, so neither window contains now.
  return must(phone::buildCommand("info", {}, issued, 60s), "build command");
}

Checked exchange(phone::TunnelClient& phone, const protocol::Command& command, Kind kind,
                 const std::string& bridgeName, std::chrono::seconds limit) {
  auto reply = phone.send(Context::background().withTimeout(limit), command);
  // No reply at all is Lost, kept apart from Wrong so that a caller can accept losses while the
  // relay is away and still fail on a bad answer.
  if (!reply) return {Outcome::Lost, reply.error().text()};
  const protocol::Response& r = reply->response;
  // Checked before the content, since an answer to another command could otherwise pass as the
  // right one.
  if (r.id != command.id) return {Outcome::Wrong, "answered under another id: " + reply->line};
  switch (kind) {
    case Kind::Fresh:
      if (r.ok && r.bridge && r.bridge->name == bridgeName) return {Outcome::Right, {}};
      break;
    case Kind::Replay:
      if (!r.ok && r.code == protocol::kCodeDuplicate) return {Outcome::Right, {}};
      break;
    case Kind::Expired:
      if (!r.ok && r.code == protocol::kCodeExpired) return {Outcome::Right, {}};
      break;
  }
  // Each case that did not match breaks out to here, and the raw reply line becomes the reason.
  return {Outcome::Wrong, reply->line};
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace velon::soak
