/*
 * Exercises the socket wrappers over real IPv4 sockets of this computer. Sockets are bound to port
 * 0 and the chosen port is read back, so no fixed port is needed. Waits carry a deadline unless a
 * wakeup is sure to end them, which keeps a failure from hanging the run. The tests also fix how
 * quiet outcomes are told: no pending connection is an empty value, while a receive that runs out
 * of time is a recognisable error.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace velon::platform {
namespace {

using namespace std::chrono_literals;

// A view, not a copy, so the string must live as long as the span is used. A temporary in the same
// call is fine, as it lasts until the call returns. The closing zero byte is not included.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Socket, DatagramOverLoopback) {
  auto receiver = openSocket4(SocketKind::Datagram);
  ASSERT_TRUE(receiver) << receiver.error().text();
  ASSERT_TRUE(bindSocket(*receiver, {kLoopbackIpv4, 0}));
  Endpoint4 at = *localEndpoint(*receiver);
  EXPECT_EQ(at.address, kLoopbackIpv4);
  EXPECT_NE(at.port, 0);

  auto sender = openSocket4(SocketKind::Datagram);
  ASSERT_TRUE(sender);
  // A loopback send needs neither option; this checks that both can be set and that plain sending
  // still works afterwards.
  ASSERT_TRUE(setBroadcast(*sender, true));
  ASSERT_TRUE(setSendTimeout(*sender, 5s));
  ASSERT_TRUE(sendTo(*sender, bytes("ping"), at));

  // Without a wakeup, only data or the deadline can end the wait.
  ASSERT_EQ(waitReadable(*receiver, nullptr, std::chrono::steady_clock::now() + 5s), WaitResult::Ready);
  std::uint8_t buffer[16];
  auto got = receiveFrom(*receiver, buffer);
  ASSERT_TRUE(got);
  // The received bytes have no closing zero, so the length must come from the result.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got->size), "ping");
  EXPECT_EQ(got->from.address, kLoopbackIpv4);
}

// Tried for both kinds, because a stream socket with address reuse follows other rules than a
// plain datagram socket.
TEST(Socket, SecondBindOfAPortIsAddressInUse) {
  for (SocketKind kind : {SocketKind::Datagram, SocketKind::Stream}) {
    auto first = openSocket4(kind);
    ASSERT_TRUE(first);
    bool stream = kind == SocketKind::Stream;
    if (stream) {
      ASSERT_TRUE(setReuseAddress(*first));
    }
    ASSERT_TRUE(bindSocket(*first, {kAnyIpv4, 0}));
    if (stream) {
      // Listening matters: on Linux two sockets that both allow reuse may share a port as long as
      // neither of them listens.
      ASSERT_TRUE(listenSocket(*first));
    }
    std::uint16_t port = localEndpoint(*first)->port;

    auto second = openSocket4(kind);
    ASSERT_TRUE(second);
    if (stream) {
      ASSERT_TRUE(setReuseAddress(*second));
    }
    // Uses the port the first socket was given, on the same any-address, so the clash is certain.
    auto bound = bindSocket(*second, {kAnyIpv4, port});
    ASSERT_FALSE(bound);
    EXPECT_TRUE(isAddressInUse(bound.error())) << bound.error().text();
  }
}

TEST(Socket, WaitEndsOnWakeupAndOnDeadline) {
  auto socket = openSocket4(SocketKind::Datagram);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(bindSocket(*socket, {kLoopbackIpv4, 0}));
  auto wakeup = Wakeup::create();
  ASSERT_TRUE(wakeup) << wakeup.error().text();

  // With neither data nor signal the wait must last until its deadline and say so.
  EXPECT_EQ(waitReadable(*socket, &*wakeup, std::chrono::steady_clock::now() + 50ms), WaitResult::TimedOut);

  std::thread later([&] {
    // The pause makes it likely that the wait below has already begun. The outcome is the same if
    // it has not, since a signal is kept.
    std::this_thread::sleep_for(50ms);
    wakeup->signal();
  });
  // No deadline is given and no data is sent, so only the signal can end this wait.
  EXPECT_EQ(waitReadable(*socket, &*wakeup, std::nullopt), WaitResult::Woken);
  later.join();
  // It stays signalled for every later wait.
  EXPECT_EQ(waitReadable(*socket, &*wakeup, std::nullopt), WaitResult::Woken);
  EXPECT_TRUE(wakeup->signalled());
}

TEST(Socket, OnlyASignalWakes) {
  auto socket = openSocket4(SocketKind::Datagram);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(bindSocket(*socket, {kLoopbackIpv4, 0}));
  auto wakeup = Wakeup::create();
  ASSERT_TRUE(wakeup) << wakeup.error().text();
#ifdef _WIN32
  // The waiting side is a loopback datagram socket: another process could find its port.
  sockaddr_in at{};
  int length = sizeof at;
  ASSERT_EQ(::getsockname(static_cast<SOCKET>(wakeup->readable()), reinterpret_cast<sockaddr*>(&at), &length), 0);
  auto stranger = openSocket4(SocketKind::Datagram);
  ASSERT_TRUE(stranger);
  // Bytes from another socket make the waiting side readable without a signal; the wait below must
  // see through that.
  ASSERT_TRUE(sendTo(*stranger, bytes("wake up"), {kLoopbackIpv4, ntohs(at.sin_port)}));
#endif
  // On systems where nothing was sent this is simply a wait without an event.
  EXPECT_EQ(waitReadable(*socket, &*wakeup, std::chrono::steady_clock::now() + 300ms), WaitResult::TimedOut);
  wakeup->signal();
  EXPECT_EQ(waitReadable(*socket, &*wakeup, std::nullopt), WaitResult::Woken);
}

TEST(Socket, LongerDatagramsAreMarkedTruncated) {
  auto receiver = openSocket4(SocketKind::Datagram);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(bindSocket(*receiver, {kLoopbackIpv4, 0}));
  Endpoint4 at = *localEndpoint(*receiver);
  auto sender = openSocket4(SocketKind::Datagram);
  ASSERT_TRUE(sender);
  // Exactly as long as the first payload and one byte shorter than the second. Both report a size
  // of 8, so only the truncated flag tells them apart.
  std::uint8_t buffer[8];
  for (const std::string& payload : {std::string("exactly8"), std::string("nine byte")}) {
    SCOPED_TRACE(payload);
    ASSERT_TRUE(sendTo(*sender, bytes(payload), at));
    ASSERT_EQ(waitReadable(*receiver, nullptr, std::chrono::steady_clock::now() + 5s), WaitResult::Ready);
    auto got = receiveFrom(*receiver, buffer);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->size, 8u);
    EXPECT_EQ(got->truncated, payload.size() > 8);
  }
}

TEST(Socket, AcceptOnANonBlockingListener) {
  auto listener = openSocket4(SocketKind::Stream);
  ASSERT_TRUE(listener);
  ASSERT_TRUE(bindSocket(*listener, {kLoopbackIpv4, 0}));
  ASSERT_TRUE(listenSocket(*listener));
  ASSERT_TRUE(setNonBlocking(*listener, true));
  // With nobody connecting, a non-blocking accept returns at once with a success that holds no
  // connection.
  auto none = acceptConnection(*listener);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto client = openSocket4(SocketKind::Stream);
  ASSERT_TRUE(client);
  // The system completes the connection while it waits in the listener's queue, so one thread can
  // connect, send and only then accept.
  ASSERT_TRUE(connectSocket(*client, *localEndpoint(*listener)));
  ASSERT_TRUE(sendAll(*client, bytes("{}")));
  // A listening socket becomes readable when a connection is ready to be accepted.
  ASSERT_EQ(waitReadable(*listener, nullptr, std::chrono::steady_clock::now() + 5s), WaitResult::Ready);
  auto accepted = acceptConnection(*listener);
  ASSERT_TRUE(accepted && accepted->has_value());
  EXPECT_EQ((*accepted)->peer.address, kLoopbackIpv4);
  ASSERT_TRUE(setReceiveTimeout((*accepted)->socket, 5s));
  std::uint8_t buffer[8];
  auto n = receive((*accepted)->socket, buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  // A receive with nothing coming ends at its time-out with the shared sentinel.
  ASSERT_TRUE(setReceiveTimeout((*accepted)->socket, 50ms));
  auto timedOut = receive((*accepted)->socket, buffer);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(isTimeout(timedOut.error())) << timedOut.error().text();
}

}  // namespace
}  // namespace velon::platform
