/*
 * Checks splitting and coalescing against packets built byte by byte here. TCP, UDP and Flow
 * produce the input, GSO the matching header, and Out owns the output buffers and runs SplitPacket
 * on them. Results are judged with local sum helpers, where a correct checksum makes the covered
 * words fold to 0xffff. The split tests come first, then the refusals, then the rules for runs,
 * and the last test joins both directions by merging a flow and splitting it back into identical
 * packets.
 */
#include "platform/tun/offload_linux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace tavren::tun {
namespace {

using Bytes = std::vector<uint8_t>;

// The test's own RFC 1071 sum, written word by word, so the code under test is checked against a
// second implementation rather than against itself.
uint16_t Fold(uint64_t sum) {
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  // The loop is needed because adding the carry can itself carry: 0x1ffff becomes 0x10000 and then
  // 1.
  return uint16_t(sum);
}
uint64_t WordSum(const uint8_t* p, size_t n) {
  uint64_t s = 0;
  // Words are read high byte first, and an odd last byte becomes the high half of a word padded
  // with zero.
  for (size_t i = 0; i < n; i += 2) s += (uint64_t(p[i]) << 8) | (i + 1 < n ? p[i + 1] : 0);
  return s;
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v >> 16));
  Put16(p + 2, uint16_t(v));
}
// For IPv6 this is the fixed header alone, so a packet with extension headers needs its transport
// offset worked out by the test.
size_t IPHeaderLen(const Bytes& p) { return (p[0] >> 4) == 4 ? size_t(p[0] & 15) * 4 : 40; }
// The length is a parameter because it is the transport length, which is less than the IPv6
// payload length when extension headers are present.
uint64_t PseudoWords(const Bytes& p, uint8_t proto, size_t len) {
  bool v4 = (p[0] >> 4) == 4;
  return (v4 ? WordSum(&p[12], 8) : WordSum(&p[8], 32)) + proto + len;
}
// Sum over pseudo-header and transport bytes: 0xffff when the checksum in them is right.
uint16_t TransportWords(const Bytes& p, uint8_t proto) {
  size_t h = IPHeaderLen(p);
  return Fold(PseudoWords(p, proto, p.size() - h) + WordSum(&p[h], p.size() - h));
}
bool IPv4HeaderValid(const Bytes& p) { return Fold(WordSum(p.data(), IPHeaderLen(p))) == 0xffff; }

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kSyn = 0x02, kRst = 0x04, kCwr = 0x80;

// The defaults describe a plain ACK segment, so a test names just the fields it cares about. Both
// option sizes must be multiples of 4, because the headers store their lengths in 32-bit words.
struct TCPSpec {
  bool v6 = false;
  uint32_t seq = 1000;
  uint8_t flags = kAck;
  size_t payload = 100;
  uint16_t id = 7;
  uint16_t sport = 40000;
  uint8_t payload_seed = 0;
  size_t options = 12;  // a timestamp option's worth
  size_t ip_options = 0;
};

