#include "daemon/internal/peers/monitor/client.h"

#include <algorithm>
#include <cstring>

#include "daemon/internal/logger/logger.h"
#include "platform/async/worker_pool.h"

namespace tavren::peers::monitor {

using namespace std::chrono_literals;

namespace {
// The link-test workers every tester of the process shares. A cycle may wait up to its cycle time-out
// (3 s) for a site that does not answer; the sites that answered their last cycle have workers of
// their own, so a crowd of silent sites never holds their tests back. The pools live as long as the
// process: testers come and go with tunnel runs.
constexpr size_t kQueuedCycles = 16384;

async::WorkerPool& linkTestWorkers(bool answering) {
  static auto* answeringPool = new async::WorkerPool(kAnsweringLinkTestWorkers, kQueuedCycles);
  static auto* silentPool = new async::WorkerPool(kSilentLinkTestWorkers, kQueuedCycles);
  return answering ? *answeringPool : *silentPool;
}
}  // namespace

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
                                          ClientTiming timing) {
  return std::shared_ptr<Client>(new Client(std::move(serverAddr), std::move(dialer), clock, timing));
}

Client::Client(std::string serverAddr, Dialer dialer, async::Clock& clock, ClientTiming timing)
    : clock_(clock),
      timing_(timing),
      dialer_(std::move(dialer)),
      minInterval_(timing.minInterval),
      maxInterval_(timing.maxInterval),
      serverAddr_(std::move(serverAddr)) {}

Client::~Client() {
  StopMonitor();
  {
    std::unique_lock s(updateCh_->mu);
    updateCh_->cv.wait(s, [&] { return updateCh_->cycles == 0; });
  }
  std::lock_guard g(connLock_);
  if (conn_) (void)conn_->Close();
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
  armTimer(run, run->state.interval, false);
  return {};
}

void Client::StopMonitor() {
  async::CancelFunc cancel;
  std::shared_ptr<async::Timer> timer;
  std::lock_guard g(monitorLock_);
  if (!monitorRunning_) return;
  monitorRunning_ = false;
  {
    std::lock_guard s(updateCh_->mu);
    shutdownCh_->shutdown = true;
    shutdownCh_->nextAt.reset();
    cancel = std::move(shutdownCh_->cancelCycle);
    shutdownCh_->cancelCycle = nullptr;
    timer = std::move(shutdownCh_->timer);
    updateCh_->cv.notify_all();
  }
  shutdownCh_.reset();
  if (timer) timer->Stop();
  if (cancel) cancel();
}

void Client::Close() {
  StopMonitor();
  std::lock_guard g(connLock_);
  if (conn_) {
    (void)conn_->Close();
    conn_.reset();
  }
  sent_.clear();
}

