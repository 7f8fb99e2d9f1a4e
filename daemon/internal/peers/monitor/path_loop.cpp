// The path loop of the peer monitor: tests each site's public endpoint and its LAN endpoints over the
// shared UDP socket with the path tester, at an adaptive interval (2 s after a change, growing by 1.5
// up to 30 s while nothing changes), and on demand. From the results it asks the server to relay a
// site or to stop relaying it, and takes LAN endpoints into use or leaves them through the peer
// manager's callbacks.
//
// Tests run without `mutex`; each site's state is read again under it after every test, so a site
// removed meanwhile is skipped. Callbacks, the reporter and the signaler are called with no lock of
// the monitor held.
#include <algorithm>
#include <mutex>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "platform/base/format.h"

namespace tavren::peers::monitor {

namespace {

Duration grow(Duration current, double multiplier, Duration maximum) {
  auto next = Duration(static_cast<int64_t>(static_cast<double>(current.count()) * multiplier));
  return std::min(maximum, next);
}

}  // namespace

// ---- start, stop and the loop ----

Error PeerMonitor::startHolepunchMonitor() {
  if (!holepunchTester_) return Error::New("holepunch tester not initialized (sharedBind not provided)");
  if (holepunchStopChan_) return Error::New("holepunch monitor already running");
  if (auto err = holepunchTester_->Start()) return base::Errorf("failed to start holepunch tester: %w", err);
  auto waker = holepunch::LoopWaker::New(clock_);
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  holepunchStopChan_ = waker;
  holepunchCancel_ = cancel;
  pathTasks_.Go([this, ctx = ctx, waker] { runHolepunchMonitor(ctx, waker); });
  logger::Info("Started holepunch connection monitor");
  return {};
}

void PeerMonitor::stopHolepunchMonitor() {
  std::shared_ptr<holepunch::LoopWaker> waker;
  async::CancelFunc cancel;
  std::shared_ptr<holepunch::PathTester> tester;
  {
    std::lock_guard g(mutex_);
    waker = std::move(holepunchStopChan_);
    holepunchStopChan_.reset();
    cancel = std::move(holepunchCancel_);
    holepunchCancel_ = nullptr;
    tester = holepunchTester_;
  }
  if (cancel) cancel();
  if (waker) waker->Stop();
  if (tester) tester->Stop();
  if (waker) logger::Info("Stopped holepunch connection monitor");
}

void PeerMonitor::runHolepunchMonitor(async::Context ctx, std::shared_ptr<holepunch::LoopWaker> waker) {
  {
    std::lock_guard g(mutex_);
    holepunchCurrentInterval_ = holepunchMinInterval_;
  }
  auto arm = [&](Duration d) {
    waker->Arm(d);
    holepunchArms_.fetch_add(1);
  };
  waker->FireNow();  // the first check runs at once
  for (;;) {
    auto wake = waker->Wait(ctx.token());
    if (wake == holepunch::LoopWaker::Wake::kStop) break;
    Duration next;
    if (wake == holepunch::LoopWaker::Wake::kSignal) {
      {
        std::lock_guard g(mutex_);
        holepunchCurrentInterval_ = holepunchMinInterval_;
        next = holepunchCurrentInterval_;
      }
      arm(next);
      logger::Debug("Holepunch monitor interval updated, reset to %v", next);
      continue;
    }
    bool changed;
    {
      std::lock_guard check(probeCheckMu_);
      changed = checkLocalEndpoints(ctx);
      changed = checkHolepunchEndpoints(ctx) || changed;
    }
    {
      std::lock_guard g(mutex_);
      holepunchCurrentInterval_ = changed ? holepunchMinInterval_
                                          : grow(holepunchCurrentInterval_, holepunchBackoffMultiplier_,
                                                 holepunchMaxInterval_);
      next = holepunchCurrentInterval_;
    }
    arm(next);
  }
  waker->Stop();
}

void PeerMonitor::signalHolepunchUpdate() {
  std::shared_ptr<holepunch::LoopWaker> waker;
  {
    std::lock_guard g(mutex_);
    waker = holepunchStopChan_;
  }
  if (waker) waker->Signal();  // a loop that starts later begins at the minimum anyway
}

void PeerMonitor::SetPeerHolepunchInterval(Duration minInterval, Duration maxInterval) {
  {
    std::lock_guard g(mutex_);
    holepunchMinInterval_ = minInterval;
    holepunchMaxInterval_ = maxInterval;
    holepunchCurrentInterval_ = minInterval;
  }
  logger::Info("Set holepunch interval to min: %s, max: %s", minInterval, maxInterval);
  signalHolepunchUpdate();
}

void PeerMonitor::ResetPeerHolepunchInterval() {
  Duration lo, hi;
  {
    std::lock_guard g(mutex_);
    holepunchMinInterval_ = lo = defaultHolepunchMinInterval_;
    holepunchMaxInterval_ = hi = defaultHolepunchMaxInterval_;
    holepunchCurrentInterval_ = lo;
  }
  logger::Info("Reset holepunch interval to defaults: min=%v, max=%v", lo, hi);
  signalHolepunchUpdate();
}

void PeerMonitor::UpdateHolepunchEndpoint(int64_t siteId, const std::string& endpoint) {
  {
    std::lock_guard g(mutex_);
    holepunchEndpoints_[siteId] = endpoint;
  }
  logger::Debug("Updated holepunch endpoint for site %d to %s", siteId, endpoint);
}

void PeerMonitor::UpdateLocalEndpoints(int64_t siteId, const std::vector<std::string>& endpoints) {
  {
    std::lock_guard g(mutex_);
    localEndpoints_[siteId] = endpoints;
  }
  logger::Debug("Updated local endpoints for site %d: %v", siteId, endpoints);
}

// ---- the public-endpoint check ----

bool PeerMonitor::checkHolepunchEndpoints(const async::Context& ctx) {
  std::vector<std::pair<int64_t, std::string>> sites;
  Duration timeout;
  int maxAttempts;
  std::shared_ptr<holepunch::PathTester> tester;
  {
    std::lock_guard g(mutex_);
    if (!running_ || forceRelay_ || !holepunchTester_) return false;
    for (const auto& [id, ep] : holepunchEndpoints_) {
      auto it = localActiveEndpoint_.find(id);
      if (it != localActiveEndpoint_.end() && !it->second.empty()) continue;
      sites.emplace_back(id, ep);
    }
    timeout = holepunchTimeout_;
    maxAttempts = holepunchMaxAttempts_;
    tester = holepunchTester_;
  }

  bool changed = false;
  for (const auto& [site, endpoint] : sites) {
    auto r = tester->TestEndpoint(ctx, endpoint, timeout);
    if (ctx.Done()) return changed;
    bool had = false, previous = false, relayed = false, linkUp = false, running = false;
    int64_t failures = 0;
    Duration linkRTT{0};
    {
      std::lock_guard g(mutex_);
      if (!holepunchEndpoints_.count(site)) continue;
      // AddPeer stores false before any test: only a tested site has a status of its own.
      had = holepunchChecked_.count(site) != 0;
      previous = holepunchStatus_[site];
      holepunchStatus_[site] = r.success;
      holepunchChecked_.insert(site);
      relayed = relayedPeers_.count(site) && relayedPeers_[site];
      failures = r.success ? 0 : holepunchFailures_[site] + 1;
      holepunchFailures_[site] = failures;
      if (auto it = wgConnectionStatus_.find(site); it != wgConnectionStatus_.end()) linkUp = it->second;
      if (auto it = wgConnectionRTT_.find(site); it != wgConnectionRTT_.end()) linkRTT = it->second;
    }
    if (!had || previous != r.success) {
      changed = true;
      if (r.success) {
        logger::Info("Holepunch to site %d (%s) is CONNECTED (RTT: %v)", site, endpoint, r.rtt);
      } else if (r.error) {
        logger::Warn("Holepunch to site %d (%s) is DISCONNECTED: %v", site, endpoint, r.error);
      } else {
        logger::Warn("Holepunch to site %d (%s) is DISCONNECTED", site, endpoint);
      }
    }
    if (apiServer_) {
      const int id = static_cast<int>(site);
      apiServer_->UpdatePeerHolepunchStatus(id, r.success);
      Duration rtt = r.rtt;
      if (linkUp && relayed && rtt <= Duration(0)) rtt = linkRTT;
      apiServer_->UpdatePeerStatus(id, linkUp, rtt, endpoint, relayed, false);
    }
    {
      std::lock_guard g(mutex_);
      running = running_;
    }
    if (!running) return changed;
    if (!r.success && !relayed && failures >= maxAttempts) {
      logger::Info("Holepunch to site %d failed %d times, triggering relay", site, failures);
      if (wsClient_) (void)sendRelay(site);  // a signaler exists, so it cannot fail
    } else if (r.success && relayed) {
      logger::Info("Holepunch to site %d succeeded while relayed, switching to direct connection", site);
      if (wsClient_) (void)sendUnRelay(site);  // a signaler exists, so it cannot fail
    }
  }
  return changed;
}

// ---- the LAN check ----

bool PeerMonitor::checkLocalEndpoints(const async::Context& ctx) {
  std::map<int64_t, std::vector<std::string>> lists;
  std::map<int64_t, std::string> active;
  Duration timeout;
  int maxAttempts;
  std::shared_ptr<holepunch::PathTester> tester;
  {
    std::lock_guard g(mutex_);
    if (!running_ || !holepunchTester_) return false;
    for (const auto& [id, list] : localEndpoints_) {
      if (!list.empty()) lists[id] = list;
    }
    active = localActiveEndpoint_;
    timeout = localTestTimeout_;
    maxAttempts = holepunchMaxAttempts_;
    tester = holepunchTester_;
  }

  bool changed = false;
  for (const auto& [site, list] : lists) {
    const std::string inUse = active.count(site) ? active[site] : "";
    if (!inUse.empty()) {
      auto r = tester->TestEndpoint(ctx, inUse, timeout);
      if (ctx.Done()) return changed;
      int64_t failures;
      std::string publicEndpoint;
      std::vector<std::string> others;
      {
        std::lock_guard g(mutex_);
        auto lit = localEndpoints_.find(site);
        if (lit == localEndpoints_.end() || lit->second.empty()) continue;
        failures = r.success ? 0 : localFailures_[site] + 1;
        localFailures_[site] = failures;
        if (failures < maxAttempts) continue;
        logger::Warn("Local endpoint %s for site %d failed %d times, falling back to public/relay logic", inUse, site,
                     failures);
        localActiveEndpoint_[site] = "";
        localFailures_[site] = 0;
        holepunchFailures_[site] = 0;
        holepunchCurrentInterval_ = holepunchMinInterval_;
        publicEndpoint = holepunchEndpoints_.count(site) ? holepunchEndpoints_[site] : "";
        for (const auto& e : lit->second) {
          if (e != inUse) others.push_back(e);
        }
      }
      deactivateLocalEndpoint(site);
      // The fallback test keeps going after this check (and the loop) ends, bounded by its own budget.
      pathTasks_.Go([this, site = site, publicEndpoint, others] {
        auto [fctx, cancel] = async::WithTimeout(async::Context::Background(), timing_.localFallbackBudget, clock_);
        rapidTestOnLocalFallback(fctx, site, publicEndpoint, others);
        cancel();
      });
      changed = true;
      continue;
    }
    for (const auto& endpoint : list) {
      auto r = tester->TestEndpoint(ctx, endpoint, timeout);
      if (ctx.Done()) return changed;
      bool taken = false, listed = true;
      {
        std::lock_guard g(mutex_);
        auto lit = localEndpoints_.find(site);
        if (lit == localEndpoints_.end() || lit->second.empty()) {
          listed = false;
        } else if (r.success) {
          localActiveEndpoint_[site] = endpoint;
          localFailures_[site] = 0;
          taken = true;
        }
      }
      if (!listed) break;
      if (!taken) continue;
      logger::Info("Local endpoint %s for site %d is reachable (RTT: %v), switching to local connection", endpoint,
                   site, r.rtt);
      activateLocalEndpoint(site, endpoint);
      changed = true;
      break;
    }
  }
  return changed;
}

void PeerMonitor::activateLocalEndpoint(int64_t siteId, const std::string& endpoint) {
  LocalSwitchCallback cb;
  {
    std::lock_guard g(mutex_);
    cb = localSwitchCallback_;
  }
  if (cb) cb(siteId, endpoint);
  sendLocal(siteId, endpoint);
}

void PeerMonitor::deactivateLocalEndpoint(int64_t siteId) {
  LocalFallbackCallback cb;
  {
    std::lock_guard g(mutex_);
    cb = localFallbackCallback_;
  }
  if (cb) cb(siteId);
  sendUnLocal(siteId);
}

// ---- rapid tests ----

void PeerMonitor::rapidTestOnLocalFallback(const async::Context& ctx, int64_t siteId,
                                           const std::string& publicEndpoint,
                                           const std::vector<std::string>& otherLocal) {
  {
    std::lock_guard g(mutex_);
    if (!holepunchTester_) return;
  }
  std::string lan;
  bool direct = false;
  {
    async::TaskGroup tests;
    if (!otherLocal.empty()) tests.Go([&] { lan = RapidTestLocalEndpoints(ctx, siteId, otherLocal); });
    if (!publicEndpoint.empty()) tests.Go([&] { direct = RapidTestPeer(ctx, siteId, publicEndpoint); });
    tests.Wait();
  }
  LocalSwitchCallback cb;
  {
    std::lock_guard g(mutex_);
    auto it = localEndpoints_.find(siteId);
    if (it == localEndpoints_.end() || it->second.empty()) return;
    cb = localSwitchCallback_;
  }
  if (!lan.empty()) {
    if (cb) cb(siteId, lan);
    logger::Info("Rapid fallback test: local connection %s viable for site %d", lan, siteId);
  } else if (direct) {
    logger::Info("Rapid fallback test: site %d reachable on public endpoint after local fallback", siteId);
  } else {
    logger::Warn("Rapid fallback test: site %d unreachable on public endpoint after local fallback, requesting relay",
                 siteId);
    if (wsClient_) (void)sendRelay(siteId);  // a signaler exists, so it cannot fail
  }
}

bool PeerMonitor::RapidTestPeer(const async::Context& ctx, int64_t siteId, const std::string& endpoint) {
  std::shared_ptr<holepunch::PathTester> tester;
  Duration pause, timeout;
  int attempts;
  {
    std::lock_guard g(mutex_);
    tester = holepunchTester_;
    pause = rapidTestInterval_;
    timeout = rapidTestTimeout_;
    attempts = rapidTestMaxAttempts_;
  }
  if (!tester) {
    logger::Warn("Cannot perform rapid test: holepunch tester not initialized");
    return false;
  }
  logger::Info("Starting rapid holepunch test for site %d at %s (max %d attempts, %v timeout each)", siteId, endpoint,
               attempts, timeout);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto r = tester->TestEndpoint(ctx, endpoint, timeout);
    if (ctx.Done()) {
      logger::Debug("Rapid test for site %d aborted: %v", siteId, ctx.Err());
      return false;
    }
    if (r.success) {
      logger::Info("Rapid test: site %d holepunch SUCCEEDED on attempt %d (RTT: %v)", siteId, attempt, r.rtt);
      std::lock_guard g(mutex_);
      holepunchStatus_[siteId] = true;
      holepunchChecked_.insert(siteId);
      holepunchFailures_[siteId] = 0;
      return true;
    }
    if (attempt < attempts && !clock_.Sleep(ctx, pause)) {
      logger::Debug("Rapid test for site %d aborted while backing off: %v", siteId, ctx.Err());
      return false;
    }
  }
  logger::Warn("Rapid test: site %d holepunch FAILED after %d attempts, will relay", siteId, attempts);
  std::lock_guard g(mutex_);
  holepunchStatus_[siteId] = false;
  holepunchChecked_.insert(siteId);
  holepunchFailures_[siteId] = attempts;
  return false;
}

