#include "daemon/internal/peers/monitor/client.h"

#include <algorithm>
#include <cstring>

#include "daemon/internal/logger/logger.h"
#include "platform/async/await.h"

namespace tavren::peers::monitor {

using namespace std::chrono_literals;

std::array<uint8_t, kLinkTestSize> BuildLinkTestRequest(int64_t unixNanos) {
  std::array<uint8_t, kLinkTestSize> b{};
  std::copy(kLinkTestMagic.begin(), kLinkTestMagic.end(), b.begin());
  b[4] = kLinkTestRequest;
  auto u = static_cast<uint64_t>(unixNanos);
  for (int i = 0; i < 8; i++) b[5 + i] = static_cast<uint8_t>(u >> (56 - 8 * i));
  return b;
}

std::optional<int64_t> ParseLinkTestReply(std::span<const uint8_t> d) {
  if (d.size() != kLinkTestSize) return std::nullopt;
  if (!std::equal(kLinkTestMagic.begin(), kLinkTestMagic.end(), d.begin())) return std::nullopt;
  if (d[4] != kLinkTestReply) return std::nullopt;
  uint64_t u = 0;
  for (int i = 0; i < 8; i++) u = u << 8 | d[5 + i];
  return static_cast<int64_t>(u);
}

// ---- the cycle's decisions ----

linkCycle::Outcome linkCycle::Apply(bool reachable, Duration rtt, const ClientTiming& t, Duration minInterval,
                                    Duration maxInterval) {
  bool next;
  if (reachable) {
    next = true;
    failures = 0;
  } else {
    failures++;
    // One or two failed cycles do not take a connected site down; the first cycle decides at once.
    next = (first || failures >= t.failuresBeforeDown) ? false : connected;
    rtt = Duration(0);
  }
  Outcome out;
  out.changed = next != connected;
  out.status = {next, rtt};
  out.report = out.changed || first || (next && rtt > Duration(0));
  if (out.report) {
    first = false;
    if (out.changed) {
      unchanged = 0;
      interval = minInterval;
    }
  }
  if (!out.changed) {
    unchanged++;
    if (unchanged >= t.stableCountToBackoff) {
      auto grown = Duration(static_cast<int64_t>(static_cast<double>(interval.count()) * t.backoffMultiplier));
      interval = std::min(maxInterval, grown);
    }
  }
  connected = next;
  return out;
}

// ---- Client ----

std::shared_ptr<Client> Client::NewClient(std::string serverAddr, Dialer dialer, async::Clock& clock,
                                          ClientTiming timing, async::Executor* executor) {
  return std::shared_ptr<Client>(new Client(std::move(serverAddr), std::move(dialer), clock, timing,
                                            executor ? *executor : async::SharedExecutor()));
}

Client::Client(std::string serverAddr, Dialer dialer, async::Clock& clock, ClientTiming timing,
               async::Executor& executor)
    : clock_(clock),
      timing_(timing),
      dialer_(std::move(dialer)),
      executor_(executor),
      minInterval_(timing.minInterval),
      maxInterval_(timing.maxInterval),
      serverAddr_(std::move(serverAddr)) {}

Client::~Client() {
  StopMonitor();
  std::lock_guard g(connLock_);
  if (conn_) (void)conn_->Close();  // nothing can be done about a close that fails here
}

Error Client::StartMonitor(MonitorCallback callback) {
  std::lock_guard g(monitorLock_);
  if (monitorRunning_) {
    logger::Info("Monitor already running");
    return {};
  }
  if (auto err = ensureConnection()) return err;
  monitorRunning_ = true;
  auto run = std::make_shared<loopRun>(timing_);
  run->state.interval = minInterval_;
  run->callback = std::move(callback);
  shutdownCh_ = run;
  {
    std::lock_guard s(updateCh_->mu);
    updateCh_->update = false;
  }
  armTimer(run, run->state.interval);
  return {};
}

void Client::StopMonitor() {
  async::CancelFunc cancel;
  std::shared_ptr<async::Timer> timer;
  {
    std::lock_guard g(monitorLock_);
    if (!monitorRunning_) return;
    monitorRunning_ = false;
    std::lock_guard s(updateCh_->mu);
    shutdownCh_->shutdown = true;
    shutdownCh_->nextAt.reset();
    cancel = std::move(shutdownCh_->cancelCycle);
    shutdownCh_->cancelCycle = nullptr;
    timer = std::move(shutdownCh_->timer);
    shutdownCh_.reset();
  }
  if (timer) timer->Stop();
  if (cancel) cancel();  // the test in flight ends here, unreported
}

void Client::Close() {
  StopMonitor();
  std::lock_guard g(connLock_);
  if (conn_) {
    (void)conn_->Close();  // forgotten either way; a close error leaves nothing to do
    conn_.reset();
  }
  sent_.clear();
}

void Client::UpdateServerAddr(const std::string& addr) {
  std::lock_guard g(connLock_);
  if (conn_) {
    (void)conn_->Close();  // forgotten either way; the next attempt dials the new address
    conn_.reset();
  }
  sent_.clear();
  serverAddr_ = addr;
}

void Client::SetPacketInterval(Duration minInterval, Duration maxInterval) {
  std::lock_guard g(monitorLock_);
  minInterval_ = minInterval;
  maxInterval_ = maxInterval;
  if (!monitorRunning_) return;
  auto run = shutdownCh_;
  Duration interval;
  {
    std::lock_guard s(updateCh_->mu);
    if (run->cycleRunning) {
      updateCh_->update = true;  // taken up when the cycle ends
      return;
    }
    run->state.Reset(minInterval_);
    interval = run->state.interval;
  }
  armTimer(run, interval);
  logger::Debug("Packet interval updated, reset to %v", interval);
}

void Client::ResetPacketInterval() { SetPacketInterval(timing_.minInterval, timing_.maxInterval); }

void Client::SetICMPFallback(ICMPFallback fallback) {
  std::lock_guard g(monitorLock_);
  icmpFallback_ = std::move(fallback);
}

std::string Client::ServerAddr() {
  std::lock_guard g(connLock_);
  return serverAddr_;
}

bool Client::MonitorRunning() {
  std::lock_guard g(monitorLock_);
  return monitorRunning_;
}

std::pair<Duration, Duration> Client::PacketInterval() {
  std::lock_guard g(monitorLock_);
  return {minInterval_, maxInterval_};
}

std::optional<async::TimePoint> Client::NextTestAt() {
  std::shared_ptr<loopRun> run;
  {
    std::lock_guard g(monitorLock_);
    run = shutdownCh_;
  }
  if (!run) return std::nullopt;
  std::lock_guard s(updateCh_->mu);
  return run->nextAt;
}

Error Client::ensureConnection() {
  std::lock_guard g(connLock_);
  if (conn_) return {};
  auto c = dialer_("udp", serverAddr_);
  if (!c.ok()) return c.error();
  conn_ = std::move(*c);
  sent_.clear();
  return {};
}

int64_t Client::nextStampLocked() {
  auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch()).count();
  // Strictly increasing, so every request in flight is told apart by its timestamp.
  lastStamp_ = std::max(static_cast<int64_t>(wall), lastStamp_ + 1);
  return lastStamp_;
}

