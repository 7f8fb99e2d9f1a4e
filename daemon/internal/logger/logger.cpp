// Minimal writer so that packages can log from the start; the full logger (levels, JSON, redaction,
// ring buffer, rotating file) replaces this file.
#include "daemon/internal/logger/logger.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace tavren::logger {

namespace {
std::mutex mu;
const char* Name(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Fatal: return "FATAL";
  }
  return "INFO";
}
}  // namespace

bool Enabled(LogLevel) { return true; }

void Write(LogLevel level, std::string message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
  std::lock_guard g(mu);
  std::fprintf(stdout, "%s: %s %s\n", Name(level), ts, message.c_str());
  std::fflush(stdout);
}

void Exit(int status) { std::exit(status); }

}  // namespace tavren::logger
