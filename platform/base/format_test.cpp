/*
 * Pins the text that Sprintf, FormatDuration, Quote and Errorf produce. The first two tests run
 * tables of finished strings against expected ones, covering verbs, flags, padding and the markers
 * for missing, extra and mismatched arguments. The Errorf test tells a wrapped cause from one that
 * is merely printed.
 */
#include "platform/base/format.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

namespace tavren::base {
namespace {

// A user type with both members: MakeArg takes the String() branch, and PlusV() is used only for
// %+v. Both call Sprintf while an outer Sprintf is running, so formatting must keep no state
// between calls.
struct Point {
  int x, y;
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
  std::string PlusV() const { return Sprintf("{X:%d Y:%d}", x, y); }
};

TEST(Sprintf, VerbsAsGoPrintsThem) {
  using namespace std::chrono_literals;
  std::vector<std::string> list{"a", "b"};
  std::vector<int> nums{1, 2, 3};
  // std::map iterates in key order, which is why the expected text can rely on k coming before l.
  std::map<std::string, int> m{{"k", 1}, {"l", 2}};
  Point p{1, 2};
  const double kInf = std::numeric_limits<double>::infinity(), kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string got, want;
  } cases[] = {
      // clang-format off
      {Sprintf("%s=%d", "a", 5), "a=5"},
      {Sprintf("%v %v %v", 3, -4, true), "3 -4 true"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%x %X %x", 255, 255, std::string("\x01\xab")), "ff FF 01ab"},
      {Sprintf("%05d|%-4d|%4d", 42, 7, -7), "00042|7   |  -7"},
      {Sprintf("%.2f %f", 3.14159, 1.5), "3.14 1.500000"},
      {Sprintf("%v %v", 1.5, 100.0), "1.5 100"},
      {Sprintf("%v %v %v %.2f", kInf, -kInf, kNaN, kInf), "+Inf -Inf NaN +Inf"},
      {Sprintf("%+v|% v|% v|%+v|% v", kNaN, kInf, kNaN, kInf, -kInf), "+NaN| Inf| NaN|+Inf|-Inf"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%v", nums), "[1 2 3]"},
      {Sprintf("%v", m), "map[k:1 l:2]"},
      {Sprintf("%v %s %+v", p, p, p), "(1,2) (1,2) {X:1 Y:2}"},
      {Sprintf("%v %v %v", 1500ms, 90s, 250ms), "1.5s 1m30s 250ms"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("no args %s"), "no args %!s(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%10s|%-6s|", "right", "left"), "     right|left  |"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%c", 'A'), "A"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatDuration, MatchesGoDurationString) {
  using namespace std::chrono;
  // The rows sit on unit borders: 1100ns moves up to microseconds, 1h must still show its zero
  // minutes and seconds, and 1s + 1ns needs all nine fraction digits.
  struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      // clang-format off
      {0ns, "0s"},         {1ns, "1ns"},          {1100ns, "1.1\xC2\xB5s"}, {2200us, "2.2ms"},
      {3300ms, "3.3s"},    {-2s, "-2s"},          {1h, "1h0m0s"},           {61min + 1s, "1h1m1s"},
      {250ms, "250ms"},    {90s, "1m30s"},        {1s + 1ns, "1.000000001s"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Errorf, WrapsTheErrorGivenToW) {
  Error root = Error::New("disk full", ErrorKind::kIO);
  Error e = Errorf("failed to save config: %w", root);
  EXPECT_EQ(e.message(), "failed to save config: disk full");
  EXPECT_TRUE(e.Is(root));
  // Errorf is given no kind here, so the match comes from root.
  EXPECT_TRUE(e.Is(ErrorKind::kIO));
  EXPECT_EQ(e.cause().message(), "disk full");
  // %v prints the same text as %w but records no cause, so root cannot be found in the result.
  Error plain = Errorf("no cause: %v", root);
  EXPECT_FALSE(plain.Is(root));
  EXPECT_EQ(plain.message(), "no cause: disk full");
}

TEST(Quote, EscapesControlAndInvalidBytesKeepsUTF8) {
  EXPECT_EQ(Quote("\t\x01"), "\"\\t\\x01\"");
  // These three bytes form one valid character and stay as they are, whereas 0xff below can never
  // start a sequence and is escaped.
  EXPECT_EQ(Quote("\xe4\xb8\xad"), "\"\xe4\xb8\xad\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace tavren::base
