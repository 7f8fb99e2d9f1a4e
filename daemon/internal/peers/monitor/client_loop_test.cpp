// The link tester's loop on the fake clock: its adaptive schedule, its reports, and a thousand testers
// of silent sites beside a working one.
#include <gtest/gtest.h>

#include "daemon/internal/peers/monitor/link_test_support.h"
#include "tests/support/thread_count.h"

namespace tavren::peers::monitor {
namespace {

using namespace std::chrono_literals;
using async::FakeClock;
using async::TimePoint;
using testsupport::FakeConn;
using testsupport::LinkTest;

// ---- the loop on the fake clock ----

class LinkLoop : public LinkTest {
 protected:
  void Start() {
    tester = NewTester(clock);
    ASSERT_FALSE(tester->StartMonitor([this](ConnectionStatus s) {
      std::lock_guard g(mu);
      reports.push_back(s);
    }));
  }
  // Moves the clock to the next test, which must come exactly `gap` after the last one was armed, and
  // through its cycle.
  void ExpectNextTestAfter(Duration gap) {
    steps.Settle();
    size_t writes = conn->Writes();
    auto due = tester->NextTestAt();
    ASSERT_TRUE(due) << "the loop did not arm its timer";
    EXPECT_EQ(*due - clock.Now(), gap);
    steps.RunUntil(*due - 1ns, [] { return false; });
    ASSERT_EQ(conn->Writes(), writes) << "tested early";
    ASSERT_TRUE(steps.RunUntil(*due + 1h, [&] { return conn->Writes() > writes && tester->NextTestAt(); }));
  }
  std::vector<ConnectionStatus> Reports() {
    std::lock_guard g(mu);
    return reports;
  }

