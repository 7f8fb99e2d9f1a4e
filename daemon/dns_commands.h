// The sub-commands "watchdog" (the DNS watchdog process the daemon spawns after it takes over the
// system DNS) and "reset-dns" (restores the system DNS by hand): their flags and the hand-over to the
// DNS override package.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "daemon/internal/dns/override/watchdog.h"
#include "daemon/internal/dns/platform/scutil.h"
#include "platform/async/context.h"
#include "platform/base/error.h"

namespace tavren::daemon {

struct WatchdogArgs {
  int parent_pid = 0;
  std::string socket;
  std::string interface_name;
  std::chrono::nanoseconds interval{std::chrono::seconds(5)};
  int threshold = 3;
};

// Parses the "watchdog" flags (errors returned unchanged, after the flag set printed its usage to
// `err_out`, standard error when empty); a parent pid of 0 or less is an error.
Result<WatchdogArgs> parseWatchdogArgs(const std::vector<std::string>& args,
                                       std::function<void(std::string_view)> err_out = nullptr);
// Parses the "reset-dns" flags; returns the interface name.
Result<std::string> parseResetDNSArgs(const std::vector<std::string>& args,
                                      std::function<void(std::string_view)> err_out = nullptr);

// The arguments are those after the sub-command name. The last parameters are the real system
// unless a test substitutes its own.
Error runDNSWatchdogCommand(const async::Context& ctx, const std::vector<std::string>& args,
                            dns::override::WatchdogDeps deps = {});
Error runResetDNSCommand(const std::vector<std::string>& args, const dns::platform::Env& env = {});

}  // namespace tavren::daemon
