#include "daemon/internal/peers/monitor/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tests/support/thread_count.h"

namespace tavren::peers::monitor {
namespace {

using namespace std::chrono_literals;
using async::FakeClock;
using async::TimePoint;

// A connection whose far side the test scripts. Reads never block: they return the next queued
// datagram (after `transit` on the fake clock) or `readError` at once.
class FakeConn : public Conn {
 public:
  enum class Mode { kEcho, kSilent };
  explicit FakeConn(async::Clock& clock) : clock_(clock) {}

  static std::vector<uint8_t> Echo(std::span<const uint8_t> request) {
    std::vector<uint8_t> r(request.begin(), request.end());
    r[4] = kLinkTestReply;
    return r;
  }

  // ---- script ----
  std::atomic<Mode> mode{Mode::kEcho};
  std::function<void(size_t index, std::span<const uint8_t> request)> onWrite;  // replaces `mode`
  Duration transit{0};  // advanced on a fake clock before a queued reply is returned
  FakeClock* fake = nullptr;
  Error writeError;
  Error readError = Error::New("connection refused", ErrorKind::kIO);

  void Queue(std::vector<uint8_t> d) {
    std::lock_guard g(mu_);
    replies_.push_back(std::move(d));
  }
  std::vector<std::vector<uint8_t>> Requests() {
    std::lock_guard g(mu_);
    return requests_;
  }
  size_t Writes() {
    std::lock_guard g(mu_);
    return requests_.size();
  }
  std::vector<TimePoint> ReadDeadlines() {
    std::lock_guard g(mu_);
    return deadlines_;
  }
  bool WaitWrites(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return requests_.size() >= n; });
  }
  bool Closed() {
    std::lock_guard g(mu_);
    return closed_;
  }

  // ---- Conn ----
  Result<size_t> Read(std::span<uint8_t> buf, std::stop_token) override {
    std::vector<uint8_t> d;
    {
      std::lock_guard g(mu_);
      if (closed_) return Error::New("closed", ErrorKind::kClosed);
      if (replies_.empty()) return readError;
      d = std::move(replies_.front());
      replies_.pop_front();
    }
    if (fake && transit > Duration(0)) fake->Advance(transit);
    size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> payload) override {
    size_t index;
    {
      std::lock_guard g(mu_);
      if (closed_) return Error::New("closed", ErrorKind::kClosed);
      requests_.emplace_back(payload.begin(), payload.end());
      index = requests_.size() - 1;
      cv_.notify_all();
    }
    if (writeError) return writeError;
    if (onWrite) {
      onWrite(index, payload);
    } else if (mode.load() == Mode::kEcho) {
      Queue(Echo(payload));
    }
    return payload.size();
  }
  netstack::AddrPort LocalAddr() const override { return {}; }
  netstack::AddrPort RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard g(mu_);
    deadlines_.push_back(t);
    return {};
  }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  Error Close() override {
    std::lock_guard g(mu_);
    closed_ = true;
    return {};
  }

 private:
  async::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> replies_;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<TimePoint> deadlines_;
  bool closed_ = false;
};

int64_t StampOf(std::span<const uint8_t> request) {
  auto r = FakeConn::Echo(request);
  return ParseLinkTestReply(r).value();
}

// A clock whose wall time can be stepped apart from its monotonic time.
class SteppedWallClock : public async::Clock {
 public:
  explicit SteppedWallClock(FakeClock& f) : f_(f) {}
  TimePoint Now() override { return f_.Now(); }
  async::WallTime WallNow() override {
    return f_.WallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(step.load());
  }
  std::shared_ptr<async::Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return f_.AfterFunc(d, std::move(fn));
  }
  std::atomic<Duration> step{Duration(0)};

 private:
  FakeClock& f_;
};

// ---- the datagram ----

TEST(LinkTestDatagram, RequestLayout) {
  auto r = BuildLinkTestRequest(0x0102030405060708);
  std::vector<uint8_t> want = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.end()), want);
  auto neg = BuildLinkTestRequest(-2);
  EXPECT_EQ(neg[5], 0xFF);
  EXPECT_EQ(neg[12], 0xFE);
}

