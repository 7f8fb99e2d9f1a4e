// The route optimizer of the peer manager: its choices (route_optimizer.h), its passes over the
// shared ranges and its task.
#include "daemon/internal/peers/route_optimizer.h"

#include <map>
#include <mutex>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/peer_manager.h"
#include "platform/base/format.h"
#include "platform/base/guard.h"

namespace tavren::peers {
namespace {

// Whether candidate is strictly better than best.
bool better(const Quality& candidate, const Quality& best) {
  // The rules run from strongest to weakest, and the first difference decides. A connected site
  // beats a disconnected one, and between two disconnected sites neither is better.
  if (candidate.Connected != best.Connected) return candidate.Connected;
  if (!candidate.Connected) return false;
  // A direct path wins whatever the times: direct at 200 ms beats relayed at 20 ms.
  if (candidate.Relayed != best.Relayed) return !candidate.Relayed;
  // A time of zero or less counts as not measured. Such a candidate never wins on time, but any
  // measured candidate beats such a best.
  if (candidate.RTT <= tunnel::Duration(0)) return false;
  if (best.RTT <= tunnel::Duration(0)) return true;
  return candidate.RTT < best.RTT;
}

}  // namespace

int64_t selectBestOwner(const std::vector<int64_t>& claimants, const std::function<Quality(int64_t)>& quality) {
  if (claimants.empty()) return -1;
  int64_t best = claimants.front();
  Quality bestQ = quality(best);
  for (size_t i = 1; i < claimants.size(); ++i) {
    Quality q = quality(claimants[i]);
    // Only a strictly better site replaces the best so far, so among equals the earliest claimant
    // wins and the result is stable for the same order.
    if (better(q, bestQ)) {
      best = claimants[i];
      bestQ = q;
    }
  }
  return best;
}

bool shouldSwitchOwner(const Quality& current, const Quality& candidate, std::optional<async::TimePoint> lastChange,
                       async::TimePoint now, const OptimizerTiming& timing) {
  // A change in connection or relaying skips both margin and hold. The test is symmetric, so the
  // candidate must already be selectBestOwner's choice; a worse site would pass here as well.
  if (current.Connected != candidate.Connected || current.Relayed != candidate.Relayed) return true;
  if (!current.Connected || current.RTT <= tunnel::Duration(0) || candidate.RTT <= tunnel::Duration(0)) return false;
  auto margin = tunnel::Duration(static_cast<int64_t>(static_cast<double>(current.RTT.count()) * timing.marginRatio));
  // The margin keeps small differences from moving a range back and forth. With a ratio of 0.1 and
  // a floor of 5 ms, an owner at 100 ms yields to 90 ms or less; one at 20 ms has a margin of 5
  // ms, not 2, and yields to 15 ms or less.
  margin = std::max(margin, timing.minMargin);
  if (candidate.RTT > current.RTT - margin) return false;
  return !lastChange || now - *lastChange >= timing.hold;
}

// ---- PeerManager: the passes and the task ----

Error PeerManager::transferOwnership(const std::string& range, int64_t oldOwner, int64_t newOwner) {
  // Takes no lock itself; optimizeRoutes calls it with mu_ held. The owner entry is put back if
  // the new peer refuses the range, so after an error the map tells the caller whether the range
  // moved.
  allowedIPOwners_[range] = newOwner;
  if (auto site = peers_.find(newOwner); site != peers_.end()) {
    if (Error err = wgDriver_->AddAllowedIP(site->second.PublicKey, range)) {
      allowedIPOwners_[range] = oldOwner;
      return Errorf("add IP %s to site %d: %v", range, newOwner, err);
    }
  }
  if (auto site = peers_.find(oldOwner); site != peers_.end()) {
    // The range already left this peer with the step above; what fails here is only the rewrite.
    if (Error err = wgDriver_->ReplaceAllowedIPs(site->second.PublicKey, getWireGuardAllowedIPs(oldOwner))) {
      return Errorf("remove IP %s from site %d: %v", range, oldOwner, err);
    }
  }
  return {};
}

void PeerManager::optimizeRoutes() {
  // Held for the whole pass, so claims, owners and sites cannot change between choosing an owner
  // and moving the range.
  std::unique_lock lk(mu_);
  if (!peerMonitor_ || !wgDriver_) return;
  const async::TimePoint now = clock_.Now();
  std::map<int64_t, Quality> seen;  // one reading per site and pass
  auto quality = [&](int64_t site) {
    auto it = seen.find(site);
    if (it == seen.end()) it = seen.emplace(site, peerMonitor_->GetConnectionQuality(site)).first;
    return it->second;
  };
  for (const auto& [range, claimants] : allowedIPClaims_) {
    if (claimants.size() < 2) continue;
    const int64_t best = selectBestOwner(claimants, quality);
    if (best < 0) continue;
    auto owner = allowedIPOwners_.find(range);
    // A shared range without an owner goes to the best claimant at once, with no margin or hold.
    // The time noted here starts the hold for later moves.
    if (owner == allowedIPOwners_.end()) {
      allowedIPOwners_[range] = best;
      lastOwnerChange_[range] = now;
      if (auto site = peers_.find(best); site != peers_.end()) {
        if (Error err = wgDriver_->AddAllowedIP(site->second.PublicKey, range)) {
          logger::Error("Failed to assign IP %s to site %d: %v", range, best, err);
        }
      }
      continue;
    }
    const int64_t current = owner->second;
    if (current == best) continue;
    std::optional<async::TimePoint> last;
    if (auto it = lastOwnerChange_.find(range); it != lastOwnerChange_.end()) last = it->second;
    if (!shouldSwitchOwner(quality(current), quality(best), last, now, optimizerTiming_)) continue;
    logger::Info("Route optimizer: moving %s from site %d to site %d", range, current, best);
    if (Error err = transferOwnership(range, current, best)) {
      logger::Error("Failed to transfer ownership of %s from site %d to site %d: %v", range, current, best, err);
      // With the old owner restored, no change time is noted and the next pass may try again. If
      // only the rewrite of the old peer failed, the range has moved and the hold starts below.
      if (allowedIPOwners_[range] == current) continue;  // the range stayed where it was
    }
    lastOwnerChange_[range] = now;
  }
}

void PeerManager::triggerRouteOptimizer() {
  // Uses optimizerMu_ and not mu_, so a status report does not have to wait for a running pass.
  std::lock_guard g(optimizerMu_);
  optimizerTrigger_ = true;  // a second wake-up while one is pending is the same wake-up
  optimizerCv_.notify_all();
}

void PeerManager::startRouteOptimizer() {
  stopRouteOptimizer();  // ends an earlier task
  std::shared_ptr<PeerMonitorLike> m;
  {
    std::shared_lock lk(mu_);
    m = peerMonitor_;
  }
  if (m) {
    // A weak pointer, so the callback stored in the monitor does not keep the manager alive; a
    // report after its end does nothing.
    std::weak_ptr<PeerManager> weak = weak_from_this();
    m->SetStatusChangeCallback([weak](int64_t) {
      if (auto self = weak.lock()) self->triggerRouteOptimizer();
    });
  }
  std::lock_guard g(optimizerMu_);
  // Cleared before the thread starts; a stop flag left by the earlier task would end the new one
  // at its first check.
  optimizerStop_ = false;
  optimizerTrigger_ = false;
  optimizerRunning_ = true;
  // The thread uses the bare this pointer, so the task must be stopped before the manager is
  // destroyed.
  optimizerThread_ = std::thread([this] { runRouteOptimizer(); });
}

void PeerManager::stopRouteOptimizer() {
  std::thread task;
  {
    std::lock_guard g(optimizerMu_);
    if (!optimizerRunning_) return;
    optimizerRunning_ = false;
    optimizerStop_ = true;
    optimizerCv_.notify_all();
    // The handle is taken out under the lock but joined after its release, since the task needs
    // optimizerMu_ to see the stop flag. A call from the task's own thread detaches instead,
    // because a thread cannot join itself.
    task = std::move(optimizerThread_);
  }
  // The monitor keeps the callback; it only ever offers a wake-up to a task that is gone.
  if (task.joinable() && task.get_id() != std::this_thread::get_id()) task.join();
  else if (task.joinable()) task.detach();
}

void PeerManager::runRouteOptimizer() {
  async::TimePoint next = clock_.Now() + optimizerTiming_.tick;
  for (;;) {
    bool pass = false;
    {
      std::unique_lock lk(optimizerMu_);
      const auto wait =
          std::max(tunnel::Duration(0), std::chrono::duration_cast<tunnel::Duration>(next - clock_.Now()));
      const bool woken = clock_.WaitFor(lk, optimizerCv_, wait, [&] { return optimizerStop_ || optimizerTrigger_; });
      // Checked before the trigger, so a wake-up that is still pending starts no pass after a
      // stop.
      if (optimizerStop_) return;
      if (woken) {
        optimizerTrigger_ = false;
        pass = true;
      }
      const async::TimePoint now = clock_.Now();
      // Missed ticks are made up by one pass. With a 10 s tick and next at 10 s, a wake at 34 s
      // moves next to 40 s. The tick must be positive for the loop to end.
      if (next <= now) {
        while (next <= now) next += optimizerTiming_.tick;  // the ticker keeps its grid
        pass = true;
      }
    }
    // Runs without optimizerMu_, so a trigger that arrives during the pass is kept and starts
    // another one right after.
    if (pass) base::Guard("route optimizer", [&] { optimizeRoutes(); });
  }
}

}  // namespace tavren::peers
