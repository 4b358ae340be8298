// The structured logger: one per process, one line per record on a sink
// (standard output by default):
//   time=2026-12-14T09:41:03.120+08:00 level=INFO msg=已启动 key=value ...
// A value (and the message) is quoted Go-style when it is empty or holds a
// blank, a quote, an equals sign, or a character that cannot be printed.
// Thread-safe: records from several threads never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base {

enum class LogLevel { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "info", "warn", "error" in any case; anything else is Info.
LogLevel ParseLogLevel(std::string_view text);

// One key=value attribute; the value is rendered to text when constructed.
struct LogAttr {
  std::string key;
  std::string value;

  LogAttr(std::string_view k, std::string_view v);
  LogAttr(std::string_view k, const char* v);
  LogAttr(std::string_view k, const std::string& v);
  LogAttr(std::string_view k, bool v);
  LogAttr(std::string_view k, int v);
  LogAttr(std::string_view k, long v);
  LogAttr(std::string_view k, long long v);
  LogAttr(std::string_view k, unsigned v);
  LogAttr(std::string_view k, unsigned long v);
  LogAttr(std::string_view k, unsigned long long v);
  LogAttr(std::string_view k, double v);          // Go's %v of a float64
  LogAttr(std::string_view k, Nanos v);           // Go duration text
  LogAttr(std::string_view k, const Error& v);    // the error's message
};

using LogSink = std::function<void(std::string_view line)>;  // line ends with '\n'

class Logger {
 public:
  // Writes to standard output.
  explicit Logger(LogLevel min_level, std::shared_ptr<const Clock> clock = nullptr);
  Logger(LogLevel min_level, LogSink sink, std::shared_ptr<const Clock> clock = nullptr);

  bool Enabled(LogLevel level) const { return level >= min_level_; }
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs);
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(LogLevel::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(LogLevel::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(LogLevel::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(LogLevel::Error, msg, attrs); }
  // Flushes standard output (before a hard exit).
  void Flush();

 private:
  LogLevel min_level_;
  LogSink sink_;
  std::shared_ptr<const Clock> clock_;
  std::mutex mu_;  // serialises writes to the sink
};

using LoggerPtr = std::shared_ptr<Logger>;

// A logger that drops everything (tests, tools).
LoggerPtr DiscardLogger();

// Go's strconv.Quote rules used by the logger, exposed for tests and reuse.
bool LogValueNeedsQuoting(std::string_view v);
std::string GoQuote(std::string_view v);

}  // namespace base