TEST(LinkTestDatagram, ReplyValidation) {
  auto valid = FakeConn::Echo(BuildLinkTestRequest(123456789));
  auto with = [&](auto change) {
    auto d = valid;
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::optional<int64_t> want;
  };
  std::vector<Case> cases = {
      {"reply", valid, 123456789},
      {"negative timestamp echoed", FakeConn::Echo(BuildLinkTestRequest(-5)), -5},
      {"type 0x01 (a request)", with([](auto& d) { d[4] = 0x01; }), std::nullopt},
      {"type 0x03", with([](auto& d) { d[4] = 0x03; }), std::nullopt},
      {"12 bytes", with([](auto& d) { d.pop_back(); }), std::nullopt},
      {"14 bytes", with([](auto& d) { d.push_back(0); }), std::nullopt},
      {"first magic byte", with([](auto& d) { d[0] = 0xDF; }), std::nullopt},
      {"last magic byte", with([](auto& d) { d[3] = 0xEE; }), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLinkTestReply(c.datagram), c.want) << c.name;
}

// ---- the cycle state machine ----

struct CycleStep {
  bool reachable;
  Duration rtt;
  std::optional<ConnectionStatus> report;  // nothing: no report
  Duration interval;                       // the interval after the cycle
};

TEST(LinkCycle, StateMachine) {
  ClientTiming t;
  const ConnectionStatus down{false, 0ms};
  auto up = [](Duration rtt) { return ConnectionStatus{true, rtt}; };
  struct Case {
    const char* name;
    std::vector<CycleStep> steps;
  };
  std::vector<Case> cases = {
      {"first cycle reports a site that is down",
       {{false, 0ms, down, 2s}, {false, 0ms, std::nullopt, 2s}, {false, 0ms, std::nullopt, 3s}}},
      {"first cycle reports a site that is up", {{true, 5ms, up(5ms), 2s}}},
      {"a connected site is reported every cycle with its RTT",
       {{true, 5ms, up(5ms), 2s}, {true, 6ms, up(6ms), 2s}, {true, 7ms, up(7ms), 2s}}},
      {"a connected cycle without an RTT is not reported again",
       {{true, 0ms, up(0ms), 2s}, {true, 0ms, std::nullopt, 2s}}},
      {"three failed cycles before down, and the interval resets",
       {{true, 5ms, up(5ms), 2s},
        {true, 5ms, up(5ms), 2s},
        {true, 5ms, up(5ms), 2s},
        {true, 5ms, up(5ms), 3s},
        {false, 9ms, std::nullopt, 4500ms},  // unchanged: still backing off
        {false, 0ms, std::nullopt, 6750ms},
        {false, 0ms, down, 2s}}},
      {"a success between failures keeps the site up",
       {{true, 5ms, up(5ms), 2s},
        {false, 0ms, std::nullopt, 2s},
        {false, 0ms, std::nullopt, 2s},
        {true, 4ms, up(4ms), 3s},
        {false, 0ms, std::nullopt, 4500ms},
        {false, 0ms, std::nullopt, 6750ms}}},
      {"a down site is reported only when it comes back",
       {{false, 0ms, down, 2s},
        {false, 0ms, std::nullopt, 2s},
        {false, 0ms, std::nullopt, 3s},
        {true, 8ms, up(8ms), 2s},
        {false, 0ms, std::nullopt, 2s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    linkCycle s(t);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const auto& step = c.steps[i];
      auto out = s.Apply(step.reachable, step.rtt, t, t.minInterval, t.maxInterval);
      if (step.report) {
        EXPECT_TRUE(out.report) << "cycle " << i + 1;
        EXPECT_EQ(out.status, *step.report) << "cycle " << i + 1;
      } else {
        EXPECT_FALSE(out.report) << "cycle " << i + 1;
      }
      EXPECT_EQ(s.interval, step.interval) << "cycle " << i + 1;
    }
  }
}

TEST(LinkCycle, BackoffCapsAtTheMaximum) {
  ClientTiming t;
  linkCycle s(t);
  std::vector<Duration> got;
  for (int i = 0; i < 13; i++) {
    s.Apply(true, 1ms, t, t.minInterval, t.maxInterval);
    got.push_back(s.interval);
  }
  std::vector<Duration> want = {2s, 2s, 2s, 3s, 4500ms, 6750ms, 10125ms, 15187500us, 22781250us, 30s, 30s, 30s, 30s};
  EXPECT_EQ(got, want);
}

// ---- one link test ----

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
        clock, timing);
  }

  FakeClock clock;
  std::shared_ptr<FakeConn> conn = [this] {
    auto c = std::make_shared<FakeConn>(clock);
    c->fake = &clock;
    return c;
  }();
  std::vector<std::string> dials;
  Error dialError;
};