// A TCP segment with correct lengths and checksums, payload bytes counting from the seed.
Bytes TCP(const TCPSpec& s) {
  size_t iphl = s.v6 ? 40 : 20 + s.ip_options, thl = 20 + s.options;
  Bytes p(iphl + thl + s.payload);
  if (s.v6) {
    p[0] = 0x60;
    p[1] = 0x0a;  // some flow label, kept as is
    Put16(&p[4], uint16_t(thl + s.payload));
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    // Without options this is 0x45; ip_options = 4 gives 0x46.
    p[0] = uint8_t(0x40 | (iphl / 4));
    Put16(&p[2], uint16_t(p.size()));
    Put16(&p[4], s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
    for (size_t i = 20; i < iphl; i++) p[i] = 1;  // NOPs
    // The checksum bytes are still zero from the vector's initialization, so the sum can be taken
    // without clearing them first.
    Put16(&p[10], uint16_t(~Fold(WordSum(p.data(), iphl))));
  }
  uint8_t* t = &p[iphl];
  Put16(t, s.sport);
  Put16(t + 2, 5201);
  Put32(t + 4, s.seq);
  Put32(t + 8, 0x11223344);
  // The upper four bits hold the header length in words: 32 bytes give 0x80.
  t[12] = uint8_t((thl / 4) << 4);
  t[13] = s.flags;
  Put16(t + 14, 501);
  // Writes two NOPs, then option kind 8 with length 10 and one nonzero timestamp byte. With
  // options = 0 the loop does not run.
  for (size_t i = 20; i + 1 < thl; i += 12) t[i] = 1, t[i + 1] = 1, t[i + 2] = 8, t[i + 3] = 10, t[i + 4] = 9;
  // The step of 7 is odd, so the pattern repeats only after 256 bytes and a slice copied from a
  // nearby wrong offset is noticed.
  for (size_t i = 0; i < s.payload; i++) t[thl + i] = uint8_t(s.payload_seed + i * 7);
  // This has to come last, since the sum covers the header and payload written above.
  Put16(t + 16, uint16_t(~TransportWords(p, 6)));
  return p;
}

// Recomputes the checksums after a test edited a header field.
void Reseal(Bytes& p) {
  // Each field is cleared before its sum is taken, or the old checksum would be counted in. It
  // works for TCP alone: protocol 6 and the checksum at byte 16 are fixed.
  size_t h = IPHeaderLen(p);
  if ((p[0] >> 4) == 4) {
    Put16(&p[10], 0);
    Put16(&p[10], uint16_t(~Fold(WordSum(p.data(), h))));
  }
  Put16(&p[h + 16], 0);
  Put16(&p[h + 16], uint16_t(~TransportWords(p, 6)));
}

// The UDP checksum stays 0. Splitting computes it afresh, and the partial-checksum test fills the
// field itself.
Bytes UDP(bool v6, size_t payload) {
  size_t iphl = v6 ? 40 : 20;
  Bytes p(iphl + 8 + payload);
  if (v6) {
    p[0] = 0x60;
    Put16(&p[4], uint16_t(8 + payload));
    p[6] = 17;
    p[7] = 64;
    p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
  } else {
    p[0] = 0x45;
    Put16(&p[2], uint16_t(p.size()));
    Put16(&p[4], 300);
    p[8] = 64;
    p[9] = 17;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
    Put16(&p[10], uint16_t(~Fold(WordSum(p.data(), 20))));
  }
  Put16(&p[iphl], 53);
  Put16(&p[iphl + 2], 5353);
  Put16(&p[iphl + 4], uint16_t(8 + payload));
  for (size_t i = 0; i < payload; i++) p[iphl + 8 + i] = uint8_t(i * 13);
  return p;
}

// Output buffers with room in front, as the WireGuard device reads.
struct Out {
  // These bytes come out of the buffer's size: a 2048-byte buffer takes a packet of at most 2032.
  static constexpr size_t kOffset = 16;
  Out(size_t n, size_t size) : storage(n, Bytes(size)), spans(n), sizes(n) {
    // The spans point into the vectors held in storage, so a copied Out would still write into the
    // buffers of the one it was copied from.
    for (size_t i = 0; i < n; i++) spans[i] = storage[i];
  }
  // Meaningful for i below the count of a successful Split; other entries of sizes are not set by
  // it.
  Bytes Packet(size_t i) const { return Bytes(storage[i].begin() + kOffset, storage[i].begin() + kOffset + sizes[i]); }
  SplitResult Split(const VnetHeader& h, const Bytes& pkt) { return SplitPacket(h, pkt, spans, sizes, kOffset); }
  std::vector<Bytes> storage;
  std::vector<std::span<uint8_t>> spans;
  std::vector<size_t> sizes;
};

// hdr_len stays 0, which is fine for splitting, as SplitPacket derives the header lengths from the
// packet.
VnetHeader GSO(uint8_t type, uint16_t size, uint16_t csum_start) {
  VnetHeader h;
  h.flags = kVnetFlagNeedsCsum;
  h.gso_type = type;
  h.gso_size = size;
  h.csum_start = csum_start;
  h.csum_offset = type == kGSOUDPL4 ? 6 : 16;
  return h;
}

// The four 16-bit fields get different values, so a field written at one place and read from
// another is caught.
TEST(OffloadTest, VnetHeaderRoundTrip) {
  VnetHeader h = GSO(kGSOTCPv6, 1368, 40);
  h.hdr_len = 72;
  uint8_t b[kVnetHeaderSize];
  EncodeVnetHeader(h, b);
  VnetHeader d = DecodeVnetHeader(b);
  EXPECT_EQ(d.flags, h.flags);
  EXPECT_EQ(d.gso_type, h.gso_type);
  EXPECT_EQ(d.hdr_len, 72);
  EXPECT_EQ(d.gso_size, 1368);
  EXPECT_EQ(d.csum_start, 40);
  EXPECT_EQ(d.csum_offset, 16);
}

// A 64 KiB segment as the kernel hands it over, cut into MSS-sized packets: every field the
// segmentation changes, every checksum against the test's own sum, and the payload in order.
TEST(OffloadTest, SplitLargeTCPSegment) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    // Both counters start just below their limits. The identification reaches 0 at segment 16, and
    // the sequence number wraps at segment 3, where 3 * 1368 = 4104 passes the remaining 4096.
    TCPSpec s{.v6 = v6, .seq = 0xfffff000, .flags = kAck | kPsh | kFin, .id = 0xfff0};
    size_t iphl = v6 ? 40 : 20, thl = 32;
    // The largest payload the length fields can describe: 65483 bytes for IPv4, which counts its
    // own header, and 65503 for IPv6, which does not.
    s.payload = (v6 ? 65535 + 40 : 65535) - iphl - thl;
    Bytes big = TCP(s);
    // The kernel leaves only the pseudo-header sum in the checksum field; it must not matter.
    Put16(&big[iphl + 16], 0x1234);
    const uint16_t mss = 1368;
    // Comes to 48 for both versions, with 47 full segments and a last one of 1187 bytes (IPv4) or
    // 1207 (IPv6).
    size_t want = (s.payload + mss - 1) / mss;
    Out out(64, 2048);
    SplitResult r = out.Split(GSO(v6 ? kGSOTCPv6 : kGSOTCPv4, mss, uint16_t(iphl)), big);
    ASSERT_EQ(r.status, SplitStatus::kOk);
    ASSERT_EQ(r.count, want);
    for (size_t i = 0; i < r.count; i++) {
      SCOPED_TRACE(i);
      Bytes p = out.Packet(i);
      size_t len = i + 1 < want ? mss : s.payload - i * mss;
      ASSERT_EQ(p.size(), iphl + thl + len);
      if (v6) {
        EXPECT_EQ(Get16(&p[4]), thl + len);
      } else {
        EXPECT_EQ(Get16(&p[2]), p.size());
        EXPECT_EQ(Get16(&p[4]), uint16_t(0xfff0 + i));  // wraps past 0xffff
        EXPECT_TRUE(IPv4HeaderValid(p));
      }
      EXPECT_EQ(Get32(&p[iphl + 4]), uint32_t(0xfffff000u + i * mss));  // wraps past 2^32
      uint8_t flags = i + 1 < want ? kAck : kAck | kPsh | kFin;
      EXPECT_EQ(p[iphl + 13], flags);
      EXPECT_EQ(TransportWords(p, 6), 0xffff);
      EXPECT_EQ(0, std::memcmp(&p[iphl + thl], &big[iphl + thl + i * mss], len));
      EXPECT_EQ(0, std::memcmp(&p[iphl + 20], &big[iphl + 20], 12));  // options kept
    }
  }
}

