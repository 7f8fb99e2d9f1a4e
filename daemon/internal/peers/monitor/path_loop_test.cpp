#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "daemon/internal/peers/monitor/monitor_test_support.h"
#include "daemon/internal/peers/monitor/path_test_support.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "tests/support/thread_count.h"

namespace tavren::peers::monitor {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordingSignaler;
using testsupport::ScriptedPathTester;
using ::testing::_;

constexpr Duration ms(double v) { return Duration(static_cast<int64_t>(v * 1e6)); }

// A monitor on the fake clock with a scripted path tester and no probe stack (no local address), so
// the only timers it arms are the path checks' (and the tester's time-outs). Steps run on an executor
// of the test's own, which the step clock settles after every move of the clock.
class PathLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reporter = std::make_shared<::testing::NiceMock<testsupport::MockReporter>>();
    pm = PeerMonitor::NewPeerMonitor(sig, nullptr, "", nullptr, reporter, {}, clock, {}, tester, &exec);
    pm->SetLocalConnectionCallbacks(
        [this](int64_t site, const std::string& ep) {
          std::lock_guard g(cbMu);
          switches.emplace_back(site, ep);
        },
        [this](int64_t site) {
          std::lock_guard g(cbMu);
          fallbacks.push_back(site);
        });
  }
  void TearDown() override { pm->Close(); }

  // Starts the monitor; the first checks run at once.
  void StartAndRunFirstChecks() {
    pm->Start();
    steps.RunUntil(clock.Now() + 1h, [&] { return pm->NextPathCheckAt(site).has_value(); });
  }
  // Moves to one tick before the site's next check, asserts it has not run, then runs it to its end.
  void ExpectNextCheckAfter(Duration gap) {
    steps.Settle();
    auto due = pm->NextPathCheckAt(site);
    ASSERT_TRUE(due) << "no check scheduled";
    EXPECT_EQ(*due - clock.Now(), gap);
    size_t calls = tester->Calls().size();
    steps.RunUntil(*due - 1ns, [] { return false; });
    ASSERT_EQ(tester->Calls().size(), calls) << "checked early";
    ASSERT_TRUE(steps.RunUntil(
        *due + 1h, [&] { return tester->Calls().size() > calls && pm->NextPathCheckAt(site).has_value(); }));
  }
  void NextCheck() { ExpectNextCheckAfter(*pm->PathCheckInterval(site)); }
  std::vector<std::pair<int64_t, std::string>> Switches() {
    std::lock_guard g(cbMu);
    return switches;
  }
  std::vector<int64_t> Fallbacks() {
    std::lock_guard g(cbMu);
    return fallbacks;
  }

  async::FakeClock clock;
  async::PoolExecutor exec{2};
  testsupport::StepClock steps{clock, exec};
  std::shared_ptr<ScriptedPathTester> tester = std::make_shared<ScriptedPathTester>(clock);
  std::shared_ptr<RecordingSignaler> sig = std::make_shared<RecordingSignaler>(&clock);
  std::shared_ptr<::testing::NiceMock<testsupport::MockReporter>> reporter;
  std::shared_ptr<PeerMonitor> pm;
  int64_t site = 1;  // the site the helpers follow
  std::mutex cbMu;
  std::vector<std::pair<int64_t, std::string>> switches;
  std::vector<int64_t> fallbacks;
};

TEST_F(PathLoopTest, IntervalGrowsByHalfUpToThirtySecondsAndAChangeResetsIt) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "203.0.113.1:51820", {}));
  tester->Answer("203.0.113.1:51820", true);
  StartAndRunFirstChecks();
  EXPECT_EQ(tester->CallsTo("203.0.113.1:51820"), 1u);
  EXPECT_EQ(tester->Calls()[0].timeout, 2s);
  // The first check counts as a change.
  for (Duration gap :
       {ms(2000), ms(3000), ms(4500), ms(6750), ms(10125), ms(15187.5), ms(22781.25), ms(30000), ms(30000)}) {
    ExpectNextCheckAfter(gap);
  }
  EXPECT_EQ(tester->CallsTo("203.0.113.1:51820"), 10u);

  // A check that fails waits its 2 s time-out; the next one follows the end of the check.
  tester->Answer("203.0.113.1:51820", false);
  ExpectNextCheckAfter(30s);  // this check sees the change
  ExpectNextCheckAfter(2s);
  ExpectNextCheckAfter(3s);
}