TEST_F(LinkTest, RTTComesFromTheMonotonicClock) {
  SteppedWallClock stepped(clock);
  auto tester = NewTester(stepped);
  conn->transit = 7ms;
  // The wall clock steps back an hour while the request is in flight.
  conn->onWrite = [&](size_t, std::span<const uint8_t> req) {
    conn->Queue(FakeConn::Echo(req));
    stepped.step = -1h;
  };
  auto r = tester->TestPeerConnection(async::Context::Background());
  EXPECT_EQ(r, (ConnectionStatus{true, 7ms}));
  EXPECT_EQ(dials, std::vector<std::string>{"udp 10.20.0.1:51821"});
  // The request carries the wall clock as Unix nanoseconds.
  auto sent = StampOf(conn->Requests().at(0));
  EXPECT_EQ(sent, std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count() -
                      std::chrono::nanoseconds(7ms).count());
}

TEST_F(LinkTest, AReplyEchoingNoRequestOfOursIsNotAnAnswer) {
  auto tester = NewTester(clock);
  conn->onWrite = [&](size_t, std::span<const uint8_t> req) {
    auto r = FakeConn::Echo(req);
    r[12] ^= 0x55;  // a far side that rewrites the timestamp
    conn->Queue(r);
  };
  EXPECT_EQ(tester->TestPeerConnection(async::Context::Background()), ConnectionStatus{});
  EXPECT_EQ(conn->Writes(), 3u) << "every attempt is used";
}

TEST_F(LinkTest, ALateReplyCountsFromItsOwnRequest) {
  auto tester = NewTester(clock);
  conn->transit = 3ms;
  std::vector<uint8_t> first;
  conn->onWrite = [&](size_t i, std::span<const uint8_t> req) {
    if (i == 0) {
      first = FakeConn::Echo(req);  // held back: the first read finds nothing
    } else {
      clock.Advance(50ms);
      conn->Queue(first);  // arrives during the second attempt
    }
  };
  EXPECT_EQ(tester->TestPeerConnection(async::Context::Background()), (ConnectionStatus{true, 53ms}));
  EXPECT_EQ(conn->Writes(), 2u);
}

TEST_F(LinkTest, InvalidRepliesUseUpTheAttempts) {
  auto tester = NewTester(clock);
  for (auto change : std::vector<std::function<void(std::vector<uint8_t>&)>>{
           [](auto& d) { d[4] = 0x01; }, [](auto& d) { d.pop_back(); }, [](auto& d) { d[1] = 0; }}) {
    conn->onWrite = [&](size_t, std::span<const uint8_t> req) {
      auto r = FakeConn::Echo(req);
      change(r);
      conn->Queue(r);
    };
    size_t before = conn->Writes();
    EXPECT_EQ(tester->TestPeerConnection(async::Context::Background()), ConnectionStatus{});
    EXPECT_EQ(conn->Writes() - before, 3u);
  }
}

TEST_F(LinkTest, WriteErrorsGoOnToTheNextAttempt) {
  auto tester = NewTester(clock);
  conn->writeError = Error::New("network unreachable", ErrorKind::kIO);
  EXPECT_EQ(tester->testPeerConnectionWithAttempts(async::Context::Background(), 3), ConnectionStatus{});
  EXPECT_EQ(conn->Writes(), 3u);
}

TEST_F(LinkTest, ReadWaitsOnlyUntilTheContextDeadline) {
  auto tester = NewTester(clock);
  conn->mode = FakeConn::Mode::kSilent;
  auto start = clock.Now();
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), 200ms, clock);
  EXPECT_EQ(tester->testPeerConnectionWithAttempts(ctx, 1), ConnectionStatus{});
  ASSERT_EQ(conn->ReadDeadlines().size(), 1u);
  EXPECT_EQ(conn->ReadDeadlines()[0], start + 200ms);
  cancel();

  auto [ctx2, cancel2] = async::WithTimeout(async::Context::Background(), 0ms, clock);
  EXPECT_EQ(tester->testPeerConnectionWithAttempts(ctx2, 3), ConnectionStatus{});
  EXPECT_EQ(conn->Writes(), 1u) << "a deadline already passed sends nothing";
  cancel2();

  conn->mode = FakeConn::Mode::kEcho;
  EXPECT_TRUE(tester->TestPeerConnection(async::Context::Background()).Connected);
  EXPECT_EQ(conn->ReadDeadlines().back(), clock.Now() + 500ms) << "the default read time-out";
}