// IPv6 with an extension header before TCP: csum_start says where TCP begins; the extension goes
// with every segment and counts in the payload length.
TEST(OffloadTest, SplitIPv6BehindAnExtensionHeader) {
  Bytes plain = TCP({.v6 = true, .payload = 3000});
  // The extension header is spliced in between the fixed header and TCP. The TCP checksum stays
  // right, since the pseudo-header counts neither the extension nor its length.
  Bytes big(plain.begin(), plain.begin() + 40);
  const uint8_t dest_opts[8] = {6, 0, 1, 4, 0, 0, 0, 0};  // next: TCP; PadN
  big.insert(big.end(), dest_opts, dest_opts + 8);
  big.insert(big.end(), plain.begin() + 40, plain.end());
  // 60 announces destination options; the 6 in their first byte then announces TCP.
  big[6] = 60;
  Put16(&big[4], uint16_t(big.size() - 40));
  Out out(4, 2048);
  SplitResult r = out.Split(GSO(kGSOTCPv6, 1000, 48), big);
  ASSERT_EQ(r.status, SplitStatus::kOk);
  ASSERT_EQ(r.count, 3u);
  for (size_t i = 0; i < 3; i++) {
    Bytes p = out.Packet(i);
    ASSERT_EQ(p.size(), 48 + 32 + 1000u);
    EXPECT_EQ(Get16(&p[4]), p.size() - 40);
    EXPECT_EQ(0, std::memcmp(&p[40], dest_opts, 8));
    size_t tcp_len = p.size() - 48;
    // TransportWords would start at byte 40 and take the extension header for TCP, so the sum is
    // spelled out from byte 48.
    EXPECT_EQ(Fold(PseudoWords(p, 6, tcp_len) + WordSum(&p[48], tcp_len)), 0xffff);
  }
  // Without the kernel's word on where TCP starts, the next header must be TCP.
  VnetHeader no_start = GSO(kGSOTCPv6, 1000, 48);
  // With the flag cleared csum_start is ignored, so SplitPacket sees next header 60 where it wants
  // TCP.
  no_start.flags = 0;
  EXPECT_EQ(out.Split(no_start, big).status, SplitStatus::kMalformed);
}

