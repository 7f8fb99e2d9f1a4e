// The process-wide logger. Every daemon package logs through the package-level calls below, each
// taking a printf-style format (Go verbs, see platform/base/format.h) and arguments. With no
// arguments the format is written unchanged, so a "%" in it stays.
//
// A line reads "INFO: 2026/12/17 04:53:21 message" (or one JSON object per line when LOG_FORMAT,
// CLIENT_LOG_FORMAT or TAVREN_LOG_FORMAT is "json"). Credentials in the message are masked
// (base::RedactSensitive, the rules both programs share) before the line reaches any output; in text
// format the last 1,000 messages are also kept in GlobalRingBuffer for the local API.
//
// Lock order: Logger::mu_ (shared, only to pick the handler), then the handler's mutex, then the
// ring buffer's lock. Nothing else is taken under them, so any code may log while holding its locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::logger {

enum class LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

// The severity a level maps to: -4, 0, 4, 8, 12 (anything else: 0).
int ToSlogLevel(LogLevel level);
// "DEBUG", "INFO", "WARN", "ERROR", "FATAL".
const char* LevelName(LogLevel level);

// Where lines go. Write receives one whole line (newline included) per record.
class Output {
 public:
  virtual ~Output() = default;
  virtual Error Write(std::string_view line) = 0;
};
// Standard output (one write(2) per line).
std::shared_ptr<Output> StdoutOutput();
// An output calling fn for each line.
std::shared_ptr<Output> FuncOutput(std::function<Error(std::string_view)> fn);
// Standard output first, then `second` (for example the rotating log file); the error of the second.
std::shared_ptr<Output> TeeOutput(std::shared_ptr<Output> first, std::shared_ptr<Output> second);

// Go's time.RFC3339Nano: "2026-12-17T04:53:21.123456789+08:00", trailing zeros of the fraction
// dropped, "Z" for a zero offset. Local time unless utc.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc = false);

struct LogEntry {
  int64_t ID = 0;
  std::chrono::system_clock::time_point Timestamp;
  std::string Level;    // lower case: debug, info, warn, error, fatal
  std::string Message;  // already redacted
};
// {"id":..,"timestamp":"<RFC 3339 nano, local>","level":..,"message":..}
void to_json(nlohmann::json& j, const LogEntry& e);

class LogRingBuffer {
 public:
  explicit LogRingBuffer(int capacity);
  void Push(std::string_view level, std::string_view message);
  // The newest `limit` entries (all when limit < 1) whose level is `level` ("" or "all": any),
  // oldest first.
  std::vector<LogEntry> GetRecent(int limit, std::string_view level) const;
  // Empties the buffer; ids continue where they were.
  void Clear();
  int capacity() const { return capacity_; }

 private:
  mutable std::shared_mutex mu_;
  const int capacity_;
  std::vector<LogEntry> entries_;
  int start_ = 0;
  int count_ = 0;
  std::atomic<int64_t> seq_{0};
};
std::shared_ptr<LogRingBuffer> NewLogRingBuffer(int capacity);

// The process's ring buffer of 1,000 entries, fed by the text handler.
LogRingBuffer& GlobalRingBuffer();
void PushLog(std::string_view level, std::string_view message);
std::vector<LogEntry> GetRecentLogs(int limit, std::string_view level);
void ClearLogs();

// The logging shape the WireGuard device takes. Verbosef drops keep-alive traces and logs at DEBUG,
// Errorf logs at ERROR, both with the prefix "wireguard: ".
struct WireGuardLogger {
  // Receive the format (for filtering) and the formatted message.
  std::function<void(std::string_view format, const std::string& message)> verbose;
  std::function<void(std::string_view format, const std::string& message)> error;
  std::function<bool()> verbose_enabled;

  template <typename... Args>
  void Verbosef(std::string_view fmt, const Args&... args) const {
    if (!verbose || (verbose_enabled && !verbose_enabled())) return;
    if (base::Contains(fmt, "Sending keepalive packet")) return;
    if constexpr (sizeof...(Args) == 0) verbose(fmt, std::string(fmt));
    else verbose(fmt, base::Sprintf(fmt, args...));
  }
  // For a device that hands over finished lines (the keep-alive filter applies to the line).
  void VerboseLine(const std::string& line) const {
    if (!verbose || (verbose_enabled && !verbose_enabled())) return;
    if (base::Contains(line, "Sending keepalive packet")) return;
    verbose(line, line);
  }
  void ErrorLine(const std::string& line) const {
    if (error) error(line, line);
  }

