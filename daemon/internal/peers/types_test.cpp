#include "daemon/internal/peers/types.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tavren::peers {
namespace {

using nlohmann::json;

TEST(SiteConfigJSON, EncodesOnlyNonEmptyKeysButAlwaysSiteId) {
  EXPECT_EQ(json(SiteConfig{}), json::parse(R"({"siteId":0})"));

  SiteConfig s;
  s.SiteId = 7;
  s.Name = "hq";
  s.Endpoint = "hq.example:51820";
  s.LocalEndpoints = {"192.168.1.2:51820"};
  s.RelayEndpoint = "relay.example";
  s.PublicKey = "k=";
  s.ServerIP = "100.64.0.2/24";
  s.ServerPort = 8080;
  s.RemoteSubnets = {"10.1.0.0/16"};
  s.AllowedIps = {"100.64.0.2/24"};
  s.Aliases = {{"db.hq", "10.1.0.5"}};
  s.ActiveLocalEndpoint = "192.168.1.2:51820";  // never encoded
  json j = s;
  EXPECT_EQ(j, json::parse(R"({"siteId":7,"name":"hq","endpoint":"hq.example:51820",
      "localEndpoints":["192.168.1.2:51820"],"relayEndpoint":"relay.example","publicKey":"k=",
      "serverIP":"100.64.0.2/24","serverPort":8080,"remoteSubnets":["10.1.0.0/16"],
      "allowedIps":["100.64.0.2/24"],"aliases":[{"alias":"db.hq","aliasAddress":"10.1.0.5"}]})"));

  SiteConfig back = j.get<SiteConfig>();
  s.ActiveLocalEndpoint.clear();
  EXPECT_EQ(back, s);
}

TEST(SiteConfigJSON, DecodingIsLenientAboutMissingAndNullButNotWrongTypes) {
  auto s = json::parse(R"({"siteId":3,"name":null,"remoteSubnets":null,"extra":1})").get<SiteConfig>();
  EXPECT_EQ(s.SiteId, 3);
  EXPECT_TRUE(s.Name.empty());
  EXPECT_TRUE(s.RemoteSubnets.empty());

  for (const char* bad : {R"({"siteId":"3"})", R"({"serverPort":70000})", R"({"serverPort":-1})",
                          R"({"serverPort":"80"})", R"({"aliases":[1]})", R"([])"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(json::parse(bad).get<SiteConfig>(), json::exception);
  }
}

TEST(SiteIdJSON, Signed64BitIntegersOnly) {
  struct Case {
    const char* id;
    int64_t want;
    bool ok;
  } cases[] = {
      {"4294967297", 4294967297, true}, {"1", 1, true},    {"-2", -2, true},
      {"9223372036854775807", INT64_MAX, true},            {"9223372036854775808", 0, false},
      {"1.5", 0, false},                {"1e3", 0, false}, {"1.0", 0, false},
      {"\"7\"", 0, false},              {"true", 0, false}, {"[1]", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::string text = std::string(R"({"siteId":)") + c.id + "}";
    if (!c.ok) {
      SiteConfig s;
      EXPECT_THROW(json::parse(text).get_to(s), json::exception);
      PeerRemove r;
      EXPECT_THROW(json::parse(text).get_to(r), json::exception);
      continue;
    }
    EXPECT_EQ(json::parse(text).get<SiteConfig>().SiteId, c.want);
    EXPECT_EQ(json::parse(text).get<PeerAdd>().SiteId, c.want);
    EXPECT_EQ(json::parse(text).get<UpdatePeerData>().SiteId, c.want);
    EXPECT_EQ(json::parse(text).get<RelayPeerData>().SiteId, c.want);
  }
  // Two sites whose ids differ above bit 31 stay two sites.
  EXPECT_NE(json::parse(R"({"siteId":4294967297})").get<SiteConfig>().SiteId,
            json::parse(R"({"siteId":1})").get<SiteConfig>().SiteId);
}

TEST(PayloadJSON, KeysAsTheServerSendsThem) {
  EXPECT_EQ(json(PeerAdd{1, {"10.0.0.0/8"}, {}}), json::parse(R"({"siteId":1,"remoteSubnets":["10.0.0.0/8"]})"));
  EXPECT_EQ(json(PeerAdd{1, {}, {{"a", "1.2.3.4"}}}),
            json::parse(R"({"siteId":1,"remoteSubnets":[],"aliases":[{"alias":"a","aliasAddress":"1.2.3.4"}]})"));
  EXPECT_EQ(json(RemovePeerData{2, {"x"}, {}}), json::parse(R"({"siteId":2,"remoteSubnets":["x"]})"));
  EXPECT_EQ(json(UpdatePeerData{3, {"a"}, {"b"}, {}, {{"n", "1.1.1.1"}}}),
            json::parse(R"({"siteId":3,"oldRemoteSubnets":["a"],"newRemoteSubnets":["b"],
                            "newAliases":[{"alias":"n","aliasAddress":"1.1.1.1"}]})"));
  EXPECT_EQ(json(PeerRemove{4}), json::parse(R"({"siteId":4})"));
  EXPECT_EQ(json(RelayPeerData{5, "r.example", 0}),
            json::parse(R"({"siteId":5,"relayEndpoint":"r.example","relayPort":0})"));
  EXPECT_EQ(json(UnRelayPeerData{6, "1.2.3.4:51820"}), json::parse(R"({"siteId":6,"endpoint":"1.2.3.4:51820"})"));
  EXPECT_EQ(json(LocalPeerAckData{7}), json::parse(R"({"siteId":7})"));

  auto u = json::parse(R"({"siteId":3,"oldRemoteSubnets":["a"],"newAliases":[{"alias":"n","aliasAddress":"1.1.1.1"}],
                           "chainId":"abc"})").get<UpdatePeerData>();
  EXPECT_EQ(u.SiteId, 3);
  EXPECT_EQ(u.OldRemoteSubnets, std::vector<std::string>{"a"});
  EXPECT_TRUE(u.NewRemoteSubnets.empty());
  ASSERT_EQ(u.NewAliases.size(), 1u);
  EXPECT_EQ(u.NewAliases[0].AliasAddress, "1.1.1.1");
  EXPECT_EQ(json::parse(R"({"siteId":5,"relayEndpoint":"r","relayPort":21820})").get<RelayPeerData>().RelayPort, 21820);
  EXPECT_THROW(json::parse(R"({"siteId":5,"relayPort":65536})").get<RelayPeerData>(), json::exception);
}

}  // namespace
}  // namespace tavren::peers