// Byte 33 is the TCP flags byte behind a 20-byte IPv4 header. Without the ECN bit in the type,
// SplitPacket would leave CWR on all three segments.
TEST(OffloadTest, SplitKeepsCWROnTheFirstSegmentOnlyWhenECNIsFlagged) {
  Bytes big = TCP({.flags = kAck | kCwr, .payload = 3000});
  Out out(4, 2048);
  SplitResult r = out.Split(GSO(kGSOTCPv4 | kGSOECN, 1000, 20), big);
  ASSERT_EQ(r.count, 3u);
  EXPECT_EQ(out.Packet(0)[33], kAck | kCwr);
  EXPECT_EQ(out.Packet(1)[33], kAck);
  EXPECT_EQ(out.Packet(2)[33], kAck);
}

TEST(OffloadTest, SplitUDPSegments) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Bytes big = UDP(v6, 5000);
    size_t iphl = v6 ? 40 : 20;
    Out out(8, 2048);
    SplitResult r = out.Split(GSO(kGSOUDPL4, 1200, uint16_t(iphl)), big);
    ASSERT_EQ(r.status, SplitStatus::kOk);
    // 5000 bytes at 1200 each give four full segments and one of 200. Unlike TCP there is no
    // sequence number, so order shows in the payload and, for IPv4, in the identification.
    ASSERT_EQ(r.count, 5u);
    for (size_t i = 0; i < 5; i++) {
      Bytes p = out.Packet(i);
      size_t len = i < 4 ? 1200 : 200;
      ASSERT_EQ(p.size(), iphl + 8 + len);
      EXPECT_EQ(Get16(&p[iphl + 4]), 8 + len);
      // A zero here would tell the receiver that no checksum was computed.
      EXPECT_NE(Get16(&p[iphl + 6]), 0);
      EXPECT_EQ(TransportWords(p, 17), 0xffff);
      if (!v6) {
        EXPECT_EQ(Get16(&p[4]), 300 + i);
        EXPECT_TRUE(IPv4HeaderValid(p));
      }
      EXPECT_EQ(0, std::memcmp(&p[iphl + 8], &big[iphl + 8 + i * 1200], len));
    }
  }
}

