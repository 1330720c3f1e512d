// The real velon-relay program, started as an operator or systemd starts it, on loopback.
//
// A signal during the start-up: the key file is a pipe, so the relay waits inside its start-up
// reading the key, before the server handles any signal; the signal comes exactly then. (A
// signal sent before the program's first instruction runs, while the kernel and the dynamic
// loader are still loading it, no program can catch: systemd sends its reload only once the
// relay has said it is ready.)

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/os_handles.h"
#include "base/random.h"
#include "base/sha256.h"
#include "self_signed.h"
#include "base/json.h"
#include "support/child_process.h"
#include "support/free_ports.h"

namespace velon::relay {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildOutput;
using testsupport::ChildProcess;

constexpr auto kPatience = 30s;  // generous: the machine may be loaded

class RelayProgram : public ::testing::Test {
 protected:
  RelayProgram() : dir_(std::filesystem::temp_directory_path() / ("velon-relay-program-" + toHex(*randomBytes(6)))) {
    std::filesystem::create_directories(dir_);
    auto pem = testrelay::makeSelfSignedCertificate({"127.0.0.1"});
    EXPECT_TRUE(pem);
    if (pem) key_ = pem->privateKey;
    EXPECT_TRUE(writeFile(dir_ / "cert.pem", pem ? pem->certificate : "", 0644));
  }
  ~RelayProgram() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The relay with its key file a pipe that nobody writes yet.
  std::unique_ptr<ChildProcess> startWaitingForTheKey(std::vector<std::string> extraEnvironment = {}) {
    std::filesystem::remove(keyPipe());
    if (::mkfifo(keyPipe().c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
      return nullptr;
    }
    return ChildProcess::spawn({VELON_RELAY_PROGRAM, "run", "--listen", "127.0.0.1", "--port", "0", "--hostname",
                                "127.0.0.1", "--cert", (dir_ / "cert.pem").string(), "--key", keyPipe()},
                               {ChildOutput::Capture, std::move(extraEnvironment)});
  }

  // Waits until the relay opens the key pipe (it is then inside its start-up, or its reload),
  // runs `meanwhile`, then hands it the key.
  ::testing::AssertionResult feedKey(ChildProcess& relay, const std::function<void()>& meanwhile = [] {}) {
    UniqueFd writer;
    for (auto until = std::chrono::steady_clock::now() + kPatience; !writer;) {
      writer = UniqueFd(::open(keyPipe().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (writer) break;
      if (errno != ENXIO) return ::testing::AssertionFailure() << "open the key pipe: " << std::strerror(errno);
      if (auto status = relay.finished()) {
        return ::testing::AssertionFailure() << "the relay ended with status " << *status
                                             << " instead of reading its key";
      }
      if (std::chrono::steady_clock::now() > until) {
        return ::testing::AssertionFailure() << "the relay did not open its key file within 30 s";
      }
      std::this_thread::sleep_for(2ms);
    }
    meanwhile();
    if (::fcntl(writer.get(), F_SETFL, 0) != 0 ||
        ::write(writer.get(), key_.data(), key_.size()) != static_cast<ssize_t>(key_.size())) {
      return ::testing::AssertionFailure() << "write the key: " << std::strerror(errno)
                                           << (relay.finished() ? " (the relay has ended)" : "");
    }
    return ::testing::AssertionSuccess();
  }

  // Reads log lines until one contains `text`.
  static ::testing::AssertionResult logs(ChildProcess& relay, const std::string& text) {
    for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
      std::string line = relay.readLine(1s);
      if (line.find(text) != std::string::npos) return ::testing::AssertionSuccess();
      if (line.empty()) {
        if (auto status = relay.finished()) {
          return ::testing::AssertionFailure() << "the relay ended with status " << *status << " before logging "
                                               << text;
        }
      }
    }
    return ::testing::AssertionFailure() << "no log line with \"" << text << "\" within 30 s";
  }

  std::string keyPipe() const { return (dir_ / "key.pem").string(); }

  std::filesystem::path dir_;
  std::string key_;
};

TEST_F(RelayProgram, ASignalDuringTheStartWaitsForTheServerToTakeIt) {
  constexpr int kStarts = 5;
  struct Case {
    int signal;
    const char* name;
  };
  for (const Case& c : {Case{SIGHUP, "SIGHUP"}, Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}}) {
    for (int start = 0; start < kStarts; ++start) {
      SCOPED_TRACE(std::string(c.name) + ", start " + std::to_string(start + 1));
      auto relay = startWaitingForTheKey();
      ASSERT_TRUE(relay);
      ASSERT_TRUE(feedKey(*relay, [&] { relay->signal(c.signal); }));
      ASSERT_TRUE(logs(*relay, "relay listening"));
      if (c.signal == SIGHUP) {
        // The reload reads the files again: the key pipe once more.
        ASSERT_TRUE(feedKey(*relay));
        ASSERT_TRUE(logs(*relay, "certificate reloaded"));
        EXPECT_FALSE(relay->finished()) << "the relay ended after its reload";
        relay->signal(SIGTERM);
      }
      ASSERT_TRUE(logs(*relay, "relay stopped"));
      EXPECT_EQ(relay->wait(), 0) << "a graceful stop ends with status 0";
    }
  }
}

// Type=notify: the relay says READY=1 once it listens, on the socket systemd names.
TEST_F(RelayProgram, TellsTheServiceManagerOnceItListens) {
  std::string socketPath = (dir_ / "notify").string();
  UniqueFd manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(manager);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(manager.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  timeval wait{30, 0};
  ::setsockopt(manager.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  auto relay = startWaitingForTheKey({"NOTIFY_SOCKET=" + socketPath});
  ASSERT_TRUE(relay);
  char message[64] = {};
  EXPECT_EQ(::recv(manager.get(), message, sizeof message, MSG_DONTWAIT), -1) << "ready before it had its key";
  ASSERT_TRUE(feedKey(*relay));
  ssize_t got = ::recv(manager.get(), message, sizeof message - 1, 0);
  ASSERT_GT(got, 0) << "no notification within 30 s";
  EXPECT_EQ(std::string(message, static_cast<std::size_t>(got)), "READY=1");
  relay->signal(SIGTERM);
  EXPECT_EQ(relay->wait(), 0);
}

// The program's standard output and error together, as lines, until it ends, and its status.
struct Output {
  std::vector<std::string> lines;
  int status = -1;
};
Output outputOf(ChildProcess& program) {
  Output out;
  for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
    std::string line = program.readLine(1s);
    if (!line.empty()) {
      out.lines.push_back(line);
    } else if (auto status = program.finished()) {
      for (line = program.readLine(100ms); !line.empty(); line = program.readLine(100ms)) out.lines.push_back(line);
      out.status = *status;
      break;
    }
  }
  return out;
}

std::unique_ptr<ChildProcess> startRelayProgram(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", VELON_RELAY_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess::spawn(argv, {ChildOutput::Capture, {}});
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST_F(RelayProgram, RegionAndRelayListNameEveryRelayOfTheRegionInItsOrder) {
  // No key file: printing the region needs no secret.
  for (std::string command : {"region", "relay-list"}) {
    SCOPED_TRACE(command);
    auto program = startRelayProgram({command, "--hostname", "b.example.com", "--region-id", "901", "--mesh-with",
                                      "c.example.com,b.example.com,a.example.com:8443"});
    ASSERT_TRUE(program);
    Output output = outputOf(*program);
    std::string text = joined(output.lines);
    EXPECT_EQ(output.status, 0) << text;
    auto json = parseJson(text);
    ASSERT_TRUE(json) << text;
    const Json& region = command == "region" ? *json : (*json)["Regions"]["901"];
    ASSERT_EQ(region["Nodes"].size(), 3u) << text;
    std::vector<std::string> hosts, names;
    for (const Json& node : region["Nodes"]) {
      hosts.push_back(node["HostName"]);
      names.push_back(node["Name"]);
    }
    EXPECT_EQ(hosts, (std::vector<std::string>{"c.example.com", "b.example.com", "a.example.com"}));
    EXPECT_EQ(names, (std::vector<std::string>{"901a", "901b", "901c"}));
    EXPECT_EQ(region["Nodes"][2]["DERPPort"], 8443);
  }
}

TEST_F(RelayProgram, TheMeshKeyIsNeverLoggedAndAKeyFileOthersCanReadIsRefused) {
  const std::string keyHex = "9f" + std::string(60, '3') + "c1";
  ASSERT_TRUE(writeFile(dir_ / "mesh.key", keyHex + "\n", 0600));
  ASSERT_TRUE(writeFile(dir_ / "tls.key", key_, 0600));
  auto ports = testsupport::freeLoopbackPorts(2);
  ASSERT_EQ(ports.size(), 2u);
  std::string meshWith = "127.0.0.1:" + std::to_string(ports[0]) + ",127.0.0.1:" + std::to_string(ports[1]);
  auto relayArgs = [&](std::uint16_t port, const std::string& keyFile) {
    return std::vector<std::string>{"run", "--listen", "127.0.0.1", "--port", std::to_string(port), "--hostname",
                                    "127.0.0.1", "--cert", (dir_ / "cert.pem").string(), "--key",
                                    (dir_ / "tls.key").string(), "--metrics-listen", "", "--verbose", "--mesh-with",
                                    meshWith, "--mesh-key-file", keyFile, "--mesh-ca-file", (dir_ / "cert.pem").string()};
  };

  // Each relay logs in to the other, which checks the key: every line either says is kept.
  std::vector<std::unique_ptr<ChildProcess>> relays;
  for (std::uint16_t port : ports) {
    relays.push_back(startRelayProgram(relayArgs(port, (dir_ / "mesh.key").string())));
    ASSERT_TRUE(relays.back());
  }
  std::vector<std::string> seen;
  for (auto& relay : relays) {
    bool linked = false;
    for (auto until = std::chrono::steady_clock::now() + kPatience; !linked && std::chrono::steady_clock::now() < until;) {
      std::string line = relay->readLine(1s);
      if (!line.empty()) seen.push_back(line);
      linked = line.find("linked to a relay of the region") != std::string::npos;
      if (line.empty() && relay->finished()) break;
    }
    EXPECT_TRUE(linked) << joined(seen);
  }
  for (auto& relay : relays) {
    relay->signal(SIGTERM);
    Output output = outputOf(*relay);
    seen.insert(seen.end(), output.lines.begin(), output.lines.end());
    EXPECT_EQ(output.status, 0);
  }

  // A key file the group or others may read: refused before the relay starts.
  ::chmod((dir_ / "mesh.key").c_str(), 0644);
  auto refused = startRelayProgram(relayArgs(ports[0], (dir_ / "mesh.key").string()));
  ASSERT_TRUE(refused);
  Output refusal = outputOf(*refused);
  EXPECT_EQ(refusal.status, 2);
  EXPECT_NE(joined(refusal.lines).find("may be read or changed by others (mode 0644)"), std::string::npos)
      << joined(refusal.lines);
  seen.insert(seen.end(), refusal.lines.begin(), refusal.lines.end());

  // Nor a key that is not one: the error names the file, not what is in it.
  const std::string almost = keyHex.substr(0, 63) + "z";
  ASSERT_TRUE(writeFile(dir_ / "bad.key", almost, 0600));
  auto bad = startRelayProgram(relayArgs(ports[0], (dir_ / "bad.key").string()));
  ASSERT_TRUE(bad);
  Output badOutput = outputOf(*bad);
  EXPECT_EQ(badOutput.status, 2);
  std::string badText = joined(badOutput.lines);
  EXPECT_NE(badText.find("64 hex digits"), std::string::npos) << badText;
  EXPECT_EQ(badText.find(almost), std::string::npos) << badText;

  std::string all = joined(seen);
  for (const std::string& form : {keyHex, std::string("9F") + std::string(60, '3') + "C1", keyHex.substr(0, 16)}) {
    EXPECT_EQ(all.find(form), std::string::npos) << "the key in the output:\n" << all;
  }
}

}  // namespace
}  // namespace velon::relay
