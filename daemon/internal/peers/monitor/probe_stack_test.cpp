/*
 * Checks the probe stack by feeding hand-built packets straight into it under a fake clock, then
 * through a PeerMonitor that sets the stack up itself. The fixture gives the stack one IPv4
 * address, a default route and no sender, so a test reads the outgoing echo from the stack, takes
 * its identifier and plays the remote site by passing an answer to handlePacket. A ping that has
 * to wait runs on a second thread meanwhile. Time moves only when a fixture test advances the
 * clock; the last test uses the real clock and a simulated far side.
 */
#include "daemon/internal/peers/monitor/probe_stack.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "daemon/internal/peers/monitor/monitor_test_support.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "platform/base/strings.h"
#include "platform/packet/ip.h"

namespace tavren::peers::monitor {
namespace {

using namespace std::chrono_literals;
using netstack::AddrPort;
using packet::BuildICMPEcho;
using packet::BuildIPv4;
using packet::BuildIPv6;
using packet::BuildUDP;
using netstack::IPAddr;
using testsupport::A;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Byte 4 of a link test message is its type, so overwriting it turns a request into a reply of the
// same length.
std::vector<uint8_t> LinkReply() {
  auto r = BuildLinkTestRequest(42);
  r[4] = kLinkTestReply;
  return {r.begin(), r.end()};
}

// A probe stack without a packet sender: the test reads what it sends.
class ProbeStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netstack::Options o;
    o.clock = &clock;
    stack = netstack::Stack::New(o);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the call
    // succeeded; SetReadDeadline and Close are checked the same way below.
    ASSERT_FALSE(stack->AddAddress(local));
    stack->AddDefaultRoute(4);
    ps->setStack(stack);
  }
  // The identifier of the echo request the stack sent last.
  uint16_t SentEchoIdent() {
    // Callers start the ping on another thread just before, so the echo may not be queued yet when
    // this read begins.
    auto p = stack->ReadOutbound();
    EXPECT_TRUE(p.ok());
    auto h = packet::ParseIPHeader(*p);
    EXPECT_TRUE(h && h->proto == packet::kProtoICMP);
    auto echo = packet::ParseICMPEcho(std::span<const uint8_t>(*p).subspan(h->header_len));
    EXPECT_TRUE(echo);
    EXPECT_EQ(echo->type, packet::kICMPEchoRequest);
    // Sequence and payload are spelled out instead of taken from kPingSequence and kPingPayload,
    // so a change to either constant fails here.
    EXPECT_EQ(echo->seq, 1);
    EXPECT_EQ(std::string(echo->payload.begin(), echo->payload.end()), "tavrenping");
    return echo->ident;
  }

  // Must stay ahead of `ps`, which keeps a reference to the clock: members are destroyed in
  // reverse order, so the clock outlives the stack that uses it.
  async::FakeClock clock;
  IPAddr local = A("100.64.0.5"), site = A("10.20.0.1");
  std::shared_ptr<probeStack> ps = std::make_shared<probeStack>(clock, local);
  std::shared_ptr<netstack::Stack> stack;
};

