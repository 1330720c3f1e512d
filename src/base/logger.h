#pragma once
// The process logger: one line per record in the key=value text layout
//   time=2026-12-14T04:17:01.123+00:00 level=INFO msg="starting Velon Companion" version=2.0.2
// Whole lines are written under one lock, so records from different threads never mix.
// Secrets (tokens, keys, codes, proofs) are never passed to it.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velon {

enum class LogLevel { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct LogAttr {
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(v) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  LogAttr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  std::string key;
  std::string value;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Takes each record as it is, unformatted: for a library whose owner logs the library's
  // records in its own log, with attributes of its own added.
  using RecordSink =
      std::function<void(LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs)>;
  // Whether the logger calls its sink one line at a time under a lock of its own, or lets
  // threads call it at once (a sink that is some other component's callback and safe across
  // threads, which must not be called under a lock of ours).
  enum class SinkCalls { OneAtATime, Concurrent };

  // A logger writing whole lines (each ending in a line feed) to sink.
  Logger(Sink sink, LogLevel minimum, SinkCalls calls = SinkCalls::OneAtATime);
  // A logger that drops everything (for tests and components used without one).
  static Logger discard();
  static Logger toStdout(LogLevel minimum);
  // A logger handing every record at or above minimum to sink, from any thread at once.
  static Logger forwarding(RecordSink sink, LogLevel minimum);

  // A logger that adds attrs to every record (e.g. component=tunnel).
  Logger with(std::initializer_list<LogAttr> attrs) const;

  bool enabled(LogLevel level) const;
  void log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs = {}) const;
  // The same with attributes collected at run time.
  void logRecord(LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) const;
  void debug(std::string_view message, std::initializer_list<LogAttr> attrs = {}) const {
    log(LogLevel::Debug, message, attrs);
  }
  void info(std::string_view message, std::initializer_list<LogAttr> attrs = {}) const {
    log(LogLevel::Info, message, attrs);
  }
  void warn(std::string_view message, std::initializer_list<LogAttr> attrs = {}) const {
    log(LogLevel::Warn, message, attrs);
  }
  void error(std::string_view message, std::initializer_list<LogAttr> attrs = {}) const {
    log(LogLevel::Error, message, attrs);
  }

 private:
  struct Handler;
  Logger(std::shared_ptr<Handler> handler, std::vector<LogAttr> attrs);
  void write(LogLevel level, std::string_view message, const std::vector<LogAttr>& all) const;
  std::shared_ptr<Handler> handler_;
  std::vector<LogAttr> attrs_;
};

// The message followed by " key=value" per attribute, quoted as in a record: for programs that
// show a library's records without the time and level of a log line.
std::string formatLogText(std::string_view message, const std::vector<LogAttr>& attrs);

// The line (with its line feed) a log output writes before the first line it can write again
// after `count` lines it had to drop (a full disk, say).
std::string lostLinesNotice(std::uint64_t count);

// Formats one record (without the line feed); exposed for tests.
std::string formatLogLine(std::string_view time, LogLevel level, std::string_view message,
                          const std::vector<LogAttr>& attrs);

}  // namespace velon
