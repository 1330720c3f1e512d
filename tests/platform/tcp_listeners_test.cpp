/*
 * Checks how listening TCP sockets and the far ends of connections are found and tied to a process
 * and account. The first tests feed fixed text and hand-made values to the parsers of the /proc
 * tables, to the choice among several holders of a socket and to the rule for which bindings take
 * 127.0.0.1. The RealListener tests then open a listener on a port picked by the system and look
 * it up in the live table, comparing the answer with this very process and its account.
 */
#include "platform/tcp_listeners.h"

#include <gtest/gtest.h>

#include "platform/proc_net_tcp.h"
#include "platform/process_age.h"
#include "platform/socket.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace velon::platform {
namespace {

// Port 20390 is 4FA6; the words of the addresses as a little-endian computer prints them.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:4FA6 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 56707 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 00000000:4FA6 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 56708 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:4FA6 0100007F:E464 01 00000000:00000000 00:00000000 00000000     0        0 0 1 "
    "0000000000000000 20 0 0 10 -1\n"
    "   3: 0100007F:4FA7 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 56709 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   4: 0100007F:4FA6 00000000:0000 0A cut short\n"
    "   5: 0100007Z:4FA6 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 56710 1\n";

constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:4FA6 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1000        0 71001 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:4FA6 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 71002 1 0000000000000000 100 0 0 10 0\n";

// Of the six IPv4 rows only the first two qualify. Row 2 has state 01 instead of the listening
// state 0A, row 3 is on port 20391, row 4 ends too early and row 5 has a Z among its hex digits. A
// bad row is skipped without spoiling the others.
TEST(ProcNetTcp, OnlyListenersOnThePortAreRead) {
  std::vector<ProcTcpListener> v4 = parseProcTcpListeners(kTcp, ProcTcpFamily::Ipv4, 20390);
  EXPECT_EQ(v4, (std::vector<ProcTcpListener>{{kLoopbackIpv4, 20390, 0, 56707}, {kAnyIpv4, 20390, 65534, 56708}}));

  Ipv6 mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[15] = 1;
  std::vector<ProcTcpListener> v6 = parseProcTcpListeners(kTcp6, ProcTcpFamily::Ipv6, 20390);
  EXPECT_EQ(v6, (std::vector<ProcTcpListener>{{Ipv6{}, 20390, 1000, 71001}, {mapped, 20390, 0, 71002}}));

  EXPECT_TRUE(parseProcTcpListeners(kTcp, ProcTcpFamily::Ipv6, 20390).empty()) << "IPv4 rows in the IPv6 table";
  EXPECT_TRUE(parseProcTcpListeners(kTcp, ProcTcpFamily::Ipv4, 20389).empty());
}

// Here state and port don't filter, so rows 0 to 3 are all returned; the cut-short row and the one
// with a bad digit are still dropped.
TEST(ProcNetTcp, EveryRowOfATableIsReadWithBothEnds) {
  std::vector<ProcSocketRow> rows = parseProcSocketRows(kTcp, ProcTcpFamily::Ipv4);
  ASSERT_EQ(rows.size(), 4u);
  // A connection not yet taken from the listener's queue: no inode, the listener's account.
  EXPECT_EQ(rows[2], (ProcSocketRow{kLoopbackIpv4, 20390, kLoopbackIpv4, 0xE464, 0x01, 0, 0}));
  EXPECT_EQ(rows[3].localPort, 20391);
}

// The parent is the 4th field of the stat line and the start time the 22nd. The program name in
// parentheses may itself hold spaces and parentheses, so fields can only be counted from the last
// closing one: in "(a) b (c) S 17", counting from the first would take "(c)" for the parent.
TEST(ProcessAge, TheParentAndStartTimeAreReadFromStat) {
  struct Case {
    std::string name;
    std::string stat;
    std::optional<std::pair<std::uint32_t, std::uint64_t>> parentAndStart;
  };
  const Case cases[] = {
      {"plain", "4242 (nc) S 17 4242 17 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 98765 1 2 3", std::pair{17u, 98765ull}},
      {"a name with spaces and parentheses", "4242 (a) b (c) S 17 4242 17 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 5 1",
       std::pair{17u, 5ull}},
      {"cut short before the start time", "4242 (nc) S 17 4242 17 0 -1 4194560 100 0 0", std::nullopt},
      {"no name", "4242 nc S 17", std::nullopt},
      {"a parent that is no number", "4242 (nc) S x 4242 17 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto age = parseProcStat(4242, c.stat);
    ASSERT_EQ(age.has_value(), c.parentAndStart.has_value());
    // The assertion above has already matched presence with the expectation, so a case meant to
    // fail ends here.
    if (!age) continue;
    EXPECT_EQ(age->pid, 4242u);
    EXPECT_EQ(age->parent, c.parentAndStart->first);
    EXPECT_EQ(age->startTicks, c.parentAndStart->second);
  }
}

// The earliest start wins; in a tie an ancestor goes before its descendants, and unrelated
// processes are ordered by number. The number alone can't decide, because process numbers wrap
// around.
TEST(ProcessAge, TheOldestHolderIsNamedWhateverTheOrderOfNumbers) {
  struct Case {
    std::string name;
    std::vector<ProcessAge> holders;  // as /proc lists them: by number
    std::uint32_t named;
  };
  // Each holder is its number, its parent and its start tick. In the first case 31000 started at
  // tick 500 and its child 378 at tick 900, so 31000 is named despite the higher number.
  const Case cases[] = {
      {"a child with a lower number, after the numbers wrapped", {{378, 20000, 900}, {31000, 1, 500}}, 31000},
      {"a child started in the same tick goes after its parent", {{378, 31000, 500}, {31000, 1, 500}}, 31000},
      {"grandchildren too", {{300, 378, 500}, {378, 31000, 500}, {31000, 1, 500}}, 31000},
      {"unrelated processes of the same tick: the lower number", {{500, 1, 7}, {400, 1, 7}}, 400},
      {"one holder", {{4242, 1, 7}}, 4242},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto oldest = oldestHolder(c.holders);
    ASSERT_TRUE(oldest);
    // The result is an index into the list that was passed in, so the reversed list below needs an
    // index of its own.
    EXPECT_EQ(c.holders[*oldest].pid, c.named);
    // The same answer in any order.
    std::vector<ProcessAge> reversed(c.holders.rbegin(), c.holders.rend());
    EXPECT_EQ(reversed[*oldestHolder(reversed)].pid, c.named);
  }
  // With no holders there is no index to return.
  EXPECT_FALSE(oldestHolder({}));
}

TEST(TcpListeners, WhichBindingsAConnectionTo127001Reaches) {
  struct Case {
    std::string address;
    bool reached;
  };
  const Case cases[] = {
      {"127.0.0.1", true},         {"0.0.0.0", true},          {"::", true},
      {"::ffff:127.0.0.1", true},  {"127.0.0.2", false},       {"192.168.1.20", false},
      {"::1", false},              {"::ffff:10.0.0.1", false}, {"fe80::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto address = parseIpAddress(c.address);
    ASSERT_TRUE(address);
    EXPECT_EQ(takesLoopbackIpv4({.address = *address, .port = 20390}), c.reached);
  }
}

class RealListener : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(startSockets());
    auto socket = openSocket4(SocketKind::Stream);
    ASSERT_TRUE(socket) << socket.error().text();
    socket_ = std::move(*socket);
    ASSERT_TRUE(bindSocket(socket_, {kLoopbackIpv4, 0}));
    ASSERT_TRUE(listenSocket(socket_));
    auto local = localEndpoint(socket_);
    ASSERT_TRUE(local) << local.error().text();
    port_ = local->port;
  }
  std::vector<ListeningSocket> found() {
    auto sockets = listeningSockets(port_, FindProcesses::Yes);
    // ASSERT can't be used in a function that returns a value, so a failed lookup is recorded here
    // and an empty list returned, which the callers' size check then stops on.
    EXPECT_TRUE(sockets) << sockets.error().text();
    return sockets ? *sockets : std::vector<ListeningSocket>{};
  }

  Socket socket_;
  std::uint16_t port_ = 0;
};

TEST_F(RealListener, TheSystemsTableShowsWhereItIsBound) {
  std::vector<ListeningSocket> sockets = found();
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0].address, IpAddress(kLoopbackIpv4));
  EXPECT_EQ(sockets[0].port, port_);

  // Closing the socket takes its row out of the table. Finding no listener is a success with an
  // empty list, not an error.
  socket_.close();
  auto gone = listeningSockets(port_, FindProcesses::Yes);
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_TRUE(gone->empty());
}

