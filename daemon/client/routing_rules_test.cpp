/*
 * Checks the report's route text, its defaults and the precedence between configuration and
 * settings. The cases run from no settings at all, through recorded settings that replace the
 * defaults, to a default route with LAN bypass off. Routes are built by one helper and expected
 * values are written out as literal text, so a change in formatting shows up here as well.
 */
#include "daemon/client/routing_rules.h"

#include <gtest/gtest.h>

namespace tavren::client {
namespace {

using Strings = std::vector<std::string>;

network::IPv4Route Route(std::string dest, std::string mask, bool isDefault = false) {
  network::IPv4Route r;
  r.DestinationAddress = std::move(dest);
  r.SubnetMask = std::move(mask);
  r.IsDefault = isDefault;
  return r;
}

// The last two masks reach the same fallback by different ways: "ffff::" parses but is not IPv4
// even after unmapping, while "sixteen" does not parse at all.
TEST(RoutingRulesTest, FormatRoute) {
  const std::pair<network::IPv4Route, const char*> cases[] = {
      // clang-format off
      {Route("10.1.0.0", "255.255.255.0"), "10.1.0.0/24"},
      {Route("10.1.0.5", ""), "10.1.0.5"},
      {Route("10.0.0.0", "255.0.255.0"), "10.0.0.0/0"},
      {Route("0.0.0.0", "0.0.0.0"), "0.0.0.0/0"},
      {Route("10.2.0.0", "::ffff:255.255.0.0"), "10.2.0.0/16"},
      {Route("10.3.0.0", "ffff::"), "10.3.0.0 / ffff::"},
      {Route("10.4.0.0", "sixteen"), "10.4.0.0 / sixteen"},
  };
  // clang-format on
  for (const auto& [route, want] : cases) EXPECT_EQ(FormatRoute(route), want) << route.SubnetMask;
}

TEST(RoutingRulesTest, BeforeAnySetupReportsDefaults) {
  TunnelConfig c;
  c.DNS = "8.8.8.8";
  // Empty settings bring no routes and no DNS servers, so the mode, the proxy address and the
  // bypass flag all come from the configuration.
  auto r = BuildRoutingRules(c, {}, "", "");
  EXPECT_EQ(r.Mode, "split");
  EXPECT_TRUE(r.IncludedRoutes.empty());
  EXPECT_EQ(r.ExcludedRoutes, (Strings{"192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "127.0.0.0/8"}));
  EXPECT_EQ(r.DNSProxyIP, "8.8.8.8");
  EXPECT_TRUE(r.BypassLAN);
  auto j = ToJSON(r);
  EXPECT_TRUE(j["matchDomains"].is_null());
  EXPECT_TRUE(j["dnsServers"].is_null());
  EXPECT_TRUE(j["includedRoutes"].is_array());
  EXPECT_EQ(j["primaryTunnelIP"], "");
  // Pins the order of the JSON keys as well as their names.
  Strings keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"mode", "matchDomains", "includedRoutes", "excludedRoutes", "dnsProxyIP", "primaryTunnelIP",
                           "dnsServers", "bypassLAN"}));

  // With no routes to override it, the mode follows the configuration's split switch alone.
  c.SplitTunnel = false;
  EXPECT_EQ(BuildRoutingRules(c, {}, "", "").Mode, "full");
}

TEST(RoutingRulesTest, RecordedSettingsWin) {
  TunnelConfig c;
  c.MatchDomains = {"*.corp.test"};
  network::NetworkSettings s;
  s.IPv4IncludedRoutes = {Route("10.10.0.0", "255.255.0.0"), Route("100.90.128.0", "255.255.255.0")};
  s.IPv4ExcludedRoutes = {Route("192.168.0.0", "255.255.0.0"), Route("172.16.0.0", "255.240.0.0"),
                          Route("169.254.0.0", "255.255.0.0"), Route("127.0.0.0", "255.0.0.0")};
  s.DNSServers = {"100.90.128.1"};
  auto r = BuildRoutingRules(c, s, "100.90.128.1", "100.64.0.5");
  EXPECT_EQ(r.Mode, "split");
  EXPECT_EQ(r.IncludedRoutes, (Strings{"10.10.0.0/16", "100.90.128.0/24"}));
  EXPECT_EQ(r.ExcludedRoutes, (Strings{"192.168.0.0/16", "172.16.0.0/12", "169.254.0.0/16", "127.0.0.0/8"}));
  EXPECT_EQ(r.DNSProxyIP, "100.90.128.1");
  EXPECT_EQ(r.PrimaryTunnelIP, "100.64.0.5");
  EXPECT_EQ(r.MatchDomains, Strings{"*.corp.test"});
  EXPECT_EQ(r.DNSServers, Strings{"100.90.128.1"});
}

TEST(RoutingRulesTest, FullTunnelAndNoBypass) {
  TunnelConfig c;
  c.BypassLan = false;
  network::NetworkSettings s;
  s.IPv4IncludedRoutes = {Route("0.0.0.0", "0.0.0.0", true)};
  auto r = BuildRoutingRules(c, s, "", "");
  EXPECT_EQ(r.Mode, "full") << "a default route makes the tunnel full even when split is not switched off";
  EXPECT_EQ(r.IncludedRoutes, Strings{"0.0.0.0/0"});
  EXPECT_TRUE(r.ExcludedRoutes.empty());
  EXPECT_FALSE(r.BypassLAN);
  // Without bypass nothing fills the exclusions, yet the key still holds an array and not null.
  EXPECT_TRUE(ToJSON(r)["excludedRoutes"].is_array());
}

}  // namespace
}  // namespace tavren::client
