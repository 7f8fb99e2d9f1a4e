/*
 * Pins down which address texts are accepted, how they print, and how addresses are classified and
 * compared. Most tests walk a table of texts and add the text to the failure message, so a failing
 * row can be identified. Strict parsing through Addr::Parse() and AddrPort::Parse() is set against
 * ParseLegacyIPv4(), which must accept shorthand that the strict parser refuses. Several rows sit
 * on either side of a range limit to catch masks or comparisons that are off by one.
 */
#include "platform/netaddr/addr.h"

#include <gtest/gtest.h>

namespace tavren::netaddr {
namespace {

TEST(AddrParse, AcceptsCanonicalAndRfc4291Texts) {
  struct Case {
    const char* text;
    int family;
    const char* printed;
  } cases[] = {
      // clang-format off
      {"10.0.0.1", 4, "10.0.0.1"},
      {"0.0.0.0", 4, "0.0.0.0"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"fd00::1", 6, "fd00::1"},
      {"FD00:0:0::01", 6, "fd00::1"},
      {"::", 6, "::"},
      {"::ffff:10.0.0.1", 6, "::ffff:10.0.0.1"},
      {"64:ff9b::192.0.2.33", 6, "64:ff9b::c000:221"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.text);
    // Stops the test on failure, because the checks below read the value.
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->Is4() ? 4 : 6, c.family) << c.text;
    EXPECT_EQ(a->String(), c.printed) << c.text;
  }
}

TEST(AddrParse, RefusesEverythingElse) {
  for (const char* text : {"",
                           " 10.0.0.1",
                           "10.0.0.1 ",
                           "10.0.0.1\n",
                           "010.0.0.1",
                           "10.0.0.01",
                           "10.00.0.1",
                           "10.0.0",
                           "10.0.0.1.2",
                           "10.0.0.256",
                           "+10.0.0.1",
                           "10..0.1",
                           "10.0.0.",
                           "0x0a.0.0.1",
                           "4294967295",
                           "1e1.0.0.1",
                           "fe80::1%eth0",
                           "[fd00::1]",
                           "fd00::1/64",
                           "::ffff:010.0.0.1",
                           "::ffff:10.0.0",
                           "1.2.3.4::",
                           "fd00:::1",
                           "12345::",
                           "0000000000000000000000000000000000000000000000001.0.0.1",
                           "10.0.0.1/32",
                           "localhost"}) {
    EXPECT_FALSE(Addr::Parse(text).ok()) << text;
  }
}

TEST(Addr, FamilyIsPartOfTheValue) {
  auto v4 = *Addr::Parse("10.0.0.1");
  auto mapped = *Addr::Parse("::ffff:10.0.0.1");
  EXPECT_NE(v4, mapped);
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), v4);
  // Unmap() leaves an address that is not in mapped form unchanged, so callers need not check
  // first.
  EXPECT_EQ(v4.Unmap(), v4);
  // As16() writes an IPv4 address in mapped form, so the way back through From16() gives an IPv6
  // value, not v4.
  EXPECT_EQ(Addr::From16(v4.As16()), mapped);
}

TEST(Addr, Classes) {
  struct Case {
    const char* text;
    bool unspecified, loopback, linkLocal, multicast;
  } cases[] = {
      // clang-format off
      {"0.0.0.0", true, false, false, false},     {"::", true, false, false, false},
      {"127.0.0.1", false, true, false, false},   {"127.255.0.9", false, true, false, false},
      {"::1", false, true, false, false},         {"169.254.3.4", false, false, true, false},
      {"fe80::1", false, false, true, false},     {"febf::1", false, false, true, false},
      {"224.0.0.1", false, false, false, true},   {"239.255.255.250", false, false, false, true},
      {"ff02::1", false, false, false, true},     {"10.0.0.1", false, false, false, false},
      {"fec0::1", false, false, false, false},    {"240.0.0.1", false, false, false, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto a = *Addr::Parse(c.text);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.text;
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(a.IsLinkLocal(), c.linkLocal) << c.text;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.text;
  }
}

TEST(AddrPortParse, BracketsForIPv6OnlyAndStrictPorts) {
  auto v4 = AddrPort::Parse("10.0.0.1:53");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->String(), "10.0.0.1:53");
  auto v6 = AddrPort::Parse("[fd00::1]:65535");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->String(), "[fd00::1]:65535");
  for (const char* text : {"10.0.0.1", "10.0.0.1:", "10.0.0.1:65536", "10.0.0.1:053", "10.0.0.1: 53", "fd00::1:53",
                           "[10.0.0.1]:53", "[fd00::1%lo]:53", "10.0.0.1:-1", "host:53"}) {
    EXPECT_FALSE(AddrPort::Parse(text).ok()) << text;
  }
}

