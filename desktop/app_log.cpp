/*
 * Turns each Qt message into one masked, escaped line and hands it to a process-wide sink or, when
 * none is set, to standard error. Handle runs on the thread that logs; it copies the sink under
 * its mutex and calls the copy unlocked, so a slow sink does not hold up other threads and a
 * replaced one may still receive a line in progress. Installing stores the sink before the
 * handler, so the first message handled already finds it.
 */
#include "desktop/app_log.h"

#include <unistd.h>

#include <mutex>
#include <utility>

#include "platform/base/redact.h"

namespace tavren::desktop {
namespace {

std::mutex& SinkMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& Sink() {
  static auto* sink = new std::function<void(std::string_view)>();  // logged to during exit
  return *sink;
}

void WriteStderr(std::string_view line) {
  // write may accept only part of the line; the loop then sends the rest.
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;  // nowhere left to report a failing standard error
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void Handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const std::string line = RedactedLogLine(type, context, message);
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard g(SinkMu());
    sink = Sink();
  }
  if (sink) {
    sink(line);
  } else {
    WriteStderr(line);
  }
}

}  // namespace

std::string RedactedLogLine(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const std::string text = qFormatLogMessage(type, context, message).toStdString();
  // The line feed is added after escaping, so it is the only real one: a feed inside the message
  // has already become visible text.
  return base::EscapeControl(base::RedactSensitive(text)) + "\n";
}

void InstallRedactingLogHandler(std::function<void(std::string_view line)> sink) {
  {
    std::lock_guard g(SinkMu());
    Sink() = std::move(sink);
  }
  qInstallMessageHandler(Handle);
}

}  // namespace tavren::desktop
