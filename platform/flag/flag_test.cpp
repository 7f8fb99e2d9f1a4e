/*
 * Checks the command-line parser by running argument lists through it and comparing what it leaves
 * behind: the variables bound to the flags, the leftover arguments, the returned error and the
 * printed text. The tests start from a fixture that registers six flags and collects the output in
 * a string. Parse writes into the fixture's own variables, so a case builds a new fixture to start
 * from the defaults again.
 */
#include "platform/flag/flag.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using tavren::flag::FlagSet;

namespace {

// The flag set is given pointers into this object and its output callback captures this, so a
// copied or moved Fixture would still write to the old one.
struct Fixture {
  std::string s;
  // Starts at 0 although the flag's default is 1280: the table's empty argument list expects 1280,
  // which shows that the flag set itself stores the default.
  int64_t i = 0;
  // Bound as an int, not an int64_t, to reach the narrower range check: 4294967296 is 2^32, which
  // fits the 64-bit mtu but not a 32-bit threshold.
  int small = 0;
  std::chrono::nanoseconds d{};
  bool b = false;
  bool on = true;
  std::string out;
  FlagSet fs{"service"};
  Fixture() {
    fs.String(&s, "endpoint", "", "Endpoint of your Tavren server");
    fs.Int(&i, "mtu", 1280, "MTU to use");
    fs.Int(&small, "threshold", 3, "failures");
    fs.Duration(&d, "interval", 5s, "check interval");
    fs.Bool(&b, "enable-api", false, "Enable API server");
    fs.Bool(&on, "override-dns", true, "override");
    fs.SetOutput([this](std::string_view t) { out += t; });
  }
};

}  // namespace

// One dash or two mean the same, and a value follows after = or as the next argument. Parsing
// stops at the first argument that is not a flag. A bare -- stops it too and is dropped, while a
// single - is kept in the rest.
TEST(FlagSetTest, ParsesTable) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    int64_t i;
    std::chrono::nanoseconds d;
    bool b;
    bool on;
    std::vector<std::string> rest;
  } cases[] = {
      // clang-format off
      {{}, "", 1280, 5s, false, true, {}},
      {{"-endpoint", "x.example"}, "x.example", 1280, 5s, false, true, {}},
      {{"--endpoint=x"}, "x", 1280, 5s, false, true, {}},
      {{"-endpoint="}, "", 1280, 5s, false, true, {}},
      {{"-mtu=1400", "--interval", "1m30s"}, "", 1400, 90s, false, true, {}},
      {{"-mtu", "-5"}, "", -5, 5s, false, true, {}},
      {{"-mtu=0x10"}, "", 16, 5s, false, true, {}},
      {{"-enable-api"}, "", 1280, 5s, true, true, {}},
      {{"--enable-api=true", "-override-dns=false"}, "", 1280, 5s, true, false, {}},
      {{"-override-dns=0", "-enable-api=T"}, "", 1280, 5s, true, false, {}},
      // A switch never consumes the next argument: "false" ends the flags.
      {{"-enable-api", "false", "-mtu=1"}, "", 1280, 5s, true, true, {"false", "-mtu=1"}},
      {{"-mtu=1", "--", "-endpoint=x"}, "", 1, 5s, false, true, {"-endpoint=x"}},
      {{"watchdog", "-mtu=1"}, "", 1280, 5s, false, true, {"watchdog", "-mtu=1"}},
      {{"-", "-mtu=1"}, "", 1280, 5s, false, true, {"-", "-mtu=1"}},
      {{"-endpoint", "a", "-endpoint", "b"}, "b", 1280, 5s, false, true, {}},
      // A text flag takes the next argument even when it looks like a flag.
      {{"-endpoint", "-mtu=3"}, "-mtu=3", 1280, 5s, false, true, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    Fixture f;
    auto err = f.fs.Parse(c.args);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(f.s, c.s);
    EXPECT_EQ(f.i, c.i);
    EXPECT_EQ(f.d, c.d);
    EXPECT_EQ(f.b, c.b);
    EXPECT_EQ(f.on, c.on);
    EXPECT_EQ(f.fs.Args(), c.rest);
    // A successful parse must stay silent; error messages and usage go through this same callback.
    EXPECT_TRUE(f.out.empty());
  }
}

