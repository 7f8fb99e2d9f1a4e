/*
 * Pins down how Endpoint::Parse turns text into a socket address. One table lists accepted
 * spellings with the exact address, family and port expected, another lists refused ones, and a
 * separate case covers IPv6 zones. Each table row runs under SCOPED_TRACE, so a failure names the
 * text that caused it.
 */
#include "platform/wireguard/conn.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

namespace tavren::wireguard::conn {
namespace {

// What a peer's endpoint text becomes: the socket address packets are sent to, or the one error.
TEST(EndpointParse, NumericAddressesWithAPort) {
  struct Case {
    const char* text;
    const char* dst;  // DstToString of the result
    bool v4;
    uint16_t port;
  };
  for (const Case& c : {
           Case{"192.0.2.1:51820", "192.0.2.1:51820", true, 51820}, Case{"0.0.0.0:0", "0.0.0.0:0", true, 0},
           Case{"[2001:db8::1]:443", "[2001:db8::1]:443", false, 443}, Case{"[::1]:65535", "[::1]:65535", false, 65535},
           Case{"[::ffff:192.0.2.7]:80", "192.0.2.7:80", true, 80},  // a mapped address is stored as IPv4
       }) {
    SCOPED_TRACE(c.text);
    auto e = Endpoint::Parse(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference e, which holds no endpoint
    // after an error.
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->DstToString(), c.dst);
    EXPECT_EQ(e->IsV4(), c.v4);
    EXPECT_EQ(e->Port(), c.port);
    EXPECT_EQ(e->sa()->sa_family, c.v4 ? AF_INET : AF_INET6);
    EXPECT_EQ(e->sa_len(), c.v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  }
}

TEST(EndpointParse, AZoneSelectsTheInterface) {
  auto e = Endpoint::Parse("[fe80::1%lo]:51820");
  ASSERT_TRUE(e.ok()) << e.error().message();
  // The index is looked up by name because the system assigns it.
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(e->sa())->sin6_scope_id, if_nametoindex("lo"));
  EXPECT_EQ(e->Port(), 51820);
}

TEST(EndpointParse, RefusesWhatIsNotANumericAddressAndPort) {
  // Near misses of valid input: 65536 is one past the largest uint16_t, and an IPv6 address
  // without brackets leaves it unclear where the port begins.
  for (const char* text : {"", "192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "192.0.2.1:-1", "192.0.2.1:0x10",
                           "2001:db8::1:443", "[2001:db8::1]", "[2001:db8::1]:", "[2001:db8::1]x:443",
                           "[2001:db8::1:443", "[192.0.2.1]:80", "192.0.2.1%lo:80", "example.com:80",
                           "[example.com]:80", "192.0.2.256:80", ":51820", "[]:51820", "[%lo]:51820"}) {
    SCOPED_TRACE(text);
    auto e = Endpoint::Parse(text);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), "invalid endpoint \"" + std::string(text) + "\"");
    EXPECT_EQ(e.error().kind(), ErrorKind::kInvalid);
  }
}

}  // namespace
}  // namespace tavren::wireguard::conn
