/*
 * Checks the NAT at two levels: through a middle device over a fake TUN, where the rules choose
 * the packets, and on ExitNodeNAT or RewriteAddress directly, where result codes and single bytes
 * matter. Packets are built with valid checksums, sent through, and their checksums recomputed in
 * full, which tests the incremental updates against an independent calculation. A fake clock moves
 * time, so expiry tests do not wait. The fixture sends outbound packets through Read and replies
 * through Write.
 */
#include "daemon/internal/device/exit_node_nat.h"

#include <gtest/gtest.h>

#include <random>

#include "daemon/internal/device/middle_device.h"
#include "platform/packet/ip.h"
#include "tests/support/fake_tun.h"
#include "tests/support/addr_literal.h"

namespace tavren::device {
namespace {

using namespace std::chrono_literals;
using packet::BuildIPv4;
using packet::InternetChecksum;
using packet::Load16;
using packet::Store16;
using packet::TransportChecksum;

using tavren::testsupport::A;

const IPAddr kTarget = A("203.0.113.10");   // the relay server
const IPAddr kSecondary = A("100.90.1.2");  // the relay's tunnel address
const IPAddr kPrimary = A("100.64.0.5");    // our own tunnel address
// Neither the target nor a tunnel address: it stands for a host whose packets the inbound rule
// must pass over.
const IPAddr kElsewhere = A("198.51.100.3");

// Builds a TCP packet with a 20-byte header and no options. The data can be empty, which leaves
// the bare header.
std::vector<uint8_t> TCP(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport,
                         std::string_view data = "GET / HTTP/1.1\r\n") {
  std::vector<uint8_t> seg(20 + data.size());
  Store16(&seg[0], sport);
  Store16(&seg[2], dport);
  seg[7] = 1;      // sequence number
  seg[12] = 0x50;  // data offset: 5 words
  seg[13] = 0x18;  // PSH ACK
  Store16(&seg[14], 64240);
  std::copy(data.begin(), data.end(), seg.begin() + 20);
  // Has to be the last write to the segment: the sum covers all its bytes, and its own field must
  // still be zero while it is computed.
  Store16(&seg[16], TransportChecksum(src, dst, packet::kProtoTCP, seg));
  return BuildIPv4(src, dst, packet::kProtoTCP, seg, 0x1234);
}

// The seven payload bytes make the UDP length odd (15), so the checksum must also cope with a last
// half word.
std::vector<uint8_t> UDP(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport, bool checksum = true) {
  auto p = packet::BuildUDP({src, sport}, {dst, dport}, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7});
  // The UDP checksum is at byte 6 of the UDP header, so at 20 + 6 = 26 of the packet. Zero there
  // means that the datagram carries none.
  if (!checksum) Store16(&p[26], 0);
  return p;
}

// The ICMP checksum covers no IP addresses, so an address rewrite must leave it alone; the two
// ports that key a flow don't exist here.
std::vector<uint8_t> Echo(const IPAddr& src, const IPAddr& dst, uint8_t type) {
  const uint8_t payload[] = {'t', 'a', 'v', 'r', 'e', 'n', 'p', 'i', 'n', 'g'};
  return BuildIPv4(src, dst, packet::kProtoICMP, packet::BuildICMPEcho(type, 0x4242, 1, payload));
}

// Every checksum of the packet, recomputed from scratch over the whole packet.
void ExpectValidChecksums(const std::vector<uint8_t>& p, const char* what) {
  auto h = packet::ParseIPHeader(p, false).value();
  // Summing a block together with its own correct checksum gives zero, so the packet needs no
  // field cleared before the check.
  EXPECT_EQ(InternetChecksum(std::span<const uint8_t>(p).first(h.header_len)), 0) << what << ": IP header";
  auto body = std::span<const uint8_t>(p).subspan(h.header_len);
  switch (h.proto) {
    case packet::kProtoTCP: EXPECT_EQ(TransportChecksum(h.src, h.dst, h.proto, body), 0) << what << ": TCP"; break;
    case packet::kProtoUDP:
      if (Load16(&body[6]) != 0) {
        EXPECT_EQ(TransportChecksum(h.src, h.dst, h.proto, body), 0) << what << ": UDP";
      }
      break;
    case packet::kProtoICMP: EXPECT_EQ(InternetChecksum(body), 0) << what << ": ICMP"; break;
  }
}

// Fixed IPv4 offsets, the same ones RewriteAddress takes as pos; not usable on an IPv6 packet.
IPAddr Src(const std::vector<uint8_t>& p) { return IPAddr::From4(std::span<const uint8_t>(p).subspan(12, 4)); }
IPAddr Dst(const std::vector<uint8_t>& p) { return IPAddr::From4(std::span<const uint8_t>(p).subspan(16, 4)); }

// The NAT on a middle device over a fake TUN, with a fake clock.
class ExitNodeNATTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tun = std::make_shared<testing::FakeTun>();
    md = MiddleDevice::NewMiddleDevice(tun, clock);
    md->ConfigureExitNodeNAT(kTarget, kSecondary, kPrimary);
  }
  // The system sends the packet toward the tunnel; returns it as WireGuard reads it.
  std::vector<uint8_t> Out(std::vector<uint8_t> p) {
    // Read is asked to leave 16 bytes free in front, so the packet starts at buf[16] and sizes[0]
    // counts from there.
    tun->Inject(std::move(p));
    std::vector<uint8_t> buf(2048);
    std::vector<std::span<uint8_t>> bufs{buf};
    std::vector<size_t> sizes(1);
    EXPECT_EQ(md->Read(bufs, sizes, 16).value(), 1);
    return {buf.begin() + 16, buf.begin() + 16 + static_cast<std::ptrdiff_t>(sizes[0])};
  }
  // WireGuard delivers the packet; returns it as the system receives it.
  std::vector<uint8_t> In(std::vector<uint8_t> p) {
    // The packet sits behind 16 bytes of room, matching the offset given to Write.
    std::vector<uint8_t> buf(16);
    buf.insert(buf.end(), p.begin(), p.end());
    std::vector<std::span<uint8_t>> bufs{buf};
    EXPECT_EQ(md->Write(bufs, 16).value(), 1);
    return tun->Written().back();
  }

  // Declared before md, so it is destroyed after the device whose NAT reads it.
  async::FakeClock clock;
  std::shared_ptr<testing::FakeTun> tun;
  std::shared_ptr<MiddleDevice> md;
};

