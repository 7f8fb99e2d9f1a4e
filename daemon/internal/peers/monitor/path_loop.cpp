// The schedule of the path checks: every site is checked on a timer of its own, at once when the
// checks start (or when the site arrives while they run), then at an adaptive interval: 2 s after a
// check that saw a change, growing by 1.5 up to 30 s while nothing changes. A site's schedule does
// not depend on how many other sites there are or how long their checks take: a check holds no
// thread while its tests wait, and the next check of a site is armed when its own check ends.
//
// `probeCheckMu` guards the schedule and the mark of a check in flight, so that the timers and
// on-demand probes never run two checks of one site at once; it is taken before `mutex` and never
// held while a test is in flight. The checks themselves are in path_check.cpp.
#include <algorithm>
#include <mutex>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "platform/base/format.h"

namespace tavren::peers::monitor {

// ---- start and stop ----

Result<async::Context> PeerMonitor::startHolepunchMonitor() {
  if (!holepunchTester_) return Error::New("holepunch tester not initialized (sharedBind not provided)");
  if (holepunchCancel_) return Error::New("holepunch monitor already running");
  if (auto err = holepunchTester_->Start()) return base::Errorf("failed to start holepunch tester: %w", err);
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  holepunchCancel_ = cancel;
  logger::Info("Started holepunch connection monitor");
  return ctx;
}

void PeerMonitor::beginPathChecks(const async::Context& ctx, const std::vector<int64_t>& sites) {
  {
    std::lock_guard check(probeCheckMu_);
    if (ctx.Done()) return;  // closed meanwhile
    pathCtx_ = ctx;
    pathChecksRunning_ = true;
  }
  schedulePathChecks(sites);
}

void PeerMonitor::stopHolepunchMonitor() {
  async::CancelFunc cancel;
  std::shared_ptr<holepunch::PathTester> tester;
  {
    std::lock_guard g(mutex_);
    cancel = std::move(holepunchCancel_);
    holepunchCancel_ = nullptr;
    tester = holepunchTester_;
  }
  std::map<int64_t, pathSchedule> schedules;
  {
    std::lock_guard check(probeCheckMu_);
    pathChecksRunning_ = false;
    schedules.swap(pathSchedules_);
  }
  for (auto& [site, s] : schedules) {
    if (s.timer) s.timer->Stop();
  }
  // Checks in flight end with the cancelled context; the tester's Stop ends their tests at once.
  if (cancel) cancel();
  if (tester) tester->Stop();
  if (cancel) logger::Info("Stopped holepunch connection monitor");
}

// ---- the schedule ----

void PeerMonitor::schedulePathChecks(const std::vector<int64_t>& sites) {
  Duration minInterval;
  {
    std::lock_guard g(mutex_);
    minInterval = holepunchMinInterval_;
  }
  std::vector<std::shared_ptr<siteCheck>> first;
  {
    std::lock_guard check(probeCheckMu_);
    if (!pathChecksRunning_) return;
    for (int64_t site : sites) {
      auto [it, added] = pathSchedules_.try_emplace(site);
      if (!added) continue;
      it->second.interval = minInterval;
      it->second.checking = true;
      first.push_back(newCheck(site, true, pathCtx_));
    }
  }
  // On the executor: the caller may hold the manager's lock, and a thousand first checks are its work.
  for (auto& chk : first) {
    post([this, chk] { runPathCheck(chk); });
  }
}

void PeerMonitor::armPathCheckLocked(int64_t siteId, pathSchedule& s, Duration d) {
  if (s.timer) s.timer->Stop();
  const uint64_t gen = ++s.gen;
  s.nextAt = clock_.Now() + d;
  s.timer = clock_.AfterFunc(d, [this, gate = gate_, siteId, gen, &executor = executor_] {
    executor.Post([this, gate, siteId, gen] {
      async::Gate::Pass pass(*gate);
      if (pass) onPathTimer(siteId, gen);
    });
  });
}

void PeerMonitor::onPathTimer(int64_t siteId, uint64_t gen) {
  std::shared_ptr<siteCheck> chk;
  {
    std::lock_guard check(probeCheckMu_);
    auto it = pathSchedules_.find(siteId);
    if (it == pathSchedules_.end() || it->second.gen != gen) return;  // removed or rescheduled meanwhile
    auto& s = it->second;
    s.nextAt.reset();
    s.timer.reset();
    if (s.checking) {
      s.due = true;  // an on-demand check is running; this one follows it
      return;
    }
    s.checking = true;
    chk = newCheck(siteId, true, pathCtx_);
  }
  runPathCheck(chk);
}

void PeerMonitor::signalHolepunchUpdate(Duration minInterval) {
  {
    std::lock_guard check(probeCheckMu_);
    if (!pathChecksRunning_) return;  // checks that start later begin at the minimum anyway
    for (auto& [site, s] : pathSchedules_) {
      s.interval = minInterval;
      if (s.checking) {
        s.reset = true;  // the next check follows one minimum interval after this one ends
      } else {
        armPathCheckLocked(site, s, minInterval);
      }
    }
  }
  logger::Debug("Holepunch monitor interval updated, reset to %v", minInterval);
}

void PeerMonitor::SetPeerHolepunchInterval(Duration minInterval, Duration maxInterval) {
  {
    std::lock_guard g(mutex_);
    holepunchMinInterval_ = minInterval;
    holepunchMaxInterval_ = maxInterval;
  }
  logger::Info("Set holepunch interval to min: %s, max: %s", minInterval, maxInterval);
  signalHolepunchUpdate(minInterval);
}

void PeerMonitor::ResetPeerHolepunchInterval() {
  Duration lo, hi;
  {
    std::lock_guard g(mutex_);
    holepunchMinInterval_ = lo = defaultHolepunchMinInterval_;
    holepunchMaxInterval_ = hi = defaultHolepunchMaxInterval_;
  }
  logger::Info("Reset holepunch interval to defaults: min=%v, max=%v", lo, hi);
  signalHolepunchUpdate(lo);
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

// ---- inspection ----

std::optional<Duration> PeerMonitor::PathCheckInterval(int64_t siteId) {
  std::lock_guard check(probeCheckMu_);
  auto it = pathSchedules_.find(siteId);
  if (it == pathSchedules_.end()) return std::nullopt;
  return it->second.interval;
}

std::optional<async::TimePoint> PeerMonitor::NextPathCheckAt(int64_t siteId) {
  std::lock_guard check(probeCheckMu_);
  auto it = pathSchedules_.find(siteId);
  if (it == pathSchedules_.end()) return std::nullopt;
  return it->second.nextAt;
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
