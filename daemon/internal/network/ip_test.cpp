#include "daemon/internal/network/ip.h"

#include <gtest/gtest.h>

namespace tavren::network {
namespace {

TEST(ParsePrefix, HostNetworkMask) {
  struct Case {
    const char* text;
    const char* host;
    const char* network;
    const char* mask;
    int bits;
  } cases[] = {
      {"10.1.2.3/24", "10.1.2.3", "10.1.2.0", "255.255.255.0", 24},
      {"100.90.128.7/32", "100.90.128.7", "100.90.128.7", "255.255.255.255", 32},
      {"172.20.5.1/12", "172.20.5.1", "172.16.0.0", "255.240.0.0", 12},
      {"0.0.0.0/0", "0.0.0.0", "0.0.0.0", "0.0.0.0", 0},
      {"::ffff:10.0.0.9/120", "10.0.0.9", "10.0.0.0", "255.255.255.0", 24},
      {"fd00:0:0::5/64", "fd00::5", "fd00::", "ffffffffffffffff0000000000000000", 64},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().message();
    EXPECT_EQ(p->addr.String(), c.host) << c.text;
    EXPECT_EQ(p->Network().String(), c.network) << c.text;
    EXPECT_EQ(p->MaskText(), c.mask) << c.text;
    EXPECT_EQ(p->bits, c.bits) << c.text;
  }
}

TEST(ParsePrefix, RejectsMalformed) {
  for (const char* text : {"", "10.0.0.1", "10.0.0.1/33", "10.0.0.1/", "10.0.0.1/-1", "10.0.0.1/024",
                           " 10.0.0.1/24", "10.0.0.1/24 ", "10.0.0/24", "010.0.0.1/24", "fd00::1/129",
                           "fe80::1%eth0/64", "-interface/24", "10.0.0.1/2x"}) {
    EXPECT_FALSE(ParsePrefix(text).ok()) << text;
  }
}

TEST(IPv4MaskBits, ContiguousOnly) {
  EXPECT_EQ(IPv4MaskBits("255.255.255.0"), 24);
  EXPECT_EQ(IPv4MaskBits("0.0.0.0"), 0);
  EXPECT_EQ(IPv4MaskBits("255.255.255.255"), 32);
  EXPECT_EQ(IPv4MaskBits("255.0.255.0"), -1);
  EXPECT_EQ(IPv4MaskBits("garbage"), -1);
}

TEST(ValidInterfaceName, LettersThenLettersAndDigits) {
  for (const char* ok : {"utun0", "utun255", "en0", "lo0", "bridge100", "eth0"}) EXPECT_TRUE(ValidInterfaceName(ok)) << ok;
  for (const char* bad : {"", "0utun", "-interface", "utun5;rm", "utun 5", "utun5\n", "a-b", "abcdefghijklmnop"}) {
    EXPECT_FALSE(ValidInterfaceName(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavren::network