TEST_F(PathLoopTest, LowPowerIntervalAndResetTakeEffectFromTheCall) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "203.0.113.1:51820", {}));
  tester->Answer("203.0.113.1:51820", true);
  StartAndRunFirstChecks();
  steps.RunFor(1s);
  pm->SetPeerHolepunchInterval(10min, 10min);
  ExpectNextCheckAfter(10min);
  ExpectNextCheckAfter(10min);
  steps.RunFor(4min);
  pm->ResetPeerHolepunchInterval();
  ExpectNextCheckAfter(2s);
  ExpectNextCheckAfter(3s);
}

TEST_F(PathLoopTest, AnIntervalChangeDuringACheckAppliesWhenItEnds) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "203.0.113.1:51820", {}));  // never answers
  StartAndRunFirstChecks();
  ExpectNextCheckAfter(2s);  // a failure like the one before: no change, so the interval grows
  steps.RunUntil(*pm->NextPathCheckAt(1), [] { return false; });  // the next check waits for its answer
  ASSERT_FALSE(pm->NextPathCheckAt(1));
  pm->SetPeerHolepunchInterval(10min, 10min);
  steps.RunFor(2s);  // its time-out
  ExpectNextCheckAfter(10min);
}

TEST_F(PathLoopTest, ThirdFailedCheckRequestsRelayOnceWhileItsSenderLives) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "", {}));  // an empty endpoint is tested all the same
  EXPECT_CALL(*reporter, UpdatePeerHolepunchStatus(1, false)).Times(::testing::AtLeast(3));
  StartAndRunFirstChecks();
  NextCheck();
  EXPECT_TRUE(sig->OfType("client/wg/relay").empty());
  EXPECT_EQ(pm->HolepunchFailures(1), 2);
  NextCheck();
  ASSERT_EQ(sig->OfType("client/wg/relay").size(), 1u);
  EXPECT_EQ(sig->OfType("client/wg/relay")[0].data["siteId"], 1);
  // Further failures while the request still repeats start nothing new.
  NextCheck();
  NextCheck();
  EXPECT_EQ(sig->OfType("client/wg/relay").size(), 1u);
  EXPECT_EQ(pm->RelaySendCount(), 1u);

  // Relayed: the count starts over and failures no longer ask.
  pm->MarkPeerRelayed(1, true);
  EXPECT_EQ(pm->HolepunchFailures(1), 0);
  for (int i = 0; i < 4; i++) NextCheck();
  EXPECT_EQ(sig->OfType("client/wg/relay").size(), 1u);
}

TEST_F(PathLoopTest, RelayedSiteWhoseEndpointAnswersAsksForUnrelayAndStopsTheRelayRequest) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "203.0.113.1:51820", {}));
  ASSERT_FALSE(pm->sendRelay(1));
  pm->MarkPeerRelayed(1, true);
  tester->Answer("203.0.113.1:51820", true);
  StartAndRunFirstChecks();
  ASSERT_EQ(sig->OfType("client/wg/unrelay").size(), 1u);
  EXPECT_TRUE(sig->OfType("client/wg/relay")[0].stopped->load());
  NextCheck();
  EXPECT_EQ(sig->OfType("client/wg/unrelay").size(), 1u);  // still repeating
  pm->MarkPeerRelayed(1, false);
  NextCheck();
  EXPECT_EQ(sig->OfType("client/wg/unrelay").size(), 1u);
}

