/*
 * These tests pin down address text parsing, Internet checksum arithmetic, and the building and
 * parsing of IPv4, IPv6, UDP and ICMP echo packets. Most parsing tests start from a packet made by
 * the matching builder, damage one field by its byte offset, and expect the parser to refuse it.
 * The builders are therefore tested along with the parsers: a fault in one shows up as a failed
 * round trip.
 */
#include "platform/netstack/ip.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/addr_literal.h"

namespace tavren::netstack {
namespace {

using tavren::testsupport::A;

TEST(IPAddrTest, ParseAndFamilies) {
  struct Case {
    const char* text;
    bool ok;
    int family;
    const char* printed;
  } cases[] = {
      {"100.64.0.1", true, 4, "100.64.0.1"},
      {"0.0.0.0", true, 4, "0.0.0.0"},
      {"2001:db8::1", true, 6, "2001:db8::1"},
      {"::ffff:10.0.0.1", true, 6, "::ffff:10.0.0.1"},
      {"256.1.1.1", false, 0, ""},
      {"1.2.3", false, 0, ""},
      {"", false, 0, ""},
      {"fe80::1%eth0", false, 0, ""},
      {"[::1]", false, 0, ""},
      {"10.0.0.1/32", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = IPAddr::Parse(c.text);
    // ASSERT rather than EXPECT, because the lines below read either the value or the error of r,
    // and only one of them exists.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_TRUE(r.error().Is(ErrorKind::kInvalid));
      continue;
    }
    EXPECT_EQ(r->Is4(), c.family == 4) << c.text;
    EXPECT_EQ(r->Is6(), c.family == 6) << c.text;
    EXPECT_EQ(r->String(), c.printed);
  }
}

TEST(IPAddrTest, MappedFormIsADifferentAddress) {
  IPAddr v4 = A("10.0.0.1");
  IPAddr mapped = A("::ffff:10.0.0.1");
  EXPECT_NE(v4, mapped);
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_EQ(mapped.Unmap(), v4);
  // Unmap leaves a plain IPv4 address as it is, so callers can apply it without testing first.
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_FALSE(IPAddr().IsValid());
  EXPECT_NE(IPAddr(), A("0.0.0.0"));
  EXPECT_TRUE(A("::").IsUnspecified());
}

// An IPv6 address needs brackets because 2001:db8::1:53 is itself a legal address, so its port
// could not be told apart. Brackets around IPv4 are refused, host names are not resolved, and
// 65536 is one past the largest 16-bit port.
TEST(AddrPortTest, Parse) {
  struct Case {
    const char* text;
    bool ok;
    const char* printed;
  } cases[] = {
      {"10.0.0.1:53", true, "10.0.0.1:53"},
      {"[2001:db8::1]:5353", true, "[2001:db8::1]:5353"},
      {"[::ffff:1.2.3.4]:1", true, "[::ffff:1.2.3.4]:1"},
      {"2001:db8::1:53", false, ""},
      {"10.0.0.1", false, ""},
      {"10.0.0.1:", false, ""},
      {"10.0.0.1:65536", false, ""},
      {"10.0.0.1:5a", false, ""},
      {"[10.0.0.1]:53", false, ""},
      {"host.example:53", false, ""},
  };
  for (const auto& c : cases) {
    auto r = AddrPort::Parse(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->String(), c.printed);
    }
  }
}

TEST(ChecksumTest, KnownVectors) {
  // RFC 1071 section 3 example: words 0001 f203 f4f5 f6f7 sum to 0xddf2 (checksum 0x220d).
  const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The raw sum is 0x2ddf0; folding the carry gives 0xddf0 + 2 = 0xddf2, and its complement is
  // 0x220d.
  EXPECT_EQ(InternetChecksum(data), 0x220d);
  // A header from the wire (Wikipedia's IPv4 checksum example): checksum 0xb861.
  uint8_t hdr[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                   0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(InternetChecksum(hdr), 0xb861);
  // With its own checksum stored, a valid header sums to 0xffff, whose complement is 0. This is
  // how a receiver verifies it.
  hdr[10] = 0xb8;
  hdr[11] = 0x61;
  EXPECT_EQ(InternetChecksum(hdr), 0);
  // Odd length pads with a zero byte.
  const uint8_t odd[] = {0x01, 0x02, 0x03};
  // The trailing 0x03 is the high byte of 0x0300, so the sum is 0x0402 and the result 0xfbfd.
  EXPECT_EQ(InternetChecksum(odd), static_cast<uint16_t>(~(0x0102 + 0x0300)));
}

// The word-at-a-time sum against the textbook one, 16 bits at a time: every length around the
// 8- and 32-byte steps, at every start alignment, and with sums that carry.
TEST(ChecksumTest, AgreesWithWordByWordSum) {
  std::vector<uint8_t> buf(300);
  // The multiplier 37 is odd, so the bytes run through all 256 values before repeating: 11, 48, 85
  // and so on.
  for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> ones(300, 0xff);
  for (const auto* data : {&buf, &ones}) {
    for (size_t start = 0; start < 8; start++) {
      for (size_t len = 0; start + len <= data->size(); len++) {
        std::span<const uint8_t> d(data->data() + start, len);
        // Starting at 0xfffe makes carries appear almost at once. The largest sum, 150 words of
        // 0xffff plus the start, is about 9.9 million, so the later cast to 32 bits loses nothing.
        uint64_t want = 0xfffe;
        for (size_t i = 0; i < len; i += 2) want += uint32_t(d[i] << 8 | (i + 1 < len ? d[i + 1] : 0));
        uint32_t got = ChecksumAdd(0xfffe, d);
        EXPECT_EQ(ChecksumFinish(got), ChecksumFinish(uint32_t(want)))
            << "start " << start << " len " << len;
      }
    }
  }
}

TEST(ChecksumTest, IncrementalUpdateAgreesWithRecomputation) {
  auto pkt = BuildUDP({A("10.1.2.3"), 1234}, {A("10.9.8.7"), 53}, std::vector<uint8_t>{1, 2, 3, 4, 5});
  const uint8_t new_src[4] = {100, 64, 200, 1};
  // Offset 10 is the IPv4 header checksum and 12 the source address. Both updates must run before
  // the new address is copied in, since they read the old one from the packet.
  uint16_t ip = ChecksumUpdate(Load16(&pkt[10]), std::span<const uint8_t>(&pkt[12], 4), new_src);
  // Offset 26 is the UDP checksum, 6 bytes into the header after 20 bytes of IPv4. It changes too
  // because it covers a pseudo-header holding the source address.
  uint16_t udp = ChecksumUpdate(Load16(&pkt[26]), std::span<const uint8_t>(&pkt[12], 4), new_src);
  std::copy_n(new_src, 4, &pkt[12]);
  Store16(&pkt[10], ip);
  Store16(&pkt[26], udp);
  EXPECT_EQ(InternetChecksum(std::span<const uint8_t>(pkt).first(20)), 0);
  EXPECT_TRUE(ParseUDP(pkt).has_value());
}

TEST(ParseTest, IPv4HeaderValidation) {
  auto good = BuildUDP({A("10.0.0.1"), 1}, {A("10.0.0.2"), 2}, std::vector<uint8_t>(4, 7));
  ASSERT_TRUE(ParseIPHeader(good));
  EXPECT_EQ(ParseIPHeader(good)->ttl, kDefaultTTL);

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
    bool parses;
  } cases[] = {
      {"unchanged", [](auto&) {}, true},
      {"trailing link padding", [](auto& p) { p.push_back(0); p.push_back(0); }, true},
      {"truncated below header", [](auto& p) { p.resize(19); }, false},
      {"truncated below total length", [](auto& p) { p.pop_back(); }, false},
      {"IHL 4", [](auto& p) { p[0] = 0x44; }, false},
      {"IHL beyond packet", [](auto& p) { p[0] = 0x4f; }, false},
      {"bad header checksum", [](auto& p) { p[10] ^= 1; }, false},
      {"version 5", [](auto& p) { p[0] = 0x55; }, false},
      {"total length below header", [](auto& p) { Store16(&p[2], 19); }, false},
  };
  // Each case damages its own copy of a 32-byte packet. IHL 4 claims a 16-byte header, below the
  // minimum of 20, and IHL 15 claims 60 bytes, more than the packet has. Two extra bytes are
  // accepted because the total length field still says 32.
  for (const auto& c : cases) {
    auto p = good;
    c.mutate(p);
    EXPECT_EQ(ParseIPHeader(p).has_value(), c.parses) << c.name;
  }
}

TEST(ParseTest, UDPValidation) {
  auto good = BuildUDP({A("10.0.0.1"), 1000}, {A("10.0.0.2"), 53}, std::vector<uint8_t>{'h', 'i'});
  auto d = ParseUDP(good);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->src, (AddrPort{A("10.0.0.1"), 1000}));
  EXPECT_EQ(d->dst, (AddrPort{A("10.0.0.2"), 53}));
  EXPECT_EQ(d->payload.size(), 2u);