// No segmentation, only the checksum left to complete: what the kernel sends for small packets.
TEST(OffloadTest, CompletesPartialChecksum) {
  for (bool udp : {false, true}) {
    Bytes p = udp ? UDP(false, 301) : TCP({.payload = 301});  // odd length: the last byte is padded
    size_t field = 20 + (udp ? 6 : 16);
    // This is the state the kernel leaves: the pseudo-header sum, folded but not complemented. The
    // default gso_type in the header below then selects the copy without segmentation.
    Put16(&p[field], Fold(PseudoWords(p, udp ? 17 : 6, p.size() - 20)));
    VnetHeader h;
    h.flags = kVnetFlagNeedsCsum;
    h.csum_start = 20;
    h.csum_offset = udp ? 6 : 16;
    Out out(1, 2048);
    ASSERT_EQ(out.Split(h, p).status, SplitStatus::kOk);
    EXPECT_EQ(TransportWords(out.Packet(0), udp ? 17 : 6), 0xffff);
    EXPECT_EQ(out.Packet(0).size(), p.size());
  }
  // A UDP sum that comes out as 0 is sent as 0xffff (0 would mean "no checksum").
  Bytes p = UDP(false, 10);
  // The checksum and the last payload word are cleared so that rest holds the sum of everything
  // else, which the payload word then completes to 0xffff.
  Put16(&p[26], 0);
  Put16(&p[36], 0);
  uint16_t rest = Fold(PseudoWords(p, 17, 18) + WordSum(&p[20], 18));
  Put16(&p[36], uint16_t(0xffff - rest));  // the words now sum to 0xffff: the checksum is 0
  Put16(&p[26], Fold(PseudoWords(p, 17, 18)));
  VnetHeader h;
  h.flags = kVnetFlagNeedsCsum;
  h.csum_start = 20;
  h.csum_offset = 6;
  Out out(1, 2048);
  ASSERT_EQ(out.Split(h, p).status, SplitStatus::kOk);
  EXPECT_EQ(Get16(&out.Packet(0)[26]), 0xffff);
  // Without the flag the packet is passed on untouched.
  Out plain(1, 2048);
  // An all-default header asks for nothing, so even the partial sum in p has to come through
  // unchanged.
  ASSERT_EQ(plain.Split(VnetHeader{}, p).status, SplitStatus::kOk);
  EXPECT_EQ(plain.Packet(0), p);
}