TEST(ParseLegacyIPv4, TakesTheResolversShorthandFormsThatParseRefuses) {
  struct Case {
    const char* text;
    const char* addr;  // nullptr: not an address
  } cases[] = {
      // clang-format off
      {"127.0.0.1", "127.0.0.1"},     {"127.1", "127.0.0.1"},         {"0x7f.1", "127.0.0.1"},
      {"0x7f.0.0.1", "127.0.0.1"},    {"2130706433", "127.0.0.1"},    {"0177.0.0.1", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},  {"0", "0.0.0.0"},               {"169.254.1", "169.254.0.1"},
      {"10.1.2.3 x", "10.1.2.3"},     {"1.2.3.4.5", nullptr},         {"256.0.0.1", nullptr},
      {"4294967296", nullptr},        {"08.0.0.1", nullptr},          {"::1", nullptr},
      {"localhost", nullptr},         {"", nullptr},                  {"0x", nullptr},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto a = ParseLegacyIPv4(c.text);
    if (c.addr == nullptr) {
      EXPECT_FALSE(a.ok()) << c.text;
    } else {
      ASSERT_TRUE(a.ok()) << c.text;
      EXPECT_EQ(a->String(), c.addr) << c.text;
      // Even a text with a single number must give an IPv4 value.
      EXPECT_TRUE(a->Is4());
    }
  }
  // The strict parser takes none of the shorthand forms.
  for (const char* text : {"127.1", "0x7f.0.0.1", "2130706433", "0177.0.0.1"}) {
    EXPECT_FALSE(Addr::Parse(text).ok()) << text;
  }
}

TEST(ParseSmallDecimal, NoSignsBlanksOrLeadingZeros) {
  EXPECT_EQ(ParseSmallDecimal("0", 32), 0);
  EXPECT_EQ(ParseSmallDecimal("32", 32), 32);
  // 4294967297 is 2^32 + 1 and would become 1, a valid result, if it were cut to 32 bits. "33" is
  // one above the limit passed in.
  for (const char* text : {"", "33", "08", "00", "-1", "+1", " 1", "1 ", "4294967297", "1x"})
    EXPECT_EQ(ParseSmallDecimal(text, 32), -1) << text;
}

// For literals known to parse; it does not check for an error first.
Addr A(const char* s) { return Addr::Parse(s).value(); }

// In rows that must be refused, family and printed are placeholders and are not compared.
TEST(IPAddrTest, ParseAndFamilies) {
  struct Case {
    const char* text;
    bool ok;
    int family;
    const char* printed;
  } cases[] = {
      // clang-format off
      {"100.64.0.1", true, 4, "100.64.0.1"},
      {"0.0.0.0", true, 4, "0.0.0.0"},
      {"2001:db8::1", true, 6, "2001:db8::1"},
      {"::ffff:10.0.0.1", true, 6, "::ffff:10.0.0.1"},
      {"256.1.1.1", false, 0, ""},
      {"1.2.3", false, 0, ""},
      {"", false, 0, ""},
      {"fe80::1%eth0", false, 0, ""},
      {"[::1]", false, 0, ""},
      {"10.0.0.1/32", false, 0, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = Addr::Parse(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) {
      // Callers can tell bad input from other failures by this kind.
      EXPECT_TRUE(r.error().Is(ErrorKind::kInvalid));
      continue;
    }
    EXPECT_EQ(r->Is4(), c.family == 4) << c.text;
    EXPECT_EQ(r->Is6(), c.family == 6) << c.text;
    EXPECT_EQ(r->String(), c.printed);
  }
}

TEST(IPAddrTest, MappedFormIsADifferentAddress) {
  Addr v4 = A("10.0.0.1");
  Addr mapped = A("::ffff:10.0.0.1");
  EXPECT_NE(v4, mapped);
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_FALSE(Addr().IsValid());
  // Both hold sixteen zero bytes; the family, 0 against 4, is what makes them differ.
  EXPECT_NE(Addr(), A("0.0.0.0"));
  EXPECT_TRUE(A("::").IsUnspecified());
}

TEST(AddrPortTest, Parse) {
  struct Case {
    const char* text;
    bool ok;
    const char* printed;
  } cases[] = {
      // clang-format off
      {"10.0.0.1:53", true, "10.0.0.1:53"},
      {"[2001:db8::1]:5353", true, "[2001:db8::1]:5353"},
      {"[::ffff:1.2.3.4]:1", true, "[::ffff:1.2.3.4]:1"},
      {"2001:db8::1:53", false, ""},
      {"10.0.0.1", false, ""},
      {"10.0.0.1:", false, ""},
      {"10.0.0.1:65536", false, ""},
      {"10.0.0.1:5a", false, ""},
      {"[10.0.0.1]:53", false, ""},
      {"host.example:53", false, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = AddrPort::Parse(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->String(), c.printed);
    }
  }
}

}  // namespace
}  // namespace tavren::netaddr