TEST_F(LinkTest, ATimedOutReadPausesBeforeTheNextAttempt) {
  auto tester = NewTester(clock);
  conn->readError = Error::New("i/o timeout", ErrorKind::kTimeout);
  conn->onWrite = [&](size_t i, std::span<const uint8_t> req) {
    if (i == 1) conn->Queue(FakeConn::Echo(req));
  };
  ConnectionStatus result;
  std::thread t([&] { result = tester->TestPeerConnection(async::Context::Background()); });
  ASSERT_TRUE(clock.WaitForTimers(1));  // the pause
  clock.Advance(99ms);
  EXPECT_EQ(conn->Writes(), 1u);
  clock.Advance(1ms);
  t.join();
  EXPECT_EQ(result, (ConnectionStatus{true, 0ms}));
  EXPECT_EQ(conn->Writes(), 2u);
}

TEST_F(LinkTest, DialFailuresAreRetriedByEveryTest) {
  auto tester = NewTester(clock);
  dialError = Error::New("netstack not initialized");
  EXPECT_EQ(tester->TestPeerConnection(async::Context::Background()), ConnectionStatus{});
  EXPECT_TRUE(tester->StartMonitor([](ConnectionStatus) {}).Is(dialError));
  EXPECT_FALSE(tester->MonitorRunning());
  dialError = {};
  EXPECT_TRUE(tester->ProbeNow(async::Context::Background()).Connected);
  EXPECT_EQ(dials.size(), 3u);
}

TEST_F(LinkTest, UpdateServerAddrRedials) {
  auto tester = NewTester(clock);
  EXPECT_TRUE(tester->TestPeerConnection(async::Context::Background()).Connected);
  tester->UpdateServerAddr("10.30.0.1:51821");
  EXPECT_TRUE(conn->Closed());
  EXPECT_EQ(tester->ServerAddr(), "10.30.0.1:51821");
  conn = std::make_shared<FakeConn>(clock);
  EXPECT_TRUE(tester->TestPeerConnection(async::Context::Background()).Connected);
  EXPECT_EQ(dials, (std::vector<std::string>{"udp 10.20.0.1:51821", "udp 10.30.0.1:51821"}));
}

// ---- ProbeNow and the ICMP fallback ----

TEST_F(LinkTest, ProbeNowFallsBackToICMPWithinTheBudget) {
  auto tester = NewTester(clock);
  std::vector<Duration> budgets;
  tester->SetICMPFallback([&](const async::Context&, Duration budget) {
    budgets.push_back(budget);
    return std::pair<bool, Duration>{true, 9ms};
  });
  conn->mode = FakeConn::Mode::kSilent;

  EXPECT_EQ(tester->ProbeNow(async::Context::Background()), (ConnectionStatus{true, 9ms}));
  ASSERT_EQ(conn->ReadDeadlines().size(), 1u);
  EXPECT_EQ(conn->ReadDeadlines()[0], clock.Now() + 350ms) << "one attempt within 350 ms";

  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), 600ms, clock);
  EXPECT_TRUE(tester->ProbeNow(ctx).Connected);
  cancel();
  EXPECT_EQ(budgets, (std::vector<Duration>{1s, 600ms}));

  // The link test answering leaves the fallback alone.
  conn->mode = FakeConn::Mode::kEcho;
  EXPECT_EQ(tester->ProbeNow(async::Context::Background()), (ConnectionStatus{true, 0ms}));
  EXPECT_EQ(budgets.size(), 2u);

  auto [done, cancelDone] = async::WithCancel(async::Context::Background());
  cancelDone();
  size_t writes = conn->Writes();
  EXPECT_EQ(tester->ProbeNow(done), ConnectionStatus{});
  EXPECT_EQ(conn->Writes(), writes);
  EXPECT_EQ(budgets.size(), 2u);
}