TEST_F(PathLoopTest, ForceRelayTestsNoPublicEndpointButStillTakesLAN) {
  pm->SetForceRelay(true);
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "203.0.113.1:51820", {"192.168.1.5:51820"}));
  tester->Answer("192.168.1.5:51820", true);
  StartAndRunFirstChecks();
  for (int i = 0; i < 3; i++) NextCheck();
  EXPECT_EQ(tester->CallsTo("203.0.113.1:51820"), 0u);
  EXPECT_TRUE(sig->OfType("client/wg/relay").empty());
  EXPECT_EQ(Switches(), (std::vector<std::pair<int64_t, std::string>>{{1, "192.168.1.5:51820"}}));
}

TEST_F(PathLoopTest, LanEndpointInUseFailsThreeTimesFallsBackAndFindsTheNextOne) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "203.0.113.1:51820",
                           {"192.168.1.5:51820", "192.168.1.6:51820", "192.168.1.5:51820"}));
  tester->Answer("192.168.1.5:51820", true);
  tester->Answer("192.168.1.6:51820", true);
  EXPECT_CALL(*reporter, UpdatePeerStatus(_, _, _, _, _, _)).Times(::testing::AnyNumber());
  StartAndRunFirstChecks();
  // The first answering endpoint in list order is taken; its site's public endpoint is not tested.
  EXPECT_EQ(pm->LocalActiveEndpoint(1), "192.168.1.5:51820");
  EXPECT_EQ(tester->CallsTo("203.0.113.1:51820"), 0u);
  ASSERT_EQ(sig->OfType("client/wg/local").size(), 1u);
  EXPECT_EQ(sig->OfType("client/wg/local")[0].data["endpoint"], "192.168.1.5:51820");

  // Two failures and an answer: it stays.
  tester->Answer("192.168.1.5:51820", false);
  NextCheck();
  NextCheck();
  tester->Answer("192.168.1.5:51820", true);
  NextCheck();
  EXPECT_EQ(pm->LocalActiveEndpoint(1), "192.168.1.5:51820");
  EXPECT_TRUE(Fallbacks().empty());

  // Three failures: fall back; the fallback test skips every copy of the failed endpoint.
  tester->Answer("192.168.1.5:51820", false);
  tester->Answer("203.0.113.1:51820", true);
  for (int i = 0; i < 3; i++) NextCheck();
  ASSERT_EQ(Fallbacks(), std::vector<int64_t>{1});
  EXPECT_EQ(sig->OfType("client/wg/unlocal").size(), 1u);
  steps.RunFor(1s);
  auto sw = Switches();
  ASSERT_EQ(sw.size(), 2u);
  EXPECT_EQ(sw[1], (std::pair<int64_t, std::string>{1, "192.168.1.6:51820"}));
  EXPECT_EQ(pm->LocalActiveEndpoint(1), "192.168.1.6:51820");
}

TEST_F(PathLoopTest, FallbackWithNoOtherPathRequestsRelay) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "", {"192.168.1.5:51820"}));
  tester->Answer("192.168.1.5:51820", true);
  StartAndRunFirstChecks();
  ASSERT_EQ(pm->LocalActiveEndpoint(1), "192.168.1.5:51820");
  tester->Answer("192.168.1.5:51820", false);
  for (int i = 0; i < 3; i++) NextCheck();
  steps.Settle();
  EXPECT_EQ(sig->OfType("client/wg/relay").size(), 1u);
  EXPECT_EQ(pm->LocalActiveEndpoint(1), "");
}

TEST_F(PathLoopTest, RemovedSiteIsNotTestedAgainNorWaitedFor) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "203.0.113.1:51820", {"192.168.1.5:51820"}));
  ASSERT_FALSE(pm->AddPeer(2, "10.0.0.2:51821", "203.0.113.2:51820", {}));
  pm->Start();
  steps.Settle();
  ASSERT_EQ(tester->Pending(), 2u) << "both first checks wait for their answers";
  pm->RemovePeer(1);  // returns with its test still out
  EXPECT_FALSE(pm->PathCheckInterval(1));
  steps.RunFor(5min);
  EXPECT_EQ(tester->CallsTo("192.168.1.5:51820"), 1u);
  EXPECT_EQ(tester->CallsTo("203.0.113.1:51820"), 0u) << "the check ended at the site's removal";
  EXPECT_GT(tester->CallsTo("203.0.113.2:51820"), 3u);
  EXPECT_EQ(pm->HolepunchStatus(1), std::nullopt);
  auto asked = sig->OfType("client/wg/relay");
  ASSERT_FALSE(asked.empty());
  for (const auto& s : asked) EXPECT_EQ(s.data["siteId"], 2) << "only site 2 asked";
}

