#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "daemon/internal/peers/monitor/monitor_test_support.h"
#include "daemon/internal/peers/monitor/path_test_support.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"

namespace tavren::peers::monitor {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordingSignaler;
using testsupport::ScriptedPathTester;
using ::testing::_;

constexpr Duration ms(double v) { return Duration(static_cast<int64_t>(v * 1e6)); }

// A monitor on the fake clock with a scripted path tester and no probe stack (no local address), so
// the only timer it arms is the path loop's.
class PathLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reporter = std::make_shared<::testing::NiceMock<testsupport::MockReporter>>();
    pm = PeerMonitor::NewPeerMonitor(sig, nullptr, "", nullptr, reporter, {}, clock, {}, tester);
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

  // Starts the monitor and waits for the first check (which runs at once) to arm the next.
  void StartAndWaitFirstCheck() {
    pm->Start();
    WaitArms(1);
  }
  void WaitArms(uint64_t n) {
    for (int i = 0; i < 10000 && pm->PathLoopArms() < n; i++) std::this_thread::sleep_for(1ms);
    ASSERT_GE(pm->PathLoopArms(), n);
  }
  // Advances to one tick before the next check, asserts it has not run, then runs it.
  void ExpectNextCheckAfter(Duration gap) {
    uint64_t arms = pm->PathLoopArms();
    clock.Advance(gap - 1ms);
    ASSERT_EQ(clock.PendingTimers(), 1u) << "checked before " << gap.count() << "ns";
    clock.Advance(1ms);
    WaitArms(arms + 1);
  }
  void NextCheck() { ExpectNextCheckAfter(pm->HolepunchCurrentInterval()); }
  std::vector<std::pair<int64_t, std::string>> Switches() {
    std::lock_guard g(cbMu);
    return switches;
  }
  std::vector<int64_t> Fallbacks() {
    std::lock_guard g(cbMu);
    return fallbacks;
  }

  async::FakeClock clock;
  std::shared_ptr<ScriptedPathTester> tester = std::make_shared<ScriptedPathTester>();
  std::shared_ptr<RecordingSignaler> sig = std::make_shared<RecordingSignaler>();
  std::shared_ptr<::testing::NiceMock<testsupport::MockReporter>> reporter;
  std::shared_ptr<PeerMonitor> pm;
  std::mutex cbMu;
  std::vector<std::pair<int64_t, std::string>> switches;
  std::vector<int64_t> fallbacks;
};

TEST_F(PathLoopTest, IntervalGrowsByHalfUpToThirtySecondsAndAChangeResetsIt) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "203.0.113.1:51820", {}));
  tester->Answer("203.0.113.1:51820", true);
  StartAndWaitFirstCheck();
  EXPECT_EQ(tester->CallsTo("203.0.113.1:51820"), 1u);
  EXPECT_EQ(tester->Calls()[0].timeout, 2s);
  // The first check counts as a change.
  for (Duration gap : {ms(2000), ms(3000), ms(4500), ms(6750), ms(10125), ms(15187.5), ms(22781.25), ms(30000),
                       ms(30000)}) {
    ExpectNextCheckAfter(gap);
  }
  EXPECT_EQ(tester->CallsTo("203.0.113.1:51820"), 10u);

  tester->Answer("203.0.113.1:51820", false);
  ExpectNextCheckAfter(30s);  // this check sees the change
  ExpectNextCheckAfter(2s);
  ExpectNextCheckAfter(3s);
}

TEST_F(PathLoopTest, LowPowerIntervalAndResetTakeEffectFromTheCall) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "203.0.113.1:51820", {}));
  StartAndWaitFirstCheck();
  clock.Advance(1s);
  uint64_t arms = pm->PathLoopArms();
  pm->SetPeerHolepunchInterval(10min, 10min);
  WaitArms(arms + 1);
  ExpectNextCheckAfter(10min);
  ExpectNextCheckAfter(10min);
  clock.Advance(4min);
  arms = pm->PathLoopArms();
  pm->ResetPeerHolepunchInterval();
  WaitArms(arms + 1);
  ExpectNextCheckAfter(2s);
  ExpectNextCheckAfter(3s);
}

TEST_F(PathLoopTest, ThirdFailedCheckRequestsRelayOnceWhileItsSenderLives) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "", {}));  // an empty endpoint is tested all the same
  EXPECT_CALL(*reporter, UpdatePeerHolepunchStatus(1, false)).Times(::testing::AtLeast(3));
  StartAndWaitFirstCheck();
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
  StartAndWaitFirstCheck();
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
  StartAndWaitFirstCheck();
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
  StartAndWaitFirstCheck();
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
  ASSERT_TRUE(sig->WaitFor("client/wg/unlocal", 1));
  for (int i = 0; i < 2000 && Switches().size() < 2; i++) std::this_thread::sleep_for(1ms);
  auto sw = Switches();
  ASSERT_EQ(sw.size(), 2u);
  EXPECT_EQ(sw[1], (std::pair<int64_t, std::string>{1, "192.168.1.6:51820"}));
  EXPECT_EQ(pm->LocalActiveEndpoint(1), "192.168.1.6:51820");
}

