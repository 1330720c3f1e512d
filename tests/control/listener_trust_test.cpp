// The control token goes only to a program of a trusted account at the far end of the client's
// connection to the API's port: what the client does with each kind of holder (through a
// pretended table of connections), and on Linux with a real listener of another user, also when
// the table of listeners would have let it through.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "control/client.h"
#include "control/server.h"
#include "net/http_server.h"
#include "support/listener_owners.h"

#ifndef _WIN32
#include <unistd.h>

#include "support/foreign_server.h"
#endif

// A namespace of its own: the file is compiled in one batch with the other control tests.
namespace velon::control::trust_test {
namespace {

using namespace std::chrono_literals;
using platform::Account;
using platform::FindProcesses;
using platform::IpAddress;
using platform::Ipv6;
using platform::ListeningSocket;

// The tests search for this text in what the servers received, which tells a request that was sent
// from one that was held back.
const std::string kToken = "tok_EN-0123456789abcdefghijklmnopqrstuvwxyzAB";

Context deadline() { return Context::background().withTimeout(20s); }

// A loopback server that keeps the Authorization header of every request it gets.
class RecordingServer {
 public:
  // The port is read in the initializer list, before the body moves the listener away. EXPECT is
  // used because the ASSERT macros return from their function, which a constructor doesn't allow.
  explicit RecordingServer(net::TcpListener listener) : port_(listener.port()) {
    auto served = server_.Serve(std::move(listener));
    EXPECT_TRUE(served) << served.error().text();
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, so the caller can look through it while requests still
  // come in.
  std::vector<std::string> authorizations() {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> authorizations_;
  // Declared after the mutex and the vector that its handler uses, so they exist before it and are
  // destroyed after it.
  net::HttpServer server_{[this](const net::HttpServerRequest& request) {
    std::lock_guard lock(mutex_);
    const std::string* authorization = request.header("Authorization");
    // A request without the header is recorded too, so the size of the vector is the number of
    // requests.
    authorizations_.push_back(authorization ? *authorization : "");
    return net::textResponse(200, "{}");
  }};
  std::uint16_t port_;
};

// The server is real and the same for all cases; only the tables that the client consults are
// pretended. A refusal has to leave the server's count of requests unchanged, which shows that the
// check comes before anything is sent.
TEST(ControlClientTrust, TheTokenGoesOnlyToAProgramOfATrustedAccount) {
  auto listener = Listen(0);
  ASSERT_TRUE(listener) << listener.error().text();
  RecordingServer server(std::move(*listener));
  const std::string port = std::to_string(server.port());
  const std::string held = "port " + port + " is held by ";
  const std::string advice = "; stop it and start Velon Companion again";

  const IpAddress loopback = platform::kLoopbackIpv4;
  const IpAddress anyIpv4 = platform::kAnyIpv4;
  const IpAddress anyIpv6 = Ipv6{};
  const IpAddress lan = platform::Ipv4{192, 168, 1, 20};
  // Only service and console go into the trusted accounts below.
  const Account service{"service"}, console{"console"}, other{"other"}, unknown{""};

  struct Case {
    std::string name;
    ListeningSocket peer;  // the far end of the connection, as the table shows it
    std::vector<ListeningSocket> listeners;  // the listeners, for a program the connection does not name
    std::string error;  // empty: the request is sent
  };
  // The ports are 0 because the pretended tables fill in the real one. The connection's own entry
  // decides; the listeners only lend a program's name when that entry has none, as with "nc"
  // (process 4242) on the IPv6 wildcard. So a trusted listener doesn't help a connection that
  // reached another account, and a foreign listener on the LAN address doesn't spoil one that
  // reached the service.
  const Case cases[] = {
      {"the service's account on loopback", {loopback, 0, service, 800, "velon-companion"}, {}, ""},
      {"the console's account, the connection reached through the IPv4 wildcard",
       {loopback, 0, console, 900, "velon-companion"}, {{anyIpv4, 0, console, 900, "velon-companion"}}, ""},
      {"another account, the program named",
       {loopback, 0, other, 4242, "nc"}, {},
       held + "\"nc\" (process 4242), which runs under another account" + advice},
      {"another account, the process not visible", {loopback, 0, other, 0, ""}, {},
       held + "a program of another account" + advice},
      {"an account that cannot be read", {loopback, 0, unknown, 7, "svc"}, {},
       held + "\"svc\" (process 7), whose account can't be read" + advice},
      {"nothing known of the holder", {loopback, 0, unknown, 0, ""}, {},
       held + "a program that can't be identified" + advice},
      {"a program name with escape sequences is quoted",
       {loopback, 0, other, 66, "\x1b]0;owned\x07"}, {},
       held + "\"\\x1b]0;owned\\a\" (process 66), which runs under another account" + advice},
      {"another account's connection not yet taken from the queue: its listener's program is named",
       {loopback, 0, other, 0, ""}, {{anyIpv6, 0, other, 4242, "nc"}},
       held + "\"nc\" (process 4242), which runs under another account" + advice},
      {"the listeners say trusted, the connection reached another account's program",
       {loopback, 0, other, 4242, "nc"}, {{loopback, 0, service, 800, "velon-companion"}},
       held + "\"nc\" (process 4242), which runs under another account" + advice},
      {"the listeners say another account, the connection reached the service",
       {loopback, 0, service, 800, "velon-companion"}, {{lan, 0, other, 4242, "nc"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps the requests of earlier cases, so each case compares with the count at its
    // own start.
    std::size_t before = server.authorizations().size();
    ListenerTrust trust{
        .accounts = {service, console},
        .peers = [&](const platform::TcpEndpoint& client, const platform::TcpEndpoint& to,
                     FindProcesses find) -> Result<std::optional<ListeningSocket>> {
          // Asked about this very connection: from a loopback port of ours to the server's.
          EXPECT_EQ(to.port, server.port());
          EXPECT_EQ(to.address, loopback);
          // A local port that isn't 0 shows that the connection had already been made when the
          // client asked about it.
          EXPECT_NE(client.port, 0);
          // Works on a copy, as the cases are const and the client may ask more than once with
          // different values of find.
          ListeningSocket peer = c.peer;
          peer.port = to.port;
          // Without FindProcesses::Yes the table need not name the process.
          if (find == FindProcesses::No) peer.program.clear();
          return std::optional(peer);
        },
        .listeners = [&](std::uint16_t asked, FindProcesses) -> Result<std::vector<ListeningSocket>> {
          std::vector<ListeningSocket> sockets = c.listeners;
          // Gives the sockets the port that was asked for, in place of the 0 in the cases.
          for (ListeningSocket& socket : sockets) socket.port = asked;
          return sockets;
        }};
    Client client(kToken, trust, {.port = server.port()});
    auto answer = client.Do(deadline(), "GET", "/status");
    std::vector<std::string> seen = server.authorizations();
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().text();
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back(), "Bearer " + kToken);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text(), c.error);
      // A refused holder must not be taken for a bridge that isn't running: something does answer
      // on the port.
      EXPECT_FALSE(is(answer.error(), kNotRunning));
      EXPECT_TRUE(isUntrustedHolder(answer.error()));
      EXPECT_EQ(seen.size(), before) << "the holder got a request";
    }
  }
}

// Without a clear answer about the holder the client sends nothing. The two cases differ only in
// the kind of error it reports.
TEST(ControlClientTrust, WhenTheHolderCannotBeCheckedNothingIsSent) {
  auto listener = Listen(0);
  ASSERT_TRUE(listener) << listener.error().text();
  RecordingServer server(std::move(*listener));
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string name;
    // The complete answer of the pretended table: an empty optional means that it was read but
    // lacks the connection, an error that it couldn't be read.
    Result<std::optional<ListeningSocket>> peer;
    // False when the table can't be read: that is a failure of the check, not a finding about the
    // holder.
    bool untrusted;
    std::string error;
  };
  const Case cases[] = {
      // Something answers, but the table does not show the connection.
      {"the connection is not in the table", std::optional<ListeningSocket>(), true,
       "port " + port + " is held by a program that can't be identified; stop it and start Velon Companion again"},
      {"the table cannot be read", fail(Error::fromErrno(EACCES, "open /proc/net/tcp")), false,
       "find who answers on port " + port + ": open /proc/net/tcp: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerTrust trust{.accounts = {platform::systemAccount()},
                        .peers = [&](const platform::TcpEndpoint&, const platform::TcpEndpoint&, FindProcesses) {
                          return c.peer;
                        }};
    auto answer = Client(kToken, trust, {.port = server.port()}).Do(deadline(), "GET", "/status");
    ASSERT_FALSE(answer);
    EXPECT_FALSE(is(answer.error(), kNotRunning));
    EXPECT_EQ(isUntrustedHolder(answer.error()), c.untrusted);
    // Only the start is compared, because the system's own text for EACCES follows the last colon.
    EXPECT_TRUE(answer.error().text().starts_with(c.error)) << answer.error().text();
  }
  // Checked once after the loop, as neither case may send a request.
  EXPECT_TRUE(server.authorizations().empty());
}

#ifndef _WIN32
// The same server of another user is refused or accepted depending only on who owns the state
// folder.
TEST(ControlClientTrust, ARealServerOfAnotherUserGetsNoTokenUnlessItOwnsTheStateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user can only be made as root";
  auto server = testsupport::ForeignServer::start(testsupport::kNobody);
  ASSERT_TRUE(server) << server.error().text();

  // The process id in the name keeps test programs that run at the same time out of each other's
  // folder.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("control-trust-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Removes the folder when the test ends, also when a failed ASSERT returns early.
  struct Removal {
    std::filesystem::path dir;
    ~Removal() { std::filesystem::remove_all(dir); }
  } removal{dir};

  struct Case {
    std::string name;
    uid_t folderOwner;
    bool sent;
  };
  // The refused case comes first, so a token found in its received text can't stem from the
  // accepted one.
  const Case cases[] = {
      {"the state folder is root's: nobody's server is refused", 0, false},
      {"the state folder is nobody's (its bridge runs in nobody's console)", testsupport::kNobody, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A group of -1 leaves the group as it is; only the owner changes.
    ASSERT_EQ(::chown(dir.c_str(), c.folderOwner, static_cast<gid_t>(-1)), 0);
    // trustFor is called anew in each round, after the chown, so that it works from the folder's
    // present owner.
    auto answer =
        Client(kToken, trustFor(dir.string()), {.port = (*server)->port()}).Do(deadline(), "GET", "/status");
    if (c.sent) {
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_NE((*server)->received().find("Bearer " + kToken), std::string::npos);
      continue;
    }
    ASSERT_FALSE(answer);
    // The program's name is written out here, so it has to change along with the name under which
    // the foreign server runs.
    EXPECT_EQ(answer.error().text(), "port " + std::to_string((*server)->port()) + " is held by \"control_test\" (process " +
                                         std::to_string((*server)->pid()) +
                                         "), which runs under another account; stop it and start Velon Companion again");
    EXPECT_EQ((*server)->received().find("Bearer"), std::string::npos) << "the token reached the server";
  }
}

// The program that binds the port between a look at its listeners and the connection (the bridge
// restarting) is the one the connection reaches: the check is of the connection itself.
TEST(ControlClientTrust, TheConnectionIsCheckedNotTheListenerSeenBeforeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user can only be made as root";
  auto server = testsupport::ForeignServer::start(testsupport::kNobody);
  ASSERT_TRUE(server) << server.error().text();
  // Only listeners is replaced; peers keeps its default and has to find the real connection. A
  // client that went by the listeners would see the system account, which is trusted here, and
  // send the token to the other user's server.
  ListenerTrust trust{.accounts = {platform::systemAccount()},
                      .listeners = [](std::uint16_t port, FindProcesses) -> Result<std::vector<ListeningSocket>> {
                        // What the port's listeners looked like a moment before: the bridge's.
                        return std::vector<ListeningSocket>{
                            {platform::kLoopbackIpv4, port, platform::systemAccount(), 1, "velon-companion"}};
                      }};
  auto answer = Client(kToken, trust, {.port = (*server)->port()}).Do(deadline(), "GET", "/status");
  ASSERT_FALSE(answer);
  // Any failure would pass the ASSERT above; this makes sure that it was the holder that was
  // refused.
  EXPECT_TRUE(isUntrustedHolder(answer.error())) << answer.error().text();
  EXPECT_EQ((*server)->received().find("Bearer"), std::string::npos) << "the token reached another user's program";
}
#endif

}  // namespace
}  // namespace velon::control::trust_test