// Opens one UDP flow and one echo, then offers packets that miss them by a single property or
// cannot be parsed. A packet wrongly consumed would be lost to the host, and one wrongly passed on
// would leave a tester without its answer.
TEST_F(ProbeStackTest, HandlePacketTakesOnlyAnswersToOpenFlows) {
  auto conn = ps->dial("udp", "10.20.0.1:51821");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  const uint16_t port = (*conn)->LocalAddr().port;
  EXPECT_EQ((*conn)->RemoteAddr(), (AddrPort{site, 51821}));

  // An echo in flight to the site, so that its identifier is tracked.
  auto [pctx, pcancel] = async::WithCancel(async::Context::Background());
  // The 10 s run on the fake clock, which this test never advances, so the echo stays in flight
  // for the whole table.
  auto ping =
      std::async(std::launch::async, [&, pctx = pctx] { return ps->pingRelay(pctx, "10.20.0.1", "100.64.0.5", 10s); });
  // A failed ASSERT leaves the test body early, and the destructor of a std::async future waits
  // for its task. Declared after `ping`, this object is destroyed first and cancels the echo;
  // otherwise that wait would never end on a clock that stands still.
  struct Canceller {
    async::CancelFunc f;
    ~Canceller() { f(); }
  } stopPingOnFailure{pcancel};
  const uint16_t ident = SentEchoIdent();
  ASSERT_EQ(ps->ActiveICMPIdents(), 1u);

  auto reply = LinkReply();
  // The cases pass type 0, ICMP's echo reply, as a literal. The sequence is fixed at 1, the one
  // the stack sends.
  auto icmpReply = [&](IPAddr from, uint8_t type, uint16_t id) {
    return BuildIPv4(from, local, packet::kProtoICMP, BuildICMPEcho(type, id, 1, Bytes("tavrenping")));
  };
  auto udp = BuildUDP({site, 51821}, {local, port}, reply);
  auto shortHeader = udp;
  shortHeader[0] = 0x44;  // header length 16
  auto version5 = udp;
  // The first byte holds the version in its high half and the header length in 32-bit words in its
  // low half. 0x55 is thus version 5 with the usual 5 * 4 = 20 bytes, so only the version is
  // wrong.
  version5[0] = 0x55;
  auto tcp = BuildIPv4(site, local, packet::kProtoTCP, std::vector<uint8_t>(20, 0));
  auto truncatedICMP = icmpReply(site, 0, ident);
  // Keeps type, code and checksum but cuts off the identifier, which sits in bytes 4 and 5 of the
  // ICMP header.
  truncatedICMP.resize(20 + 4);
  auto truncatedUDP = udp;
  // Leaves the source port and cuts off the destination port, so the flow cannot be looked up.
  truncatedUDP.resize(20 + 2);

  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool consumed;
  };
  // Only the first row is consumed, so exactly one datagram waits for the Read below. No row holds
  // the valid echo reply, which would complete the ping too early.
  std::vector<Case> cases = {
      // clang-format off
      {"UDP from the tracked remote to the tracked port", udp, true},
      {"UDP to a port no tester holds", BuildUDP({site, 51821}, {local, static_cast<uint16_t>(port + 1)}, reply),
       false},
      {"host traffic from another address on the colliding port",
       BuildUDP({A("10.99.0.1"), 51821}, {local, port}, reply), false},
      {"UDP from the tracked address but another port", BuildUDP({site, 53}, {local, port}, reply), false},
      {"UDP to the tracked port on another local address",
       BuildUDP({site, 51821}, {A("100.90.1.2"), port}, reply), false},
      {"UDP over IPv6 to the tracked port", BuildUDP({A("fd00::1"), 51821}, {A("fd00::5"), port}, reply), false},
      {"TCP", tcp, false},
      {"ICMP echo request", icmpReply(site, packet::kICMPEchoRequest, ident), false},
      {"ICMP echo reply for an identifier not in flight", icmpReply(site, 0, static_cast<uint16_t>(ident + 1)),
       false},
      {"ICMP echo reply from another host", icmpReply(A("10.99.0.1"), 0, ident), false},
      {"ICMPv6", BuildIPv6(A("fd00::1"), A("fd00::5"), packet::kProtoICMPv6, std::vector<uint8_t>(8, 0)), false},
      {"IPv4 header length below 20", shortHeader, false},
      {"ICMP too short for its header", truncatedICMP, false},
      {"UDP too short for its ports", truncatedUDP, false},
      {"shorter than an IPv4 header", std::vector<uint8_t>(udp.begin(), udp.begin() + 19), false},
      {"IP version 5", version5, false},
      {"IPv6 shorter than its header", std::vector<uint8_t>(39, 0x60), false},
      {"empty", {}, false},
  };
  // clang-format on
  for (auto& c : cases) EXPECT_EQ(ps->handlePacket(c.packet), c.consumed) << c.name;

  // The consumed datagram reached the connection.
  uint8_t buf[64];
  ASSERT_FALSE((*conn)->SetReadDeadline(clock.Now() + 1s));
  auto n = (*conn)->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, kLinkTestSize);

  // The echo's own reply completes it and its identifier is released.
  auto good = icmpReply(site, packet::kICMPEchoReply, ident);
  EXPECT_TRUE(ps->handlePacket(good));
  // Returns only when the ping thread has finished, so the count checked next is settled.
  auto rtt = ping.get();
  ASSERT_TRUE(rtt.ok()) << rtt.error().message();
  EXPECT_EQ(ps->ActiveICMPIdents(), 0u);
  EXPECT_FALSE(ps->handlePacket(good)) << "no longer in flight";

  // A closed connection gives its port back.
  ASSERT_FALSE((*conn)->Close());
  EXPECT_EQ(ps->ActivePorts(), 0u);
  // The very datagram the first row consumed now belongs to the system.
  EXPECT_FALSE(ps->handlePacket(udp));
}

