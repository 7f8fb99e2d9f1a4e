// Captures what the logger writes, at debug level, for the lifetime of the object; the logger goes back
// to standard output when it ends. Lines may arrive from any thread, so the text is guarded.
// Header-only: include it from a test that links the logger.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "daemon/internal/logger/logger.h"
#include "platform/base/error.h"

namespace tavren::testsupport {

class LogCapture {
 public:
  LogCapture() {
    logger::Init();
    logger::SetLevel(logger::LogLevel::Debug);
    logger::SetOutput(logger::FuncOutput([this](std::string_view line) {
      std::lock_guard g(mu_);
      text_ += line;
      return base::Error();
    }));
  }
  ~LogCapture() { logger::SetOutput(logger::StdoutOutput()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace tavren::testsupport
