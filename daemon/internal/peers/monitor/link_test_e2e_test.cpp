// Link tests end to end: the monitor's probe stack attached to a middle device over an in-memory TUN,
// WireGuard's side played by a second stack that holds the site's server address, echoes link-test
// datagrams and answers ICMP echoes.
#include <gtest/gtest.h>

#include "daemon/internal/peers/monitor/monitor_test_support.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "platform/packet/ip.h"

namespace tavren::peers::monitor {
namespace {

using namespace std::chrono_literals;
using netstack::AddrPort;
using packet::BuildICMPEcho;
using packet::BuildIPv4;
using packet::BuildUDP;
using testsupport::A;
using testsupport::FarSide;
using testsupport::Report;
using testsupport::ReportLog;

std::shared_ptr<PeerMonitor> NewMonitor(FarSide& far, std::shared_ptr<tunnel::PeerStatusReporter> reporter,
                                        ClientTiming timing) {
  MonitorTiming t;
  t.client = timing;
  return PeerMonitor::NewPeerMonitor(nullptr, far.md, "100.64.0.5", nullptr, std::move(reporter), {},
                                     async::RealClock(), t);
}

TEST(LinkTestEndToEnd, TheLoopFollowsTheTunnel) {
  FarSide far;
  ReportLog log;
  auto pm = NewMonitor(far, log.Reporter(), testsupport::FastClientTiming());
  // An Error is true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(pm->AddPeer(7, "10.20.0.1:51821", "203.0.113.7:51820", {}, {"10.20.0.1"}));
  pm->Start();

  // The search starts at report 0, so a report that came in before this wait counts as well.
  auto up = log.WaitFor(0, [](const Report& r) { return r.site == 7 && r.connected && r.rtt > 0ns; });
  ASSERT_TRUE(up) << "never reported connected";
  auto requests = far.Requests();
  ASSERT_FALSE(requests.empty());
  for (auto& [from, payload] : requests) {
    // Requests must leave from the monitor's own tunnel address, not from an address of the far
    // side.
    EXPECT_EQ(from.addr, A("100.64.0.5"));
    ASSERT_EQ(payload.size(), kLinkTestSize);
    EXPECT_EQ(payload[4], kLinkTestRequest);
  }

  // Without the echo the ICMP fallback keeps the site up.
  far.udpOn = false;
  // Both marks are taken after the switch, so that what follows is measured against a far side
  // that no longer echoes.
  size_t icmp = far.ICMPRequests();
  size_t mark = log.Size();
  ASSERT_TRUE(log.WaitFor(mark, [](const Report& r) { return r.connected; }));
  // The first report may still stem from a link test answered before the echo stopped; a second
  // one makes it likely that the fallback was at work, and the count below confirms it.
  ASSERT_TRUE(log.WaitFor(log.Size(), [](const Report& r) { return r.connected; }));
  EXPECT_GT(far.ICMPRequests(), icmp);

  // Nothing answers: reported down, the last RTT kept.
  far.icmpOn = false;
  mark = log.Size();
  // Takes several cycles, since a connected site is reported down only after three failed ones in
  // a row.
  auto down = log.WaitFor(mark, [](const Report& r) { return !r.connected; });
  ASSERT_TRUE(down);
  EXPECT_EQ(down->rtt, 0ns);
  EXPECT_EQ(down->endpoint, "203.0.113.7:51820");
  EXPECT_FALSE(pm->GetConnectionQuality(7).Connected);
  // The report carries an RTT of 0, while the quality query still returns the last one measured.
  EXPECT_GT(pm->GetConnectionQuality(7).RTT, 0ns);

  // Back again.
  far.udpOn = true;
  far.icmpOn = true;
  ASSERT_TRUE(log.WaitFor(log.Size(), [](const Report& r) { return r.connected && r.rtt > 0ns; }));

  // Closed before the check, so that the monitor has finished its work when the system side is
  // inspected.
  pm->Close();
  EXPECT_TRUE(far.tun->Written().empty()) << "no probe traffic reached the system";
}

TEST(LinkTestEndToEnd, HostTrafficOnACollidingPortReachesTheSystem) {
  FarSide far;
  ReportLog log;
  auto pm = NewMonitor(far, log.Reporter(), testsupport::QuietClientTiming());
  ASSERT_FALSE(pm->AddPeer(7, "10.20.0.1:51821", "", {}, {}));
  pm->Start();
  // One probe is enough to open the tracked flow; its request shows the far side which local port
  // the monitor uses.
  ASSERT_FALSE(pm->TriggerProbe(async::Context::Background()));
  ASSERT_FALSE(far.Requests().empty());
  const AddrPort tracked = far.Requests().front().first;
  const auto local = A("100.64.0.5"), site = A("10.20.0.1");

  std::vector<uint8_t> payload = {'h', 'o', 's', 't'};
  // Same local address and port as the tracked flow, but from another remote.
  auto hostUDP = BuildUDP({A("10.99.0.1"), 4000}, tracked, payload);
  // Comes from the site itself, but with an ident, 777, that should belong to no echo of the
  // monitor.
  auto hostEcho = BuildIPv4(site, local, packet::kProtoICMP, BuildICMPEcho(packet::kICMPEchoReply, 777, 1, {}));
  far.FromTunnel(hostUDP);
  far.FromTunnel(hostEcho);
  ASSERT_TRUE(far.tun->WaitWritten(2));
  // Both packets must arrive unchanged, byte for byte, and in the order they were sent.
  EXPECT_EQ(far.tun->Written(), (std::vector<std::vector<uint8_t>>{hostUDP, hostEcho}));

  // A reply on the tracked flow is still taken (the rules run on the writing thread).
  auto reply = BuildLinkTestRequest(5);
  reply[4] = kLinkTestReply;
  far.FromTunnel(BuildUDP({site, 51821}, tracked, reply));
  // Still the two host packets: the reply was taken by its flow, although its stamp of 5 answers
  // no request. No wait is needed, as the decision falls before FromTunnel returns.
  EXPECT_EQ(far.tun->Written().size(), 2u);
  pm->Close();
}

TEST(LinkTestEndToEnd, EchoThroughTheTunnel) {
  FarSide far;
  auto pm = NewMonitor(far, nullptr, testsupport::QuietClientTiming());
  // Needs neither a peer nor a started loop.
  auto rtt = pm->PingTunnelIP(async::Context::Background(), "10.20.0.1", 5s);
  ASSERT_TRUE(rtt.ok()) << rtt.error().message();
  EXPECT_GT(*rtt, 0ns);
  EXPECT_EQ(far.ICMPRequests(), 1u);

  // Nothing answers at this address, so the short time-out must end the call.
  auto lost = pm->PingTunnelIP(async::Context::Background(), "10.99.0.1", 30ms);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message(), "ping to 10.99.0.1 timed out");
  // Idents are given back after an answer as well as after a time-out.
  EXPECT_EQ(pm->ProbeStack()->ActiveICMPIdents(), 0u);
  pm->Close();
}

}  // namespace
}  // namespace tavren::peers::monitor