// The messages name the flag with one dash and without its value, however it was typed: --nope=1
// is reported as -nope. Bad syntax is the exception and quotes the argument whole.
TEST(FlagSetTest, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      // clang-format off
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-mtu"}, "flag needs an argument: -mtu"},
      {{"-mtu", "abc"}, "invalid value \"abc\" for flag -mtu: parse error"},
      {{"-mtu=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -mtu: value out of range"},
      {{"-threshold=4294967296"}, "invalid value \"4294967296\" for flag -threshold: value out of range"},
      {{"-interval=5"}, "invalid value \"5\" for flag -interval: parse error"},
      {{"-enable-api=yes"}, "invalid boolean value \"yes\" for -enable-api: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Fixture f;
    auto err = f.fs.Parse(c.args);
    ASSERT_TRUE(err) << c.args[0];
    EXPECT_EQ(err.message(), c.err);
    // The output is the message, a newline and the full usage; the returned error holds the
    // message alone.
    EXPECT_EQ(f.out, c.err + "\n" + f.fs.UsageText());
  }
}

// Help comes back as an error, yet its message is not printed: the output is the usage alone.
TEST(FlagSetTest, HelpPrintsUsageOnly) {
  for (const char* arg : {"-h", "--help"}) {
    Fixture f;
    auto err = f.fs.Parse({arg});
    ASSERT_TRUE(err);
    EXPECT_TRUE(tavren::flag::IsHelp(err));
    EXPECT_EQ(err.message(), "flag: help requested");
    EXPECT_EQ(f.out, f.fs.UsageText());
  }
}

// Flags are listed by name, not in order of registration, and a default that is empty or false is
// left out. A text default is quoted, a number or duration is not.
TEST(FlagSetTest, UsageListLooksLikeGo) {
  Fixture f;
  // The backquoted word takes the place of the type after the flag and loses its quotes in the
  // description.
  f.fs.String(&f.s, "x", "v", "one letter `name`");
  EXPECT_EQ(f.fs.UsageText(),
            "Usage of service:\n"
            "  -enable-api\n    \tEnable API server\n"
            "  -endpoint string\n    \tEndpoint of your Tavren server\n"
            "  -interval duration\n    \tcheck interval (default 5s)\n"
            "  -mtu int\n    \tMTU to use (default 1280)\n"
            "  -override-dns\n    \toverride (default true)\n"
            "  -threshold int\n    \tfailures (default 3)\n"
            "  -x name\n    \tone letter name (default \"v\")\n");
  bool b = false;
  FlagSet short_set("s");
  short_set.Bool(&b, "v", false, "verbose");
  // A one-letter switch has its description on the same line after a tab; -x above, which takes a
  // value, has it on the next line.
  EXPECT_EQ(short_set.DefaultsText(), "  -v\tverbose\n");
}

// Given means present on the command line, not different from the default: -mtu=1280 repeats the
// default and is still reported. Visiting goes by name, so enable-api comes before mtu although it
// was typed second.
TEST(FlagSetTest, VisitReportsOnlyGivenFlags) {
  Fixture f;
  ASSERT_FALSE(f.fs.Parse({"-mtu=1280", "--enable-api=false"}));
  std::vector<std::string> seen;
  f.fs.Visit([&](const tavren::flag::Flag& fl) { seen.push_back(fl.name + "=" + fl.get()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"enable-api=false", "mtu=1280"}));
  EXPECT_TRUE(f.fs.IsSet("mtu"));
  EXPECT_FALSE(f.fs.IsSet("endpoint"));
}