std::string PeerMonitor::RapidTestLocalEndpoints(const async::Context& ctx, int64_t siteId,
                                                 const std::vector<std::string>& endpoints) {
  std::shared_ptr<holepunch::PathTester> tester;
  Duration timeout;
  {
    std::lock_guard g(mutex_);
    tester = holepunchTester_;
    timeout = rapidTestTimeout_;
  }
  if (!tester || endpoints.empty()) return "";
  for (const auto& endpoint : endpoints) {
    auto r = tester->TestEndpoint(ctx, endpoint, timeout);
    if (ctx.Done()) {
      logger::Debug("Rapid local test for site %d aborted: %v", siteId, ctx.Err());
      return "";
    }
    if (!r.success) {
      logger::Info("Rapid test: local endpoint %s for site %d failed: %v", endpoint, siteId, r.error);
      continue;
    }
    logger::Info("Rapid test: local endpoint %s for site %d SUCCEEDED (RTT: %v)", endpoint, siteId, r.rtt);
    bool listed = false;
    {
      std::lock_guard g(mutex_);
      auto it = localEndpoints_.find(siteId);
      if (it != localEndpoints_.end() && !it->second.empty()) {
        listed = true;
        localActiveEndpoint_[siteId] = endpoint;
        localFailures_[siteId] = 0;
      }
    }
    if (listed) sendLocal(siteId, endpoint);
    return endpoint;
  }
  logger::Info("Rapid test: no local endpoint reachable for site %d", siteId);
  return "";
}

// ---- inspection ----

Duration PeerMonitor::HolepunchCurrentInterval() {
  std::lock_guard g(mutex_);
  return holepunchCurrentInterval_;
}

std::string PeerMonitor::LocalActiveEndpoint(int64_t siteId) {
  std::lock_guard g(mutex_);
  auto it = localActiveEndpoint_.find(siteId);
  return it == localActiveEndpoint_.end() ? "" : it->second;
}

int64_t PeerMonitor::HolepunchFailures(int64_t siteId) {
  std::lock_guard g(mutex_);
  auto it = holepunchFailures_.find(siteId);
  return it == holepunchFailures_.end() ? 0 : it->second;
}

std::optional<bool> PeerMonitor::HolepunchStatus(int64_t siteId) {
  std::lock_guard g(mutex_);
  auto it = holepunchStatus_.find(siteId);
  if (it == holepunchStatus_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavren::peers::monitor