TEST_F(ExitNodeNATTest, TCPFlowIsTranslatedBothWays) {
  auto out = Out(TCP(kPrimary, 50000, kTarget, 443));
  EXPECT_EQ(Src(out), kSecondary);
  EXPECT_EQ(Dst(out), kTarget);
  ExpectValidChecksums(out, "outbound TCP");

  // One second short of the 300 s lifetime, with no packet in between to refresh the flow.
  clock.Advance(299s);
  auto reply = In(TCP(kTarget, 443, kSecondary, 50000, "HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(Dst(reply), kPrimary);
  EXPECT_EQ(Src(reply), kTarget);
  ExpectValidChecksums(reply, "inbound TCP");
}

TEST_F(ExitNodeNATTest, UDPWithAndWithoutChecksum) {
  for (bool checksum : {true, false}) {
    // Both rounds use port 40000, so the second finds the flow of the first; recording doesn't
    // depend on whether the datagram had a checksum.
    auto out = Out(UDP(kPrimary, 40000, kTarget, 53, checksum));
    EXPECT_EQ(Src(out), kSecondary);
    EXPECT_EQ(Load16(&out[26]) == 0, !checksum) << "a datagram without checksum keeps none";
    ExpectValidChecksums(out, checksum ? "UDP" : "UDP without checksum");
    auto reply = In(UDP(kTarget, 53, kSecondary, 40000, checksum));
    EXPECT_EQ(Dst(reply), kPrimary);
    EXPECT_EQ(Load16(&reply[26]) == 0, !checksum);
    ExpectValidChecksums(reply, "UDP reply");
  }
}

// A UDP datagram from kPrimary whose checksum, once its source is rewritten to kSecondary, computes
// to zero: found by trying the two payload bytes.
std::vector<uint8_t> UDPWhoseRewrittenChecksumIsZero() {
  // Changing one 16-bit word is enough: if the rest of the datagram sums to S, the word 0xffff - S
  // brings the total to 0xffff, whose complement is zero.
  for (uint32_t w = 0; w <= 0xffff; w++) {
    std::vector<uint8_t> payload{uint8_t(w >> 8), uint8_t(w)};
    auto rewritten = packet::BuildUDP({kSecondary, 40000}, {kTarget, 53}, payload);
    auto seg = std::span<uint8_t>(rewritten).subspan(20);
    // BuildUDP has already filled in a checksum; it must be cleared to see the raw computed value.
    Store16(&seg[6], 0);
    if (TransportChecksum(kSecondary, kTarget, packet::kProtoUDP, seg) == 0)
      return packet::BuildUDP({kPrimary, 40000}, {kTarget, 53}, payload);
  }
  ADD_FAILURE() << "no payload gives a zero checksum";
  return {};
}

TEST_F(ExitNodeNATTest, RewrittenUDPChecksumIsNeverZero) {
  // Zero in a UDP checksum means "no checksum": a computed zero must go out as 0xffff (RFC 768),
  // both through the NAT and through the rewrite alone.
  auto p = UDPWhoseRewrittenChecksumIsZero();
  // Stops here on an empty result, because the next lines read byte 26.
  ASSERT_FALSE(p.empty());
  // With a zero field RewriteAddress would skip the UDP checksum, and the case under test would
  // not be reached.
  ASSERT_NE(Load16(&p[26]), 0) << "the original carries a checksum";
  // A copy, because the rewrite is in place and the same datagram goes through the device
  // afterwards.
  auto direct = p;
  ASSERT_TRUE(RewriteAddress(direct, 12, kSecondary.As4()));
  EXPECT_EQ(Load16(&direct[26]), 0xffff);
  auto out = Out(p);
  EXPECT_EQ(Src(out), kSecondary);
  EXPECT_EQ(Load16(&out[26]), 0xffff);
  ExpectValidChecksums(out, "UDP with a zero rewritten checksum");
}

// The order of the rows matters. The first sends from port 40001 with the secondary already as
// source, which must not record a flow; the second would be translated if it had.
TEST_F(ExitNodeNATTest, PacketsLeftAlone) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool outbound;
  } cases[] = {
      // clang-format off
      {"source already the secondary", UDP(kSecondary, 40001, kTarget, 53), true},
      {"reply of a flow never rewritten", UDP(kTarget, 53, kSecondary, 40001), false},
      {"to the secondary from elsewhere", UDP(kElsewhere, 53, kSecondary, 40001), false},
      {"echo reply (ICMP has no flow)", Echo(kTarget, kSecondary, packet::kICMPEchoReply), false},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Comparing whole packets also shows that no checksum or other header byte was changed.
    auto got = c.outbound ? Out(c.packet) : In(c.packet);
    EXPECT_EQ(got, c.packet) << c.name;
  }
  // Nothing recorded a flow: a reply to 40001 from elsewhere stays untouched even after traffic from it.
  (void)Out(UDP(kPrimary, 40002, kTarget, 53));
  // This time port 40002 does have a recorded flow, so only the rule's comparison of the source
  // address keeps the packet from being translated.
  auto from_elsewhere = UDP(kElsewhere, 53, kSecondary, 40002);
  EXPECT_EQ(In(from_elsewhere), from_elsewhere);
}