  auto no_sum = good;
  Store16(&no_sum[26], 0);
  EXPECT_TRUE(ParseUDP(no_sum)) << "IPv4 UDP may carry no checksum";

  auto bad_sum = good;
  // Byte 28 is the first payload byte, so this shows that the checksum covers the data.
  bad_sum[28] ^= 0xff;
  EXPECT_FALSE(ParseUDP(bad_sum));

  auto bad_len = good;
  // Offset 24 is the UDP length, here far above the 10 bytes really present.
  Store16(&bad_len[24], 200);
  EXPECT_FALSE(ParseUDP(bad_len));

  auto frag = good;  // a first fragment: MF set
  frag[6] = 0x20;
  // The header checksum is recomputed, with its field zeroed first, so that the refusal comes from
  // the fragment flag and not from a bad checksum.
  Store16(&frag[10], 0);
  Store16(&frag[10], InternetChecksum(std::span<const uint8_t>(frag).first(20)));
  EXPECT_FALSE(ParseUDP(frag));

  auto v6 = BuildUDP({A("fd00::1"), 1000}, {A("fd00::2"), 53}, std::vector<uint8_t>{1});
  ASSERT_TRUE(ParseUDP(v6));
  // The IPv6 header is 40 bytes long, which puts the UDP checksum at offset 46.
  Store16(&v6[46], 0);
  EXPECT_FALSE(ParseUDP(v6)) << "IPv6 UDP must carry a checksum";
}

