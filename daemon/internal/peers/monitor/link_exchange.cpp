// One link test in flight, as a chain of short steps on the tester's executor. Each attempt writes a
// request and arms the read time-out; the connection's readable notification or the timer moves it on
// (a valid reply ends the test, anything else uses the attempt up, a time-out pauses 100 ms before the
// next one). When no attempt is answered the ICMP fallback runs, itself an echo that calls back. No
// step waits, so a test that never gets an answer holds a timer and nothing else.
//
// Every step runs under the test's own lock (`linkTestMu`, between `monitorLock` and `connLock`), so
// the steps of one test never overlap; timers and notifications of a phase that has ended find a newer
// generation and do nothing. The result goes to `done` after the lock is released.
#include <algorithm>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/monitor/client.h"

namespace tavren::peers::monitor {

class Client::exchange : public std::enable_shared_from_this<exchange> {
 public:
  exchange(const std::shared_ptr<Client>& c, TestLimits limits, TestDone done)
      : client_(c),
        clock_(c->clock_),
        executor_(c->executor_),
        timing_(c->timing_),
        limits_(limits),
        done_(std::move(done)),
        attemptsLeft_(limits.attempts) {}
  ~exchange() { Cancel(); }

  void Start() {
    post([](exchange& self) { self.attempt(); });
  }

  // Ends the test without a result.
  void Cancel() {
    std::unique_lock lk(mu_);
    if (phase_ == phase::kDone) return;
    done_ = nullptr;
    end(lk, {});
  }

 private:
  enum class phase { kAttempt, kAwaiting, kPausing, kFallback, kDone };

  // Runs step on the executor while the test lives.
  void post(std::function<void(exchange&)> step) {
    executor_.Post([weak = weak_from_this(), step = std::move(step)] {
      if (auto self = weak.lock()) step(*self);
    });
  }

  // A new phase: timers and notifications of the one before are stale from here.
  void enter(phase p) {
    phase_ = p;
    gen_++;
    if (timer_) {
      timer_->Stop();
      timer_.reset();
    }
  }

  void armLocked(Duration d) {
    const uint64_t gen = gen_;
    auto& executor = executor_;
    timer_ = clock_.AfterFunc(d, [weak = weak_from_this(), gen, &executor] {
      executor.Post([weak, gen] {
        if (auto self = weak.lock()) self->timedOut(gen);
      });
    });
  }

  // Watches conn for replies (the one connection of the test; a redial moves the watch). mu_ held.
  void watchLocked(const std::shared_ptr<Conn>& conn) {
    if (watched_ == conn) return;
    if (watched_) watched_->StopNotify(watchId_);
    watched_ = conn;
    auto& executor = executor_;
    watchId_ = conn->NotifyReadable([weak = weak_from_this(), &executor] {
      executor.Post([weak] {
        if (auto self = weak.lock()) self->readable(0);
      });
    });
  }

  void attempt() {
    auto c = client_.lock();
    std::unique_lock lk(mu_);
    if (phase_ != phase::kAttempt) return;
    if (!c || attemptsLeft_ <= 0 || clock_.Now() >= limits_.attemptsEnd) return fallback(lk, c);
    if (!dialed_) {
      dialed_ = true;
      if (auto err = c->ensureConnection()) {
        lk.unlock();
        logger::Warn("Failed to ensure connection: %v", err);
        lk.lock();
        if (phase_ != phase::kAttempt) return;
        return fallback(lk, c);
      }
    }
    attemptsLeft_--;
    std::shared_ptr<Conn> conn;
    Result<size_t> written = size_t{0};
    {
      std::lock_guard g(c->connLock_);
      conn = c->conn_;
      if (conn) {
        watchLocked(conn);
        const int64_t stamp = c->nextStampLocked();
        const auto request = BuildLinkTestRequest(stamp);
        written = conn->Write(request);
        if (written.ok()) {
          c->sent_.emplace_back(stamp, clock_.Now());
          while (c->sent_.size() > timing_.recentRequests) c->sent_.pop_front();
        }
      }
    }
    // Closed meanwhile (a new address, the tester's close): the test has nothing to test.
    if (!conn) return fallback(lk, c);
    if (!written.ok()) {
      lk.unlock();
      logger::Info("Error sending packet: %v", written.error());
      post([](exchange& self) { self.attempt(); });
      return;
    }
    const Duration readTimeout =
        std::min(timing_.timeout, std::chrono::duration_cast<Duration>(limits_.attemptsEnd - clock_.Now()));
    if (readTimeout <= Duration(0)) return fallback(lk, c);
    enter(phase::kAwaiting);
    armLocked(readTimeout);
    const uint64_t gen = gen_;
    lk.unlock();
    // A reply may have come before the watch was in place, or be a late one already waiting.
    post([gen](exchange& self) { self.readable(gen); });
  }

