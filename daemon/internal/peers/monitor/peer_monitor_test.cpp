/*
 * Exercises PeerMonitor against a simulated far side of the tunnel, checking what it reports, what
 * it remembers and what it tolerates. The fixture builds a monitor without signaler, shared bind
 * or path tester; a test adds sites, starts the monitor, switches the far side's UDP or ICMP
 * answers off and runs Probe, which returns the reports of that one probe. Reports carry the state
 * of the moment, while GetConnectionQuality shows what the monitor has stored. The last three
 * tests build monitors of their own that lack a probe stack, a reporter or a path tester.
 */
#include "daemon/internal/peers/monitor/peer_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "daemon/internal/peers/monitor/monitor_test_support.h"
#include "platform/packet/ip.h"

namespace tavren::peers::monitor {
namespace {

using namespace std::chrono_literals;
using testsupport::A;
using testsupport::FarSide;
using testsupport::Report;
using testsupport::ReportLog;
using ::testing::_;

// A monitor on a working tunnel whose testers' loops stay quiet: every report comes from an
// on-demand probe, so each test decides exactly when sites are tested.
class PeerMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MonitorTiming t;
    t.client = testsupport::QuietClientTiming();
    reporter = log.Reporter();
    pm = PeerMonitor::NewPeerMonitor(nullptr, far.md, "100.64.0.5", nullptr, reporter, {}, async::RealClock(), t);
    ASSERT_TRUE(pm->HasNetstack());
  }
  void TearDown() override { pm->Close(); }

  // One on-demand probe; the reports it produced.
  std::vector<Report> Probe() {
    // The log only grows, so its size before the probe marks where this probe's reports begin.
    // That works because TriggerProbe returns after the results are in and the quiet testers add
    // none of their own.
    size_t from = log.Size();
    EXPECT_FALSE(pm->TriggerProbe(async::Context::Background()));
    auto all = log.All();
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  FarSide far{{A("10.20.0.1"), A("10.30.0.1")}};
  ReportLog log;
  std::shared_ptr<::testing::NiceMock<testsupport::MockReporter>> reporter;
  std::shared_ptr<PeerMonitor> pm;
};

TEST_F(PeerMonitorTest, ReportsLinkStateRelayedMarkAndQuality) {
  std::vector<int64_t> changed;
  std::mutex changedMu;
  // The callback runs on the monitor's tasks rather than on the test's thread, hence the mutex
  // around the list.
  pm->SetStatusChangeCallback([&](int64_t site) {
    std::lock_guard g(changedMu);
    changed.push_back(site);
  });
  // Port 51821 is the server's 51820 plus one, the link-test port. The tunnel address carries a
  // /32 on purpose: the ICMP fallback has to use its host part alone.
  ASSERT_FALSE(pm->AddPeer(7, "10.20.0.1:51821", "203.0.113.7:51820", {"192.168.1.7:51820"}, {"10.20.0.1/32"}));
  EXPECT_EQ(pm->GetConnectionQuality(7).Connected, false);
  pm->Start();

  auto r = Probe();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].site, 7);
  EXPECT_TRUE(r[0].connected);
  EXPECT_GT(r[0].rtt, 0ns);
  EXPECT_EQ(r[0].endpoint, "203.0.113.7:51820");
  EXPECT_FALSE(r[0].relayed);
  EXPECT_FALSE(r[0].onLAN);
  auto q = pm->GetConnectionQuality(7);
  EXPECT_TRUE(q.Connected);
  EXPECT_FALSE(q.Relayed);
  EXPECT_EQ(q.RTT, r[0].rtt);

  // The mark alone produces no report; it shows up in the next probe's.
  pm->MarkPeerRelayed(7, true);
  EXPECT_TRUE(pm->IsPeerRelayed(7));
  r = Probe();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].relayed);
  EXPECT_TRUE(pm->GetConnectionQuality(7).Relayed);

  // Down: the last measured RTT stays.
  far.udpOn = false;
  far.icmpOn = false;
  auto rttBefore = pm->GetConnectionQuality(7).RTT;
  r = Probe();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].connected);
  EXPECT_EQ(r[0].rtt, 0ns);
  q = pm->GetConnectionQuality(7);
  EXPECT_FALSE(q.Connected);
  EXPECT_EQ(q.RTT, rttBefore);

  std::lock_guard g(changedMu);
  // Three probes of one site give three calls, the unchanged second state included;
  // MarkPeerRelayed adds none.
  EXPECT_EQ(changed, (std::vector<int64_t>{7, 7, 7})) << "the callback follows every report";
}