TEST(ParseTest, DestinationFromFixedOffsets) {
  auto v4 = BuildIPv4(A("1.1.1.1"), A("2.2.2.2"), kProtoTCP, {});
  EXPECT_EQ(PacketDestination(v4), A("2.2.2.2"));
  auto v6 = BuildIPv6(A("fd00::1"), A("fd00::2"), kProtoUDP, {});
  EXPECT_EQ(PacketDestination(v6), A("fd00::2"));
  // One byte short of the 20-byte IPv4 header, and below of the 40-byte IPv6 header, must yield
  // nothing rather than a partial address.
  EXPECT_FALSE(PacketDestination(std::span<const uint8_t>(v4).first(19)));
  EXPECT_FALSE(PacketDestination(std::span<const uint8_t>(v6).first(39)));
  // 0x50 puts 5 in the version nibble, so a packet that is long enough is still refused.
  std::vector<uint8_t> junk(40, 0x50);
  EXPECT_FALSE(PacketDestination(junk));
}

TEST(ParseTest, ICMPEcho) {
  const uint8_t payload[] = {'t', 'a', 'v'};
  auto m = BuildICMPEcho(kICMPEchoRequest, 0x1234, 7, payload);
  auto e = ParseICMPEcho(m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ident, 0x1234);
  EXPECT_EQ(e->seq, 7);
  EXPECT_EQ(e->payload.size(), 3u);
  // Byte 9 is the second payload byte. The change breaks the checksum, and passing false below
  // skips that check.
  m[9] ^= 1;
  EXPECT_FALSE(ParseICMPEcho(m));
  EXPECT_TRUE(ParseICMPEcho(m, false));
  auto unreach = BuildICMPEcho(3, 0, 0, {});
  EXPECT_FALSE(ParseICMPEcho(unreach));
  EXPECT_FALSE(ParseICMPEcho(std::span<const uint8_t>(m).first(7)));
}

}  // namespace
}  // namespace tavren::netstack
