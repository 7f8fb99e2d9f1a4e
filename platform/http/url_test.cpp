/*
 * Tests ParseRequestURL from both sides: URLs whose parts must come out exactly, and malformed or
 * unsupported ones that must fail with kInvalid.
 */
#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace tavren::http {
namespace {

TEST(ParseRequestURLTest, Parts) {
  struct Case {
    std::string url;
    bool secure;
    std::string host;
    uint16_t port;
    std::string hostHeader, target;
  } cases[] = {
      // clang-format off
      {"http://relay.example", false, "relay.example", 80, "relay.example", "/"},
      {"https://ctl.example:8443/base/api/client/token", true, "ctl.example", 8443, "ctl.example:8443",
       "/base/api/client/token"},
      {"HTTPS://Ctl.Example/x?a=1&b=%20#frag", true, "Ctl.Example", 443, "Ctl.Example", "/x?a=1&b=%20"},
      {"http://[::1]:8080/ping", false, "::1", 8080, "[::1]:8080", "/ping"},
      {"https://[fd00::5]/", true, "fd00::5", 443, "[fd00::5]", "/"},
      {"http://10.0.0.1:/ping", false, "10.0.0.1", 80, "10.0.0.1", "/ping"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto u = ParseRequestURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->secure, c.secure) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  // A query without a value keeps its question mark, and the brackets stay in the absolute form.
  EXPECT_EQ(ParseRequestURL("http://[::1]:8080/ping?x")->absolute, "http://[::1]:8080/ping?x");
}

// Ports 0 and 65536 sit just outside the allowed range. The CR LF row would otherwise add a header
// line to the request.
TEST(ParseRequestURLTest, Refused) {
  for (const std::string url :
       {"", "relay.example/ping", "ftp://relay.example/", "wss://ctl.example/", "http://", "http:///path",
        "http://user:pw@relay.example/", "http://relay.example:0/", "http://relay.example:65536/",
        "http://relay.example:80x/", "http://relay.example/a b", "https://ctl.example\r\nX: y",
        "http://relay.example/\x7f", "http://re%6cay.example/", "http://[::1/"}) {
    auto u = ParseRequestURL(url);
    // Stops here on an accepted URL, since error() is read next.
    ASSERT_FALSE(u.ok()) << url;
    EXPECT_EQ(u.error().kind(), ErrorKind::kInvalid) << url;
  }
}

}  // namespace
}  // namespace tavren::http