// ---- waiting for a result ----

ConnectionStatus Client::testPeerConnectionWithAttempts(const async::Context& ctx, int attempts) {
  TestLimits limits;
  limits.attempts = attempts;
  if (auto dl = ctx.Deadline()) limits.attemptsEnd = *dl;
  limits.fallback = false;
  return async::Await<ConnectionStatus>(ctx, [&](TestDone done) { return StartTest(limits, std::move(done)); })
      .value_or(ConnectionStatus{});
}

ConnectionStatus Client::ProbeNow(const async::Context& ctx) {
  if (ctx.Done()) return {};
  return async::Await<ConnectionStatus>(ctx, [&](TestDone done) { return StartProbe(ctx.Deadline(), std::move(done)); })
      .value_or(ConnectionStatus{});
}

// ---- the loop ----

void Client::armTimer(const std::shared_ptr<loopRun>& run, Duration d) {
  uint64_t gen;
  std::shared_ptr<async::Timer> old;
  {
    std::lock_guard s(updateCh_->mu);
    if (run->shutdown) return;
    gen = ++run->timerGen;
    run->nextAt.reset();
    old = std::move(run->timer);
  }
  if (old) old->Stop();
  const async::TimePoint due = clock_.Now() + d;
  // The callback runs on the clock's thread and may outlive this tester: it holds both weakly and
  // only hands the cycle to the executor.
  auto timer = clock_.AfterFunc(
      d, [weakSelf = weak_from_this(), weakRun = std::weak_ptr<loopRun>(run), gen, &executor = executor_] {
        executor.Post([weakSelf, weakRun, gen] {
          auto self = weakSelf.lock();
          auto r = weakRun.lock();
          if (self && r) self->startCycle(r, gen);
        });
      });
  bool stale;
  {
    // Published only once the timer is in place, and not when it was replaced or stopped meanwhile.
    std::lock_guard s(updateCh_->mu);
    stale = run->timerGen != gen || run->shutdown;
    if (!stale) {
      run->nextAt = due;
      run->timer = timer;
    }
  }
  if (stale) timer->Stop();
}