TEST_F(ProbeStackTest, DialAcceptsIPv4Only) {
  struct Case {
    const char* address;
    bool ok;
  };
  // Holds the accepted connections open; dropped at the end of each round, they would give their
  // ports back and the count below would be 0 instead of 2.
  std::vector<std::shared_ptr<Conn>> open;
  for (auto c : std::vector<Case>{{"10.20.0.1:51821", true},
                                  {"[::ffff:10.20.0.1]:51821", true},
                                  {"[fd00::1]:51821", false},
                                  {"site.example:51821", false},
                                  {"10.20.0.1", false}}) {
    auto conn = ps->dial("udp", c.address);
    EXPECT_EQ(conn.ok(), c.ok) << c.address;
    if (conn.ok()) {
      // The IPv4-mapped form must come out as the plain IPv4 address, since flows are matched
      // against the source of IPv4 packets.
      EXPECT_EQ((*conn)->RemoteAddr(), (AddrPort{site, 51821})) << c.address;
      EXPECT_EQ((*conn)->LocalAddr().addr, local);
      open.push_back(*conn);
    }
  }
  EXPECT_EQ(ps->ActivePorts(), 2u);

  ps->setStack(nullptr);
  auto none = ps->dial("udp", "10.20.0.1:51821");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "netstack not initialized");
  EXPECT_EQ(ps->PingTunnelIP(async::Context::Background(), "10.20.0.1", 1s).error().message(),
            "netstack not initialized");
}

// Nobody calls Close here: leaving the inner scope drops the last reference, and the connection's
// destructor has to release the port.
TEST_F(ProbeStackTest, ADroppedConnectionGivesItsPortBack) {
  {
    auto conn = ps->dial("udp", "10.20.0.1:51821");
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(ps->ActivePorts(), 1u);
  }
  EXPECT_EQ(ps->ActivePorts(), 0u);
}

// These are errors of the set-up, reported before any wait, so no second thread and no clock
// advance are needed.
TEST_F(ProbeStackTest, PingErrors) {
  auto bg = async::Context::Background();
  struct Case {
    const char* dst;
    const char* src;
    const char* prefix;
  };
  for (auto c : std::vector<Case>{
           {"bogus", "100.64.0.5", "invalid destination address: "},
           {"10.20.0.1", "bogus", "invalid local address: "},
           {"10.20.0.1", "100.64.0.9", "failed to bind ICMP endpoint: "},  // not the stack's
           {"10.20.0.1", "fd00::5", "failed to bind ICMP endpoint: "},
           {"fd00::1", "100.64.0.5", "failed to connect ICMP endpoint: "},
       }) {
    auto r = ps->pingRelay(bg, c.dst, c.src, 1s);
    ASSERT_FALSE(r.ok()) << c.dst << " from " << c.src;
    EXPECT_TRUE(base::HasPrefix(r.error().message(), c.prefix)) << r.error().message();
  }
  EXPECT_EQ(stack->OutboundQueued(), 0u) << "nothing was sent";
  EXPECT_EQ(ps->ActiveICMPIdents(), 0u);

  // This one has neither an address nor a stack, and the missing address is what gets reported.
  probeStack none(clock, IPAddr());
  EXPECT_EQ(none.PingTunnelIP(bg, "10.20.0.1", 1s).error().message(), "local tunnel IP not initialized");
}

