/*
 * Pins down the JSON form of the site records and payloads: which keys are written, which are left
 * out when empty, and what decoding accepts or refuses, down to the error text. Encoded values are
 * compared as parsed JSON, so key order and spacing do not matter. The Decode helpers take either
 * a JSON value or a text, which is parsed first.
 */
#include "daemon/internal/peers/types.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tavren::peers {
namespace {

using nlohmann::json;

template <typename T>
Result<T> Decode(const json& doc) {
  // "data" names the document itself in errors, as in "cannot unmarshal array into data".
  return base::DecodeJSON<T>(doc, "data");
}
template <typename T>
Result<T> Decode(const char* text) {
  return Decode<T>(json::parse(text));
}

TEST(SiteConfigJSON, EncodesOnlyNonEmptyKeysButAlwaysSiteId) {
  // A default record still has its siteId of 0, while every other key is gone.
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

  auto back = Decode<SiteConfig>(j);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // The active endpoint did not travel through the JSON, but the defaulted comparison includes it;
  // without clearing it the two records would differ.
  s.ActiveLocalEndpoint.clear();
  EXPECT_EQ(*back, s);
}

TEST(SiteConfigJSON, DecodingIsLenientAboutMissingAndNullButNotWrongTypes) {
  // Null and missing keys both give the empty value, and the unknown key "extra" is ignored.
  auto s = Decode<SiteConfig>(R"({"siteId":3,"name":null,"remoteSubnets":null,"extra":1})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->SiteId, 3);
  EXPECT_TRUE(s->Name.empty());
  EXPECT_TRUE(s->RemoteSubnets.empty());

  // The whole message is compared. It gives the path to the bad value, such as aliases[0].alias
  // for a field inside a list element. Null is fine as the value of a key but not as an element of
  // a list of strings.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      // clang-format off
      {R"({"siteId":"3"})", "json: cannot unmarshal string into field siteId of type int64"},
      {R"({"serverPort":70000})", "json: cannot unmarshal number 70000 into field serverPort of type uint16"},
      {R"({"serverPort":-1})", "json: cannot unmarshal number -1 into field serverPort of type uint16"},
      {R"({"serverPort":"80"})", "json: cannot unmarshal string into field serverPort of type uint16"},
      {R"({"aliases":[1]})", "json: cannot unmarshal number into field aliases[0] of type object"},
      {R"({"aliases":[{"alias":7}]})", "json: cannot unmarshal number into field aliases[0].alias of type string"},
      {R"({"remoteSubnets":["10.0.0.0/8",null]})",
       "json: cannot unmarshal null into field remoteSubnets[1] of type string"},
      {R"([])", "json: cannot unmarshal array into data of type object"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = Decode<SiteConfig>(c.text);
    // Must stop here on success, since error() is read next.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(SiteIdJSON, Signed64BitIntegersOnly) {
  // The id is raw JSON text, so "\"7\"" is a string and not a number. 9223372036854775807 is the
  // largest signed 64-bit value, and one more is refused rather than wrapped to a negative id. 1.0
  // and 1e3 are whole in value but written as floating-point numbers, so they are refused too.
  // 4294967297 is 2^32 + 1, which would become 1 if cut to 32 bits.
  struct Case {
    const char* id;
    int64_t want;
    bool ok;
  } cases[] = {
      // clang-format off
      {"4294967297", 4294967297, true}, {"1", 1, true},    {"-2", -2, true},
      {"9223372036854775807", INT64_MAX, true},            {"9223372036854775808", 0, false},
      {"1.5", 0, false},                {"1e3", 0, false}, {"1.0", 0, false},
      {"\"7\"", 0, false},              {"true", 0, false}, {"[1]", 0, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Joined as text so that the parser sees the number exactly as the table spells it.
    std::string text = std::string(R"({"siteId":)") + c.id + "}";
    if (!c.ok) {
      EXPECT_FALSE(Decode<SiteConfig>(text.c_str()).ok());
      EXPECT_FALSE(Decode<PeerRemove>(text.c_str()).ok());
      continue;
    }
    // The same id is read through several payload types, since each has its own decoder and could
    // treat it differently.
    EXPECT_EQ(Decode<SiteConfig>(text.c_str())->SiteId, c.want);
    EXPECT_EQ(Decode<PeerAdd>(text.c_str())->SiteId, c.want);
    EXPECT_EQ(Decode<UpdatePeerData>(text.c_str())->SiteId, c.want);
    EXPECT_EQ(Decode<RelayPeerData>(text.c_str())->SiteId, c.want);
  }
  // Two sites whose ids differ above bit 31 stay two sites.
  EXPECT_NE(Decode<SiteConfig>(R"({"siteId":4294967297})")->SiteId, Decode<SiteConfig>(R"({"siteId":1})")->SiteId);
}

TEST(PayloadJSON, KeysAsTheServerSendsThem) {
  EXPECT_EQ(json(PeerAdd{1, {"10.0.0.0/8"}, {}}), json::parse(R"({"siteId":1,"remoteSubnets":["10.0.0.0/8"]})"));
  // The empty range list still appears as [], while in the case before the empty alias list leaves
  // no key.
  EXPECT_EQ(json(PeerAdd{1, {}, {{"a", "1.2.3.4"}}}),
            json::parse(R"({"siteId":1,"remoteSubnets":[],"aliases":[{"alias":"a","aliasAddress":"1.2.3.4"}]})"));
  EXPECT_EQ(json(RemovePeerData{2, {"x"}, {}}), json::parse(R"({"siteId":2,"remoteSubnets":["x"]})"));
  // Only the new aliases are given, so oldAliases is missing from the result.
  EXPECT_EQ(json(UpdatePeerData{3, {"a"}, {"b"}, {}, {{"n", "1.1.1.1"}}}),
            json::parse(R"({"siteId":3,"oldRemoteSubnets":["a"],"newRemoteSubnets":["b"],
                            "newAliases":[{"alias":"n","aliasAddress":"1.1.1.1"}]})"));
  EXPECT_EQ(json(PeerRemove{4}), json::parse(R"({"siteId":4})"));
  // Port 0 is sent as a number and not left out.
  EXPECT_EQ(json(RelayPeerData{5, "r.example", 0}),
            json::parse(R"({"siteId":5,"relayEndpoint":"r.example","relayPort":0})"));
  EXPECT_EQ(json(UnRelayPeerData{6, "1.2.3.4:51820"}), json::parse(R"({"siteId":6,"endpoint":"1.2.3.4:51820"})"));
  EXPECT_EQ(json(LocalPeerAckData{7}), json::parse(R"({"siteId":7})"));

  // newRemoteSubnets is missing and must come back empty; the unknown chainId must do no harm.
  auto decoded = Decode<UpdatePeerData>(R"({"siteId":3,"oldRemoteSubnets":["a"],
      "newAliases":[{"alias":"n","aliasAddress":"1.1.1.1"}],"chainId":"abc"})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  const UpdatePeerData& u = *decoded;
  EXPECT_EQ(u.SiteId, 3);
  EXPECT_EQ(u.OldRemoteSubnets, std::vector<std::string>{"a"});
  EXPECT_TRUE(u.NewRemoteSubnets.empty());
  // Stops the test if the list is empty, before element 0 is read.
  ASSERT_EQ(u.NewAliases.size(), 1u);
  EXPECT_EQ(u.NewAliases[0].AliasAddress, "1.1.1.1");
  EXPECT_EQ(Decode<RelayPeerData>(R"({"siteId":5,"relayEndpoint":"r","relayPort":21820})")->RelayPort, 21820);
  // 65536 is one more than a 16-bit port can hold, and it is refused instead of becoming 0.
  EXPECT_FALSE(Decode<RelayPeerData>(R"({"siteId":5,"relayPort":65536})").ok());
}

}  // namespace
}  // namespace tavren::peers
