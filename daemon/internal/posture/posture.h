// Device posture: whether the system disk is encrypted and whether a firewall is on, measured with the
// system's own tools and merged into the postures map sent to the control server.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/async/clock.h"
#include "platform/sys/command_runner.h"

namespace tavren::posture {

struct Result {
  bool DiskEncrypted = false;
  bool FirewallEnabled = false;
  friend bool operator==(const Result&, const Result&) = default;
};

struct Timing {
  std::chrono::milliseconds ToolTimeout{2000};
  std::chrono::milliseconds CacheFor{25000};
};

// Probes through a command runner and caches the result. Collect and MergeInto may run on any task;
// the cache lock is not held while the tools run.
class Prober {
 public:
  Prober(std::shared_ptr<sys::CommandRunner> runner, async::Clock& clock = async::RealClock(), Timing timing = {});

  // The cached result while it is younger than the cache time, else a fresh probe.
  Result Collect();
  // A new map: every entry of the given map (absent: none), then "diskEncrypted" and "firewallEnabled".
  nlohmann::json MergeInto(const std::optional<nlohmann::json>& postures);

 private:
  Result Probe();
  bool Tool(std::vector<std::string> argv, std::string& out);

  std::shared_ptr<sys::CommandRunner> runner_;
  async::Clock& clock_;
  Timing timing_;
  std::mutex mu_;
  std::optional<std::pair<Result, async::TimePoint>> cache_;
};

// The process-wide prober, running the tools as child processes.
Result Collect();
nlohmann::json MergeInto(const std::optional<nlohmann::json>& postures);

}  // namespace tavren::posture
