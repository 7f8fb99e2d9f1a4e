/*
 * Checks proxy selection with two tables: one feeds exemption lists straight to NoProxyMatches,
 * the other runs ProxyForTarget over a made-up environment. That environment is injected through
 * EnvOf, so proxy variables set on the machine running the tests cannot sway a result. A last
 * block reads the credentials out of a chosen proxy.
 */
#include "platform/http/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace tavren::http {
namespace {

// The lambda keeps its own copy of the map, so the getter stays valid after the argument is gone.
// A missing name gives nullopt, which is distinct from a variable set to empty text.
Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyTest, NoProxyMatching) {
  struct Case {
    std::string noProxy, host;
    uint16_t port;
    bool match;
  };
  const Case cases[] = {
      // clang-format off
      {"*", "anything.example", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {".example.com", "api.example.com", 443, true},
      {".example.com", "example.com", 443, false},
      {"*.example.com", "api.example.com", 443, true},
      {"Example.COM", "EXAMPLE.com", 443, true},
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"10.0.0.0/8", "10.1.2.3", 443, true},
      {"10.0.0.0/8", "11.1.2.3", 443, false},
      {"10.0.0.0/8", "ten.example", 443, false},
      {"192.0.2.7", "192.0.2.7", 80, true},
      {"192.0.2.7", "192.0.2.8", 80, false},
      {"::1", "::1", 80, true},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 80, false},
      {"[fd00::1]", "fd00::1", 80, true},
      {"fd00::/8", "fd12::1", 80, true},
      {" other.test , example.com ", "example.com", 80, true},
      {"", "example.com", 80, false},
  };
  // clang-format on
  for (const auto& c : cases)
    EXPECT_EQ(NoProxyMatches(c.noProxy, c.host, c.port), c.match) << c.noProxy << " vs " << c.host << ":" << c.port;
}

TEST(ProxyTest, SelectionFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme;
    std::string want;  // "" for none, "error" for an error
  };
  const Case cases[] = {
      // clang-format off
      {{{"HTTPS_PROXY", "http://p1:3128"}}, "wss", "http://p1:3128"},
      {{{"https_proxy", "p2:8080"}}, "https", "http://p2:8080"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}}, "wss", "http://upper:1"},
      {{{"HTTP_PROXY", "http://plain:3128"}}, "wss", ""},
      {{{"HTTP_PROXY", "http://plain:3128"}}, "ws", "http://plain:3128"},
      {{{"http_proxy", "http://[fd00::1]:3128"}}, "http", "http://[fd00::1]:3128"},
      {{{"HTTP_PROXY", "http://proxy"}}, "http", "http://proxy:80"},
      {{{"HTTPS_PROXY", "http://p1:3128"}, {"NO_PROXY", "control.test"}}, "wss", ""},
      {{{"HTTPS_PROXY", "http://p1:3128"}, {"no_proxy", "*"}}, "wss", ""},
      {{{"HTTPS_PROXY", "socks5://p1:1080"}}, "wss", "error"},
      {{}, "wss", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = ProxyForTarget(c.scheme, "control.test", 443, EnvOf(c.env));
    // Error rows leave the loop here, because r holds no value to read below.
    if (c.want == "error") {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Two layers are unwrapped: r is a Result holding an optional. A successful result with no
    // proxy compares as empty text.
    EXPECT_EQ(r->has_value() ? (*r)->String() : "", c.want);
  }
  auto withUser = ProxyForTarget("wss", "control.test", 443, EnvOf({{"HTTPS_PROXY", "http://me:pw@p:3128"}}));
  ASSERT_TRUE(withUser.ok() && withUser->has_value());
  EXPECT_EQ((*withUser)->username, "me");
  EXPECT_EQ((*withUser)->password, "pw");
  EXPECT_EQ((*withUser)->String(), "http://p:3128");  // credentials never in the printable form
}

}  // namespace
}  // namespace tavren::http