TEST_F(PeerMonitorTest, ICMPFallbackDecidesWhenTheEchoIsMissing) {
  ASSERT_FALSE(pm->AddPeer(7, "10.20.0.1:51821", "", {}, {"10.20.0.1"}));
  ASSERT_FALSE(pm->AddPeer(8, "10.30.0.1:51821", "", {}, {}));  // no fallback target
  pm->Start();
  far.udpOn = false;
  auto r = Probe();
  ASSERT_EQ(r.size(), 2u);
  std::map<int, bool> got;
  // Keyed by site because the two results may arrive in either order.
  for (auto& rep : r) got[rep.site] = rep.connected;
  EXPECT_EQ(got, (std::map<int, bool>{{7, true}, {8, false}}));
  EXPECT_GT(far.ICMPRequests(), 0u);

  // A fallback installed by an endpoint update; an empty tunnel address keeps it.
  pm->UpdatePeerEndpoint(8, "10.30.0.1:51821", {"10.30.0.1"});
  // Had the empty address cleared the fallback set one line earlier, site 8 would be reported down
  // below, since UDP is still off.
  pm->UpdatePeerEndpoint(8, "10.30.0.1:51821", {""});
  pm->UpdatePeerEndpoint(99, "10.30.0.1:51821", {"10.30.0.1"});  // unknown: logged only
  r = Probe();
  got.clear();
  for (auto& rep : r) got[rep.site] = rep.connected;
  // Exact equality also proves that the update for the unknown site 99 did not register it.
  EXPECT_EQ(got, (std::map<int, bool>{{7, true}, {8, true}}));
}

TEST_F(PeerMonitorTest, AddingARegisteredSiteKeepsItsTester) {
  ASSERT_FALSE(pm->AddPeer(7, "10.20.0.1:51821", "203.0.113.7:51820", {}, {}));
  ASSERT_FALSE(pm->AddPeer(7, "10.99.0.1:51821", "198.51.100.1:51820", {}, {}));
  pm->Start();
  auto r = Probe();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].connected) << "still testing the first address";
  EXPECT_EQ(r[0].endpoint, "203.0.113.7:51820");
}

TEST_F(PeerMonitorTest, UpdatePeerEndpointRedirectsTheTester) {
  // No tunnel address is given, so there is no ICMP fallback and the UDP answer alone decides both
  // probes.
  ASSERT_FALSE(pm->AddPeer(7, "10.99.0.1:51821", "", {}, {}));
  pm->Start();
  EXPECT_FALSE(Probe().at(0).connected);
  pm->UpdatePeerEndpoint(7, "10.30.0.1:51821");
  EXPECT_TRUE(Probe().at(0).connected);
}

TEST_F(PeerMonitorTest, RemovedSiteKeepsItsLastStateAndReleasesItsPort) {
  ASSERT_FALSE(pm->AddPeer(7, "10.20.0.1:51821", "", {}, {}));
  pm->Start();
  ASSERT_TRUE(Probe().at(0).connected);
  pm->MarkPeerRelayed(7, true);
  // The tester's open connection holds one tracked port. It must be back to zero after RemovePeer,
  // or the probe stack would go on claiming packets for a site that is gone.
  EXPECT_EQ(pm->ProbeStack()->ActivePorts(), 1u);

  pm->RemovePeer(7);
  EXPECT_FALSE(pm->HasPeer(7));
  EXPECT_FALSE(pm->IsPeerRelayed(7));
  EXPECT_EQ(pm->ProbeStack()->ActivePorts(), 0u);
  EXPECT_TRUE(Probe().empty());
  // The link state and RTT outlive the site, unlike the relayed mark, which was dropped above.
  auto q = pm->GetConnectionQuality(7);
  EXPECT_TRUE(q.Connected);
  EXPECT_GT(q.RTT, 0ns);

  // Added again under the same id: starts from the old state until it is tested.
  ASSERT_FALSE(pm->AddPeer(7, "10.20.0.1:51821", "", {}, {}));
  EXPECT_TRUE(pm->GetConnectionQuality(7).Connected);
  EXPECT_TRUE(Probe().at(0).connected);
  pm->RemovePeer(7);
  pm->RemovePeer(7);  // harmless
}

TEST_F(PeerMonitorTest, IntervalsChangeOnlyExistingTesters) {
  ASSERT_FALSE(pm->AddPeer(7, "10.20.0.1:51821", "", {}, {}));
  // Site 7 exists at this point and site 8 does not, so 8 must come up with the default bounds.
  // The monitor is never started: bounds can be set and read on idle testers.
  pm->SetPeerInterval(10min, 10min);
  ASSERT_FALSE(pm->AddPeer(8, "10.30.0.1:51821", "", {}, {}));
  EXPECT_EQ(pm->PeerInterval(7), std::make_pair(Duration(10min), Duration(10min)));
  auto quiet = testsupport::QuietClientTiming();
  EXPECT_EQ(pm->PeerInterval(8), std::make_pair(quiet.minInterval, quiet.maxInterval));
  pm->ResetPeerInterval();
  EXPECT_EQ(pm->PeerInterval(7), std::make_pair(quiet.minInterval, quiet.maxInterval));
  EXPECT_FALSE(pm->PeerInterval(9));
}

TEST_F(PeerMonitorTest, ProbeWhileNotRunningOrAfterTheCallerLeft) {
  ASSERT_FALSE(pm->AddPeer(7, "10.20.0.1:51821", "", {}, {"10.20.0.1"}));
  EXPECT_TRUE(Probe().empty()) << "not running";
  pm->Start();
  far.udpOn = false;
  far.icmpOn = false;
  // The caller's context ends while the site is still being probed: nothing is reported.
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), 20ms);
  EXPECT_FALSE(pm->TriggerProbe(ctx));
  cancel();
  EXPECT_EQ(log.Size(), 0u);
}