  std::shared_ptr<Client> tester;
  std::mutex mu;
  std::vector<ConnectionStatus> reports;
};

TEST_F(LinkLoop, AdaptiveSchedule) {
  Start();
  for (Duration gap :
       std::vector<Duration>{2s, 2s, 2s, 2s, 3s, 4500ms, 6750ms, 10125ms, 15187500us, 22781250us, 30s, 30s}) {
    ExpectNextTestAfter(gap);
  }
  tester->Close();
}

TEST_F(LinkLoop, IntervalChangeReschedulesFromTheCall) {
  Start();
  for (Duration gap : {2s, 2s, 2s, 2s, 3s}) ExpectNextTestAfter(gap);
  steps.RunFor(1s);  // part of the way to the next test
  auto called = clock.Now();
  tester->SetPacketInterval(10min, 10min);
  ASSERT_EQ(tester->NextTestAt(), called + 10min);
  ExpectNextTestAfter(10min);
  ExpectNextTestAfter(10min);

  steps.RunFor(7min);
  called = clock.Now();
  tester->ResetPacketInterval();
  ASSERT_EQ(tester->NextTestAt(), called + 2s);
  ExpectNextTestAfter(2s);
  tester->Close();
}

TEST_F(LinkLoop, IntervalSetWhileStoppedAppliesAtTheNextStart) {
  tester = NewTester(clock);
  tester->SetPacketInterval(5s, 8s);
  ASSERT_FALSE(tester->StartMonitor([](ConnectionStatus) {}));
  EXPECT_EQ(*tester->NextTestAt() - clock.Now(), 5s);
  EXPECT_FALSE(tester->StartMonitor([](ConnectionStatus) {})) << "a second start is harmless";
  tester->StopMonitor();
  EXPECT_FALSE(tester->NextTestAt());
  tester->ResetPacketInterval();
  ASSERT_FALSE(tester->StartMonitor([](ConnectionStatus) {}));
  EXPECT_EQ(*tester->NextTestAt() - clock.Now(), 2s);
  tester->Close();
}

TEST_F(LinkLoop, ThreeFailedCyclesTakeTheSiteDown) {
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

TEST_F(LinkLoop, StopCutsACycleShortWithoutReportingOrWaiting) {
  // An echo that never answers stands for a link test in flight.
  tester = NewTester(clock);
  conn->mode = FakeConn::Mode::kSilent;
  std::atomic<bool> entered{false}, cancelled{false};
  tester->SetICMPFallback([&](Duration, std::function<void(bool, Duration)>) {
    entered = true;
    return async::CancelFunc([&] { cancelled = true; });
  });
  std::atomic<int> calls{0};
  ASSERT_FALSE(tester->StartMonitor([&](ConnectionStatus) { calls++; }));
  ASSERT_TRUE(steps.RunUntil(clock.Now() + 10s, [&] { return entered.load(); }));
  EXPECT_GT(conn->Watchers(), 0u);
  tester->Close();  // returns with the echo still out
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(conn->Watchers(), 0u);
  steps.RunFor(1min);
  EXPECT_EQ(calls.load(), 0);
}

using ::tavren::testsupport::ThreadCount;

// A run with a thousand sites that never answer beside one that works: every tester waits on timers,
// never on a thread, so the silent ones keep their own schedule to the tick, the working site whose
// answers stop is reported down after exactly the cycles it would take alone, and the whole lot runs
// on the executor's few threads.
TEST(LinkLoopScale, ASiteGoesDownOnItsOwnClockBesideAThousandSilentSites) {
  constexpr size_t kSilent = 1000;
  std::vector<Duration> wentDown;
  for (size_t silentCount : {size_t{0}, kSilent}) {
    SCOPED_TRACE(silentCount);
    FakeClock clock;
    async::PoolExecutor exec(async::kSharedExecutorWorkers);
    testsupport::StepClock steps(clock, exec);
    const size_t threadsBefore = ThreadCount();
    auto newTester = [&](const std::shared_ptr<FakeConn>& conn) {
      return Client::NewClient(
          "10.20.0.1:51821",
          [conn](const std::string&, const std::string&) { return Result<std::shared_ptr<Conn>>(conn); }, clock, {},
          &exec);
    };
    auto healthyConn = std::make_shared<FakeConn>(clock);
    healthyConn->transit = 1ms;
    auto healthy = newTester(healthyConn);
    std::mutex mu;
    std::vector<std::pair<TimePoint, ConnectionStatus>> reports;
    ASSERT_FALSE(healthy->StartMonitor([&](ConnectionStatus s) {
      std::lock_guard g(mu);
      reports.emplace_back(clock.Now(), s);
    }));

    std::vector<std::shared_ptr<FakeConn>> silentConns;
    std::vector<std::shared_ptr<Client>> silent;
    std::atomic<size_t> silentReports{0};
    const TimePoint start = clock.Now();
    for (size_t i = 0; i < silentCount; i++) {
      auto conn = std::make_shared<FakeConn>(clock);
      conn->mode = FakeConn::Mode::kSilent;
      auto t = newTester(conn);
      // An echo that is never answered within its budget.
      t->SetICMPFallback([&clock](Duration budget, std::function<void(bool, Duration)> done) {
        auto timer = clock.AfterFunc(budget, [done] { done(false, Duration(0)); });
        return async::CancelFunc([timer] { timer->Stop(); });
      });
      ASSERT_FALSE(t->StartMonitor([&](ConnectionStatus) { silentReports++; }));
      silentConns.push_back(conn);
      silent.push_back(std::move(t));
    }

    steps.RunFor(10s);
    healthyConn->mode = FakeConn::Mode::kSilent;  // its answers stop, silently
    const TimePoint stopped = clock.Now();
    ASSERT_TRUE(steps.RunUntil(stopped + 5min, [&] {
      std::lock_guard g(mu);
      return !reports.empty() && !reports.back().second.Connected;
    }));
    {
      std::lock_guard g(mu);
      wentDown.push_back(reports.back().first - stopped);
    }
    EXPECT_LE(ThreadCount(), threadsBefore + async::kSharedExecutorWorkers);

    // Each silent site is tested on its own schedule: a cycle of three attempts (500 ms each and a
    // 100 ms pause) and a 1 s echo, the first at 2 s, the next 2 s after each cycle ends.
    const std::vector<Duration> want = {2000ms, 2600ms, 3200ms, 6800ms, 7400ms, 8000ms, 11600ms, 12200ms, 12800ms};
    for (size_t i = 0; i < silentConns.size(); i += 97) {
      auto times = silentConns[i]->WriteTimes();
      ASSERT_GE(times.size(), want.size()) << "silent site " << i;
      for (size_t k = 0; k < want.size(); k++) EXPECT_EQ(times[k] - start, want[k]) << "silent site " << i;
    }
    EXPECT_EQ(silentReports.load(), silentCount) << "each silent site reported down once";

    for (auto& t : silent) t->Close();
    healthy->Close();
    steps.Settle();
  }
  ASSERT_EQ(wentDown.size(), 2u);
  // Three failed cycles: 1.8 s of attempts each and 2 s between them, from the first test after the stop.
  EXPECT_EQ(wentDown[0], wentDown[1]) << "the silent sites changed when the working one was reported down";
}

}  // namespace
}  // namespace tavren::peers::monitor