TEST_F(PathLoopTest, SiteAddedWhileRunningIsCheckedAtOnce) {
  pm->Start();
  steps.Settle();
  tester->Answer("203.0.113.1:51820", true);
  // No probe stack here: the site's link tester cannot start, which AddPeer says; its paths are checked.
  EXPECT_TRUE(pm->AddPeer(1, "10.0.0.1:51821", "203.0.113.1:51820", {}));
  steps.Settle();
  EXPECT_EQ(tester->CallsTo("203.0.113.1:51820"), 1u);
  ExpectNextCheckAfter(2s);
}

// An on-demand probe checks at once every site whose check is not in flight, and never a site twice.
TEST_F(PathLoopTest, ProbeChecksEverySiteNotAlreadyInFlight) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "203.0.113.1:51820", {}));
  ASSERT_FALSE(pm->AddPeer(2, "10.0.0.2:51821", "203.0.113.2:51820", {}));
  tester->Answer("203.0.113.1:51820", true);
  StartAndRunFirstChecks();
  ASSERT_EQ(tester->Pending(), 1u) << "site 2's first check waits for its answer";
  // Returns without the clock moving: it waits only for the checks it started.
  EXPECT_FALSE(pm->TriggerProbe(async::Context::Background()));
  EXPECT_EQ(tester->CallsTo("203.0.113.1:51820"), 2u) << "site 1 checked by the probe at once";
  EXPECT_EQ(tester->CallsTo("203.0.113.2:51820"), 1u) << "site 2 not checked twice";
  // The probe left site 1's schedule alone.
  ExpectNextCheckAfter(2s);
}

// ---- a thousand silent sites ----

