/*
 * Pins the text rules for ranges and site-derived addresses. One table drives the canonical form
 * of a range, including input that must come back untouched. The second test changes a single site
 * record step by step, so each expectation depends on the assignments above it.
 */
#include "daemon/internal/peers/ranges.h"

#include <gtest/gtest.h>

namespace tavren::peers {
namespace {

TEST(Ranges, CanonicalRangeComparesNetworks) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // clang-format off
      {"10.0.0.0/24", "10.0.0.0/24"},
      {"10.0.0.1/24", "10.0.0.0/24"},
      {" 10.0.0.0/24 ", " 10.0.0.0/24 "},  // the one strict parser: blanks are not a range
      {"10.0.0.0/08", "10.0.0.0/08"},
      {"::ffff:10.0.0.1/120", "10.0.0.0/24"},
      {"10.1.2.3", "10.1.2.3/32"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.168.77.130/25", "192.168.77.128/25"},
      {"FD00::1/64", "fd00::/64"},
      {"fd00::1", "fd00::1/128"},
      {"10.0.0.0/33", "10.0.0.0/33"},  // not a range: kept as text
      {"host.example", "host.example"},
      {"10.0.0.0/", "10.0.0.0/"},
      {"", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    // EXPECT_EQ does not stop the loop, so the trace tells which input a failure belongs to.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalRange(c.in), c.want);
  }
  EXPECT_TRUE(SameRange("10.0.0.1/24", "10.0.0.0/24"));
  // The address is equal but the prefix length differs, so these are two networks.
  EXPECT_FALSE(SameRange("10.0.0.0/24", "10.0.0.0/25"));
}

TEST(Ranges, SiteDerivedValues) {
  EXPECT_EQ(normalizeServerRouteDestination("100.64.0.2"), "100.64.0.2/32");
  EXPECT_EQ(normalizeServerRouteDestination("100.64.0.2/24"), "100.64.0.2/24");
  EXPECT_EQ(normalizeServerRouteDestination("fd00::2"), "fd00::2");
  EXPECT_EQ(normalizeServerRouteDestination("name"), "name");
  EXPECT_EQ(normalizeServerRouteDestination(""), "");

  SiteConfig s;
  s.ServerIP = "100.64.0.2";
  s.ServerPort = 8080;
  s.RemoteSubnets = {"10.1.0.0/16", "10.2.0.0/16"};
  s.Aliases = {{"a", "10.1.0.5"}, {"b", "10.9.9.9"}};
  EXPECT_EQ(buildSiteAllowedIPs(s),
            (std::vector<std::string>{"100.64.0.2/32", "10.1.0.0/16", "10.2.0.0/16", "10.1.0.5/32", "10.9.9.9/32"}));
  EXPECT_EQ(linkTestAddress(s), "100.64.0.2:8081");
  s.ServerPort = 65535;
  EXPECT_EQ(linkTestAddress(s), "100.64.0.2:0");
  // The prefix must be cut off before the port is joined on, and serverAllowedIP must replace the
  // /24 with a host length.
  s.ServerIP = "100.64.0.2/24";
  EXPECT_EQ(linkTestAddress(s), "100.64.0.2:0");
  EXPECT_EQ(serverAllowedIP(s.ServerIP), "100.64.0.2/32");
  // The same steps for IPv6: brackets around the host in the link-test address, and /128 in place
  // of /64.
  s.ServerIP = "fd00::2/64";
  s.ServerPort = 1;
  EXPECT_EQ(linkTestAddress(s), "[fd00::2]:2");
  EXPECT_EQ(serverAllowedIP(s.ServerIP), "fd00::2/128");

  EXPECT_EQ(formatEndpoint(" site.example "), "site.example:51820");
  EXPECT_EQ(formatEndpoint("1.2.3.4:1000"), "1.2.3.4:1000");
  EXPECT_EQ(formatEndpoint(""), "");
  EXPECT_EQ(formatRelayEndpoint("relay.example"), "relay.example:21820");
}

}  // namespace
}  // namespace tavren::peers
