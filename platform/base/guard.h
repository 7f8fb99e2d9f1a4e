// The last line of defence at every thread entry and every handler that runs outside code's input:
// an exception that escapes the guarded function is reported and swallowed, so one bad message or
// one failed allocation ends that piece of work and never the process.
//
// Errors are values in this program; an exception reaching a guard is a fault (a decoder that threw,
// a container that could not grow). The report hook says where and what; the daemon installs one that
// logs at ERROR, the default writes one line to standard error. The hook may be called from any thread
// at any time; SetGuardReport is meant for start-up.
#pragma once

#include <exception>
#include <functional>
#include <string_view>
#include <utility>

namespace tavren::base {

using GuardReport = std::function<void(std::string_view where, std::string_view what)>;

// Replaces the report hook (null restores the default).
void SetGuardReport(GuardReport report);
// Calls the report hook; never throws.
void ReportUncaught(std::string_view where, std::string_view what) noexcept;

// Runs fn; true when it returned normally, false when it threw (the exception was reported).
template <typename F>
bool Guard(std::string_view where, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (const std::exception& e) {
    ReportUncaught(where, e.what());
  } catch (...) {
    ReportUncaught(where, "unknown exception");
  }
  return false;
}

}  // namespace tavren::base
