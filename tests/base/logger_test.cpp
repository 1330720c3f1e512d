/*
 * Checks how log records are filtered, formatted and handed to a sink. The first tests call
 * formatLogLine with a fixed time so that whole lines can be compared. The others build a Logger
 * around a lambda that collects what it receives, either finished lines or, for a forwarding
 * logger, the separate parts of each record.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <thread>

namespace velon {
namespace {

TEST(Logger, FormatsKeyValueLines) {
  std::string line = formatLogLine("2026-12-14T04:17:01.123+00:00", LogLevel::Info, "starting Velon Companion",
                                   {{"version", "2.0.2"}, {"os", "windows"}, {"error", "a=b"}, {"name", ""}});
  // Values are quoted only where a reader could misread them: those with a space, an equals sign
  // or nothing in them. Plain ones such as 2.0.2 stay bare.
  EXPECT_EQ(line,
            "time=2026-12-14T04:17:01.123+00:00 level=INFO msg=\"starting Velon Companion\" version=2.0.2 "
            "os=windows error=\"a=b\" name=\"\"");
  EXPECT_EQ(formatLogLine("t", LogLevel::Warn, "x", {{"q", "say \"hi\""}}), "time=t level=WARN msg=x q=\"say \\\"hi\\\"\"");
  // Text from outside that could break or disguise a line is quoted with escapes.
  struct Case {
    std::string value, written;
  };
  // U+202E reverses the direction of the text after it, so a name could be shown as something
  // else; it is escaped like a line break. A byte that is not UTF-8 is written as \xff, and the
  // ordinary accented letter stays unquoted. The literal before "break" is split because its "b"
  // would otherwise be read as part of the hexadecimal escape.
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

TEST(Logger, AnOverlongValueIsCut) {
  std::string line = formatLogLine("t", LogLevel::Warn, "x", {{"error", std::string(1 << 20, 'e')}, {"next", "kept"}});
  // The value keeps 4096 bytes, and the rest of the line with its note adds 66, which makes 4162.
  // The attribute after the cut value must still be there.
  EXPECT_LT(line.size(), 4200u);
  EXPECT_TRUE(line.ends_with("e... (" + std::to_string((1 << 20) - 4096) + " more bytes)\" next=kept")) << line.substr(4000);
}

// A library's records reach their owner as they are, for the owner's logger to format once.
TEST(Logger, AForwardingLoggerHandsOnEachRecordUnformatted) {
  struct Record {
    LogLevel level;
    std::string message;
    std::vector<LogAttr> attrs;
  };
  std::vector<Record> records;
  Logger forwarding = Logger::forwarding(
      [&](LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) {
        // The message arrives as a view, so the record keeps its own copy for the checks after the
        // call.
        records.push_back({level, std::string(message), attrs});
      },
      LogLevel::Info);
  forwarding.debug("below the minimum");
  forwarding.with({{"node", "a"}}).warn("relay connection lost", {{"error", "reset"}});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_EQ(records[0].message, "relay connection lost");
  ASSERT_EQ(records[0].attrs.size(), 2u);
  // Attributes fixed by with() come before those of the call. formatLogText writes the message and
  // attributes without time or level.
  EXPECT_EQ(formatLogText(records[0].message, records[0].attrs), "relay connection lost node=a error=reset");
}

TEST(Logger, FiltersByLevelAndAddsFixedAttributes) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, LogLevel::Info);
  log.debug("hidden");
  log.with({{"component", "tunnel"}}).warn("relay down", {{"count", 3}});
  ASSERT_EQ(lines.size(), 1u);
  // The line feed is part of what the sink receives, so a sink need not add one.
  EXPECT_NE(lines[0].find(" level=WARN msg=\"relay down\" component=tunnel count=3\n"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].starts_with("time="));
}

TEST(Logger, ConcurrentRecordsStayWhole) {
  std::string all;
  // The sink appends to a plain string without a lock, so the test depends on the logger calling
  // it for one record at a time.
  Logger log([&](std::string_view l) { all.append(l); }, LogLevel::Debug);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads
    // still run.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.info("message", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  size_t lines = 0;
  for (size_t pos = 0; (pos = all.find('\n', pos)) != std::string::npos; ++pos) ++lines;
  // Four threads write 200 records each. The count alone would miss mixed lines, so the loop below
  // also checks that every line begins with "time=".
  EXPECT_EQ(lines, 800u);
  size_t start = 0;
  for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    ASSERT_TRUE(all.compare(start, 5, "time=") == 0);
  }
}

}  // namespace
}  // namespace velon
