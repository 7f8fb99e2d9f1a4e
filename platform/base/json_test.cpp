/*
 * Exercises the parser and the encoder at their limits: nesting depth, malformed text and broken
 * UTF-8. ValidUTF8 doubles as the yardstick, since text that it returns unchanged is already
 * valid. The encoder's output is also parsed again, which shows that the strict parser accepts it.
 */
#include "platform/base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tavren::base {
namespace {

// Depth 3 gives "[[[]]]".
std::string Nested(int depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ParseJSON, RefusesDeepNestingBeforeParsing) {
  // 100,000 levels would overflow the stack of anything that recurses over the value.
  auto deep = ParseJSON(Nested(100000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "json: nesting deeper than 64");
  // The object adds a level around the 64 arrays, making 65.
  EXPECT_FALSE(ParseJSON("{\"a\":" + Nested(64) + "}").ok());
  std::string objects;
  // Objects count like arrays: 65 of them around a 1 are one too many.
  for (int i = 0; i < 65; ++i) objects += "{\"k\":";
  objects += "1" + std::string(65, '}');
  EXPECT_FALSE(ParseJSON(objects).ok());
  // Exactly 64 levels pass, so the limit is inclusive.
  EXPECT_TRUE(ParseJSON(Nested(64)).ok());
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(ParseJSON("[\"" + std::string(1000, '[') + "\\\"[\"]").ok());
}

TEST(ParseJSON, StrictAboutTextAndEncoding) {
  // White space around the value is fine, but a second value, stray text, single quotes or a
  // trailing comma are not.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      // clang-format off
      {R"({"a":1})", true},
      {" \n[1,2]\t", true},
      {"", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{"b":2})", false},
      {"{\"a\":\"\xff\"}", false},  // invalid UTF-8
      {"{'a':1}", false},
      {"[1,]", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = ParseJSON(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      // The input may hold broken bytes, such as the lone 0xff above, and the message must not
      // carry them on.
      EXPECT_EQ(ValidUTF8(r.error().message()), r.error().message()) << "error text stays valid UTF-8";
    }
  }
  auto ordered = ParseOrderedJSON(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered.ok());
  // The ordered form keeps the order of the text; the plain one would sort "a" first.
  EXPECT_EQ(ordered->begin().key(), "b");
}

TEST(EncodeJSON, ReplacesInvalidUTF8) {
  // Broken bytes in both a string and a key: 0xe9 and 0xc3 each open a longer sequence that never
  // continues.
  nlohmann::json j = {{"message", std::string("caf\xe9 \xff ok")}, {std::string("k\xc3"), 1}};
  std::string out = EncodeJSON(j);
  EXPECT_EQ(ValidUTF8(out), out);
  auto back = ParseJSON(out);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ((*back)["message"], "caf\xEF\xBF\xBD \xEF\xBF\xBD ok");
  EXPECT_TRUE(back->contains("k\xEF\xBF\xBD"));
  // The same template must also work for the ordered type.
  nlohmann::ordered_json o;
  o["m"] = std::string("\xc0\xaf");
  EXPECT_EQ(ValidUTF8(EncodeJSON(o)), EncodeJSON(o));
  EXPECT_EQ(EncodeJSON(nlohmann::json{{"a", 1}}, 2), "{\n  \"a\": 1\n}");
}

TEST(ValidUTF8, KeepsValidTextAndReplacesEachBadByte) {
  // Replacement goes byte by byte: the two bytes of a truncated character give two U+FFFD, and the
  // four bytes of a code point above the range give four.
  struct Case {
    std::string in, out;
  } cases[] = {
      // clang-format off
      {"plain", "plain"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xff", "a\xEF\xBF\xBD"},
      {"\xe4\xb8", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // truncated
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.out);
}

}  // namespace
}  // namespace tavren::base