  // gen 0: a notification, for whichever attempt is waiting.
  void readable(uint64_t gen) {
    auto c = client_.lock();
    std::unique_lock lk(mu_);
    if (phase_ != phase::kAwaiting || (gen != 0 && gen != gen_)) return;
    if (!c) return end(lk, {});
    // One byte more than a reply, so that a longer datagram is told apart from a reply cut to size.
    std::array<uint8_t, kLinkTestSize + 1> buf{};
    Result<std::optional<size_t>> got = std::optional<size_t>();
    std::optional<async::TimePoint> requestSentAt;
    async::TimePoint receivedAt;
    {
      std::lock_guard g(c->connLock_);
      if (!c->conn_ || c->conn_ != watched_) {
        got = Error::New("connection closed", ErrorKind::kClosed);
      } else {
        got = c->conn_->TryRead(buf);
        receivedAt = clock_.Now();
        if (got.ok() && *got) {
          if (auto echoed = ParseLinkTestReply(std::span<const uint8_t>(buf.data(), **got))) {
            for (const auto& [stamp, at] : c->sent_) {
              if (stamp == *echoed) requestSentAt = at;
            }
          }
        }
      }
    }
    if (got.ok() && !*got) return;  // nothing waiting after all
    // A late reply to an earlier request is as good as a fresh one; its RTT runs from its own send.
    if (requestSentAt) return end(lk, {true, std::chrono::duration_cast<Duration>(receivedAt - *requestSentAt)});
    // A read error or anything but a reply of ours uses the attempt up; the next one follows at once.
    enter(phase::kAttempt);
    lk.unlock();
    if (!got.ok()) logger::Error("Error reading response: %v", got.error());
    attempt();
  }

  void timedOut(uint64_t gen) {
    auto c = client_.lock();
    std::unique_lock lk(mu_);
    if (gen != gen_) return;
    if (phase_ == phase::kAwaiting) {
      // No reply within the read time-out: a short pause, cut at the end of the attempts.
      const auto left = std::chrono::duration_cast<Duration>(limits_.attemptsEnd - clock_.Now());
      if (left <= Duration(0)) return fallback(lk, c);
      enter(phase::kPausing);
      armLocked(std::min(timing_.retryPause, left));
      return;
    }
    if (phase_ == phase::kPausing) {
      enter(phase::kAttempt);
      lk.unlock();
      attempt();
    }
  }

  // The attempts are over without an answer.
  void fallback(std::unique_lock<async::RankedMutex>& lk, const std::shared_ptr<Client>& c) {
    Duration budget = timing_.icmpBudget;
    if (limits_.fallbackEnd) {
      budget = std::min(budget, std::chrono::duration_cast<Duration>(*limits_.fallbackEnd - clock_.Now()));
    }
    if (!c || !limits_.fallback || budget <= Duration(0)) return end(lk, {});
    enter(phase::kFallback);
    const uint64_t gen = gen_;
    lk.unlock();
    ICMPFallback echo;
    {
      std::lock_guard g(c->monitorLock_);
      echo = c->icmpFallback_;
    }
    if (!echo) {
      lk.lock();
      if (phase_ == phase::kFallback && gen_ == gen) end(lk, {});
      return;
    }
    auto& executor = executor_;
    auto cancel = echo(budget, [weak = weak_from_this(), gen, &executor](bool reachable, Duration rtt) {
      executor.Post([weak, gen, reachable, rtt] {
        if (auto self = weak.lock()) self->fallbackDone(gen, reachable, rtt);
      });
    });
    lk.lock();
    if (phase_ == phase::kFallback && gen_ == gen) {
      fallbackCancel_ = std::move(cancel);
      return;
    }
    lk.unlock();
    if (cancel) cancel();
  }

  void fallbackDone(uint64_t gen, bool reachable, Duration rtt) {
    std::unique_lock lk(mu_);
    if (phase_ != phase::kFallback || gen != gen_) return;
    fallbackCancel_ = nullptr;  // it has ended
    end(lk, reachable ? ConnectionStatus{true, rtt} : ConnectionStatus{});
  }

  // Ends the test: releases its timer, watch and echo, then reports (unless cancelled).
  void end(std::unique_lock<async::RankedMutex>& lk, ConnectionStatus result) {
    enter(phase::kDone);
    TestDone done = std::move(done_);
    done_ = nullptr;
    auto watched = std::move(watched_);
    watched_.reset();
    auto cancel = std::move(fallbackCancel_);
    fallbackCancel_ = nullptr;
    const uint64_t watchId = watchId_;
    lk.unlock();
    if (watched) watched->StopNotify(watchId);
    if (cancel) cancel();
    if (done) done(result);
  }

  const std::weak_ptr<Client> client_;
  async::Clock& clock_;
  async::Executor& executor_;
  const ClientTiming timing_;
  const TestLimits limits_;

  async::RankedMutex mu_{kRankLinkTestMu, "linkTestMu"};  // guards the fields below
  TestDone done_;
  phase phase_ = phase::kAttempt;
  uint64_t gen_ = 0;
  int attemptsLeft_;
  bool dialed_ = false;
  std::shared_ptr<async::Timer> timer_;
  std::shared_ptr<Conn> watched_;
  uint64_t watchId_ = 0;
  async::CancelFunc fallbackCancel_;
};

async::CancelFunc Client::StartTest(TestLimits limits, TestDone done) {
  auto ex = std::make_shared<exchange>(shared_from_this(), limits, std::move(done));
  ex->Start();
  return [ex] { ex->Cancel(); };
}

async::CancelFunc Client::StartProbe(std::optional<async::TimePoint> deadline, TestDone done) {
  TestLimits limits;
  limits.attempts = 1;
  limits.attemptsEnd = clock_.Now() + timing_.probeBudget;
  if (deadline) limits.attemptsEnd = std::min(limits.attemptsEnd, *deadline);
  limits.fallbackEnd = deadline;
  return StartTest(limits, std::move(done));
}

}  // namespace tavren::peers::monitor
