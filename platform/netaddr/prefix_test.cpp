/*
 * Pins the text rules, the range arithmetic and the special ranges of Prefix, along with the IPv4
 * mask reader. The tables build their inputs through the parsers, so a parser fault can fail tests
 * further down as well. Mapped IPv6 forms recur throughout, because parsing a prefix turns them
 * into IPv4 while a plain address keeps its family until it is unmapped.
 */
#include "platform/netaddr/prefix.h"

#include <gtest/gtest.h>

namespace tavren::netaddr {
namespace {

TEST(PrefixParse, HostNetworkMask) {
  struct Case {
    const char* text;
    const char* host;
    const char* printed;
    const char* mask;
    int bits;
  } cases[] = {
      // clang-format off
      {"10.1.2.3/24", "10.1.2.3", "10.1.2.0/24", "255.255.255.0", 24},
      {"100.90.128.7/32", "100.90.128.7", "100.90.128.7/32", "255.255.255.255", 32},
      {"172.20.5.1/12", "172.20.5.1", "172.16.0.0/12", "255.240.0.0", 12},
      {"0.0.0.0/0", "0.0.0.0", "0.0.0.0/0", "0.0.0.0", 0},
      // The mapped form is the IPv4 range it maps, for every consumer.
      {"::ffff:10.0.0.9/120", "10.0.0.9", "10.0.0.0/24", "255.255.255.0", 24},
      {"::ffff:10.0.0.9/128", "10.0.0.9", "10.0.0.9/32", "255.255.255.255", 32},
      {"fd00:0:0::5/64", "fd00::5", "fd00::/64", "ffffffffffffffff0000000000000000", 64},
      {"::/0", "::", "::/0", "00000000000000000000000000000000", 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().message();
    EXPECT_EQ(p->Address().String(), c.host) << c.text;
    EXPECT_EQ(p->String(), c.printed) << c.text;
    EXPECT_EQ(p->MaskText(), c.mask) << c.text;
    EXPECT_EQ(p->Bits(), c.bits) << c.text;
  }
}

// Near misses for address, separator and length. 4294967320 is 2^32 + 24, which a 32-bit count
// that wraps would take for 24. The mapped rows with 95 and 0 fit an IPv6 length but fall short of
// the 96 that the mapped form needs.
TEST(PrefixParse, RefusesMalformed) {
  for (const char* text : {"",
                           "10.0.0.1",
                           "10.0.0.1/33",
                           "10.0.0.1/",
                           "10.0.0.1/-1",
                           "10.0.0.1/024",
                           "10.0.0.0/08",
                           " 10.0.0.0/24",
                           "10.0.0.0/24 ",
                           "10.0.0.0 /24",
                           "10.0.0.0/ 24",
                           "10.0.0/24",
                           "010.0.0.1/24",
                           "fd00::1/129",
                           "fe80::1%eth0/64",
                           "-interface/24",
                           "10.0.0.1/2x",
                           "10.0.0.1/24/24",
                           "::ffff:10.0.0.1/95",
                           "::ffff:10.0.0.1/0",
                           "10.0.0.1/4294967320"}) {
    EXPECT_FALSE(Prefix::Parse(text).ok()) << text;
  }
}

// A bare address gets the full length of its family, taken after unmapping, hence /32 and not /128
// for the mapped row. The last row shows that a text with a slash follows the ordinary prefix
// rules.
TEST(PrefixParseRange, BareAddressIsOneHost) {
  struct Case {
    const char* text;
    const char* printed;
  } cases[] = {
      // clang-format off
      {"10.0.0.7", "10.0.0.7/32"},
      {"fd00::7", "fd00::7/128"},
      {"::ffff:10.0.0.7", "10.0.0.7/32"},
      {"10.0.0.7/24", "10.0.0.0/24"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto p = Prefix::ParseRange(c.text);
    ASSERT_TRUE(p.ok()) << c.text;
    EXPECT_EQ(p->String(), c.printed);
  }
  EXPECT_FALSE(Prefix::ParseRange(" 10.0.0.7").ok());
  EXPECT_FALSE(Prefix::ParseRange("").ok());
}

TEST(Prefix, ContainsAndOverlapsStayInTheirFamily) {
  auto net = *Prefix::Parse("10.1.0.0/16");
  EXPECT_TRUE(net.Contains(*Addr::Parse("10.1.200.3")));
  EXPECT_FALSE(net.Contains(*Addr::Parse("10.2.0.1")));
  // The mapped spelling of an address inside the range is still IPv6 here, since Contains compares
  // families and does not unmap.
  EXPECT_FALSE(net.Contains(*Addr::Parse("::ffff:10.1.0.1")));
  EXPECT_TRUE(net.Overlaps(*Prefix::Parse("10.1.2.0/24")));
  // Overlap is asked both ways round, because the method has to pick the wider range whichever
  // side it is on.
  EXPECT_TRUE(Prefix::Parse("10.1.2.0/24")->Overlaps(net));
  EXPECT_FALSE(net.Overlaps(*Prefix::Parse("10.2.0.0/16")));
  EXPECT_TRUE(Prefix::Parse("::/0")->Contains(*Addr::Parse("fd00::1")));
  EXPECT_FALSE(Prefix::Parse("::/0")->Contains(*Addr::Parse("10.0.0.1")));
}

TEST(Prefix, MaskedEqualityIsSameRange) {
  // Equality includes the host bits, so the same network written with different hosts is unequal
  // until masked.
  EXPECT_NE(*Prefix::Parse("10.1.2.3/24"), *Prefix::Parse("10.1.2.0/24"));
  EXPECT_EQ(Prefix::Parse("10.1.2.3/24")->Masked(), *Prefix::Parse("10.1.2.0/24"));
  EXPECT_FALSE(Prefix::Of(*Addr::Parse("10.0.0.1"), 33).IsValid());
}

TEST(SpecialUse, DefaultLoopbackLinkLocalMulticastAndWhatTouchesThem) {
  struct Case {
    const char* range;
    const char* use;
  } cases[] = {
      // clang-format off
      {"0.0.0.0/0", "default"},        {"::/0", "default"},           {"::ffff:0.0.0.0/96", "default"},
      {"127.0.0.0/8", "loopback"},     {"127.0.0.1/32", "loopback"},  {"::1/128", "loopback"},
      {"0.0.0.0/1", "loopback"},       {"::/1", "loopback"},          {"169.254.0.0/16", "link-local"},
      {"169.254.7.7/32", "link-local"}, {"fe80::/64", "link-local"},  {"224.0.0.0/4", "multicast"},
      {"239.1.2.3/32", "multicast"},   {"ff02::1/128", "multicast"},  {"128.0.0.0/1", "link-local"},
      {"10.0.0.0/8", ""},              {"100.64.0.0/10", ""},         {"192.168.0.0/16", ""},
      {"fd00::/8", ""},                {"2001:db8::/32", ""},         {"0.0.0.0/2", ""},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(SpecialUse(*Prefix::Parse(c.range)), c.use) << c.range;
}

TEST(IPv4MaskBits, ContiguousOnly) {
  EXPECT_EQ(IPv4MaskBits("255.255.255.0"), 24);
  EXPECT_EQ(IPv4MaskBits("0.0.0.0"), 0);
  EXPECT_EQ(IPv4MaskBits("255.255.255.255"), 32);
  EXPECT_EQ(IPv4MaskBits("255.0.255.0"), -1);
  EXPECT_EQ(IPv4MaskBits("ffff::"), -1);
  EXPECT_EQ(IPv4MaskBits("garbage"), -1);
  EXPECT_EQ(IPv4MaskBits("255.255.255.128"), 25);
  EXPECT_EQ(IPv4MaskBits("255.255.255.254"), 31);
  // No leading one bits, so the count is 0 and the expected mask is 0, which differs from the
  // value.
  EXPECT_EQ(IPv4MaskBits("0.255.255.255"), -1);
  EXPECT_EQ(IPv4MaskBits("::ffff:255.255.0.0"), -1);  // the mapped form is the caller's to unmap
  EXPECT_EQ(IPv4MaskBits(Addr::Parse("::ffff:255.255.0.0")->Unmap()), 16);
  EXPECT_EQ(IPv4MaskBits(Addr()), -1);
}

}  // namespace
}  // namespace tavren::netaddr
