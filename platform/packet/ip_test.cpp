/*
 * Exercises the parsers on packets made by the builders, then on copies with a byte or field
 * altered, so a refusal points to that change. The fixed offsets follow from the header sizes: in
 * IPv4 packets the UDP header starts at 20 and its payload at 28, and in IPv6 packets the UDP
 * header starts at 40.
 */
#include "platform/packet/ip.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/addr_literal.h"

namespace tavren::packet {
namespace {

using tavren::testsupport::A;

TEST(ParseTest, IPv4HeaderValidation) {
  // 20 + 8 + 4 = 32 bytes, which is also the total length field, so dropping one byte is enough to
  // make the packet too short.
  auto good = BuildUDP({A("10.0.0.1"), 1}, {A("10.0.0.2"), 2}, std::vector<uint8_t>(4, 7));
  ASSERT_TRUE(ParseIPHeader(good));
  EXPECT_EQ(ParseIPHeader(good)->ttl, kDefaultTTL);

  // The header length cases give 4 * 4 = 16, below the minimum, and 15 * 4 = 60, beyond the 32
  // bytes present; both fail before the checksum is summed.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
    bool parses;
  } cases[] = {
      // clang-format off
      {"unchanged", [](auto&) {}, true},
      {"trailing link padding",
       [](auto& p) {
         p.push_back(0);
         p.push_back(0);
       },
       true},
      {"truncated below header", [](auto& p) { p.resize(19); }, false},
      {"truncated below total length", [](auto& p) { p.pop_back(); }, false},
      {"IHL 4", [](auto& p) { p[0] = 0x44; }, false},
      {"IHL beyond packet", [](auto& p) { p[0] = 0x4f; }, false},
      {"bad header checksum", [](auto& p) { p[10] ^= 1; }, false},
      {"version 5", [](auto& p) { p[0] = 0x55; }, false},
      {"total length below header", [](auto& p) { Store16(&p[2], 19); }, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one mutation from leaking into the next.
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
  // Byte 28 is the first payload byte: the IPv4 header checksum does not cover it, so only the UDP
  // checksum can catch the change.
  bad_sum[28] ^= 0xff;
  EXPECT_FALSE(ParseUDP(bad_sum));

  auto bad_len = good;
  // The segment is 8 + 2 = 10 bytes, so 200 fails the length check before any checksum is taken.
  Store16(&bad_len[24], 200);
  EXPECT_FALSE(ParseUDP(bad_len));

  auto frag = good;  // a first fragment: MF set
  frag[6] = 0x20;
  // The header checksum is recomputed over a zeroed field so that the packet is refused for being
  // a fragment, not for a bad sum.
  Store16(&frag[10], 0);
  Store16(&frag[10], InternetChecksum(std::span<const uint8_t>(frag).first(20)));
  EXPECT_FALSE(ParseUDP(frag));

  auto v6 = BuildUDP({A("fd00::1"), 1000}, {A("fd00::2"), 53}, std::vector<uint8_t>{1});
  ASSERT_TRUE(ParseUDP(v6));
  Store16(&v6[46], 0);
  EXPECT_FALSE(ParseUDP(v6)) << "IPv6 UDP must carry a checksum";
}

TEST(ParseTest, DestinationFromFixedOffsets) {
  auto v4 = BuildIPv4(A("1.1.1.1"), A("2.2.2.2"), kProtoTCP, {});
  EXPECT_EQ(PacketDestination(v4), A("2.2.2.2"));
  auto v6 = BuildIPv6(A("fd00::1"), A("fd00::2"), kProtoUDP, {});
  EXPECT_EQ(PacketDestination(v6), A("fd00::2"));
  EXPECT_FALSE(PacketDestination(std::span<const uint8_t>(v4).first(19)));
  EXPECT_FALSE(PacketDestination(std::span<const uint8_t>(v6).first(39)));
  // 40 bytes are enough for either family, so the version nibble 5 alone decides.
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
  // Byte 9 is the second payload byte, after the 8-byte ICMP header.
  m[9] ^= 1;
  EXPECT_FALSE(ParseICMPEcho(m));
  EXPECT_TRUE(ParseICMPEcho(m, false));
  // Type 3 comes with a valid checksum here, so the type alone causes the refusal.
  auto unreach = BuildICMPEcho(3, 0, 0, {});
  EXPECT_FALSE(ParseICMPEcho(unreach));
  EXPECT_FALSE(ParseICMPEcho(std::span<const uint8_t>(m).first(7)));
}

}  // namespace
}  // namespace tavren::packet