// A site whose direct path stops answering is relayed after the same checks, at the same moment,
// whether the run has no other site or a thousand whose endpoints never answer: each site is checked
// on its own schedule, on the executor's few threads.
TEST(PathLoopScale, ASiteIsRelayedOnItsOwnClockBesideAThousandSilentSites) {
  constexpr int kSilent = 1000;
  std::vector<Duration> relayedAfter;
  std::vector<size_t> checksToRelay;
  for (int silentCount : {0, kSilent}) {
    SCOPED_TRACE(silentCount);
    async::FakeClock clock;
    async::PoolExecutor exec(async::kSharedExecutorWorkers);
    testsupport::StepClock steps(clock, exec);
    const size_t threadsBefore = ::tavren::testsupport::ThreadCount();
    auto tester = std::make_shared<ScriptedPathTester>(clock);
    auto sig = std::make_shared<RecordingSignaler>(&clock);
    auto pm = PeerMonitor::NewPeerMonitor(sig, nullptr, "", nullptr, nullptr, {}, clock, {}, tester, &exec);
    const std::string healthy = "203.0.113.1:51820";
    tester->Answer(healthy, true);
    ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", healthy, {}));
    for (int i = 0; i < silentCount; i++) {
      ASSERT_FALSE(pm->AddPeer(100 + i, "10.0.1.1:51821",
                               "198.51.100." + std::to_string(i % 250) + ":" + std::to_string(40000 + i), {}));
    }
    pm->Start();
    steps.RunFor(30s);
    EXPECT_LE(::tavren::testsupport::ThreadCount(), threadsBefore + async::kSharedExecutorWorkers);

    tester->Answer(healthy, false);  // its answers stop, silently
    const auto stopped = clock.Now();
    const size_t checksBefore = tester->CallsTo(healthy);
    auto relayOf1 = [&] {
      for (const auto& s : sig->OfType("client/wg/relay")) {
        if (s.data["siteId"] == 1) return std::optional<async::TimePoint>(s.at);
      }
      return std::optional<async::TimePoint>();
    };
    ASSERT_TRUE(steps.RunUntil(stopped + 5min, [&] { return relayOf1().has_value(); })) << "not relayed within 5 min";
    relayedAfter.push_back(*relayOf1() - stopped);
    checksToRelay.push_back(tester->CallsTo(healthy) - checksBefore);
    if (silentCount > 0) {
      // Every silent site asked for relaying at its own third failed check: checked at 0 s, 2 s after
      // its first 2 s time-out, then 3 s after the second, failing 2 s later.
      std::map<int64_t, async::TimePoint> firstAsked;
      for (const auto& s : sig->OfType("client/wg/relay"))
        firstAsked.try_emplace(s.data["siteId"].get<int64_t>(), s.at);
      EXPECT_EQ(firstAsked.size(), static_cast<size_t>(silentCount) + 1);
      for (int i : {0, 7, 500, kSilent - 1}) {
        auto times = tester->CallTimes("198.51.100." + std::to_string(i % 250) + ":" + std::to_string(40000 + i));
        ASSERT_GE(times.size(), 3u);
        EXPECT_EQ(times[1] - times[0], 4s);
        EXPECT_EQ(times[2] - times[1], 5s);
        EXPECT_EQ(firstAsked[100 + i] - times[0], 11s);
      }
    }
    pm->Close();
    steps.Settle();
  }
  EXPECT_EQ(checksToRelay[0], 3u);
  EXPECT_EQ(checksToRelay[1], checksToRelay[0]);
  EXPECT_EQ(relayedAfter[1], relayedAfter[0]) << "the silent sites delayed the relay";
  // Checked at 26.375 s (the interval has grown to 15.1875 s), next at 41.5625 s: fails after 2 s,
  // again 2 s later, and a third time 3 s after that.
  EXPECT_EQ(relayedAfter[0], ms(11562.5) + 2s + 2s + 2s + 3s + 2s);
}

// ---- rapid tests ----

TEST_F(PathLoopTest, RapidPublicTestMakesFiveAttemptsThenTheNextFailedCheckAsksAtOnce) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "203.0.113.1:51820", {}));
  std::optional<bool> ok;
  const auto start = clock.Now();
  pm->RapidTestPeerAsync(async::Context::Background(), 1, "203.0.113.1:51820", [&](bool r) { ok = r; });
  steps.RunUntil(start + 1h, [&] { return ok.has_value(); });
  EXPECT_EQ(ok, false);
  EXPECT_EQ(clock.Now() - start, 5 * 400ms + 4 * 200ms);
  EXPECT_EQ(tester->CallsTo("203.0.113.1:51820"), 5u);
  EXPECT_EQ(tester->Calls()[0].timeout, 400ms);
  EXPECT_EQ(pm->HolepunchFailures(1), 5);
  EXPECT_EQ(pm->HolepunchStatus(1), false);

  pm->Start();
  steps.RunFor(2s);  // the first check fails after its time-out
  EXPECT_EQ(sig->OfType("client/wg/relay").size(), 1u);
}

TEST_F(PathLoopTest, RapidPublicTestSucceedsOnALaterAttempt) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "e:1", {}));
  std::optional<bool> ok;
  pm->RapidTestPeerAsync(async::Context::Background(), 1, "e:1", [&](bool r) { ok = r; });
  steps.RunFor(700ms);  // the first attempt has failed, the second is out
  tester->Answer("e:1", true);
  steps.RunUntil(clock.Now() + 1h, [&] { return ok.has_value(); });
  EXPECT_EQ(ok, true);
  EXPECT_EQ(tester->CallsTo("e:1"), 3u);
  EXPECT_EQ(pm->HolepunchStatus(1), true);
  EXPECT_EQ(pm->HolepunchFailures(1), 0);
}