TEST_F(PeerMonitorTest, CloseStopsEverythingAndLeavesTheTunnelAddressToTheSystem) {
  ASSERT_FALSE(pm->AddPeer(7, "10.20.0.1:51821", "", {}, {}));
  pm->Start();
  ASSERT_TRUE(Probe().at(0).connected);
  pm->Close();
  EXPECT_FALSE(pm->Running());
  EXPECT_FALSE(pm->HasNetstack());
  EXPECT_FALSE(pm->HasPeer(7));
  EXPECT_EQ(pm->ProbeStack()->ActivePorts(), 0u);
  EXPECT_TRUE(Probe().empty());
  EXPECT_TRUE(pm->GetConnectionQuality(7).Connected) << "the tables stay readable";
  // After Close the dialer fails exactly as it does when no stack was ever set up.
  EXPECT_EQ(pm->dial("udp", "10.20.0.1:51821").error().message(), "netstack not initialized");
  pm->Start();
  EXPECT_FALSE(pm->Running()) << "a closed monitor does not start again";

  // Turns a link-test request into an answer by overwriting its type byte, then sends it to the
  // tunnel address on port 50000, which no tester holds. With the monitor closed the packet has to
  // pass through to the system side of the device, where WaitWritten sees it.
  auto reply = BuildLinkTestRequest(1);
  reply[4] = kLinkTestReply;
  far.FromTunnel(packet::BuildUDP({A("10.20.0.1"), 51821}, {A("100.64.0.5"), 50000}, reply));
  ASSERT_TRUE(far.tun->WaitWritten(1));
  // TearDown closes once more, so Close has to be repeatable.
  pm->Close();  // twice
}

// ---- without a probe stack or collaborators ----

TEST(PeerMonitorDegraded, WithoutAStackTestersFailToStartAndProbesReportDown) {
  ReportLog log;
  auto reporter = log.Reporter();
  MonitorTiming t;
  t.client = testsupport::QuietClientTiming();
  // The IPv6 local address makes the set-up of the IPv4-only probe stack fail, and there is no
  // middle device either; the monitor must still be created.
  auto pm = PeerMonitor::NewPeerMonitor(nullptr, nullptr, "fd00::5", nullptr, reporter, {}, async::RealClock(), t);
  EXPECT_FALSE(pm->HasNetstack());
  ASSERT_FALSE(pm->AddPeer(7, "10.20.0.1:51821", "", {}, {"10.20.0.1"})) << "not running: nothing started yet";
  pm->Start();  // logs the start failure and goes on
  EXPECT_TRUE(pm->Running());
  // Before Start the same call succeeded because no tester was started. Now the tester starts
  // within AddPeer, so its error comes back to the caller.
  auto err = pm->AddPeer(8, "10.30.0.1:51821", "", {}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "netstack not initialized");
  EXPECT_TRUE(pm->HasPeer(8)) << "registered all the same";

  EXPECT_FALSE(pm->TriggerProbe(async::Context::Background()));
  auto all = log.All();
  // Both sites are probed and reported down, including site 8, whose tester failed to start.
  ASSERT_EQ(all.size(), 2u);
  for (auto& r : all) EXPECT_FALSE(r.connected);
  pm->Close();
}

TEST(PeerMonitorDegraded, NoReporterNoSignaler) {
  testsupport::FarSide far;
  MonitorTiming t;
  t.client = testsupport::QuietClientTiming();
  auto pm = PeerMonitor::NewPeerMonitor(nullptr, far.md, "100.64.0.5", nullptr, nullptr, {}, async::RealClock(), t);
  std::atomic<int> changes{0};
  pm->SetStatusChangeCallback([&](int64_t) { changes++; });
  ASSERT_FALSE(pm->AddPeer(7, "10.20.0.1:51821", "", {}, {}));
  pm->Start();
  EXPECT_FALSE(pm->TriggerProbe(async::Context::Background()));
  // The status-change callback does not depend on a reporter: one probe of one site still calls it
  // once.
  EXPECT_EQ(changes.load(), 1);
  EXPECT_TRUE(pm->GetConnectionQuality(7).Connected);
}

TEST(PeerMonitorDegraded, SettersWithoutAPathTester) {
  auto pm = PeerMonitor::NewPeerMonitor(nullptr, nullptr, "100.64.0.5", nullptr, nullptr, {"192.0.2.53:53"});
  // Passing here means that none of these calls needs a path tester, a middle device or a
  // registered site.
  pm->SetForceRelay(true);
  pm->SetPublicDNS({"192.0.2.54:53"});  // no path tester: stored only
  pm->SetLocalConnectionCallbacks([](int64_t, const std::string&) {}, [](int64_t) {});
  pm->Start();
  EXPECT_TRUE(pm->Running());
  pm->Close();
}

}  // namespace
}  // namespace tavren::peers::monitor
