// The rapid tests: quick tests of a site's paths when it arrives (the peer manager's first test) and
// after it lost its LAN endpoint (the LAN fallback test). Up to five tests of the public endpoint,
// 400 ms each with 200 ms pauses, and one 400 ms test of each LAN endpoint in list order. Each is a
// chain of steps on the executor, moved on by the path tester's results and the pause timers, so a
// thousand sites arriving at once are all tested within their first seconds on a handful of threads.
// A context that has ended stops a rapid test at its next step, as a failure.
#include <algorithm>
#include <mutex>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "platform/async/await.h"

namespace tavren::peers::monitor {

// State of one run, shared by the closures that form its chain. The steps follow one another, so
// the fields need no lock. Tester, pause, time-out and attempt limit are copied at the start, so
// later changes in the monitor do not affect a run under way.
struct PeerMonitor::rapidPeer {
  async::Context ctx = async::Context::Background();
  int64_t site = 0;
  std::string endpoint;
  std::shared_ptr<holepunch::PathTester> tester;
  Duration pause{0}, timeout{0};
  int attempts = 0;
  int attempt = 0;
  std::function<void(bool)> done;
};

// State of one pass over the LAN endpoints. `next` must be a valid index whenever
// rapidLocalAttempt runs: an empty list is turned away at the start, and the index is checked
// after each increment.
struct PeerMonitor::rapidLocal {
  async::Context ctx = async::Context::Background();
  int64_t site = 0;
  std::vector<std::string> endpoints;
  size_t next = 0;
  std::shared_ptr<holepunch::PathTester> tester;
  Duration timeout{0};
  std::function<void(std::string)> done;
};

// ---- the public endpoint ----

void PeerMonitor::RapidTestPeerAsync(const async::Context& ctx, int64_t siteId, const std::string& endpoint,
                                     std::function<void(bool)> done) {
  auto r = std::make_shared<rapidPeer>();
  {
    std::lock_guard g(mutex_);
    r->tester = holepunchTester_;
    r->pause = rapidTestInterval_;
    r->timeout = rapidTestTimeout_;
    r->attempts = rapidTestMaxAttempts_;
  }
  r->ctx = ctx;
  r->site = siteId;
  r->endpoint = endpoint;
  r->done = std::move(done);
  if (!r->tester) {
    logger::Warn("Cannot perform rapid test: holepunch tester not initialized");
    // The failure is posted like the first attempt below, so `done` does not run inside the
    // caller's own call. The site's recorded status stays as it was, because nothing was tested.
    return post([r] { r->done(false); });
  }
  logger::Info("Starting rapid holepunch test for site %d at %s (max %d attempts, %v timeout each)", siteId, endpoint,
               r->attempts, r->timeout);
  post([this, r] { rapidPeerAttempt(r); });
}

void PeerMonitor::rapidPeerAttempt(const std::shared_ptr<rapidPeer>& r) {
  if (r->ctx.Done()) {
    logger::Debug("Rapid test for site %d aborted: %v", r->site, r->ctx.Err());
    return r->done(false);
  }
  r->attempt++;
  testPath(r->tester, r->endpoint, r->timeout, [this, r](const holepunch::TestResult& t) { rapidPeerResult(r, t); });
}

void PeerMonitor::rapidPeerResult(const std::shared_ptr<rapidPeer>& r, const holepunch::TestResult& t) {
  // Checked before the result is looked at: even a success that arrives after the context ended is
  // reported as a failure, and the recorded status is left alone.
  if (r->ctx.Done()) {
    logger::Debug("Rapid test for site %d aborted: %v", r->site, r->ctx.Err());
    return r->done(false);
  }
  if (t.success) {
    logger::Info("Rapid test: site %d holepunch SUCCEEDED on attempt %d (RTT: %v)", r->site, r->attempt, t.rtt);
    {
      // The three entries change under one hold of the mutex, so a reader that locks it sees them
      // agree. The lock is released before `done`, which can lead back into code that takes it, as
      // endLocalFallback does.
      std::lock_guard g(mutex_);
      holepunchStatus_[r->site] = true;
      holepunchChecked_.insert(r->site);
      holepunchFailures_[r->site] = 0;
    }
    return r->done(true);
  }
  // With 5 attempts, the fourth failure still pauses (4 < 5) and the fifth ends the run. The worst
  // case is 5 tests of 400 ms and 4 pauses of 200 ms, 2.8 s in all. A limit below 1 still gives
  // one test.
  if (r->attempt < r->attempts) {
    // The pause is a timer; the pass through the gate is the step's, when it runs.
    (void)clock_.AfterFunc(r->pause, [this, gate = gate_, r, &executor = executor_] {
      // The timer callback uses only what it captured, its own gate pointer and the executor, and
      // does not touch the monitor through `this`; that waits until the pass is held.
      executor.Post([this, gate, r] {
        async::Gate::Pass pass(*gate);
        // Once the gate is closed the chain ends silently: `done` is not called, not even with
        // false.
        if (!pass) return;
        if (r->ctx.Done()) {
          logger::Debug("Rapid test for site %d aborted while backing off: %v", r->site, r->ctx.Err());
          return r->done(false);
        }
        rapidPeerAttempt(r);
      });
    });
    return;
  }
  logger::Warn("Rapid test: site %d holepunch FAILED after %d attempts, will relay", r->site, r->attempts);
  {
    std::lock_guard g(mutex_);
    holepunchStatus_[r->site] = false;
    holepunchChecked_.insert(r->site);
    // Set, not added: five failed attempts leave 5, whatever the count was before.
    holepunchFailures_[r->site] = r->attempts;
  }
  r->done(false);
}

// ---- the LAN endpoints ----

void PeerMonitor::RapidTestLocalEndpointsAsync(const async::Context& ctx, int64_t siteId,
                                               const std::vector<std::string>& endpoints,
                                               std::function<void(std::string)> done) {
  auto r = std::make_shared<rapidLocal>();
  {
    std::lock_guard g(mutex_);
    r->tester = holepunchTester_;
    r->timeout = rapidTestTimeout_;
  }
  r->ctx = ctx;
  r->site = siteId;
  r->endpoints = endpoints;
  r->done = std::move(done);
  // An empty list must stop here, since the first step indexes the list without checking. An empty
  // string means that no endpoint answered.
  if (!r->tester || endpoints.empty()) return post([r] { r->done(""); });
  post([this, r] { rapidLocalAttempt(r); });
}

void PeerMonitor::rapidLocalAttempt(const std::shared_ptr<rapidLocal>& r) {
  if (r->ctx.Done()) {
    logger::Debug("Rapid local test for site %d aborted: %v", r->site, r->ctx.Err());
    return r->done("");
  }
  testPath(r->tester, r->endpoints[r->next], r->timeout,
           [this, r](const holepunch::TestResult& t) { rapidLocalResult(r, t); });
}

void PeerMonitor::rapidLocalResult(const std::shared_ptr<rapidLocal>& r, const holepunch::TestResult& t) {
  if (r->ctx.Done()) {
    logger::Debug("Rapid local test for site %d aborted: %v", r->site, r->ctx.Err());
    return r->done("");
  }
  const std::string endpoint = r->endpoints[r->next];
  if (!t.success) {
    logger::Info("Rapid test: local endpoint %s for site %d failed: %v", endpoint, r->site, t.error);
    // The next endpoint is tried at once, without a pause. With three endpoints the index runs 0,
    // 1, 2; the third failure makes it 3, which is not below 3, and the pass ends. The first
    // success ends it too, leaving later endpoints untested.
    if (++r->next < r->endpoints.size()) return rapidLocalAttempt(r);
    logger::Info("Rapid test: no local endpoint reachable for site %d", r->site);
    return r->done("");
  }
  logger::Info("Rapid test: local endpoint %s for site %d SUCCEEDED (RTT: %v)", endpoint, r->site, t.rtt);
  bool listed = false;
  {
    std::lock_guard g(mutex_);
    // The site may have been removed or have lost its LAN endpoints while the test ran. Then no
    // active endpoint is recorded and sendLocal is skipped, but `done` still gets the endpoint
    // that answered.
    auto it = localEndpoints_.find(r->site);
    if (it != localEndpoints_.end() && !it->second.empty()) {
      listed = true;
      localActiveEndpoint_[r->site] = endpoint;
      localFailures_[r->site] = 0;
    }
  }
  if (listed) sendLocal(r->site, endpoint);
  r->done(endpoint);
}

// ---- waiting for them ----

bool PeerMonitor::RapidTestPeer(const async::Context& ctx, int64_t siteId, const std::string& endpoint) {
  return async::Await<bool>(ctx,
                            [&](std::function<void(bool)> done) {
                              RapidTestPeerAsync(ctx, siteId, endpoint, std::move(done));
                              // There is nothing to cancel: the chain watches the same context and
                              // stops at its next step. If the context ends the wait first, the
                              // result is false, the same as for a failed test.
                              return async::CancelFunc();
                            })
      .value_or(false);
}

std::string PeerMonitor::RapidTestLocalEndpoints(const async::Context& ctx, int64_t siteId,
                                                 const std::vector<std::string>& endpoints) {
  // An empty result can mean that no endpoint answered or that the context ended the wait.
  return async::Await<std::string>(ctx,
                                   [&](std::function<void(std::string)> done) {
                                     RapidTestLocalEndpointsAsync(ctx, siteId, endpoints, std::move(done));
                                     return async::CancelFunc();
                                   })
      .value_or("");
}

// ---- both paths side by side ----

void PeerMonitor::RapidTestPaths(const async::Context& ctx, int64_t siteId, const std::string& endpoint,
                                 const std::vector<std::string>& localEndpoints,
                                 std::function<void(std::string, bool)> done) {
  // Joins the two tests and calls `done` once, from whichever finishes last. If a closed gate
  // drops one of them, `left` stays above 0 and `done` is not called.
  struct join {
    std::mutex mu;
    int left = 0;
    std::string lan;
    bool direct = false;
    std::function<void(std::string, bool)> done;
    void arrive() {
      {
        std::lock_guard g(mu);
        if (--left > 0) return;
      }
      // Read without the lock: each test stores its result before it arrives, so nobody writes any
      // more when the count reaches 0.
      done(lan, direct);
    }
  };
  auto j = std::make_shared<join>();
  // Counted in full before either test starts; counting while starting them could let a quick
  // first test reach 0 alone. A test that is left out keeps its default, an empty string or false,
  // which looks the same as a failure.
  j->left = (localEndpoints.empty() ? 0 : 1) + (endpoint.empty() ? 0 : 1);
  j->done = std::move(done);
  if (j->left == 0) return post([j] { j->done("", false); });
  if (!localEndpoints.empty()) {
    RapidTestLocalEndpointsAsync(ctx, siteId, localEndpoints, [j](std::string lan) {
      {
        std::lock_guard g(j->mu);
        j->lan = std::move(lan);
      }
      j->arrive();
    });
  }
  if (!endpoint.empty()) {
    RapidTestPeerAsync(ctx, siteId, endpoint, [j](bool direct) {
      {
        std::lock_guard g(j->mu);
        j->direct = direct;
      }
      j->arrive();
    });
  }
}

// ---- the LAN fallback test ----

void PeerMonitor::rapidTestOnLocalFallback(int64_t siteId, const std::string& publicEndpoint,
                                           const std::vector<std::string>& otherLocal) {
  {
    std::lock_guard g(mutex_);
    // Without a tester both tests would report failure, and the site would be sent to the relay
    // untested.
    if (!holepunchTester_) return;
  }
  // Its own budget, apart from the check that started it (and past Close: the gate ends it there).
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), timing_.localFallbackBudget, clock_);
  // When the budget runs out, the tests still under way report failure, so the outcome may be a
  // relay request.
  RapidTestPaths(ctx, siteId, publicEndpoint, otherLocal,
                 [this, siteId, cancel = cancel](std::string lan, bool direct) {
                   cancel();
                   endLocalFallback(siteId, lan, direct);
                 });
}

void PeerMonitor::endLocalFallback(int64_t siteId, const std::string& lan, bool direct) {
  LocalSwitchCallback cb;
  {
    std::lock_guard g(mutex_);
    auto it = localEndpoints_.find(siteId);
    // The site was removed or has no LAN endpoints any more, so the result of this fallback no
    // longer matters.
    if (it == localEndpoints_.end() || it->second.empty()) return;
    // Copied so that it can be called without the mutex held.
    cb = localSwitchCallback_;
  }
  // A LAN endpoint wins even when the public one answered too.
  if (!lan.empty()) {
    if (cb) cb(siteId, lan);
    logger::Info("Rapid fallback test: local connection %s viable for site %d", lan, siteId);
  } else if (direct) {
    // Only logged, because rapidPeerResult has already recorded the working public path.
    logger::Info("Rapid fallback test: site %d reachable on public endpoint after local fallback", siteId);
  } else {
    logger::Warn("Rapid fallback test: site %d unreachable on public endpoint after local fallback, requesting relay",
                 siteId);
    if (wsClient_) (void)sendRelay(siteId);  // a signaler exists, so it cannot fail
  }
}

}  // namespace tavren::peers::monitor