TEST_F(RealListener, TheSystemsTableNamesItsOwner) {
  std::vector<ListeningSocket> sockets = found();
  ASSERT_EQ(sockets.size(), 1u);
#ifdef _WIN32
  // Wine keeps every socket in its server process and reports process 0 for all of them.
  if (sockets[0].pid == 0) GTEST_SKIP() << "this system names no process for a socket (Wine)";
  EXPECT_EQ(sockets[0].pid, GetCurrentProcessId());
  EXPECT_EQ(sockets[0].program, "platform_test.exe");
#else
  EXPECT_EQ(sockets[0].pid, static_cast<std::uint32_t>(::getpid()));
  // This is the name of the test's own executable, so renaming that target means changing it here.
  EXPECT_EQ(sockets[0].program, "platform_test");
#endif
  auto self = currentAccount();
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_EQ(sockets[0].account, *self);
}

// The far end of a connection to the listener, before it is taken from the queue and after.
TEST_F(RealListener, TheFarEndOfAConnectionIsThatVeryConnectionsSocket) {
  auto client = openSocket4(SocketKind::Stream);
  ASSERT_TRUE(client) << client.error().text();
  // The system completes the connection while it waits in the listener's queue, so this succeeds
  // before anything is accepted.
  ASSERT_TRUE(connectSocket(*client, {kLoopbackIpv4, port_}));
  auto from = localEndpoint(*client);
  ASSERT_TRUE(from) << from.error().text();
  const TcpEndpoint clientEnd{from->address, from->port}, serverEnd{kLoopbackIpv4, port_};
  auto self = currentAccount();
  ASSERT_TRUE(self) << self.error().text();

  // Given the client's end first and the server's second, the lookup returns the server's socket,
  // hence port_ below. It has to run before acceptConnection to see the queued state.
  auto queued = connectionPeer(clientEnd, serverEnd, FindProcesses::Yes);
  ASSERT_TRUE(queued) << queued.error().text();
  ASSERT_TRUE(queued->has_value()) << "the connection is not in the system's table";
  EXPECT_EQ((*queued)->port, port_);
  EXPECT_EQ((*queued)->address, IpAddress(kLoopbackIpv4));

  // The accepted socket stays open in this variable until the test ends; the lookup after it
  // relies on this process still holding it.
  auto accepted = acceptConnection(socket_);
  ASSERT_TRUE(accepted && accepted->has_value());
  auto peer = connectionPeer(clientEnd, serverEnd, FindProcesses::Yes);
  ASSERT_TRUE(peer && peer->has_value());
  // Asked the other way round, it is the client's socket; a port nobody uses shows nothing.
  auto reverse = connectionPeer(serverEnd, clientEnd, FindProcesses::No);
  ASSERT_TRUE(reverse && reverse->has_value());
  EXPECT_EQ((*reverse)->port, from->port);
  auto none = connectionPeer({kLoopbackIpv4, 1}, serverEnd, FindProcesses::No);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
#ifdef _WIN32
  // Wine keeps every socket in its server process and reports process 0 for all of them.
  if ((*peer)->pid == 0) GTEST_SKIP() << "this system names no process for a socket (Wine)";
  EXPECT_EQ((*peer)->pid, GetCurrentProcessId());
#else
  // Not yet accepted: the listener's account, and no process holds it yet.
  EXPECT_EQ((*queued)->account, *self);
  EXPECT_EQ((*queued)->pid, 0u);
  EXPECT_EQ((*peer)->pid, static_cast<std::uint32_t>(::getpid()));
#endif
  EXPECT_EQ((*peer)->account, *self);
}

}  // namespace
}  // namespace velon::platform