// The good packet has 3052 bytes: 20 of IPv4, 32 of TCP and 3000 of payload. The cases start from
// an acceptable combination and spoil one thing, so the expected status can be tied to it.
TEST(OffloadTest, RefusesMalformed) {
  Bytes good = TCP({.payload = 3000});
  struct Case {
    std::string name;
    VnetHeader h;
    Bytes pkt;
    SplitStatus want;
  };
  // Edits a copy, so the cases do not affect each other. Checksums are not recomputed, as
  // SplitPacket does not verify them.
  auto with = [&](auto edit) {
    Bytes p = good;
    edit(p);
    return p;
  };
  VnetHeader tso = GSO(kGSOTCPv4, 1000, 20);
  VnetHeader partial_far;
  partial_far.flags = kVnetFlagNeedsCsum;
  // The field would start at 3042 + 16 = 3058, past the end of the 3052-byte packet.
  partial_far.csum_start = uint16_t(good.size() - 10);
  partial_far.csum_offset = 16;
  std::vector<Case> cases = {
      // clang-format off
      {"gso_size 0", GSO(kGSOTCPv4, 0, 20), good, SplitStatus::kMalformed},
      {"unknown gso type", GSO(3, 1000, 20), good, SplitStatus::kMalformed},
      {"TCPv6 type on IPv4", GSO(kGSOTCPv6, 1000, 20), good, SplitStatus::kMalformed},
      {"TCPv4 type on IPv6", GSO(kGSOTCPv4, 1000, 40), TCP({.v6 = true, .payload = 3000}), SplitStatus::kMalformed},
      {"UDP type on TCP", GSO(kGSOUDPL4, 1000, 20), good, SplitStatus::kMalformed},
      {"csum_start not the transport header", GSO(kGSOTCPv4, 1000, 24), good, SplitStatus::kMalformed},
      {"IPv4 header length below 20", tso, with([](Bytes& p) { p[0] = 0x44; }), SplitStatus::kMalformed},
      {"IPv4 header beyond the packet", tso, Bytes(good.begin(), good.begin() + 19), SplitStatus::kMalformed},
      {"IPv4 fragment", tso, with([](Bytes& p) { p[7] = 1; }), SplitStatus::kMalformed},
      {"TCP data offset below 5", tso, with([](Bytes& p) { p[32] = 0x40; }), SplitStatus::kMalformed},
      {"TCP header beyond the packet", tso, Bytes(good.begin(), good.begin() + 45), SplitStatus::kMalformed},
      {"no payload", tso, Bytes(good.begin(), good.begin() + 52), SplitStatus::kMalformed},
      {"not IP", tso, with([](Bytes& p) { p[0] = 0x55; }), SplitStatus::kMalformed},
      {"empty", tso, Bytes{}, SplitStatus::kMalformed},
      {"partial checksum field beyond the packet", partial_far, good, SplitStatus::kMalformed},
      {"segments larger than the buffers", GSO(kGSOTCPv4, 2100, 20), good, SplitStatus::kBufferTooSmall},
      {"whole packet larger than the buffer", VnetHeader{}, good, SplitStatus::kBufferTooSmall},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Room for 8 packets of 2032 bytes. At gso_size 1000 the good packet needs three of 1052,
    // while at 2100 the first would need 2152.
    Out out(8, 2048);
    EXPECT_EQ(out.Split(c.h, c.pkt).status, c.want) << c.name;
  }
}

// The count returned with the refusal is enough to retry: 10000 bytes at 1000 each need 10
// buffers, and the second call with exactly 10 succeeds on the same packet.
TEST(OffloadTest, TooManySegmentsLeavesThePacketForALargerBatch) {
  Bytes big = TCP({.payload = 10000});
  const Bytes copy = big;
  Out few(4, 2048);
  SplitResult r = few.Split(GSO(kGSOTCPv4, 1000, 20), big);
  EXPECT_EQ(r.status, SplitStatus::kTooManySegments);
  EXPECT_EQ(r.count, 10u);
  EXPECT_EQ(big, copy);
  Out enough(10, 2048);
  EXPECT_EQ(enough.Split(GSO(kGSOTCPv4, 1000, 20), big).count, 10u);
}

// ---- coalescing ----

std::vector<Bytes> Flow(bool v6, size_t n, size_t payload = 1368) {
  // Sequence numbers advance by the payload size and identifications by one, so the packets form a
  // single run until a test changes one. The seed makes the payloads differ from packet to packet.
  std::vector<Bytes> v;
  for (size_t i = 0; i < n; i++)
    v.push_back(TCP({.v6 = v6,
                     .seq = uint32_t(5000 + i * payload),
                     .payload = payload,
                     .id = uint16_t(100 + i),
                     .payload_seed = uint8_t(i)}));
  return v;
}

