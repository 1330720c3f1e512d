#pragma once
// Access to the test hosts that tests/platform/test_hosts.sh builds around a test program:
// whether we run inside the private test namespace, and the logs of the UDP sinks.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace velon::testhosts {

inline bool insideTestNamespace() {
  const char* v = std::getenv("VELON_TEST_NETNS");
  return v != nullptr && std::string(v) == "1";
}

inline std::filesystem::path hostsDir() {
  const char* v = std::getenv("VELON_TEST_HOSTS");
  return v != nullptr ? std::filesystem::path(v) : std::filesystem::path();
}

inline bool hostsReady() {
  auto dir = hostsDir();
  return !dir.empty() && std::filesystem::exists(dir / "ready");
}

// Skips outside the private namespace of scripts/test.sh: these tests build hosts and send
// packets, which must never reach a real network.
#define VELON_REQUIRE_TEST_HOSTS()                                                              \
  do {                                                                                          \
    if (!::velon::testhosts::insideTestNamespace())                                             \
      GTEST_SKIP() << "needs the private test network namespace (run through scripts/test.sh)"; \
    ASSERT_TRUE(::velon::testhosts::hostsReady())                                               \
        << "test hosts missing in " << ::velon::testhosts::hostsDir().string();                 \
  } while (0)

struct SinkLine {
  std::string bound;    // "ADDRESS:PORT" the datagram arrived on
  std::size_t length = 0;
  std::string hex;      // payload in lower-case hexadecimal
};

inline std::vector<std::string> readLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string toHex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

// Asks the sink in namespace ns (listening at sinkAt) to log everything it has received, waits
// for that, and returns its datagram lines whose payload contains needle (hexadecimal).
inline std::vector<SinkLine> sinkLines(const std::string& ns, const platform::Endpoint4& sinkAt,
                                       const std::string& needleHex) {
  static int counter = 0;
  std::string token = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                      "-" + std::to_string(++counter);
  auto socket = platform::openSocket4(platform::SocketKind::Datagram);
  EXPECT_TRUE(socket);
  if (!socket) return {};
  std::string flush = "flush:" + token;
  EXPECT_TRUE(platform::sendTo(*socket,
                               std::span(reinterpret_cast<const std::uint8_t*>(flush.data()), flush.size()),
                               sinkAt));
  auto file = hostsDir() / ("sink-" + ns + ".log");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    auto lines = readLines(file);
    bool flushed = false;
    for (const auto& l : lines) flushed = flushed || l == "FLUSH " + token;
    if (flushed) {
      std::vector<SinkLine> out;
      for (const auto& l : lines) {
        std::istringstream words(l);
        SinkLine s;
        if (!(words >> s.bound >> s.length >> s.hex)) continue;
        if (s.hex.find(needleHex) != std::string::npos) out.push_back(s);
      }
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the sink in " << ns << " did not confirm " << token;
  return {};
}

}  // namespace velon::testhosts
