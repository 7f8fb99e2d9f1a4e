// The link tester's test doubles: a connection whose far side the test scripts on the fake clock,
// and the fixture that runs one tester's tests and loop on the fake clock with an executor of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "daemon/internal/peers/monitor/client.h"
#include "daemon/internal/peers/monitor/monitor_test_support.h"

namespace tavren::peers::monitor::testsupport {

using namespace std::chrono_literals;
using async::FakeClock;
using async::TimePoint;

// A connection whose far side the test scripts. A reply is queued `transit` after the request on the
// fake clock (at once when 0), and the readable notification fires when it is.
class FakeConn : public Conn {
 public:
  enum class Mode { kEcho, kSilent };
  explicit FakeConn(FakeClock& clock) : clock_(clock) {}

  static std::vector<uint8_t> Echo(std::span<const uint8_t> request) {
    std::vector<uint8_t> r(request.begin(), request.end());
    r[4] = kLinkTestReply;
    return r;
  }

  // ---- script ----
  std::atomic<Mode> mode{Mode::kEcho};
  std::function<void(size_t index, std::span<const uint8_t> request)> onWrite;  // replaces `mode`
  Duration transit{0};
  Error writeError;
  Error readError;  // returned by the next read, once

  // Queues a datagram from the far side after `after` (at once when 0).
  void Deliver(std::vector<uint8_t> d, Duration after = Duration(0)) {
    if (after <= Duration(0)) return Arrive(std::move(d));
    auto t = clock_.AfterFunc(after, [this, d = std::move(d)]() mutable { Arrive(std::move(d)); });
    std::lock_guard g(mu_);
    timers_.push_back(t);
  }
  std::vector<std::vector<uint8_t>> Requests() {
    std::lock_guard g(mu_);
    return requests_;
  }
  size_t Writes() {
    std::lock_guard g(mu_);
    return requests_.size();
  }
  std::vector<TimePoint> WriteTimes() {
    std::lock_guard g(mu_);
    return writeTimes_;
  }
  bool Closed() {
    std::lock_guard g(mu_);
    return closed_;
  }
  size_t Watchers() {
    std::lock_guard n(notifyMu_);
    return notify_.size();
  }

  // ---- Conn ----
  Result<size_t> Read(std::span<uint8_t>, std::stop_token) override {
    return Error::New("the link tester never blocks on a read", ErrorKind::kInvalid);
  }
  Result<std::optional<size_t>> TryRead(std::span<uint8_t> buf) override {
    std::lock_guard g(mu_);
    if (closed_) return Error::New("closed", ErrorKind::kClosed);
    if (readError) {
      auto e = readError;
      readError = {};
      return e;
    }
    if (replies_.empty()) return std::optional<size_t>();
    auto d = std::move(replies_.front());
    replies_.pop_front();
    size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    return std::optional<size_t>(n);
  }
  Result<size_t> Write(std::span<const uint8_t> payload) override {
    size_t index;
    {
      std::lock_guard g(mu_);
      if (closed_) return Error::New("closed", ErrorKind::kClosed);
      requests_.emplace_back(payload.begin(), payload.end());
      writeTimes_.push_back(clock_.Now());
      index = requests_.size() - 1;
    }
    if (writeError) return writeError;
    if (onWrite) {
      onWrite(index, payload);
    } else if (mode.load() == Mode::kEcho) {
      Deliver(Echo(payload), transit);
    }
    return payload.size();
  }
  uint64_t NotifyReadable(std::function<void()> fn) override {
    std::lock_guard n(notifyMu_);
    notify_[++nextId_] = std::move(fn);
    return nextId_;
  }
  void StopNotify(uint64_t id) override {
    std::lock_guard n(notifyMu_);
    notify_.erase(id);
  }
  netaddr::AddrPort LocalAddr() const override { return {}; }
  netaddr::AddrPort RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  Error Close() override {
    std::lock_guard g(mu_);
    closed_ = true;
    return {};
  }

 private:
  void Arrive(std::vector<uint8_t> d) {
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      replies_.push_back(std::move(d));
    }
    std::lock_guard n(notifyMu_);  // held while they run: StopNotify waits for them
    for (auto& [id, fn] : notify_) fn();
  }

  FakeClock& clock_;
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> replies_;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<TimePoint> writeTimes_;
  std::vector<std::shared_ptr<async::Timer>> timers_;
  bool closed_ = false;
  std::recursive_mutex notifyMu_;
  std::map<uint64_t, std::function<void()>> notify_;
  uint64_t nextId_ = 0;
};

// One tester on the fake clock, connected to `conn`, with an executor of its own that the step clock
// settles: tests run to their end by moving the clock from one due timer to the next.
class LinkTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> NewTester(async::Clock& clock, ClientTiming timing = {}) {
    return Client::NewClient(
        "10.20.0.1:51821",
        [this](const std::string& network, const std::string& address) -> Result<std::shared_ptr<Conn>> {
          dials.push_back(network + " " + address);
          if (dialError) return dialError;
          return std::shared_ptr<Conn>(conn);
        },
        clock, timing, &exec);
  }
  static TestLimits Attempts(int n) {
    TestLimits l;
    l.attempts = n;
    l.fallback = false;
    return l;
  }

  // Runs one test to its end on the fake clock: its result and how long it took.
  struct Outcome {
    std::optional<ConnectionStatus> result;
    Duration took{0};
  };
  Outcome Run(const std::function<async::CancelFunc(TestDone)>& start) {
    auto got = std::make_shared<std::pair<std::mutex, std::optional<ConnectionStatus>>>();
    const auto begin = clock.Now();
    auto cancel = start([got](ConnectionStatus s) {
      std::lock_guard g(got->first);
      got->second = s;
    });
    steps.RunUntil(clock.Now() + 1h, [&] {
      std::lock_guard g(got->first);
      return got->second.has_value();
    });
    cancel();
    std::lock_guard g(got->first);
    return {got->second, clock.Now() - begin};
  }
  Outcome Run(const std::shared_ptr<Client>& t, TestLimits limits) {
    return Run([&](TestDone done) { return t->StartTest(limits, std::move(done)); });
  }
  Outcome Probe(const std::shared_ptr<Client>& t, std::optional<TimePoint> deadline = std::nullopt) {
    return Run([&](TestDone done) { return t->StartProbe(deadline, std::move(done)); });
  }
  std::vector<Duration> WriteOffsets(TimePoint from) {
    std::vector<Duration> out;
    for (auto t : conn->WriteTimes()) out.push_back(t - from);
    return out;
  }

  FakeClock clock;
  async::PoolExecutor exec{2};
  StepClock steps{clock, exec};
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>(clock);
  std::vector<std::string> dials;
  Error dialError;
};

inline const ConnectionStatus kDown{};
}  // namespace tavren::peers::monitor::testsupport
