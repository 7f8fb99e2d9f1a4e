/*
 * Pins the exact text of outbound frames, the decoding of envelopes, payloads and token replies
 * with the wording of their errors, the recovery of an AuthError from wrapped errors, and log
 * redaction. It also covers Gunzip and QueryEscape. The tests work on literals and in-memory
 * values and open no connection.
 */
#include "daemon/internal/websocket/message.h"

#include <gtest/gtest.h>

#include "daemon/internal/websocket/client.h"
#include "daemon/internal/websocket/gzip.h"
#include "tests/support/fake_control_server.h"

namespace tavren::websocket {
namespace {

using nlohmann::json;

TEST(MessageTest, OutboundFrameIsEnvelopeAndLineFeed) {
  // The data keys go in as b, a and come out as a, b because nlohmann's json sorts object keys,
  // while the envelope keeps type before data.
  EXPECT_EQ(EncodeOutboundFrame("client/wg/register", json{{"b", 1}, {"a", "x"}}),
            "{\"type\":\"client/wg/register\",\"data\":{\"a\":\"x\",\"b\":1}}\n");
  EXPECT_EQ(EncodeOutboundFrame("client/disconnecting", json()), "{\"type\":\"client/disconnecting\",\"data\":null}\n");
  // An empty object stays {} and is not turned into null; 42 is not zero, so the version is
  // appended last.
  EXPECT_EQ(EncodeOutboundFrame("client/ping", json::object(), 42),
            "{\"type\":\"client/ping\",\"data\":{},\"configVersion\":42}\n");
}

TEST(MessageTest, ParseEnvelope) {
  struct Case {
    std::string text;
    bool ok;
    std::string type;
    int64_t version;
    bool hasData;
  };
  // Unknown keys and a negative version are accepted. A known key of the wrong type, a list at the
  // top level and broken text all fail.
  const Case cases[] = {
      // clang-format off
      {R"({"type":"client/wg/connect","data":{"x":1},"configVersion":7,"extra":true})", true, "client/wg/connect", 7, true},
      {R"({"type":"client/sync"})", true, "client/sync", 0, false},
      {R"({"type":"t","configVersion":-3})", true, "t", -3, false},
      {R"({"type":5})", false, "", 0, false},
      {R"([1,2])", false, "", 0, false},
      {R"(not json)", false, "", 0, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto m = ParseWSMessage(c.text);
    // ASSERT rather than EXPECT: after an unexpected failure the code below would read a message
    // that the result does not hold.
    ASSERT_EQ(m.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->ConfigVersion, c.version);
    EXPECT_EQ(!m->Data.is_null(), c.hasData);
  }
}

struct Payload {
  std::string Name;
  int Count = 0;
};
// Has to share Payload's namespace, since the DecodeWSData template finds it by argument-dependent
// lookup.
void DecodeFields(base::JSONFields& f, Payload& p) { f.Read("name", p.Name).Read("count", p.Count); }

TEST(MessageTest, DecodeWSData) {
  // Null data makes DecodeWSData return before any field is read, so the payload keeps its zero
  // values.
  auto [empty, err] = DecodeWSData<Payload>(WSMessage{"t", json(), 0});
  EXPECT_EQ(err.message(), "empty websocket message data");
  EXPECT_EQ(empty.Name, "");

  auto [ok, err2] = DecodeWSData<Payload>(WSMessage{"t", json{{"name", "a"}, {"count", 3}, {"other", 1}}, 0});
  EXPECT_FALSE(err2);
  EXPECT_EQ(ok.Name, "a");
  EXPECT_EQ(ok.Count, 3);

  // A mismatch returns the decoder's error with what was decoded before it.
  auto [partial, err3] = DecodeWSData<Payload>(WSMessage{"t", json{{"name", "b"}, {"count", "x"}}, 0});
  // The name is read before the count, so "b" is already stored when the string "x" fails to fit
  // an int.
  EXPECT_EQ(err3.message(), "json: cannot unmarshal string into field count of type int");
  EXPECT_EQ(partial.Name, "b");
}

TEST(MessageTest, TokenResponseAndRelays) {
  // The second relay has only an endpoint; its missing keys are no error and leave the defaults,
  // such as port 0.
  auto j = json::parse(R"({"code":0,"data":{"token":"t1","serverVersion":"9",
      "relays":[{"endpoint":"r.example:1","relayPort":21820,"publicKey":"k","siteIds":[1,2]},{"endpoint":"e"}]}})");
  TokenResponse r;
  ASSERT_FALSE(base::DecodeJSONInto(j, r, "token response"));
  EXPECT_EQ(r.Data.Token, "t1");
  ASSERT_EQ(r.Data.Relays.size(), 2u);
  EXPECT_EQ(r.Data.Relays[0].RelayPort, 21820);
  EXPECT_EQ(r.Data.Relays[0].SiteIds, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(r.Data.Relays[1].RelayPort, 0);

  TokenResponse bad;
  // 70000 is above 65535, the largest uint16. The error must name the full path, list index
  // included, which shows that nested decoding keeps track of where it is.
  EXPECT_EQ(
      base::DecodeJSONInto(json::parse(R"({"code":0,"data":{"relays":[{"relayPort":70000}]}})"), bad, "token response")
          .message(),
      "json: cannot unmarshal number 70000 into field data.relays[0].relayPort of type uint16");
  EXPECT_EQ(base::DecodeJSONInto(json::parse(R"({"code":"0"})"), bad, "token response").message(),
            "json: cannot unmarshal string into field code of type int64");
}

TEST(MessageTest, RelaySiteIdsAreSigned64BitIntegers) {
  Relay r;
  ASSERT_FALSE(base::DecodeJSONInto(json::parse(R"({"siteIds":[4294967297,1,-3,9223372036854775807]})"), r, "relay"));
  // 4294967297 is 2^32 + 1 and would shrink to 1 in 32 bits, colliding with the next entry. The
  // last value is 2^63 - 1, the largest int64.
  EXPECT_EQ(r.SiteIds, (std::vector<int64_t>{4294967297, 1, -3, 9223372036854775807}));
  // 9223372036854775808 is 2^63, one past the range. 1e3 is a whole number, but the JSON library
  // parses it as floating point, so it is refused like 1.5.
  for (const char* bad : {R"({"siteIds":[1.5]})", R"({"siteIds":["4"]})", R"({"siteIds":[9223372036854775808]})",
                          R"({"siteIds":[1e3]})", R"({"siteIds":4})", R"({"siteIds":[true]})"}) {
    Relay b;
    EXPECT_TRUE(base::DecodeJSONInto(json::parse(bad), b, "relay")) << bad;
  }
}

TEST(MessageTest, AuthErrorSurvivesWrapping) {
  Error e = AuthError{403, "forbidden: bad secret"}.ToError();
  EXPECT_EQ(e.message(), "authentication error (status 403): forbidden: bad secret");
  // Two layers of %w put the refusal two causes deep, so finding it takes the whole walk.
  Error wrapped = Errorf("failed to get token: %w", Errorf("outer: %w", e));
  auto found = AsAuthError(wrapped);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->StatusCode, 403);
  // The message has a ": " of its own and still comes back whole, because the status ends at "):
  // ".
  EXPECT_EQ(found->Message, "forbidden: bad secret");
  // With %s only the text is copied and no cause is linked; the copied words sit behind another
  // prefix, so they do not count as a refusal.
  EXPECT_FALSE(AsAuthError(Errorf("failed to get token: %s", e.message())));
  EXPECT_FALSE(AsAuthError(Error()));
}

TEST(MessageTest, Redaction) {
  // The keys vary in case, surrounding blanks and depth. The near miss "tokens" must stay
  // readable, which rules out matching on a mere substring.
  json in = json::parse(R"({"userToken":"u","Secret":"s"," token ":"t","PASSWORD":"p","name":"n",
      "nested":{"token":"t2","deeper":{"password":"p2","keep":1}},
      "list":[{"secret":"s3"},"plain"],"tokens":"not-a-credential"})");
  json out = redactLogValue(in);
  EXPECT_EQ(out["userToken"], "[REDACTED]");
  EXPECT_EQ(out["Secret"], "[REDACTED]");
  EXPECT_EQ(out[" token "], "[REDACTED]");
  EXPECT_EQ(out["PASSWORD"], "[REDACTED]");
  EXPECT_EQ(out["name"], "n");
  EXPECT_EQ(out["nested"]["token"], "[REDACTED]");
  EXPECT_EQ(out["nested"]["deeper"]["password"], "[REDACTED]");
  EXPECT_EQ(out["nested"]["deeper"]["keep"], 1);
  EXPECT_EQ(out["list"][0]["secret"], "[REDACTED]");
  EXPECT_EQ(out["list"][1], "plain");
  EXPECT_EQ(out["tokens"], "not-a-credential");
  EXPECT_EQ(in["userToken"], "u");  // the value sent is untouched
  // Only object keys are judged, so a bare string that happens to read "token" passes unchanged.
  EXPECT_EQ(redactLogValue(json("token")), "token");
}