TEST_F(LinkTest, FailedFallbackIsUnreachable) {
  auto tester = NewTester(clock);
  conn->mode = FakeConn::Mode::kSilent;
  EXPECT_EQ(tester->ProbeNow(async::Context::Background()), ConnectionStatus{}) << "no fallback installed";
  tester->SetICMPFallback([](const async::Context&, Duration) { return std::pair<bool, Duration>{false, 4ms}; });
  EXPECT_EQ(tester->ProbeNow(async::Context::Background()), ConnectionStatus{});
}

// ---- the loop on the fake clock ----

class LinkLoop : public LinkTest {
 protected:
  void Start() {
    tester = NewTester(clock);
    ASSERT_FALSE(tester->StartMonitor([this](ConnectionStatus s) {
      std::lock_guard g(mu);
      reports.push_back(s);
      cv.notify_all();
    }));
    WaitArmed();
  }
  void WaitArmed() {
    for (int i = 0; i < 10000 && !tester->NextTestAt(); i++) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(tester->NextTestAt()) << "the loop did not arm its timer";
  }
  // Moves the clock to the next test, which must come exactly `gap` after the last one was armed.
  void ExpectNextTestAfter(Duration gap) {
    size_t writes = conn->Writes();
    auto due = tester->NextTestAt();
    ASSERT_TRUE(due);
    EXPECT_EQ(*due - clock.Now(), gap);
    clock.Advance(gap - 1ns);
    ASSERT_EQ(conn->Writes(), writes) << "tested early";
    clock.Advance(1ns);
    ASSERT_TRUE(conn->WaitWrites(writes + 1));
    WaitArmed();
  }
  std::vector<ConnectionStatus> Reports() {
    std::lock_guard g(mu);
    return reports;
  }

  std::shared_ptr<Client> tester;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ConnectionStatus> reports;
};

TEST_F(LinkLoop, AdaptiveSchedule) {
  Start();
  for (Duration gap : std::vector<Duration>{2s, 2s, 2s, 2s, 3s, 4500ms, 6750ms, 10125ms, 15187500us, 22781250us, 30s,
                                            30s}) {
    ExpectNextTestAfter(gap);
  }
  tester->Close();
}

