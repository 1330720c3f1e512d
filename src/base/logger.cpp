/*
 * Turns log records into single lines of key=value text, or hands them on unformatted. Both log
 * and logRecord drop what is below the minimum level, put the logger's own attributes before the
 * call's and pass the result to write, which picks the record sink or the text sink. Loggers
 * derived from one another share a handler, and with it the sinks, the level and the mutex, while
 * each keeps its own attribute list.
 */
#include "base/logger.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/quote.h"
#include "base/time.h"
#include "base/utf8.h"

namespace velon {

// Each constructor fills one of the two sinks and leaves the other empty; write looks at records
// first. The mutex lives here so that loggers sharing the handler also take turns at the sink.
struct Logger::Handler {
  Handler(Sink s, LogLevel m, SinkCalls c) : sink(std::move(s)), minimum(m), calls(c) {}
  Handler(RecordSink r, LogLevel m) : records(std::move(r)), minimum(m), calls(SinkCalls::Concurrent) {}
  Sink sink;
  RecordSink records;
  LogLevel minimum;
  SinkCalls calls;
  std::mutex mutex;
};

namespace {

// Far above any value the bridge's own words make, far below what a hostile answer could.
constexpr std::size_t kMaxLogValue = 4096;

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

// An empty value is quoted too, so that it shows as "" rather than as nothing after the equals
// sign.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    Utf8Rune r = decodeUtf8(s, i);
    // Invalid bytes decode as -1: not printable either.
    if (r.codePoint == ' ' || r.codePoint == '=' || r.codePoint == '"' || !isPrintableRune(r.codePoint)) {
      return true;
    }
    i += r.length;
  }
  return false;
}

void appendValue(std::string& out, std::string_view value) {
  if (needsQuoting(value)) {
    out += quote(value);
  } else {
    out += value;
  }
}

// Local time with its numeric offset and milliseconds.
std::string logTime() {
  using namespace std::chrono;
  auto nowTime = system_clock::now();
  std::time_t secs = system_clock::to_time_t(nowTime);
  auto millis = duration_cast<milliseconds>(nowTime.time_since_epoch()).count() % 1000;
  // Before 1970 the remainder is negative; -250 becomes 750, which keeps the field at three
  // digits.
  if (millis < 0) millis += 1000;
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &secs);
  // Reading the local fields as if they were UTC gives the offset: 14:00 local at 12:00 UTC yields
  // 7200 seconds.
  long offset = static_cast<long>(_mkgmtime(&local) - secs);
#else
  localtime_r(&secs, &local);
  long offset = local.tm_gmtoff;
#endif
  char sign = offset < 0 ? '-' : '+';
  // The sign is already taken, so the divisions work on the magnitude: -12600 prints as -03:30.
  if (offset < 0) offset = -offset;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis),
                sign, offset / 3600, (offset / 60) % 60);
  return buffer;
}

void appendAttrs(std::string& line, const std::vector<LogAttr>& attrs) {
  for (const LogAttr& a : attrs) {
    line += ' ';
    appendValue(line, a.key);
    line += '=';
    // Values carry outside text (a relay's answer inside an error): one line stays a line.
    appendValue(line, a.value.size() > kMaxLogValue ? cutOutsideText(a.value, kMaxLogValue) : a.value);
  }
}

}  // namespace

std::string formatLogText(std::string_view message, const std::vector<LogAttr>& attrs) {
  std::string text(message);
  appendAttrs(text, attrs);
  return text;
}

std::string lostLinesNotice(std::uint64_t count) {
  return formatLogLine(logTime(), LogLevel::Warn, "some log lines could not be written and were dropped",
                       {{"count", static_cast<unsigned long long>(count)}}) +
         "\n";
}

// The time is inserted without quoting, so it must hold no spaces. The line has no line feed;
// callers add it.
std::string formatLogLine(std::string_view time, LogLevel level, std::string_view message,
                          const std::vector<LogAttr>& attrs) {
  std::string line;
  line.reserve(96 + message.size());
  line += "time=";
  line += time;
  line += " level=";
  line += levelName(level);
  line += " msg=";
  appendValue(line, message);
  appendAttrs(line, attrs);
  return line;
}

Logger::Logger(Sink sink, LogLevel minimum, SinkCalls calls)
    : handler_(std::make_shared<Handler>(std::move(sink), minimum, calls)) {}

Logger::Logger(std::shared_ptr<Handler> handler, std::vector<LogAttr> attrs)
    : handler_(std::move(handler)), attrs_(std::move(attrs)) {}

// With neither sink set, enabled is false even for errors, so nothing gets formatted.
Logger Logger::discard() { return Logger(nullptr, LogLevel::Error); }

Logger Logger::toStdout(LogLevel minimum) {
  return Logger(
      [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Flushing after each line keeps it from waiting in the stdio buffer, where an abrupt exit
        // would lose it.
        std::fflush(stdout);
      },
      minimum);
}

Logger Logger::forwarding(RecordSink sink, LogLevel minimum) {
  return Logger(std::make_shared<Handler>(std::move(sink), minimum), {});
}

Logger Logger::with(std::initializer_list<LogAttr> attrs) const {
  std::vector<LogAttr> combined = attrs_;
  combined.insert(combined.end(), attrs.begin(), attrs.end());
  return Logger(handler_, std::move(combined));
}

bool Logger::enabled(LogLevel level) const {
  return (handler_->sink || handler_->records) && static_cast<int>(level) >= static_cast<int>(handler_->minimum);
}

void Logger::log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs) const {
  if (!enabled(level)) return;
  std::vector<LogAttr> all = attrs_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  write(level, message, all);
}

void Logger::logRecord(LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) const {
  if (!enabled(level)) return;
  std::vector<LogAttr> all = attrs_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  write(level, message, all);
}

void Logger::write(LogLevel level, std::string_view message, const std::vector<LogAttr>& all) const {
  if (handler_->records) {
    // Runs without the mutex, so a record sink must cope with calls from several threads at once.
    handler_->records(level, message, all);
    return;
  }
  std::string line = formatLogLine(logTime(), level, message, all);
  line += '\n';
  if (handler_->calls == SinkCalls::Concurrent) {
    handler_->sink(line);
    return;
  }
  // The line is formatted before locking, so the mutex covers the sink call alone. It is not
  // recursive: a sink called here must not log through the same handler.
  std::lock_guard lock(handler_->mutex);
  handler_->sink(line);
}

}  // namespace velon
