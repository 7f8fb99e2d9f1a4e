// One path check of one site, as a chain of steps on the executor: first its LAN endpoints (the one in
// use, or each candidate in list order until one answers), then its public endpoint when no LAN
// endpoint is in use. Each test is one exchange of the path tester (300 ms for a LAN endpoint, 2 s for
// the public one); the next step runs when its result arrives, so a check of a silent site holds no
// thread and delays no other site.
//
// From the results the site is moved onto or off a LAN endpoint (the manager's callbacks), and the
// server is asked to relay it after three failed checks of its public endpoint, or to stop relaying it
// when the public endpoint answers. The site's state is read again under `mutex` after every test, so
// a site removed meanwhile is skipped; callbacks, the reporter and the signaler are called with no
// lock of the monitor held. A check whose context has ended (Close, or the caller of an on-demand
// probe) stops at its next step without any effect.
#include <algorithm>
#include <mutex>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"

namespace tavren::peers::monitor {

struct PeerMonitor::siteCheck {
  int64_t site = 0;
  bool scheduled = false;  // the site's own schedule, or an on-demand probe
  async::Context ctx = async::Context::Background();
  std::function<void()> done;    // an on-demand probe's count of checks still running
  bool changed = false;          // something changed: the site's next check follows in the minimum interval
  bool gone = false;             // the site is no longer registered
  std::vector<std::string> lan;  // the LAN list when the check began
  size_t next = 0;               // the LAN candidate under test
  Duration localTimeout{0};
  std::shared_ptr<holepunch::PathTester> tester;
};

namespace {
Duration grow(Duration current, double multiplier, Duration maximum) {
  auto next = Duration(static_cast<int64_t>(static_cast<double>(current.count()) * multiplier));
  return std::min(maximum, next);
}
}  // namespace

std::shared_ptr<PeerMonitor::siteCheck> PeerMonitor::newCheck(int64_t siteId, bool scheduled, const async::Context& ctx,
                                                              std::function<void()> done) {
  auto chk = std::make_shared<siteCheck>();
  chk->site = siteId;
  chk->scheduled = scheduled;
  chk->ctx = ctx;
  chk->done = std::move(done);
  return chk;
}

void PeerMonitor::testPath(const std::shared_ptr<holepunch::PathTester>& tester, const std::string& endpoint,
                           Duration timeout, std::function<void(holepunch::TestResult)> next) {
  // The test ends by its own time-out or with the tester's Stop; nothing cancels it early, so its
  // cancel function is not kept.
  (void)tester->StartTest(endpoint, timeout, onExecutor(std::move(next)));
}

void PeerMonitor::runPathCheck(const std::shared_ptr<siteCheck>& chk) {
  std::string inUse;
  {
    std::lock_guard g(mutex_);
    chk->gone = monitors_.count(chk->site) == 0;
    if (running_ && holepunchTester_ && !chk->gone && !chk->ctx.Done()) {
      if (auto it = localEndpoints_.find(chk->site); it != localEndpoints_.end()) chk->lan = it->second;
      if (auto it = localActiveEndpoint_.find(chk->site); it != localActiveEndpoint_.end()) inUse = it->second;
      chk->localTimeout = localTestTimeout_;
      chk->tester = holepunchTester_;
    }
  }
  if (!chk->tester) return endPathCheck(chk);
  if (chk->lan.empty()) return checkPublic(chk);
  if (!inUse.empty()) {
    testPath(chk->tester, inUse, chk->localTimeout,
             [this, chk, inUse](const holepunch::TestResult& r) { localInUseResult(chk, inUse, r); });
    return;
  }
  testPath(chk->tester, chk->lan[0], chk->localTimeout,
           [this, chk](const holepunch::TestResult& r) { localCandidateResult(chk, r); });
}

// ---- the LAN endpoints ----

void PeerMonitor::localInUseResult(const std::shared_ptr<siteCheck>& chk, const std::string& inUse,
                                   const holepunch::TestResult& r) {
  if (chk->ctx.Done()) return endPathCheck(chk);
  const int64_t site = chk->site;
  int64_t failures = 0;
  bool fallBack = false;
  std::string publicEndpoint;
  std::vector<std::string> others;
  {
    std::lock_guard g(mutex_);
    auto lit = localEndpoints_.find(site);
    if (lit == localEndpoints_.end() || lit->second.empty()) {
      // No LAN list any more: only the public endpoint is left to check.
    } else {
      failures = r.success ? 0 : localFailures_[site] + 1;
      localFailures_[site] = failures;
      if (failures >= holepunchMaxAttempts_) {
        fallBack = true;
        localActiveEndpoint_[site] = "";
        localFailures_[site] = 0;
        holepunchFailures_[site] = 0;
        publicEndpoint = holepunchEndpoints_.count(site) ? holepunchEndpoints_[site] : "";
        for (const auto& e : lit->second) {
          if (e != inUse) others.push_back(e);
        }
      }
    }
  }
  if (fallBack) {
    logger::Warn("Local endpoint %s for site %d failed %d times, falling back to public/relay logic", inUse, site,
                 failures);
    deactivateLocalEndpoint(site);
    rapidTestOnLocalFallback(site, publicEndpoint, others);
    chk->changed = true;
  }
  checkPublic(chk);
}

void PeerMonitor::localCandidateResult(const std::shared_ptr<siteCheck>& chk, const holepunch::TestResult& r) {
  if (chk->ctx.Done()) return endPathCheck(chk);
  const int64_t site = chk->site;
  const std::string endpoint = chk->lan[chk->next];
  bool listed = true, taken = false;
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
  if (taken) {
    logger::Info("Local endpoint %s for site %d is reachable (RTT: %v), switching to local connection", endpoint, site,
                 r.rtt);
    activateLocalEndpoint(site, endpoint);
    chk->changed = true;
  } else if (listed && ++chk->next < chk->lan.size()) {
    testPath(chk->tester, chk->lan[chk->next], chk->localTimeout,
             [this, chk](const holepunch::TestResult& r) { localCandidateResult(chk, r); });
    return;
  }
  checkPublic(chk);
}

// ---- the public endpoint ----

void PeerMonitor::checkPublic(const std::shared_ptr<siteCheck>& chk) {
  std::optional<std::string> endpoint;
  Duration timeout;
  {
    std::lock_guard g(mutex_);
    auto it = holepunchEndpoints_.find(chk->site);
    auto lit = localActiveEndpoint_.find(chk->site);
    const bool onLAN = lit != localActiveEndpoint_.end() && !lit->second.empty();
    // Tested only while running, not forced to relay, and not reached over a LAN endpoint.
    if (running_ && !forceRelay_ && it != holepunchEndpoints_.end() && !onLAN) endpoint = it->second;
    timeout = holepunchTimeout_;
  }
  if (!endpoint) return endPathCheck(chk);
  testPath(chk->tester, *endpoint, timeout,
           [this, chk, endpoint = *endpoint](const holepunch::TestResult& r) { publicResult(chk, endpoint, r); });
}

void PeerMonitor::publicResult(const std::shared_ptr<siteCheck>& chk, const std::string& endpoint,
                               const holepunch::TestResult& r) {
  if (chk->ctx.Done()) return endPathCheck(chk);
  const int64_t site = chk->site;
  bool had = false, previous = false, relayed = false, linkUp = false, running = false;
  int64_t failures = 0;
  int maxAttempts;
  Duration linkRTT{0};
  {
    std::unique_lock g(mutex_);
    if (!holepunchEndpoints_.count(site)) {
      g.unlock();
      return endPathCheck(chk);
    }
    // AddPeer stores false before any test: only a tested site has a status of its own.
    had = holepunchChecked_.count(site) != 0;
    previous = holepunchStatus_[site];
    holepunchStatus_[site] = r.success;
    holepunchChecked_.insert(site);
    relayed = relayedPeers_.count(site) && relayedPeers_[site];
    failures = r.success ? 0 : holepunchFailures_[site] + 1;
    holepunchFailures_[site] = failures;
    maxAttempts = holepunchMaxAttempts_;
    if (auto it = wgConnectionStatus_.find(site); it != wgConnectionStatus_.end()) linkUp = it->second;
    if (auto it = wgConnectionRTT_.find(site); it != wgConnectionRTT_.end()) linkRTT = it->second;
  }
  if (!had || previous != r.success) {
    chk->changed = true;
    if (r.success) {
      logger::Info("Holepunch to site %d (%s) is CONNECTED (RTT: %v)", site, endpoint, r.rtt);
    } else if (r.error) {
      logger::Warn("Holepunch to site %d (%s) is DISCONNECTED: %v", site, endpoint, r.error);
    } else {
      logger::Warn("Holepunch to site %d (%s) is DISCONNECTED", site, endpoint);
    }
  }
  if (apiServer_) {
    apiServer_->UpdatePeerHolepunchStatus(site, r.success);
    Duration rtt = r.rtt;
    if (linkUp && relayed && rtt <= Duration(0)) rtt = linkRTT;
    apiServer_->UpdatePeerStatus(site, linkUp, rtt, endpoint, relayed, false);
  }
  {
    std::lock_guard g(mutex_);
    running = running_;
  }
  if (running) {
    if (!r.success && !relayed && failures >= maxAttempts) {
      logger::Info("Holepunch to site %d failed %d times, triggering relay", site, failures);
      if (wsClient_) (void)sendRelay(site);  // a signaler exists, so it cannot fail
    } else if (r.success && relayed) {
      logger::Info("Holepunch to site %d succeeded while relayed, switching to direct connection", site);
      if (wsClient_) (void)sendUnRelay(site);  // a signaler exists, so it cannot fail
    }
  }
  endPathCheck(chk);
}

// ---- the end of a check ----

void PeerMonitor::endPathCheck(const std::shared_ptr<siteCheck>& chk) {
  Duration minInterval, maxInterval;
  double multiplier;
  {
    std::lock_guard g(mutex_);
    minInterval = holepunchMinInterval_;
    maxInterval = holepunchMaxInterval_;
    multiplier = holepunchBackoffMultiplier_;
  }
  std::shared_ptr<siteCheck> followUp;
  {
    std::lock_guard check(probeCheckMu_);
    auto it = pathSchedules_.find(chk->site);
    if (it != pathSchedules_.end()) {
      auto& s = it->second;
      s.checking = false;
      if (chk->gone) {
        // Scheduled for a site that was removed meanwhile.
        if (s.timer) s.timer->Stop();
        pathSchedules_.erase(it);
      } else if (chk->scheduled) {
        if (!chk->ctx.Done()) {
          s.interval = (chk->changed || s.reset) ? minInterval : grow(s.interval, multiplier, maxInterval);
          s.reset = false;
          armPathCheckLocked(chk->site, s, s.interval);
        }
      } else if (s.due) {
        s.due = false;
        s.checking = true;
        followUp = newCheck(chk->site, true, pathCtx_);
      }
    }
  }
  if (followUp) runPathCheck(followUp);
  if (chk->done) chk->done();
}

// ---- LAN switches ----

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

}  // namespace tavren::peers::monitor
