/*
 * Checks the splitter against a table of accepted and refused texts, then the joiner together with
 * the splitter. Refused rows compare the whole message, so a change in wording or in the order of
 * the splitter's checks shows up here. The join table is also run backwards, which ties the two
 * functions to one text form.
 */
#include "platform/netaddr/hostport.h"

#include <gtest/gtest.h>

namespace tavren::netaddr {
namespace {

// An empty `err` marks a row that must split; otherwise `host` and `port` are ignored and the
// message and kind are compared. Several rows break more than one rule and so pin which check
// comes first: "[::1]x:53" reports the port, not the stray text.
TEST(SplitHostPort, Table) {
  struct Case {
    std::string in;
    std::string host, port;  // when it splits
    std::string err;         // the error's text otherwise
  } cases[] = {
      // clang-format off
      {"a.example:443", "a.example", "443", ""},
      {"1.2.3.4:53", "1.2.3.4", "53", ""},
      {"[::1]:51820", "::1", "51820", ""},
      {"[2001:db8::1]:443", "2001:db8::1", "443", ""},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53", ""},  // the zone is the host's business
      {"host:", "host", "", ""},                        // an empty port splits; callers check it
      {":80", "", "80", ""},
      {"[]:80", "", "80", ""},
      {"a.example", "", "", "address a.example: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:53", "", "", "address [::1]x:53: missing port in address"},
      {"[::1]::53", "", "", "address [::1]::53: too many colons in address"},
      {"[::1:53", "", "", "address [::1:53: missing ']' in address"},
      {"a]:53", "", "", "address a]:53: unexpected ']' in address"},
      {"a[:53", "", "", "address a[:53: unexpected '[' in address"},
      {"[a[b]:53", "", "", "address [a[b]:53: unexpected '[' in address"},
      {"[a]:5]3", "", "", "address [a]:5]3: unexpected ']' in address"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      // The fatal form leaves the test here, so the next line does not read a value out of a
      // failed result.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, (HostPort{c.host, c.port})) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid);
    }
  }
}

TEST(JoinHostPort, BracketsAHostWithAColonAndSplitsBack) {
  struct Case {
    std::string host, port, joined;
  } cases[] = {
      // clang-format off
      {"a.example", "443", "a.example:443"},
      {"1.2.3.4", "53", "1.2.3.4:53"},
      {"2001:db8::1", "443", "[2001:db8::1]:443"},
      {"::", "0", "[::]:0"},
      {"host", "", "host:"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.joined);
    // Splits the expected text rather than the joiner's output, so each direction is checked on
    // its own.
    auto back = SplitHostPort(c.joined);
    ASSERT_TRUE(back.ok()) << c.joined;
    EXPECT_EQ(*back, (HostPort{c.host, c.port}));
  }
  EXPECT_EQ(JoinHostPort("fd00::1", uint16_t{21820}), "[fd00::1]:21820");
  EXPECT_EQ(JoinHostPort("relay.test", uint16_t{65535}), "relay.test:65535");
}

}  // namespace
}  // namespace tavren::netaddr