void Client::startCycle(const std::shared_ptr<loopRun>& run, uint64_t gen) {
  uint64_t cycle;
  {
    std::lock_guard s(updateCh_->mu);
    if (run->timerGen != gen || run->shutdown || run->cycleRunning) return;  // replaced or stopped meanwhile
    run->cycleRunning = true;
    cycle = ++run->cycleSeq;
    run->nextAt.reset();
    run->timer.reset();
  }
  // One cycle, on a budget of its own: long enough for every attempt and the ICMP fallback.
  TestLimits limits;
  limits.attempts = timing_.maxAttempts;
  limits.attemptsEnd = clock_.Now() + timing_.CycleTimeout();
  limits.fallbackEnd = limits.attemptsEnd;
  std::weak_ptr<Client> weakSelf = weak_from_this();
  auto cancel = StartTest(limits, [weakSelf, run](ConnectionStatus result) {
    if (auto self = weakSelf.lock()) self->endCycle(run, result);
  });
  bool stopped;
  {
    std::lock_guard s(updateCh_->mu);
    stopped = run->shutdown;
    // Kept only while this cycle is still the one in flight (it may have ended already).
    if (!stopped && run->cycleRunning && run->cycleSeq == cycle) run->cancelCycle = cancel;
  }
  if (stopped) cancel();  // StopMonitor came first and found nothing to cancel
}

void Client::endCycle(const std::shared_ptr<loopRun>& run, ConnectionStatus result) {
  auto& state = run->state;
  {
    std::lock_guard s(updateCh_->mu);
    if (run->shutdown) return;  // cut short by a stop: not a result
    run->cancelCycle = nullptr;
  }
  Duration minInterval, maxInterval;
  {
    std::lock_guard g(monitorLock_);
    minInterval = minInterval_;
    maxInterval = maxInterval_;
  }
  auto out = state.Apply(result.Connected, result.RTT, timing_, minInterval, maxInterval);
  if (out.report && run->callback) run->callback(out.status);
  // An interval change that came during the cycle starts the schedule again from its minimum.
  bool update;
  {
    std::lock_guard s(updateCh_->mu);
    update = updateCh_->update;
    updateCh_->update = false;
  }
  if (update) {
    {
      std::lock_guard g(monitorLock_);
      minInterval = minInterval_;
    }
    state.Reset(minInterval);
    logger::Debug("Packet interval updated, reset to %v", state.interval);
  }
  {
    std::lock_guard s(updateCh_->mu);
    run->cycleRunning = false;
  }
  armTimer(run, state.interval);
}

}  // namespace tavren::peers::monitor