// The default limit of 128 exceeds the packet counts used here, so it does not cut a run short
// unless a test passes its own.
size_t RunLength(const std::vector<Bytes>& pkts, size_t max_count = 128) {
  std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
  return CoalesceRun(spans, max_count);
}

TEST(OffloadTest, CoalesceRules) {
  struct Case {
    std::string name;
    std::function<void(std::vector<Bytes>&, bool v6)> edit;
    size_t want;
  };
  // Replaces packet i with one built from s, but sets version, sequence number, identification and
  // seed to fit the flow. The case then differs just in what it names. Both values are captured by
  // copy, as the inner lambda runs after this call has returned.
  auto at = [](size_t i, TCPSpec s) {
    return [i, s](std::vector<Bytes>& v, bool v6) {
      TCPSpec t = s;
      t.v6 = v6;
      t.seq = uint32_t(5000 + i * 1368);
      t.id = uint16_t(100 + i);
      t.payload_seed = uint8_t(i);
      v[i] = TCP(t);
    };
  };
  std::vector<Case> cases = {
      // clang-format off
      {"a run of one flow", [](auto&, bool) {}, 6},
      {"gap in sequence", [](auto& v, bool v6) { v[3] = TCP({.v6 = v6, .seq = 5000 + 3 * 1368 + 1, .payload = 1368, .id = 103}); }, 3},
      {"other flow", at(2, {.payload = 1368, .sport = 40001}), 2},
      {"PSH ends the run after itself", at(2, {.flags = kAck | kPsh, .payload = 1368}), 3},
      {"FIN", at(2, {.flags = kAck | kFin, .payload = 1368}), 2},
      {"SYN", at(2, {.flags = kAck | kSyn, .payload = 1368}), 2},
      {"RST", at(2, {.flags = kAck | kRst, .payload = 1368}), 2},
      {"first with PSH stands alone", at(0, {.flags = kAck | kPsh, .payload = 1368}), 1},
      {"a short segment ends the run", at(2, {.payload = 1000}), 3},
      {"a longer one does not join", at(2, {.payload = 1400}), 2},
      {"pure ACK (no payload) does not join", at(2, {.payload = 0}), 2},
      {"other TCP options", at(2, {.payload = 1368, .options = 0}), 2},
      {"bad TCP checksum", [](auto& v, bool) { v[2].back() ^= 1; }, 2},
      {"bad checksum on the first", [](auto& v, bool) { v[0].back() ^= 1; }, 1},
      {"other ACK number", [](auto& v, bool v6) { v[2][(v6 ? 40 : 20) + 11] ^= 1; Reseal(v[2]); }, 2},
      {"other hop limit", [](auto& v, bool v6) { v[2][v6 ? 7 : 8] = 63; Reseal(v[2]); }, 2},
      {"other window", [](auto& v, bool v6) { v[2][(v6 ? 40 : 20) + 15] ^= 1; Reseal(v[2]); }, 2},
  };
  // clang-format on
  for (bool v6 : {false, true}) {
    // The edits change the packets in place, so a fresh flow of six is built per case. With packet
    // 2 edited, a result of 2 means it was refused, and 3 means it joined and closed the run.
    for (const auto& c : cases) {
      auto v = Flow(v6, 6);
      c.edit(v, v6);
      EXPECT_EQ(RunLength(v), c.want) << c.name << (v6 ? " (IPv6)" : " (IPv4)");
    }
  }
  // IPv4 only: identifications must count up; options and fragments are never merged.
  auto v = Flow(false, 4);
  // The identification is 150 where 102 would continue the run; all else fits, so this alone stops
  // it.
  v[2] = TCP({.seq = 5000 + 2 * 1368, .payload = 1368, .id = 150, .payload_seed = 2});
  EXPECT_EQ(RunLength(v), 2u);
  v = Flow(false, 4);
  // The first byte becomes 0x46, which ParseSegment does not accept, so the first packet goes
  // alone.
  v[0] = TCP({.seq = 5000, .payload = 1368, .id = 100, .ip_options = 4});
  EXPECT_EQ(RunLength(v), 1u);
  v = Flow(false, 4);
  // The header checksums are now stale, but ParseSegment turns fragments away before any sum is
  // taken.
  for (auto& p : v) p[6] |= 0x20;  // more fragments
  EXPECT_EQ(RunLength(v), 1u);
  // Bounds: the count given, and 64 KiB of merged packet.
  EXPECT_EQ(RunLength(Flow(false, 10), 4), 4u);
  // 52 header bytes plus 47 payloads make 64348. A 48th would bring the total to 65716, past the
  // 65535 that the IPv4 length field can hold.
  EXPECT_EQ(RunLength(Flow(false, 60)), (65535 - 52) / 1368);
  EXPECT_EQ(RunLength(Flow(false, 1)), 1u);
}