TEST_F(PathLoopTest, FallbackWithNoOtherPathRequestsRelay) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "", {"192.168.1.5:51820"}));
  tester->Answer("192.168.1.5:51820", true);
  StartAndWaitFirstCheck();
  ASSERT_EQ(pm->LocalActiveEndpoint(1), "192.168.1.5:51820");
  tester->Answer("192.168.1.5:51820", false);
  for (int i = 0; i < 3; i++) NextCheck();
  EXPECT_TRUE(sig->WaitFor("client/wg/relay", 1));
  EXPECT_EQ(pm->LocalActiveEndpoint(1), "");
}

TEST_F(PathLoopTest, RemovedSiteIsNotTestedAgain) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "203.0.113.1:51820", {"192.168.1.5:51820"}));
  StartAndWaitFirstCheck();
  size_t calls = tester->Calls().size();
  pm->RemovePeer(1);
  NextCheck();
  EXPECT_EQ(tester->Calls().size(), calls);
}

// Rapid tests run on the caller's task; the fake clock drives their pauses.
class RapidTest : public PathLoopTest {
 protected:
  template <typename F>
  auto RunAdvancing(F f) {
    decltype(f()) result{};
    std::atomic<bool> done{false};
    std::thread t([&] {
      result = f();
      done = true;
    });
    while (!done) {
      clock.Advance(10ms);
      std::this_thread::sleep_for(200us);
    }
    t.join();
    return result;
  }
};

TEST_F(RapidTest, PublicEndpointFiveAttemptsThenTheNextFailedCheckAsksAtOnce) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "203.0.113.1:51820", {}));
  auto start = clock.Now();
  bool ok = RunAdvancing([&] { return pm->RapidTestPeer(async::Context::Background(), 1, "203.0.113.1:51820"); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(tester->CallsTo("203.0.113.1:51820"), 5u);
  EXPECT_EQ(tester->Calls()[0].timeout, 400ms);
  EXPECT_GE(clock.Now() - start, 800ms) << "four pauses of 200 ms";
  EXPECT_EQ(pm->HolepunchFailures(1), 5);
  EXPECT_EQ(pm->HolepunchStatus(1), false);

  StartAndWaitFirstCheck();
  EXPECT_EQ(sig->OfType("client/wg/relay").size(), 1u);
}

// The endpoint answers the second attempt (scripted, so no thread races the advancing clock): the
// test ends there.
TEST_F(RapidTest, PublicEndpointSucceedsOnALaterAttempt) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "e:1", {}));
  tester->AnswerFromCall("e:1", 2);
  bool ok = RunAdvancing([&] { return pm->RapidTestPeer(async::Context::Background(), 1, "e:1"); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(tester->CallsTo("e:1"), 2u);
  EXPECT_EQ(pm->HolepunchStatus(1), true);
  EXPECT_EQ(pm->HolepunchFailures(1), 0);
}

TEST_F(RapidTest, LocalEndpointsTakeTheFirstThatAnswersAndReportIt) {
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "", {"a:1", "b:1", "c:1"}));
  tester->Answer("b:1", true);
  tester->Answer("c:1", true);
  EXPECT_EQ(pm->RapidTestLocalEndpoints(async::Context::Background(), 1, {"a:1", "b:1", "c:1"}), "b:1");
  EXPECT_EQ(tester->CallsTo("c:1"), 0u);
  EXPECT_EQ(pm->LocalActiveEndpoint(1), "b:1");
  ASSERT_EQ(sig->OfType("client/wg/local").size(), 1u);
  EXPECT_TRUE(Switches().empty()) << "the caller switches, not the test";

  EXPECT_EQ(pm->RapidTestLocalEndpoints(async::Context::Background(), 1, {"x:1"}), "");
  EXPECT_EQ(pm->RapidTestLocalEndpoints(async::Context::Background(), 1, {}), "");
}

TEST_F(RapidTest, CancelledContextEndsAtOnce) {
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  cancel();
  EXPECT_FALSE(pm->RapidTestPeer(ctx, 1, "e:1"));
  EXPECT_EQ(pm->RapidTestLocalEndpoints(ctx, 1, {"a:1"}), "");
  EXPECT_EQ(pm->HolepunchStatus(1), std::nullopt);
}

TEST(PathLoopNoTester, WithoutSharedBindNothingRuns) {
  async::FakeClock clock;
  auto pm = PeerMonitor::NewPeerMonitor(nullptr, nullptr, "", nullptr, nullptr, {}, clock);
  ASSERT_FALSE(pm->AddPeer(1, "10.0.0.1:51821", "e:1", {"a:1"}));
  pm->Start();
  EXPECT_EQ(pm->PathLoopArms(), 0u);
  EXPECT_FALSE(pm->RapidTestPeer(async::Context::Background(), 1, "e:1"));
  EXPECT_EQ(pm->RapidTestLocalEndpoints(async::Context::Background(), 1, {"a:1"}), "");
  pm->Close();
}

TEST_F(PathLoopTest, PublicDNSReachesTheTesterAndCloseStopsIt) {
  pm->SetPublicDNS({"10.1.1.1:53"});
  EXPECT_EQ(tester->DNS(), std::vector<std::string>{"10.1.1.1:53"});
  StartAndWaitFirstCheck();
  EXPECT_EQ(tester->Started(), 1);
  pm->Close();
  EXPECT_EQ(tester->Stopped(), 1);
}

}  // namespace
}  // namespace tavren::peers::monitor