  template <typename... Args>
  void Errorf(std::string_view fmt, const Args&... args) const {
    if (!error) return;
    if constexpr (sizeof...(Args) == 0) error(fmt, std::string(fmt));
    else error(fmt, base::Sprintf(fmt, args...));
  }
};

class Handler;

class Logger {
 public:
  struct Options {
    std::shared_ptr<Output> output;  // standard output when null
    bool json = false;
    // Time of each record; the system clock when empty (tests fix it).
    std::function<std::chrono::system_clock::time_point()> now;
    // Where the text handler pushes messages; GlobalRingBuffer when null.
    LogRingBuffer* ring = nullptr;
  };
  explicit Logger(Options opts);
  ~Logger();

  bool Enabled(LogLevel level) const { return ToSlogLevel(level) >= levelVar_->load(std::memory_order_relaxed); }
  // Hands one formatted message at the level to the current handler (no level check).
  void Write(LogLevel level, std::string message);

  template <typename... Args>
  void Log(LogLevel level, std::string_view fmt, const Args&... args) {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(Args) == 0) Write(level, std::string(fmt));
    else Write(level, base::Sprintf(fmt, args...));
  }
  template <typename... Args>
  void Debug(std::string_view fmt, const Args&... args) {
    Log(LogLevel::Debug, fmt, args...);
  }
  template <typename... Args>
  void Info(std::string_view fmt, const Args&... args) {
    Log(LogLevel::Info, fmt, args...);
  }
  template <typename... Args>
  void Warn(std::string_view fmt, const Args&... args) {
    Log(LogLevel::Warn, fmt, args...);
  }
  template <typename... Args>
  void Error(std::string_view fmt, const Args&... args) {
    Log(LogLevel::Error, fmt, args...);
  }
  template <typename... Args>
  [[noreturn]] void Fatal(std::string_view fmt, const Args&... args);

  // Replaces the output; format and level stay.
  void SetOutput(std::shared_ptr<Output> output);
  void SetLevel(LogLevel level) { levelVar_->store(ToSlogLevel(level), std::memory_order_relaxed); }
  WireGuardLogger GetWireGuardLogger();

 private:
  std::shared_ptr<Handler> MakeHandler(std::shared_ptr<Output> out) const;

  Options opts_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<std::atomic<int64_t>> levelVar_;
};

// The process-wide logger, created on the first call (from `l` when given, else NewLogger());
// later calls ignore their argument. Never destroyed.
Logger& Init(std::shared_ptr<Logger> l = nullptr);
Logger& GetLogger();
// A logger on standard output at level DEBUG, JSON when the environment asks for it.
std::shared_ptr<Logger> NewLogger();
void SetOutput(std::shared_ptr<Output> output);
void SetLevel(LogLevel level);

// True when a record at this level would be written (nothing is formatted otherwise).
bool Enabled(LogLevel level);
// Writes one already formatted message at the level.
void Write(LogLevel level, std::string message);
// Ends the process at once (no clean-up of callers runs).
[[noreturn]] void Exit(int status);

template <typename... Args>
void Log(LogLevel level, std::string_view fmt, const Args&... args) {
  if (!Enabled(level)) return;
  if constexpr (sizeof...(Args) == 0) {
    Write(level, std::string(fmt));
  } else {
    Write(level, base::Sprintf(fmt, args...));
  }
}

template <typename... Args>
void Debug(std::string_view fmt, const Args&... args) {
  Log(LogLevel::Debug, fmt, args...);
}
template <typename... Args>
void Info(std::string_view fmt, const Args&... args) {
  Log(LogLevel::Info, fmt, args...);
}
template <typename... Args>
void Warn(std::string_view fmt, const Args&... args) {
  Log(LogLevel::Warn, fmt, args...);
}
template <typename... Args>
void Error(std::string_view fmt, const Args&... args) {
  Log(LogLevel::Error, fmt, args...);
}
// Logs at FATAL, then ends the process with status 1.
template <typename... Args>
[[noreturn]] void Fatal(std::string_view fmt, const Args&... args) {
  Log(LogLevel::Fatal, fmt, args...);
  Exit(1);
}

template <typename... Args>
void Logger::Fatal(std::string_view fmt, const Args&... args) {
  Log(LogLevel::Fatal, fmt, args...);
  Exit(1);
}

}  // namespace tavren::logger