void Client::UpdateServerAddr(const std::string& addr) {
  std::lock_guard g(connLock_);
  if (conn_) {
    (void)conn_->Close();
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
    run->timerGen++;  // a timer that fires now finds itself replaced
  }
  armTimer(run, interval, false);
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

Duration Client::remaining(const async::Context& ctx, Duration cap) {
  auto dl = ctx.Deadline();
  if (!dl) return cap;
  return std::min(cap, std::chrono::duration_cast<Duration>(*dl - clock_.Now()));
}

bool Client::sleepOrDone(const async::Context& ctx, Duration d) { return clock_.Sleep(ctx, d); }

ConnectionStatus Client::testPeerConnectionWithAttempts(const async::Context& ctx, int attempts) {
  if (auto err = ensureConnection()) {
    logger::Warn("Failed to ensure connection: %v", err);
    return {};
  }
  // One byte more than a reply, so that a longer datagram is told apart from a reply cut to size.
  std::array<uint8_t, kLinkTestSize + 1> buf{};
  for (int i = 0; i < attempts && !ctx.Done(); i++) {
    std::unique_lock lk(connLock_);
    if (!conn_) return {};
    auto conn = conn_;
    int64_t stamp = nextStampLocked();
    auto request = BuildLinkTestRequest(stamp);
    auto w = conn->Write(request);
    if (!w.ok()) {
      lk.unlock();
      logger::Info("Error sending packet: %v", w.error());
      continue;
    }
    async::TimePoint sentAt = clock_.Now();
    sent_.emplace_back(stamp, sentAt);
    while (sent_.size() > timing_.recentRequests) sent_.pop_front();

    Duration readTimeout = remaining(ctx, timing_.timeout);
    if (readTimeout <= Duration(0)) return {};
    (void)conn->SetReadDeadline(sentAt + readTimeout);
    auto r = conn->Read(buf, ctx.token());
    async::TimePoint receivedAt = clock_.Now();
    std::optional<async::TimePoint> requestSentAt;
    if (r.ok()) {
      if (auto echoed = ParseLinkTestReply(std::span<const uint8_t>(buf.data(), *r))) {
        for (const auto& [s, at] : sent_) {
          if (s == *echoed) requestSentAt = at;
        }
      }
    }
    lk.unlock();

    if (!r.ok()) {
      if (ctx.Done()) return {};
      if (r.error().Is(ErrorKind::kTimeout)) {
        if (!sleepOrDone(ctx, timing_.retryPause)) return {};
        continue;
      }
      logger::Error("Error reading response: %v", r.error());
      continue;
    }
    // A late reply to an earlier request is as good as a fresh one; its RTT runs from its own send.
    if (requestSentAt) return {true, std::chrono::duration_cast<Duration>(receivedAt - *requestSentAt)};
  }
  return {};
}

ConnectionStatus Client::runICMPFallback(const async::Context& ctx, Duration budget) {
  if (budget <= Duration(0) || ctx.Done()) return {};
  ICMPFallback fn;
  {
    std::lock_guard g(monitorLock_);
    fn = icmpFallback_;
  }
  if (!fn) return {};
  auto [ok, rtt] = fn(ctx, budget);
  if (!ok) return {};
  return {true, rtt};
}

ConnectionStatus Client::ProbeNow(const async::Context& ctx) {
  if (ctx.Done()) return {};
  Duration budget = remaining(ctx, timing_.probeBudget);
  if (budget > Duration(0)) {
    auto [pctx, cancel] = async::WithTimeout(ctx, budget, clock_);
    auto r = testPeerConnectionWithAttempts(pctx, 1);
    cancel();
    if (r.Connected) return r;
  }
  auto r = runICMPFallback(ctx, icmpFallbackBudget(ctx));
  if (r.Connected) return r;
  return {};
}

void Client::armTimer(const std::shared_ptr<loopRun>& run, std::optional<Duration> d, bool endsCycle) {
  uint64_t gen = 0;
  std::shared_ptr<async::Timer> old;
  {
    std::lock_guard s(updateCh_->mu);
    if (endsCycle) run->cycleRunning = false;
    if (run->shutdown) d.reset();
    if (d) {
      gen = ++run->timerGen;
      run->nextAt.reset();
      old = std::move(run->timer);
    }
  }
  if (old) old->Stop();
  std::shared_ptr<async::Timer> timer;
  async::TimePoint due{};
  if (d) {
    due = clock_.Now() + *d;
    // The callback runs on the clock's thread and may outlive this tester: it holds the run only
    // weakly and queues a cycle only while the run is live (the destructor waits for queued cycles).
    std::weak_ptr<loopRun> weak = run;
    timer = clock_.AfterFunc(*d, [this, sig = updateCh_, weak, gen] {
      auto r = weak.lock();
      if (!r) return;
      bool answering;
      {
        std::lock_guard s(sig->mu);
        if (r->timerGen != gen || r->shutdown || r->cycleRunning) return;  // replaced or stopped meanwhile
        r->cycleRunning = true;
        r->nextAt.reset();
        r->timer.reset();
        sig->cycles++;  // from here the destructor waits for this cycle
        answering = r->state.connected;
      }
      startCycle(r, answering);
    });
  }
  bool stale = false;
  {
    // Published only once the timer is in place, and not when it has already fired or was replaced.
    std::lock_guard s(updateCh_->mu);
    if (timer) {
      stale = run->timerGen != gen || run->shutdown || run->cycleRunning;
      if (!stale) {
        run->nextAt = due;
        run->timer = timer;
      }
    }
    if (endsCycle) {
      updateCh_->cycles--;  // last: the destructor may go on from here
      updateCh_->cv.notify_all();
    }
  }
  if (stale && timer) timer->Stop();
}

void Client::startCycle(const std::shared_ptr<loopRun>& run, bool answering) {
  if (!linkTestWorkers(answering).TrySubmit([this, run](std::stop_token) { runCycle(run); })) {
    Duration interval;
    {
      std::lock_guard s(updateCh_->mu);
      interval = run->state.interval;
    }
    logger::Warn("Link test workers busy; the cycle of %s is skipped", ServerAddr());
    armTimer(run, interval, true);
  }
}

void Client::runCycle(const std::shared_ptr<loopRun>& run) {
  auto& state = run->state;
  // One cycle, on a budget of its own: long enough for every attempt and the ICMP fallback.
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), timing_.CycleTimeout(), clock_);
  bool stopped;
  {
    std::lock_guard s(updateCh_->mu);
    stopped = run->shutdown;
    if (!stopped) run->cancelCycle = cancel;
  }
  ConnectionStatus result;
  if (!stopped) {
    result = testPeerConnectionWithAttempts(ctx, timing_.maxAttempts);
    if (!result.Connected) result = runICMPFallback(ctx, icmpFallbackBudget(ctx));
  }
  cancel();
  {
    std::lock_guard s(updateCh_->mu);
    run->cancelCycle = nullptr;
    stopped = stopped || run->shutdown;  // cut short by a stop: not a result
  }
  if (stopped) {
    armTimer(run, std::nullopt, true);
    return;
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
  armTimer(run, state.interval, true);
}

}  // namespace tavren::peers::monitor