TEST_F(ExitNodeNATTest, ICMPEchoLeavesFromTheSecondary) {
  auto out = Out(Echo(kPrimary, kTarget, packet::kICMPEchoRequest));
  EXPECT_EQ(Src(out), kSecondary);
  ExpectValidChecksums(out, "echo request");
  auto reply = Echo(kTarget, kSecondary, packet::kICMPEchoReply);
  // The request recorded no flow, so the reply keeps the secondary as destination and is not
  // handed to the primary address.
  EXPECT_EQ(Dst(In(reply)), kSecondary);
}

TEST_F(ExitNodeNATTest, ExpiryAndRefresh) {
  // Used without the device, because the result codes checked here are not visible through its
  // rules.
  ExitNodeNAT nat(clock);
  const IPv4Bytes sec = kSecondary.As4(), prim = kPrimary.As4();
  using O = ExitNodeNAT::OutboundResult;
  using I = ExitNodeNAT::InboundResult;
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> sends;  // times of outbound packets
    // Counted from the start of the case, like the send times. With sends at 0 and 999 ms the
    // recorded time stays 0, and a reply at 300,500 ms is too old. With sends at 0 and 1000 ms it
    // becomes 1000, and the age is 299,500 ms, still inside 300 s.
    std::chrono::milliseconds reply_at;
    I want;
  } cases[] = {
      // clang-format off
      {"reply within 300 s", {0ms}, 300'000ms, I::kTranslated},
      {"reply after 300 s", {0ms}, 300'001ms, I::kExpired},
      // A packet less than 1 s after the last refresh does not refresh the entry.
      {"refresh skipped under 1 s", {0ms, 999ms}, 300'500ms, I::kExpired},
      {"refreshed at 1 s", {0ms, 1000ms}, 300'500ms, I::kTranslated},
  };
  // clang-format on
  uint16_t port = 41000;
  for (const auto& c : cases) {
    // A new port per case, so an entry left by an earlier case can't answer for this one.
    port++;
    auto start = clock.Now();
    for (size_t i = 0; i < c.sends.size(); i++) {
      // Advances by the difference to an absolute time, so the steps already made in this case are
      // not counted twice.
      clock.Advance(start + c.sends[i] - clock.Now());
      auto p = UDP(kPrimary, port, kTarget, 53);
      EXPECT_EQ(nat.FixOutbound(p, sec), i == 0 ? O::kNewFlow : O::kRewritten) << c.name;
    }
    clock.Advance(start + c.reply_at - clock.Now());
    auto reply = UDP(kTarget, 53, kSecondary, port);
    auto before = reply;
    EXPECT_EQ(nat.FixInbound(reply, prim), c.want) << c.name;
    EXPECT_EQ(Dst(reply), c.want == I::kTranslated ? kPrimary : kSecondary) << c.name;
    if (c.want == I::kExpired) {
      EXPECT_EQ(reply, before);
      // The first late reply erased the entry, so the second finds nothing and causes no second
      // warning.
      EXPECT_EQ(nat.FixInbound(reply, prim), I::kUntouched) << "the entry is gone: warned once";
      auto again = UDP(kPrimary, port, kTarget, 53);
      EXPECT_EQ(nat.FixOutbound(again, sec), O::kNewFlow) << "the next packet of the flow records it anew";
    }
  }
}

TEST_F(ExitNodeNATTest, OldFlowsArePrunedWhenANewOneIsAdded) {
  ExitNodeNAT nat(clock);
  auto p1 = UDP(kPrimary, 1111, kTarget, 53);
  nat.FixOutbound(p1, kSecondary.As4());
  clock.Advance(301s);
  // Needs a port of its own: another packet from 1111 would refresh the old entry and prune
  // nothing. At 301 s the first flow is past its lifetime, so adding 2222 leaves one entry.
  auto p2 = UDP(kPrimary, 2222, kTarget, 53);
  nat.FixOutbound(p2, kSecondary.As4());
  EXPECT_EQ(nat.FlowCount(), 1u);
}

// Each row spoils one argument. An IPv4-mapped address counts as not IPv4 here, although it
// contains one.
TEST(ExitNodeNATConfig, NonIPv4ArgumentsInstallNothing) {
  struct Case {
    const char* name;
    IPAddr target, secondary, primary;
  } cases[] = {
      // clang-format off
      {"IPv6 target", A("2001:db8::10"), kSecondary, kPrimary},
      {"mapped primary", kTarget, kSecondary, A("::ffff:100.64.0.5")},
      {"mapped secondary", kTarget, A("::ffff:100.90.1.2"), kPrimary},
      {"no target", IPAddr(), kSecondary, kPrimary},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto tun = std::make_shared<testing::FakeTun>();
    auto md = MiddleDevice::NewMiddleDevice(tun);
    md->ConfigureExitNodeNAT(c.target, c.secondary, c.primary);
    // Goes to the usual target from the primary, so installed rules for these addresses would
    // change its source and fail the comparison.
    auto p = UDP(kPrimary, 40000, kTarget, 53);
    tun->Inject(p);
    std::vector<uint8_t> buf(2048);
    std::vector<std::span<uint8_t>> bufs{buf};
    std::vector<size_t> sizes(1);
    ASSERT_EQ(md->Read(bufs, sizes, 16).value(), 1);
    EXPECT_TRUE(std::equal(p.begin(), p.end(), buf.begin() + 16)) << c.name;
  }
}

TEST_F(ExitNodeNATTest, ClearRemovesTheRules) {
  md->ClearExitNodeNAT(kTarget, kSecondary);
  auto p = UDP(kPrimary, 40000, kTarget, 53);
  // The same kind of packet got the secondary as source while the rules were in place; now it must
  // come out byte for byte.
  EXPECT_EQ(Out(p), p);
  md->ClearExitNodeNAT(IPAddr(), IPAddr());  // no addresses: nothing to do
}

// A fragmented datagram: the first fragment carries the transport header and its checksum covers
// the whole datagram; later fragments carry payload where the ports would be. Rewriting must keep
// the reassembled datagram valid and must not touch later fragments' payload.
TEST(ExitNodeNATFragments, LaterFragmentsKeepTheirPayload) {
  async::FakeClock clock;
  ExitNodeNAT nat(clock);
  std::vector<uint8_t> data(64);
  // Ascending values, so a byte changed or moved by the rewrite would show in the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(0xA0 + i);
  auto whole = packet::BuildUDP({kPrimary, 40000}, {kTarget, 53}, data);
  auto segment = std::vector<uint8_t>(whole.begin() + 20, whole.end());  // 72 bytes
  // from has to be a multiple of 8, because the header stores the offset in units of 8 bytes: 40
  // is stored as 5. 0x2000 is the "more fragments" flag.
  auto fragment = [&](size_t from, size_t len, bool more) {
    auto p =
        BuildIPv4(kPrimary, kTarget, packet::kProtoUDP, std::span<const uint8_t>(segment).subspan(from, len), 0x7777);
    Store16(&p[6], static_cast<uint16_t>((more ? 0x2000 : 0) | (from / 8)));
    // The flags and offset changed after BuildIPv4 computed the header checksum, so it is cleared
    // and computed again.
    Store16(&p[10], 0);
    Store16(&p[10], InternetChecksum(std::span<const uint8_t>(p).first(20)));
    return p;
  };
  // 40 + 32 covers the 72 bytes of the datagram without gap or overlap.
  auto first = fragment(0, 40, true);
  auto second = fragment(40, 32, false);
  auto second_payload = std::vector<uint8_t>(second.begin() + 20, second.end());

  // This fragment holds only part of what its UDP checksum covers. The update still works, as it
  // needs the old checksum and the two addresses but not the payload.
  EXPECT_EQ(nat.FixOutbound(first, kSecondary.As4()), ExitNodeNAT::OutboundResult::kNewFlow);
  EXPECT_EQ(nat.FixOutbound(second, kSecondary.As4()), ExitNodeNAT::OutboundResult::kRewritten)
      << "a later fragment has no ports to key on";
  EXPECT_EQ(nat.FlowCount(), 1u);
  for (auto* p : {&first, &second}) {
    EXPECT_EQ(Src(*p), kSecondary);
    EXPECT_EQ(InternetChecksum(std::span<const uint8_t>(*p).first(20)), 0);
  }
  EXPECT_EQ(std::vector<uint8_t>(second.begin() + 20, second.end()), second_payload) << "payload untouched";
  std::vector<uint8_t> reassembled(first.begin() + 20, first.end());
  reassembled.insert(reassembled.end(), second.begin() + 20, second.end());
  // The proof for both fragments at once: the checksum changed in the first must match the payload
  // carried by both under the new source address.
  EXPECT_EQ(TransportChecksum(kSecondary, kTarget, packet::kProtoUDP, reassembled), 0);

  // A later fragment of a reply whose payload bytes look like the flow's port is not translated.
  auto reply_frag =
      BuildIPv4(kTarget, kSecondary, packet::kProtoUDP, std::vector<uint8_t>{0, 53, 0x9c, 0x40, 9, 9, 9, 9});
  // Offset 5 with no flag set makes this a last fragment starting at byte 40. Its bytes 2 and 3
  // are 0x9c40, which is 40000, the port recorded above; read as a UDP header it would match that
  // flow.
  Store16(&reply_frag[6], 5);
  Store16(&reply_frag[10], 0);
  Store16(&reply_frag[10], InternetChecksum(std::span<const uint8_t>(reply_frag).first(20)));
  auto before = reply_frag;
  EXPECT_EQ(nat.FixInbound(reply_frag, kPrimary.As4()), ExitNodeNAT::InboundResult::kUntouched);
  EXPECT_EQ(reply_frag, before);
}

// One row per refusal. A first byte of 0x44 declares a 16-byte header, below the minimum; 0x4f
// declares 60 bytes, more than the 35 of this packet.
TEST(RewriteAddressTest, MalformedPacketsAreUntouched) {
  auto good = UDP(kPrimary, 1, kTarget, 2);
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
  } cases[] = {
      // clang-format off
      {"too short", std::vector<uint8_t>(good.begin(), good.begin() + 19)},
      {"IPv6", packet::BuildUDP({A("fd00::1"), 1}, {A("fd00::2"), 2}, {})},
      {"header length 16", [&] { auto p = good; p[0] = 0x44; return p; }()},
      {"header length beyond packet", [&] { auto p = good; p[0] = 0x4f; return p; }()},
      {"already the new address", UDP(kSecondary, 1, kTarget, 2)},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The rewrite works in place, so it gets a copy and the row stays as the reference. Equality
    // shows that a refused packet has no partial change.
    auto p = c.packet;
    EXPECT_FALSE(RewriteAddress(p, 12, kSecondary.As4())) << c.name;
    EXPECT_EQ(p, c.packet) << c.name;
  }
  // A TCP packet too short for its checksum field still gets a valid IP header.
  auto tcp = TCP(kPrimary, 1, kTarget, 2, "");
  // 12 bytes of TCP remain, while its checksum sits at bytes 16 and 17. The packet is 32 bytes,
  // below the 40 that RewriteAddress asks for, so it skips the TCP update.
  tcp.resize(20 + 12);
  // The total length must match the shortened packet, and the header checksum has to be computed
  // again after that, or the final check would start from a bad header.
  Store16(&tcp[2], static_cast<uint16_t>(tcp.size()));
  Store16(&tcp[10], 0);
  Store16(&tcp[10], InternetChecksum(std::span<const uint8_t>(tcp).first(20)));
  EXPECT_TRUE(RewriteAddress(tcp, 12, kSecondary.As4()));
  EXPECT_EQ(InternetChecksum(std::span<const uint8_t>(tcp).first(20)), 0);
}

// Random and truncated packets through the NAT's parsers and rewrites: no crash, no read or write
// out of bounds (asan).
TEST(ExitNodeNATFuzz, RandomPackets) {
  async::FakeClock clock;
  // One table for the whole run, so later packets also meet flows recorded by earlier ones. The
  // clock stands still, so nothing expires.
  ExitNodeNAT nat(clock);
  // A fixed seed makes each run use the same packets, so a failure can be repeated.
  std::mt19937 rng(99);
  // An outbound packet, a reply and an ICMP packet: changes to well-formed packets get past the
  // first checks more often than pure noise would.
  std::vector<std::vector<uint8_t>> seeds = {TCP(kPrimary, 1, kTarget, 2), UDP(kTarget, 2, kSecondary, 1),
                                             Echo(kPrimary, kTarget, 8)};
  for (int i = 0; i < 20000; i++) {
    auto p = seeds[rng() % seeds.size()];
    // Runs before the cut below, while p is not empty; the remainder by p.size() would otherwise
    // divide by zero.
    for (int f = 0; f < 3; f++) p[rng() % p.size()] = static_cast<uint8_t>(rng());
    // The new size runs from 0 to the full length, both included, so empty packets and uncut ones
    // occur as well.
    p.resize(rng() % (p.size() + 1));
    (void)ReadablePorts(p);
    (void)IsLeakedPathTestDatagram(p);
    nat.FixOutbound(p, kSecondary.As4());
    // Gets the packet as FixOutbound left it, so the inbound path also sees rewritten input.
    nat.FixInbound(p, kPrimary.As4());
  }
}

}  // namespace
}  // namespace tavren::device