TEST(GzipTest, InflateAndRefuse) {
  std::string text = R"({"type":"client/sync","data":{"a":1}})";
  std::string out;
  GunzipError err;
  ASSERT_TRUE(Gunzip(testsupport::GzipCompress(text), 1 << 20, out, err));
  EXPECT_EQ(out, text);

  // Two members read as one stream.
  ASSERT_TRUE(Gunzip(testsupport::GzipCompress("ab") + testsupport::GzipCompress("cd"), 1 << 20, out, err));
  EXPECT_EQ(out, "abcd");

  EXPECT_FALSE(Gunzip("plain text, not gzip", 1 << 20, out, err));
  // The header flag separates input that is not gzip at all from gzip that breaks later on, as in
  // the truncated case below.
  EXPECT_TRUE(err.header);

  std::string gz = testsupport::GzipCompress(text);
  // A gzip member ends in an 8-byte trailer of checksum and length, so cutting 12 bytes also
  // removes the last 4 bytes of compressed data.
  EXPECT_FALSE(Gunzip(gz.substr(0, gz.size() - 12), 1 << 20, out, err));
  EXPECT_FALSE(err.header);

  // A gzip header without optional fields takes 10 bytes, so offsets 12 and 13 fall behind it and
  // the damage hits the compressed data.
  std::string corrupt = gz;
  corrupt[12] ^= 0x55;
  corrupt[13] ^= 0x55;
  EXPECT_FALSE(Gunzip(corrupt, 1 << 20, out, err));

  // A bomb: 8 MiB of zeros in a few kilobytes stops at the 1 MiB cap.
  std::string bomb = testsupport::GzipCompress(std::string(8 << 20, 0));
  // Confirms the premise: the input is under 64 KiB, so the refusal below can only come from the
  // size of the output.
  EXPECT_LT(bomb.size(), 64u << 10);
  EXPECT_FALSE(Gunzip(bomb, 1 << 20, out, err));
  EXPECT_FALSE(err.header);
  EXPECT_NE(err.err.message().find("exceeds"), std::string::npos);
  EXPECT_TRUE(out.empty());
}

// A space becomes a plus, so a literal plus has to become %2B to stay distinct.
TEST(MessageTest, QueryEscape) { EXPECT_EQ(QueryEscape("a b+c/d=e&f~g.h_i-j"), "a+b%2Bc%2Fd%3De%26f~g.h_i-j"); }

}  // namespace
}  // namespace tavren::websocket
