#include "platform/base/redact.h"

#include <gtest/gtest.h>

namespace tavren::base {
namespace {

TEST(RedactSensitiveTest, Table) {
  ForgetSecretValues();
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // clang-format off
      {"", ""},
      {"nothing to hide here", "nothing to hide here"},
      // JSON pairs: blanks around the colon disappear, the key keeps its spelling.
      {R"({"Token" : "abc", "x":1})", R"({"Token":"[REDACTED]", "x":1})"},
      {R"({"userToken":"u-1","secret":"s e c"})", R"({"userToken":"[REDACTED]","secret":"[REDACTED]"})"},
      {R"("SECRET":"")", R"("SECRET":"[REDACTED]")"},
      {R"("tokenCount":"5")", R"("tokenCount":"5")"},
      {R"({"password":"p\"w","next":"v"})", R"({"password":"[REDACTED]","next":"v"})"},
      // Plain pairs: the value right after the colon, up to white space, "]" or "}".
      {"token:abc123 next", "token:[REDACTED] next"},
      {"map[secret:xyz userToken:t0k]", "map[secret:[REDACTED] userToken:[REDACTED]]"},
      {"{Secret:s3}", "{Secret:[REDACTED]}"},
      {"Password:hunter2 ok", "Password:[REDACTED] ok"},
      {"accessToken:abc", "accessToken:abc"},  // no word boundary before "Token"
      {"my_token:abc", "my_token:abc"},
      // A secret followed by a tab or a line feed is masked up to that white space only.
      {"token:abc\tnext", "token:[REDACTED]\tnext"},
      {"secret:abc\nINFO: forged", "secret:[REDACTED]\nINFO: forged"},
      {"userToken=abc\tnext=1", "userToken=[REDACTED]\tnext=1"},
      // Prose is not a credential: a colon and a blank is not a pair.
      {"failed to get token: failed to request new token", "failed to get token: failed to request new token"},
      {"token: abc def", "token: abc def"},
      {"token: ", "token: "},
      // An empty value never swallows the field after it.
      {"userToken: secret=s3 id=7", "userToken: secret=[REDACTED] id=7"},
      {"userToken= id=7", "userToken= id=7"},
      // key=value pairs and query parameters: only up to the next "&".
      {"GET /ws?token=abc&id=1 HTTP", "GET /ws?token=[REDACTED]&id=1 HTTP"},
      {"https://h/p?a=1&Secret=s&userToken=u", "https://h/p?a=1&Secret=[REDACTED]&userToken=[REDACTED]"},
      {"connect secret=abc password=pw id=1", "connect secret=[REDACTED] password=[REDACTED] id=1"},
      {"?token=", "?token="},
      // All forms in one text.
      {R"(body {"token":"a"} url ?secret=b plain userToken:c)",
       R"(body {"token":"[REDACTED]"} url ?secret=[REDACTED] plain userToken:[REDACTED])"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(RedactSensitive(c.in), c.want) << c.in;
    // Redacting a redacted text changes nothing.
    EXPECT_EQ(RedactSensitive(RedactSensitive(c.in)), c.want) << c.in;
  }
}

TEST(RedactSensitiveTest, HeldValuesMaskedWherever) {
  ForgetSecretValues();
  RememberSecretValue("Zq9-control-token");
  RememberSecretValue("user-token-0123");
  RememberSecretValue("short");  // too short to remember: would mask words
  EXPECT_EQ(RedactSensitive("dial wss://h/ws?t=Zq9-control-token failed; user-token-0123,x short"),
            "dial wss://h/ws?t=[REDACTED] failed; [REDACTED],x short");
  EXPECT_EQ(RedactSensitive("Zq9-control-tokenZq9-control-token"), "[REDACTED][REDACTED]");
  // The set is bounded: the oldest values fall out.
  for (size_t i = 0; i < kMaxHeldSecrets; ++i) RememberSecretValue("filler-value-" + std::to_string(i));
  EXPECT_EQ(RedactSensitive("Zq9-control-token"), "Zq9-control-token");
  EXPECT_EQ(RedactSensitive("filler-value-3"), "[REDACTED]");
  ForgetSecretValues();
  EXPECT_EQ(RedactSensitive("filler-value-3"), "filler-value-3");
}

TEST(RedactSensitiveTest, SecretKeys) {
  for (const char* k : {"userToken", " USERTOKEN ", "secret", "Token", "password"}) EXPECT_TRUE(IsSecretKey(k)) << k;
  for (const char* k : {"tokens", "id", "passwd", "", "user token"}) EXPECT_FALSE(IsSecretKey(k)) << k;
}

TEST(RedactedIfSetTest, MasksASetValueAndKeepsAnUnsetOneEmpty) {
  EXPECT_EQ(RedactedIfSet("s3cr3t-value"), "[REDACTED]");
  EXPECT_EQ(RedactedIfSet("x"), "[REDACTED]");  // short values too: this is no guess from the text
  EXPECT_EQ(RedactedIfSet(""), "");
  // A masked value stays masked when the rules run over it again.
  EXPECT_EQ(RedactSensitive(R"({"secret":")" + RedactedIfSet("v") + R"("})"), R"({"secret":"[REDACTED]"})");
}

TEST(EscapeControlTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // clang-format off
      {"plain text", "plain text"},
      {"a\nINFO: 2026/01/01 00:00:00 forged", "a\\nINFO: 2026/01/01 00:00:00 forged"},
      {"cr\r tab\t", "cr\\r tab\\t"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
      {"\xe4\xb8\xad\xff", "\xe4\xb8\xad\xff"},  // bytes above 0x7f are not control characters
      {"back\\slash", "back\\slash"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavren::base
