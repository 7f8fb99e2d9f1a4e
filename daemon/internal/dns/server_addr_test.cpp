/*
 * Table-driven checks of three helpers: one completes a DNS server text to host:port, one does so
 * for a whole list, and one picks a host address from a subnet. Unusable input gives an empty
 * string from the first, a dropped entry from the second, and an error with a known prefix from
 * the third.
 */
#include "daemon/internal/dns/server_addr.h"

#include <gtest/gtest.h>

namespace tavren::dns {
namespace {

// A bare IPv6 address has to gain brackets before the port, since ::1:53 would itself read as an
// address. A trailing colon counts as no port.
TEST(ServerAddrTest, Normalize) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"8.8.8.8", "8.8.8.8:53"},
           {"8.8.8.8:", "8.8.8.8:53"},
           {" 8.8.8.8:5353 ", "8.8.8.8:5353"},
           {"::1", "[::1]:53"},
           {"[::1]", "[::1]:53"},
           {"[::1]:5353", "[::1]:5353"},
           {"[2001:db8::53]:", "[2001:db8::53]:53"},
           {":53", ""},
           {"", ""},
           {"   ", ""},
           {"[]", ""},
           {"dns.example", "dns.example:53"},
           {"dns.example:853", "dns.example:853"},
       })
    EXPECT_EQ(NormalizeDNSServerAddr(c.in), c.out) << "input " << c.in;
}

TEST(ServerAddrTest, NormalizeList) {
  EXPECT_TRUE(NormalizeDNSServerAddrs({}).empty());
  EXPECT_EQ(NormalizeDNSServerAddrs({"1.1.1.1", " ", "1.1.1.1:53", "::1", ":53", "[::1]:53", "9.9.9.9"}),
            (std::vector<std::string>{"1.1.1.1:53", "[::1]:53", "9.9.9.9:53"}));
}

TEST(ServerAddrTest, PickIPFromSubnet) {
  struct Case {
    std::string subnet;
    std::string ip;  // empty: an error whose text begins with errPrefix
    std::string errPrefix;
  };
  for (const auto& c : std::vector<Case>{
           {"100.90.128.0/24", "100.90.128.1", ""},
           {"100.90.128.5/24", "100.90.128.6", ""},
           // Host bits set near the end of the subnet: stay inside it, never on its broadcast address.
           {"100.90.128.254/24", "100.90.128.1", ""},
           {"100.90.128.255/24", "100.90.128.1", ""},
           {"100.90.128.77/16", "100.90.128.78", ""},
           {"10.0.0.0/31", "10.0.0.1", ""},
           {"10.0.0.1/31", "10.0.0.0", ""},
           {"10.0.0.1/32", "", "no valid IP address found in subnet: 10.0.0.1/32"},
           {"255.255.255.255/32", "", "no valid IP address found in subnet"},
           {"fd00::/64", "fd00::1", ""},
           {"100.90.128.0", "", "invalid subnet: "},
           {"100.90.128.0/33", "", "invalid subnet: "},
           {"nonsense/24", "", "invalid subnet: "},
           {"100.90.128.0/", "", "invalid subnet: "},
       }) {
    auto r = PickIPFromSubnet(c.subnet);
    if (c.ip.empty()) {
      ASSERT_FALSE(r.ok()) << c.subnet;
      // rfind from position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(r.error().message().rfind(c.errPrefix, 0), 0u) << r.error().message();
    } else {
      ASSERT_TRUE(r.ok()) << c.subnet << ": " << r.error().message();
      EXPECT_EQ(r->String(), c.ip) << c.subnet;
    }
  }
}

}  // namespace
}  // namespace tavren::dns