TEST_F(ProbeStackTest, AnEchoWithAnotherSequenceTimesOut) {
  auto [pctx, pcancel] = async::WithCancel(async::Context::Background());
  auto ping =
      std::async(std::launch::async, [&, pctx = pctx] { return ps->pingRelay(pctx, "10.20.0.1", "100.64.0.5", 1s); });
  struct Canceller {
    async::CancelFunc f;
    ~Canceller() { f(); }
  } stopPingOnFailure{pcancel};
  const uint16_t ident = SentEchoIdent();
  // Consumed (its identifier is in flight) but not the answer.
  auto seq2 = BuildIPv4(site, local, packet::kProtoICMP, BuildICMPEcho(packet::kICMPEchoReply, ident, 2, {}));
  // handlePacket matches on address and identifier alone; the sequence is judged later by whoever
  // reads the reply, so this packet is taken and the ping still goes on waiting.
  EXPECT_TRUE(ps->handlePacket(seq2));
  // The ping thread may not have armed its time-out yet. Advancing first would start the 1 s from
  // the new time, and ping.get() would hang.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  auto r = ping.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "ping to 10.20.0.1 timed out");
}

TEST_F(ProbeStackTest, PingEndsWithItsContext) {
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  auto ping =
      std::async(std::launch::async, [&, ctx = ctx] { return ps->pingRelay(ctx, "10.20.0.1", "100.64.0.5", 1h); });
  // The identifier is not needed; reading the request ensures that the cancel hits an echo already
  // sent.
  SentEchoIdent();
  cancel();
  auto r = ping.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(async::ErrCanceled()));
  EXPECT_EQ(ps->ActiveICMPIdents(), 0u);
}

// ---- set-up through the monitor ----

TEST(ProbeStackSetup, LocalAddressMustBeIPv4) {
  struct Case {
    const char* localIP;
    bool stack;
  };
  for (auto c : std::vector<Case>{{"100.64.0.5", true},
                                  {"::ffff:100.64.0.5", true},
                                  {"fd00::5", false},
                                  {"100.64.0.5/32", false},
                                  {"", false}}) {
    // An unusable address does not stop the monitor from being created; it merely has no stack,
    // and dial says so.
    auto pm = PeerMonitor::NewPeerMonitor(nullptr, nullptr, c.localIP, nullptr, nullptr, {});
    EXPECT_EQ(pm->HasNetstack(), c.stack) << c.localIP;
    auto conn = pm->dial("udp", "10.20.0.1:51821");
    EXPECT_EQ(conn.ok(), c.stack) << c.localIP;
    if (!c.stack) {
      EXPECT_EQ(conn.error().message(), "netstack not initialized");
    }
    pm->Close();
  }
}

TEST(ProbeStackSetup, SenderInjectsTowardWireGuardAndTheRuleOutlivesClose) {
  testsupport::FarSide far;
  auto pm = PeerMonitor::NewPeerMonitor(nullptr, far.md, "100.64.0.5", nullptr, nullptr, {});
  auto conn = pm->dial("udp", "10.20.0.1:51821");
  ASSERT_TRUE(conn.ok());
  auto req = BuildLinkTestRequest(7);
  ASSERT_TRUE((*conn)->Write(req).ok());
  // Through the packet sender, the middle device and the far side's stack to its echo, and back.
  uint8_t buf[64];
  ASSERT_FALSE((*conn)->SetReadDeadline(async::RealClock().Now() + 10s));
  auto n = (*conn)->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(ParseLinkTestReply(std::span<const uint8_t>(buf, *n)), 7);
  ASSERT_EQ(far.Requests().size(), 1u);
  EXPECT_EQ(far.Requests()[0].first, (*conn)->LocalAddr());
  const uint16_t port = (*conn)->LocalAddr().port;
  EXPECT_TRUE(far.tun->Written().empty()) << "the reply did not reach the system";

  pm->Close();
  EXPECT_EQ(pm->ProbeStack()->ActivePorts(), 1u) << "a connection the monitor did not close keeps its port";
  (void)(*conn)->Close();
  // After Close, packets to the tunnel address pass through to the system.
  auto reply = BuildLinkTestRequest(8);
  reply[4] = kLinkTestReply;
  // Addresses and ports are those of the flow just closed, so only its removal from the table can
  // let this packet through.
  far.FromTunnel(BuildUDP({A("10.20.0.1"), 51821}, {A("100.64.0.5"), port}, reply));
  ASSERT_TRUE(far.tun->WaitWritten(1));
}

}  // namespace
}  // namespace tavren::peers::monitor