// Coalescing then splitting gives the original packets back, byte for byte; and the merged
// packet's partial checksum, completed as the kernel would, is right for the whole.
TEST(OffloadTest, CoalesceThenSplitRoundTrip) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    auto v = Flow(v6, 20);
    // The last packet is both short and pushed. Either would close a run, but it still joins as
    // the final member.
    v.back() = TCP({.v6 = v6,
                    .seq = uint32_t(5000 + 19 * 1368),
                    .flags = kAck | kPsh,
                    .payload = 700,
                    .id = 119,
                    .payload_seed = 19});
    std::vector<std::span<const uint8_t>> spans(v.begin(), v.end());
    ASSERT_EQ(CoalesceRun(spans, 128), 20u);
    // Sized for the largest IP and TCP headers, although this flow uses 52 bytes for IPv4 and 72
    // for IPv6 after the virtio-net header.
    uint8_t hdr[kMaxCoalescedHeaders];
    size_t n = BuildCoalescedHeaders(spans, hdr);
    VnetHeader h = DecodeVnetHeader(hdr);
    EXPECT_EQ(h.gso_type, v6 ? kGSOTCPv6 : kGSOTCPv4);
    EXPECT_EQ(h.gso_size, 1368);
    EXPECT_EQ(h.hdr_len, n - kVnetHeaderSize);
    Bytes merged(hdr + kVnetHeaderSize, hdr + n);
    // Just the payloads are appended, because the merged packet carries one set of headers at its
    // front.
    for (auto& p : v) merged.insert(merged.end(), p.begin() + long(TCPPayloadOffset(p)), p.end());
    EXPECT_EQ(merged.size(), n - kVnetHeaderSize + 19 * 1368 + 700);
    if (!v6) {
      EXPECT_TRUE(IPv4HeaderValid(merged));
    }

    Out out(32, 2048);
    SplitResult r = out.Split(h, merged);
    ASSERT_EQ(r.status, SplitStatus::kOk);
    ASSERT_EQ(r.count, v.size());
    // Full equality covers what merging dropped: the identifications, sequence numbers, lengths
    // and checksums of the later packets, all derived again from the first.
    for (size_t i = 0; i < v.size(); i++) EXPECT_EQ(out.Packet(i), v[i]) << i;

    // The same packet without segmentation takes the copying path, which sums over the whole
    // merged payload and so tests the partial checksum itself. Splitting would not, since it
    // overwrites that field.
    VnetHeader csum_only = h;
    csum_only.gso_type = kGSONone;
    csum_only.gso_size = 0;
    Out whole(1, 70000);
    ASSERT_EQ(whole.Split(csum_only, merged).status, SplitStatus::kOk);
    EXPECT_EQ(TransportWords(whole.Packet(0), 6), 0xffff);
  }
}

}  // namespace
}  // namespace tavren::tun
