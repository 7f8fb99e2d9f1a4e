/*
 * Answers two yes/no questions about the machine with command-line tools and lays the answers over
 * a JSON map. MergeInto calls Collect, which returns the cached result while it is fresh and
 * otherwise runs Probe; Probe tries tools in turn through Tool. A tool that gives no usable answer
 * leaves its flag false, so false also stands for "could not tell".
 */
#include "daemon/internal/posture/posture.h"

#include "platform/base/strings.h"

namespace tavren::posture {

Prober::Prober(std::shared_ptr<sys::CommandRunner> runner, async::Clock& clock, Timing timing)
    : runner_(std::move(runner)), clock_(clock), timing_(timing) {}

// Writes out only on success; a missing runner counts as a failed tool.
bool Prober::Tool(std::vector<std::string> argv, std::string& out) {
  if (!runner_) return false;
  sys::Command cmd{std::move(argv), {}, timing_.ToolTimeout};
  sys::CommandOutput o = runner_->Run(cmd);
  // Only a tool that ran to completion with status 0 says anything.
  if (o.err || o.exit_code != 0) return false;
  out = o.combined;
  return true;
}

Result Prober::Probe() {
  Result r;
  std::string out;
  if (Tool({"/usr/bin/fdesetup", "status"}, out) && base::Contains(base::ToLower(out), "filevault is on")) {
    r.DiskEncrypted = true;
  } else if (Tool({"/usr/sbin/diskutil", "apfs", "list"}, out)) {
    std::string lower = base::ToLower(out);
    r.DiskEncrypted = base::Contains(lower, "filevault:") && base::Contains(lower, "yes");
  }

  // The first source that reports "on" ends the chain, so a negative answer still lets the next
  // tool run.
  if (Tool({"/usr/libexec/ApplicationFirewall/socketfilterfw", "--getglobalstate"}, out) &&
      base::Contains(base::ToLower(out), "enabled")) {
    r.FirewallEnabled = true;
  } else if (std::string state;
             Tool({"/usr/bin/defaults", "read", "/Library/Preferences/com.apple.alf", "globalstate"}, state) &&
             (base::TrimSpace(state) == "1" || base::TrimSpace(state) == "2")) {
    r.FirewallEnabled = true;
  } else if (Tool({"/sbin/pfctl", "-s", "info"}, out) && base::Contains(base::ToLower(out), "status: enabled")) {
    r.FirewallEnabled = true;
  }
  return r;
}

Result Prober::Collect() {
  {
    std::lock_guard g(mu_);
    if (cache_ && clock_.Now() - cache_->second < timing_.CacheFor) return cache_->first;
  }
  Result r = Probe();
  std::lock_guard g(mu_);
  // The time is read after the probe, so the tools' own run time does not use up cache time.
  cache_ = std::make_pair(r, clock_.Now());
  return r;
}

nlohmann::json Prober::MergeInto(const std::optional<nlohmann::json>& postures) {
  nlohmann::json out = nlohmann::json::object();
  // Anything but a JSON object is dropped, because setting a string key on an array, for example,
  // would throw.
  if (postures && postures->is_object()) out = *postures;
  Result r = Collect();
  out["diskEncrypted"] = r.DiskEncrypted;
  out["firewallEnabled"] = r.FirewallEnabled;
  return out;
}

}  // namespace tavren::posture
