/*
 * Holds one process-wide report hook and passes caught exceptions to it, or to standard error when
 * none is set.
 */
#include "platform/base/guard.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

namespace tavren::base {

namespace {

std::mutex& HookMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<GuardReport>& Hook() {
  static std::shared_ptr<GuardReport> hook;
  return hook;
}

void DefaultReport(std::string_view where, std::string_view what) {
  std::string line = "exception in ";
  line.append(where).append(": ").append(what).append("\n");
  size_t off = 0;
  while (off < line.size()) {
    // write may accept only part of the line, so the rest is sent again; an error ends the
    // attempt.
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

void SetGuardReport(GuardReport report) {
  auto hook = report ? std::make_shared<GuardReport>(std::move(report)) : nullptr;
  std::lock_guard g(HookMu());
  Hook() = std::move(hook);
}

void ReportUncaught(std::string_view where, std::string_view what) noexcept {
  try {
    std::shared_ptr<GuardReport> hook;
    {
      std::lock_guard g(HookMu());
      // The copied pointer keeps the hook alive after the lock is released, so another thread can
      // replace it during the call, and the hook itself may call SetGuardReport without deadlock.
      hook = Hook();
    }
    if (hook) {
      (*hook)(where, what);
    } else {
      DefaultReport(where, what);
    }
  } catch (...) {
    // A report that fails (no memory for the line) must not become the exception it reports.
  }
}

}  // namespace tavren::base