TEST_F(PathLoopTest, RapidLocalTestTakesTheFirstThatAnswersAndReportsIt) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "", {"a:1", "b:1", "c:1"}));
  tester->Answer("b:1", true);
  tester->Answer("c:1", true);
  std::optional<std::string> lan;
  pm->RapidTestLocalEndpointsAsync(async::Context::Background(), 1, {"a:1", "b:1", "c:1"},
                                   [&](std::string e) { lan = e; });
  steps.RunUntil(clock.Now() + 1h, [&] { return lan.has_value(); });
  EXPECT_EQ(lan, "b:1");
  EXPECT_EQ(tester->CallsTo("c:1"), 0u);
  EXPECT_EQ(pm->LocalActiveEndpoint(1), "b:1");
  ASSERT_EQ(sig->OfType("client/wg/local").size(), 1u);
  EXPECT_TRUE(Switches().empty()) << "the caller switches, not the test";

  lan.reset();
  pm->RapidTestLocalEndpointsAsync(async::Context::Background(), 1, {}, [&](std::string e) { lan = e; });
  steps.Settle();
  EXPECT_EQ(lan, "");
}

TEST_F(PathLoopTest, RapidTestsEndAtOnceWithAnEndedContext) {
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  cancel();
  EXPECT_FALSE(pm->RapidTestPeer(ctx, 1, "e:1"));
  EXPECT_EQ(pm->RapidTestLocalEndpoints(ctx, 1, {"a:1"}), "");
  EXPECT_EQ(pm->HolepunchStatus(1), std::nullopt);
  EXPECT_TRUE(tester->Calls().empty());
}

// The first tests of a thousand sites that arrive at once all run side by side: every one ends when
// one alone would, 2.8 s after it began.
TEST_F(PathLoopTest, RapidTestsOfAThousandNewSitesAllEndWithinTheirOwnTime) {
  constexpr int kSites = 1000;
  std::mutex mu;
  std::vector<async::TimePoint> ended;
  const auto start = clock.Now();
  for (int i = 0; i < kSites; i++) {
    pm->RapidTestPeerAsync(async::Context::Background(), 100 + i, "198.51.100.1:" + std::to_string(40000 + i),
                           [&](bool) {
                             std::lock_guard g(mu);
                             ended.push_back(clock.Now());
                           });
  }
  steps.RunUntil(start + 1h, [&] {
    std::lock_guard g(mu);
    return ended.size() == kSites;
  });
  ASSERT_EQ(ended.size(), static_cast<size_t>(kSites));
  for (auto t : ended) EXPECT_EQ(t - start, 2800ms);
  EXPECT_EQ(tester->Calls().size(), static_cast<size_t>(5 * kSites));
}

TEST(PathLoopNoTester, WithoutSharedBindNothingRuns) {
  async::FakeClock clock;
  auto pm = PeerMonitor::NewPeerMonitor(nullptr, nullptr, "", nullptr, nullptr, {}, clock);
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "e:1", {"a:1"}));
  pm->Start();
  EXPECT_FALSE(pm->PathCheckInterval(1));
  EXPECT_FALSE(pm->RapidTestPeer(async::Context::Background(), 1, "e:1"));
  EXPECT_EQ(pm->RapidTestLocalEndpoints(async::Context::Background(), 1, {"a:1"}), "");
  pm->Close();
}

TEST_F(PathLoopTest, PublicDNSReachesTheTesterAndCloseStopsIt) {
  pm->SetPublicDNS({"10.1.1.1:53"});
  EXPECT_EQ(tester->DNS(), std::vector<std::string>{"10.1.1.1:53"});
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "203.0.113.1:51820", {}));
  pm->Start();
  steps.Settle();
  EXPECT_EQ(tester->Started(), 1);
  EXPECT_EQ(tester->Pending(), 1u);
  pm->Close();
  EXPECT_EQ(tester->Stopped(), 1);
  EXPECT_EQ(tester->Pending(), 0u);
  steps.RunFor(1h);
  EXPECT_EQ(tester->Calls().size(), 1u) << "nothing runs after Close";
}

}  // namespace
}  // namespace tavren::peers::monitor
