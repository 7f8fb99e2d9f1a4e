// The DNS watchdog: a second copy of the daemon's executable ("watchdog" sub-command) that checks
// every few seconds whether the daemon is still alive and, after several failed checks in a row,
// removes every DNS override key of this program (ForceResetDNS) and ends. The daemon spawns it after
// it took over the system DNS and stops it (SIGTERM) after it gave the DNS back.
//
// "Alive" means: the very process that was the parent when the watchdog started still runs (its
// process id AND its start time match, so a reused id does not count, and a zombie does not
// either), or, when a socket is given, the local API answers GET /health with 200 within 2 s.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/internal/dns/platform/scutil.h"
#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/base/error.h"

namespace tavren::dns::override {

// The started watchdog process; the orchestrator keeps it until it stops the watchdog.
struct WatchdogProcess {
  pid_t pid = -1;
};

// Starts `executable` with the sub-command words, "--parent-pid=<own pid>", "--interface=<name>" and,
// with a socket path, "--socket=<path>", in a session of its own; its output goes to the log file
// (appended, created 0644) or to /dev/null. The child is not waited for here.
Result<std::shared_ptr<WatchdogProcess>> SpawnWatchdog(const std::string& executable,
                                                       const std::vector<std::string>& subcommand,
                                                       const std::string& interfaceName, const std::string& socketPath,
                                                       const std::string& logFile);
// SIGTERM to the watchdog; a task of its own reaps it. Returns at once; null does nothing.
void StopWatchdog(const std::shared_ptr<WatchdogProcess>& process);

// Who the parent is, as far as this platform can tell: its start time (clock ticks since boot, from
// /proc/<pid>/stat); nullopt when the process does not exist or has ended (a zombie).
std::optional<unsigned long long> ProcessStartTime(pid_t pid);

// One HTTP GET of "/health" over the unix socket; true for a 200 answer within the time limit.
bool CheckHealth(const std::string& socketPath, std::chrono::milliseconds limit = std::chrono::seconds(2));

// What RunWatchdog uses; the defaults are the real ones.
struct WatchdogDeps {
  async::Clock* clock = nullptr;                                      // null: the real clock
  std::function<std::optional<unsigned long long>(pid_t)> startTime;  // ProcessStartTime
  std::function<bool(const std::string&)> healthy;                    // CheckHealth
  std::function<Error(const std::string&)> forceReset;                // ForceResetDNS
};

struct WatchdogTiming {
  static constexpr std::chrono::seconds kDefaultInterval{5};
  static constexpr int kDefaultThreshold = 3;
};

// The work of the "watchdog" sub-command; ends nil when cancelled (SIGINT/SIGTERM) or after a
// successful reset, with the reset's error when it failed.
Error RunWatchdog(const async::Context& ctx, int parentPid, const std::string& socketPath,
                  const std::string& interfaceName, std::chrono::nanoseconds interval, int threshold,
                  WatchdogDeps deps = {});

}  // namespace tavren::dns::override
