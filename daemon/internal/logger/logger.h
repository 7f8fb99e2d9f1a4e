// The process-wide logger. Every daemon package logs through the package-level calls below, each
// taking a printf-style format (Go verbs, see platform/base/format.h) and arguments. With no
// arguments the format is written unchanged, so a "%" in it stays.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/format.h"

namespace tavren::logger {

enum class LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

// True when a record at this level would be written (nothing is formatted otherwise).
bool Enabled(LogLevel level);
// Writes one already formatted message at the level.
void Write(LogLevel level, std::string message);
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

}  // namespace tavren::logger
