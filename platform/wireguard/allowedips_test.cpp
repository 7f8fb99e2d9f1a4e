/*
 * Checks prefix parsing and the trie's longest-prefix match, moves and removals, for both address
 * families. Addresses are written as text, turned into raw bytes by a helper and looked up; peers
 * are compared by a small integer id. The trie tests build up state step by step, so each
 * expectation depends on the inserts and removals before it.
 */
#include "platform/wireguard/allowedips.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/netaddr/addr.h"

namespace tavren::wireguard {
namespace {

struct P {
  int id;
};

std::array<uint8_t, 16> Addr(const char* s, bool* v6) {
  std::array<uint8_t, 16> a{};
  auto parsed = netaddr::Addr::Parse(s).value();
  *v6 = parsed.Is6();
  std::copy(parsed.Bytes().begin(), parsed.Bytes().end(), a.begin());
  return a;
}

// Returns 0 when no prefix matches, so the peers in these tests take ids from 1 up.
int Lookup(AllowedIPsT<P>& t, const char* s) {
  bool v6;
  auto a = Addr(s, &v6);
  auto p = t.Lookup(a.data(), v6);
  return p ? p->id : 0;
}

TEST(PrefixTest, Parse) {
  struct {
    const char* in;
    const char* out;  // nullptr: invalid
  } cases[] = {
      // clang-format off
      {"10.98.0.77/24", "10.98.0.0/24"}, {"0.0.0.0/0", "0.0.0.0/0"},     {"10.0.0.1/32", "10.0.0.1/32"},
      {"fd00::1/8", "fd00::/8"},         {"::/0", "::/0"},               {"2001:db8::1/128", "2001:db8::1/128"},
      {"10.0.0.0/33", nullptr},          {"fd00::/129", nullptr},        {"10.0.0.0", nullptr},
      {"10.0.0.0/", nullptr},            {"10.0.0.0/8\n", nullptr},      {"10.0.0.0/-1", nullptr},
      {"x/8", nullptr},                  {" 10.0.0.0/8", nullptr},       {"10.0.0.0/08", nullptr},
      // The mapped form is the IPv4 range it maps, as for every other reader of ranges.
      {"::ffff:10.0.0.1/120", "10.0.0.0/24"}, {"::ffff:10.0.0.1/95", nullptr},
  };
  // clang-format on
  for (auto& c : cases) {
    auto r = Prefix::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(r.ok()) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(r->String(), c.out);
    }
  }
}

TEST(AllowedIPsTest, LongestMatchMoveAndRemove) {
  AllowedIPsT<P> t;
  auto a = std::make_shared<P>(P{1}), b = std::make_shared<P>(P{2}), c = std::make_shared<P>(P{3});
  t.Insert(*Prefix::Parse("10.0.0.0/8"), a);
  t.Insert(*Prefix::Parse("10.1.0.0/16"), b);
  t.Insert(*Prefix::Parse("10.1.2.3/32"), c);
  t.Insert(*Prefix::Parse("0.0.0.0/0"), c);
  t.Insert(*Prefix::Parse("fd00::/8"), a);
  t.Insert(*Prefix::Parse("fd00:1::/32"), b);
  EXPECT_EQ(Lookup(t, "10.200.0.1"), 1);
  EXPECT_EQ(Lookup(t, "10.1.9.9"), 2);
  EXPECT_EQ(Lookup(t, "10.1.2.3"), 3);
  EXPECT_EQ(Lookup(t, "192.168.1.1"), 3);
  EXPECT_EQ(Lookup(t, "fd00:1::5"), 2);
  EXPECT_EQ(Lookup(t, "fd55::5"), 1);
  EXPECT_EQ(Lookup(t, "2001:db8::1"), 0) << "no ::/0";

  // A prefix belongs to one peer: inserting it for another moves it.
  t.Insert(*Prefix::Parse("10.1.77.7/16"), a);
  EXPECT_EQ(Lookup(t, "10.1.9.9"), 1);
  EXPECT_TRUE(t.EntriesForPeer(b.get()).size() == 1);  // only fd00:1::/32 left
  auto ea = t.EntriesForPeer(a.get());
  ASSERT_EQ(ea.size(), 3u);
  EXPECT_EQ(ea[0].String(), "10.0.0.0/8");
  EXPECT_EQ(ea[1].String(), "10.1.0.0/16");
  EXPECT_EQ(ea[2].String(), "fd00::/8");

  // Removing one prefix only when it is the peer's; removing a peer takes all of its prefixes.
  t.Remove(*Prefix::Parse("10.0.0.0/8"), b.get());
  // The node exists but holds a, so a removal on behalf of b leaves it alone.
  EXPECT_EQ(Lookup(t, "10.200.0.1"), 1);
  t.Remove(*Prefix::Parse("10.0.0.0/8"), a.get());
  // With the /8 gone, the walk still passes its node but finds no peer there, and the match from
  // the root, c, stands.
  EXPECT_EQ(Lookup(t, "10.200.0.1"), 3);
  t.RemoveByPeer(a.get());
  EXPECT_EQ(Lookup(t, "10.1.9.9"), 3);
  EXPECT_EQ(Lookup(t, "fd55::5"), 0);
  EXPECT_TRUE(t.EntriesForPeer(a.get()).empty());
}

TEST(AllowedIPsTest, IPv6HostInsideAnotherPeersSlash64) {
  // Both insertion orders: the longer prefix wins wherever it sits in the trie.
  for (bool hostFirst : {false, true}) {
    SCOPED_TRACE(hostFirst);
    AllowedIPsT<P> t;
    auto net = std::make_shared<P>(P{1}), host = std::make_shared<P>(P{2});
    if (hostFirst) t.Insert(*Prefix::Parse("2001:db8:1:2::77/128"), host);
    t.Insert(*Prefix::Parse("2001:db8:1:2::/64"), net);
    if (!hostFirst) t.Insert(*Prefix::Parse("2001:db8:1:2::77/128"), host);
    EXPECT_EQ(Lookup(t, "2001:db8:1:2::77"), 2);
    // 0x77 and 0x78 part at bit 124, so the walk runs out of nodes deep below the /64 and keeps
    // the last peer it passed.
    EXPECT_EQ(Lookup(t, "2001:db8:1:2::78"), 1);
    EXPECT_EQ(Lookup(t, "2001:db8:1:2:8000::77"), 1);
    // 2 and 3 differ in bit 63, the last bit of the /64, so the walk stops one node short of it.
    EXPECT_EQ(Lookup(t, "2001:db8:1:3::77"), 0);
    bool v6;
    auto a = Addr("2001:db8:1:2::77", &v6);
    EXPECT_EQ(t.LookupRaw(a.data(), v6), host.get());
  }
}

}  // namespace
}  // namespace tavren::wireguard
