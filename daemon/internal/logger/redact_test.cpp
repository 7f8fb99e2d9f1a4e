#include <gtest/gtest.h>

#include "daemon/internal/logger/logger.h"

using tavren::logger::RedactSensitive;

TEST(RedactSensitiveTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"nothing to hide here", "nothing to hide here"},
      // JSON pairs: blanks around the colon disappear, the key keeps its spelling.
      {R"({"Token" : "abc", "x":1})", R"({"Token":"[REDACTED]", "x":1})"},
      {R"({"userToken":"u-1","secret":"s e c"})", R"({"userToken":"[REDACTED]","secret":"[REDACTED]"})"},
      {R"("SECRET":"")", R"("SECRET":"[REDACTED]")"},
      {R"("tokenCount":"5")", R"("tokenCount":"5")"},
      // Plain pairs up to white space, "]" or "}".
      {"token:abc123 next", "token:[REDACTED] next"},
      {"map[secret:xyz userToken:t0k]", "map[secret:[REDACTED] userToken:[REDACTED]]"},
      {"{Secret:s3}", "{Secret:[REDACTED]}"},
      {"accessToken:abc", "accessToken:abc"},  // no word boundary before "Token"
      {"my_token:abc", "my_token:abc"},
      // "token: x" carries the credential as well.
      {"token: abc def", "token: [REDACTED] def"},
      {"secret:\tabc", "secret:\t[REDACTED]"},
      {"token: ", "token: "},
      // Query parameters: only up to the next "&".
      {"GET /ws?token=abc&id=1 HTTP", "GET /ws?token=[REDACTED]&id=1 HTTP"},
      {"https://h/p?a=1&Secret=s&userToken=u", "https://h/p?a=1&Secret=[REDACTED]&userToken=[REDACTED]"},
      {"?token=", "?token="},
      // All three in one text.
      {R"(body {"token":"a"} url ?secret=b plain userToken:c)",
       R"(body {"token":"[REDACTED]"} url ?secret=[REDACTED] plain userToken:[REDACTED])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactSensitive(c.in), c.want) << c.in;
    // Redacting a redacted text changes nothing.
    EXPECT_EQ(RedactSensitive(RedactSensitive(c.in)), c.want) << c.in;
  }
}
