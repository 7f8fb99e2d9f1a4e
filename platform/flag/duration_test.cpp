/*
 * Checks ParseDuration against tables of accepted and refused texts, the refused ones down to the
 * exact message, then FormatDuration alone and fed back into the parser. The tables hold the upper
 * limit: the largest int64 count of nanoseconds passes and one more is refused. Parsed values are
 * compared as durations, not as text.
 */
#include "platform/flag/duration.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using tavren::flag::FormatDuration;
using tavren::flag::ParseDuration;

TEST(DurationTest, ParsesGoForms) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      // clang-format off
      {"0", 0ns},          {"5s", 5s},           {"+5s", 5s},         {"-2s", -2s},
      {"1m30s", 90s},      {"250ms", 250ms},     {"1.5h", 90min},     {"2h45m", 165min},
      {"1.5s", 1500ms},    {".5s", 500ms},       {"1.s", 1s},         {"100us", 100us},
      {"100\xC2\xB5s", 100us}, {"3ns", 3ns},     {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns}, {"9223372036854775807ns", std::chrono::nanoseconds::max()},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // An ASSERT because the next line dereferences d; it ends the test at the first text that
    // fails to parse.
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(DurationTest, RejectsMalformed) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      // clang-format off
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // The error is read next, so a text that parses by mistake has to end the test here.
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().message(), c.err);
  }
}

TEST(DurationTest, PrintsAndRoundTrips) {
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(-2s), "-2s");
  // The round trip covers a single nanosecond, fractions, a value with hours and seconds but no
  // minutes, and a negative one.
  for (std::chrono::nanoseconds d :
       std::initializer_list<std::chrono::nanoseconds>{1ns, 1500ms, 90min, 26h + 3s, -1500us}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, d);
  }
}
