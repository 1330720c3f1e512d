/*
 * Checks that a log record becomes one readable line that its contents can't break up. The
 * formatter is tested directly with a fixed time, then a Logger is given a function that collects
 * its lines. Level filtering, fixed attributes and logging from several threads are checked on
 * what that function received.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <thread>

namespace velon {
namespace {

TEST(Logger, FormatsKeyValueLines) {
  // The empty name is written as "" so that the key still has a visible value. The formatter adds
  // no line feed; lines that come through a Logger end with one.
  std::string line = formatLogLine("2026-12-14T04:17:01.123+00:00", LogLevel::Info, "starting Velon Companion",
                                   {{"version", "2.0.2"}, {"os", "windows"}, {"error", "a=b"}, {"name", ""}});
  EXPECT_EQ(line,
            "time=2026-12-14T04:17:01.123+00:00 level=INFO msg=\"starting Velon Companion\" version=2.0.2 "
            "os=windows error=\"a=b\" name=\"\"");
  EXPECT_EQ(formatLogLine("t", LogLevel::Warn, "x", {{"q", "say \"hi\""}}), "time=t level=WARN msg=x q=\"say \\\"hi\\\"\"");
  // Text from outside that could break or disguise a line is quoted with escapes.
  struct Case {
    std::string value, written;
  };
  for (const Case& c : std::vector<Case>{
           {"a\nb", "\"a\\nb\""},
           {"line\xE2\x80\xA8" "break", "\"line\\u2028break\""},
           {"\xE2\x80\xAEtxt.exe", "\"\\u202etxt.exe\""},
           {"bad\xFF", "\"bad\\xff\""},
           {"caf\xC3\xA9", "caf\xC3\xA9"},
       }) {
    EXPECT_EQ(formatLogLine("t", LogLevel::Info, "x", {{"v", c.value}}), "time=t level=INFO msg=x v=" + c.written);
  }
}

TEST(Logger, FiltersByLevelAndAddsFixedAttributes) {
  std::vector<std::string> lines;
  // The line arrives as a view, so it is copied to be kept.
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, LogLevel::Info);
  log.debug("hidden");
  // Fixed attributes come before those of the call.
  log.with({{"component", "tunnel"}}).warn("relay down", {{"count", 3}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" level=WARN msg=\"relay down\" component=tunnel count=3\n"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].starts_with("time="));
}

TEST(Logger, ConcurrentRecordsStayWhole) {
  std::string all;
  // The function appends without a lock of its own, so the logger must not call it from two
  // threads at once.
  Logger log([&](std::string_view l) { all.append(l); }, LogLevel::Debug);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.info("message", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  size_t lines = 0;
  // Four threads with 200 records each make 800 line feeds.
  for (size_t pos = 0; (pos = all.find('\n', pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 800u);
  size_t start = 0;
  for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    // A record mixed into another would leave some line without this start.
    ASSERT_TRUE(all.compare(start, 5, "time=") == 0);
  }
}

}  // namespace
}  // namespace velon