TEST_F(LinkLoop, IntervalChangeReschedulesFromTheCall) {
  Start();
  for (Duration gap : {2s, 2s, 2s, 2s, 3s}) ExpectNextTestAfter(gap);
  clock.Advance(1s);  // part of the way to the next test
  auto called = clock.Now();
  tester->SetPacketInterval(10min, 10min);
  for (int i = 0; i < 10000 && tester->NextTestAt() != called + 10min; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(tester->NextTestAt(), called + 10min);
  ExpectNextTestAfter(10min);
  ExpectNextTestAfter(10min);

  clock.Advance(7min);
  called = clock.Now();
  tester->ResetPacketInterval();
  for (int i = 0; i < 10000 && tester->NextTestAt() != called + 2s; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(tester->NextTestAt(), called + 2s);
  ExpectNextTestAfter(2s);
  tester->Close();
}

TEST_F(LinkLoop, IntervalSetWhileStoppedAppliesAtTheNextStart) {
  tester = NewTester(clock);
  tester->SetPacketInterval(5s, 8s);
  ASSERT_FALSE(tester->StartMonitor([](ConnectionStatus) {}));
  WaitArmed();
  EXPECT_EQ(*tester->NextTestAt() - clock.Now(), 5s);
  EXPECT_FALSE(tester->StartMonitor([](ConnectionStatus) {})) << "a second start is harmless";
  tester->StopMonitor();
  EXPECT_FALSE(tester->NextTestAt());
  tester->ResetPacketInterval();
  ASSERT_FALSE(tester->StartMonitor([](ConnectionStatus) {}));
  WaitArmed();
  EXPECT_EQ(*tester->NextTestAt() - clock.Now(), 2s);
  tester->Close();
}

TEST_F(LinkLoop, ThreeFailedCyclesTakeTheSiteDown) {
  conn->transit = 0ms;
  Start();
  ExpectNextTestAfter(2s);  // connected, RTT 0: reported as the first cycle
  conn->mode = FakeConn::Mode::kSilent;
  ExpectNextTestAfter(2s);
  ExpectNextTestAfter(2s);
  ExpectNextTestAfter(2s);  // the third failed cycle
  ExpectNextTestAfter(2s);  // ... reset the interval to the minimum
  EXPECT_EQ(Reports(), (std::vector<ConnectionStatus>{{true, 0ms}, {false, 0ms}}));
  tester->Close();
  EXPECT_TRUE(conn->Closed());
  EXPECT_FALSE(tester->MonitorRunning());
}

TEST_F(LinkLoop, StopCutsACycleShortWithoutReporting) {
  // A fallback that waits until the cycle is cancelled stands for a link test in flight.
  tester = NewTester(clock);
  conn->mode = FakeConn::Mode::kSilent;
  std::atomic<bool> entered{false};
  tester->SetICMPFallback([&](const async::Context& ctx, Duration) {
    entered = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait(lk, ctx.token(), [] { return false; });
    return std::pair<bool, Duration>{false, Duration(0)};
  });
  std::atomic<int> calls{0};
  ASSERT_FALSE(tester->StartMonitor([&](ConnectionStatus) { calls++; }));
  WaitArmed();
  clock.Advance(2s);
  for (int i = 0; i < 10000 && !entered; i++) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered);
  tester->Close();
  tester.reset();  // joins the loop
  EXPECT_EQ(calls.load(), 0);
}

using testsupport::ThreadCount;

// A tunnel run with hundreds of sites: the testers wait on timers and share a bounded set of
// workers. Silent sites, each holding a worker for its whole cycle, never take more than their share,
// and a site that answers keeps being tested on time beside them.
TEST(LinkLoopScale, TwoHundredSitesRunOnABoundedNumberOfThreads) {
  FakeClock clock;
  auto answering = std::make_shared<FakeConn>(clock);
  answering->fake = &clock;
  answering->transit = 1ms;
  auto newTester = [&](std::shared_ptr<FakeConn> conn) {
    return Client::NewClient("10.20.0.1:51821", [conn](const std::string&, const std::string&) {
      return Result<std::shared_ptr<Conn>>(std::shared_ptr<Conn>(conn));
    }, clock);
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ConnectionStatus> reports;
  auto working = newTester(answering);
  ASSERT_FALSE(working->StartMonitor([&](ConnectionStatus s) {
    std::lock_guard g(mu);
    reports.push_back(s);
    cv.notify_all();
  }));
  auto waitReports = [&](size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return reports.size() >= n; });
  };
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(2s);
  ASSERT_TRUE(waitReports(1));

  const size_t before = ThreadCount();
  constexpr size_t kSilent = 200;
  std::atomic<size_t> inCycle{0}, reported{0};
  std::vector<std::shared_ptr<Client>> silent;
  for (size_t i = 0; i < kSilent; i++) {
    auto conn = std::make_shared<FakeConn>(clock);
    conn->mode = FakeConn::Mode::kSilent;
    auto t = newTester(conn);
    // A cycle that waits for its end (the cycle budget, or the stop) stands for a site that never answers.
    t->SetICMPFallback([&](const async::Context& ctx, Duration) {
      inCycle++;
      std::mutex m;
      std::condition_variable_any c;
      std::unique_lock lk(m);
      c.wait(lk, ctx.token(), [] { return false; });
      inCycle--;
      return std::pair<bool, Duration>{false, Duration(0)};
    });
    ASSERT_FALSE(t->StartMonitor([&](ConnectionStatus) { reported++; }));
    silent.push_back(std::move(t));
  }
  ASSERT_TRUE(clock.WaitForTimers(kSilent + 1));
  EXPECT_LE(ThreadCount(), before + 1) << "waiting testers hold no thread";
  clock.Advance(2s);  // every site's next cycle is due
  for (int i = 0; i < 10000 && inCycle.load() < kSilentLinkTestWorkers; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(inCycle.load(), kSilentLinkTestWorkers);
  ASSERT_TRUE(waitReports(2)) << "the working site is tested beside the silent ones";
  {
    std::lock_guard g(mu);
    EXPECT_TRUE(reports[1].Connected);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(inCycle.load(), kSilentLinkTestWorkers) << "silent sites beyond their workers wait their turn";
  EXPECT_LE(ThreadCount(), before + kSilentLinkTestWorkers + kAnsweringLinkTestWorkers);

  for (auto& t : silent) t->Close();  // cuts the cycles in flight short; the queued ones end unrun
  silent.clear();                     // each destructor waits for its cycle
  EXPECT_EQ(inCycle.load(), 0u);
  EXPECT_EQ(reported.load(), 0u);
  working->Close();
}

}  // namespace
}  // namespace tavren::peers::monitor
