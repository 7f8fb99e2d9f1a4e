/*
 * Exercises the record store through its public methods, and the name, reverse-name and wildcard
 * helpers directly. The store tests each build a fresh store, add and remove claims, then read
 * back addresses, the site id and the reverse entry, since a removal has to keep these three in
 * step. The helpers are checked with tables, and the wildcard matcher also against a slow
 * recursive one on random input. A last test runs readers beside a writer.
 */
#include "daemon/internal/dns/record_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

namespace tavren::dns {
namespace {

IP P(std::string_view s) { return IP::Parse(s); }

// Keeps the order, so comparisons with a V also check the order in which addresses were added.
std::vector<std::string> Texts(const std::vector<IP>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

using V = std::vector<std::string>;

TEST(RecordStoreTest, OwnersKeepAddressUntilLastSiteWithdraws) {
  DNSRecordStore s;
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the add succeeded.
  ASSERT_FALSE(s.AddRecord("app.corp", P("10.0.0.1"), 3));
  ASSERT_FALSE(s.AddRecord("app.corp", P("10.0.0.1"), 5));
  s.RemoveRecordForSite("app.corp", P("10.0.0.1"), 3);
  // The address is stored once with owners {3, 5}; after the first withdrawal {5} still holds it.
  EXPECT_EQ(Texts(s.GetRecords("app.corp", kTypeA).first), V{"10.0.0.1"});
  s.RemoveRecordForSite("app.corp", P("10.0.0.1"), 5);
  auto [ips, found] = s.GetRecords("app.corp", kTypeA);
  EXPECT_FALSE(found) << "the name goes with its last address";
  EXPECT_FALSE(s.GetSiteIdForDomain("app.corp").second);
}

TEST(RecordStoreTest, RemoveRecordIgnoresOwners) {
  DNSRecordStore s;
  ASSERT_FALSE(s.AddRecord("app.corp", P("10.0.0.1"), 3));
  ASSERT_FALSE(s.AddRecord("app.corp", P("10.0.0.1"), 5));
  ASSERT_FALSE(s.AddRecord("app.corp", P("10.0.0.2"), 5));
  s.RemoveRecord("app.corp", P("10.0.0.1"));
  EXPECT_EQ(Texts(s.GetRecords("app.corp", kTypeA).first), V{"10.0.0.2"});
  // Its owner entry went too: a later claim withdrawal for site 3 finds nothing to do.
  s.RemoveRecordForSite("app.corp", P("10.0.0.2"), 3);
  EXPECT_EQ(Texts(s.GetRecords("app.corp", kTypeA).first), V{"10.0.0.2"});
  s.RemoveRecord("app.corp", std::nullopt);
  EXPECT_FALSE(s.GetRecords("app.corp", kTypeA).second);
  // Removing the whole name also clears the reverse entry of the address it still held.
  EXPECT_FALSE(s.GetPTRRecord("2.0.0.10.in-addr.arpa").second);
}

TEST(RecordStoreTest, RemovedAddressKeepsNoStaleOwner) {
  // Site 3's address is removed (by either road), site 5 adds it again and withdraws it: nothing of
  // site 3 may keep the address (or the name) alive.
  for (bool forSite : {false, true}) {
    SCOPED_TRACE(forSite ? "RemoveRecordForSite" : "RemoveRecord");
    DNSRecordStore s;
    ASSERT_FALSE(s.AddRecord("app.corp", P("10.0.0.1"), 3));
    if (forSite) {
      s.RemoveRecordForSite("app.corp", P("10.0.0.1"), 3);
    } else {
      s.RemoveRecord("app.corp", P("10.0.0.1"));
    }
    EXPECT_FALSE(s.GetRecords("app.corp", kTypeA).second);
    ASSERT_FALSE(s.AddRecord("app.corp", P("10.0.0.1"), 5));
    // Site 5 is reported only if the name was really erased and created anew, because SiteId is
    // set at creation alone.
    EXPECT_EQ(s.GetSiteIdForDomain("app.corp"), std::make_pair(int64_t{5}, true));
    s.RemoveRecordForSite("app.corp", P("10.0.0.1"), 5);
    EXPECT_FALSE(s.GetRecords("app.corp", kTypeA).second) << "a stale owner kept the address";
    EXPECT_FALSE(s.GetSiteIdForDomain("app.corp").second);
    EXPECT_FALSE(s.GetPTRRecord("1.0.0.10.in-addr.arpa").second);
  }
}

TEST(RecordStoreTest, SiteIdsAbove32BitsStayApart) {
  DNSRecordStore s;
  // 4294967297 is 2^32 + 1, which cut to 32 bits becomes 1. The two sites would then share one
  // claim, and withdrawing site 1 would delete the address.
  ASSERT_FALSE(s.AddRecord("big.corp", P("10.0.0.1"), 4294967297));
  ASSERT_FALSE(s.AddRecord("big.corp", P("10.0.0.1"), 1));
  s.RemoveRecordForSite("big.corp", P("10.0.0.1"), 1);
  EXPECT_EQ(s.GetSiteIdForDomain("big.corp"), std::make_pair(int64_t{4294967297}, true));
  EXPECT_EQ(Texts(s.GetRecords("big.corp", kTypeA).first), V{"10.0.0.1"}) << "site 4294967297 still owns it";
}

// The mapped form counts as IPv4 and has the same text, so the second add is a duplicate, nothing
// lands in the IPv6 list, and removal works through either spelling.
TEST(RecordStoreTest, MappedIPv4IsTheSameAddress) {
  DNSRecordStore s;
  ASSERT_FALSE(s.AddRecord("db.corp", P("10.0.0.5"), 1));
  ASSERT_FALSE(s.AddRecord("db.corp", P("::ffff:10.0.0.5"), 1));
  EXPECT_EQ(Texts(s.GetRecords("db.corp", kTypeA).first), V{"10.0.0.5"});
  EXPECT_TRUE(s.GetRecords("db.corp", kTypeAAAA).first.empty());
  s.RemoveRecord("db.corp", P("::ffff:10.0.0.5"));
  EXPECT_FALSE(s.GetRecords("db.corp", kTypeA).second);
}

TEST(RecordStoreTest, InvalidAddressChangesNothing) {
  DNSRecordStore s;
  // Three bytes fit neither family; the default-constructed address below is refused in the same
  // way.
  Error err = s.AddRecord("x.corp", IP::FromBytes(std::vector<uint8_t>{1, 2, 3}), 1);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("invalid IP address"), std::string::npos) << err.message();
  EXPECT_TRUE(s.AddRecord("x.corp", IP(), 1));
  // Checks found and not just the list: a name created before the address check would show up here
  // as found but empty.
  EXPECT_FALSE(s.GetRecords("x.corp", kTypeA).second);
}

TEST(RecordStoreTest, ReverseEntryFollowsLatestExactName) {
  DNSRecordStore s;
  ASSERT_FALSE(s.AddRecord("first.corp", P("10.0.0.5"), 1));
  ASSERT_FALSE(s.AddRecord("second.corp", P("10.0.0.5"), 2));
  // The second name gained the address last, so it owns the reverse entry; the result is the
  // normalised name with its final dot.
  EXPECT_EQ(s.GetPTRRecord("5.0.0.10.in-addr.arpa."), std::make_pair(std::string("second.corp."), true));
  // Re-adding to the first name does not move the entry back.
  ASSERT_FALSE(s.AddRecord("first.corp", P("10.0.0.5"), 1));
  EXPECT_EQ(s.GetPTRRecord("5.0.0.10.in-addr.arpa").first, "second.corp.");
  // Removing the second name deletes it, although the first still holds the address.
  s.RemoveRecord("second.corp", std::nullopt);
  EXPECT_FALSE(s.GetPTRRecord("5.0.0.10.in-addr.arpa").second);
  EXPECT_EQ(Texts(s.GetRecords("first.corp", kTypeA).first), V{"10.0.0.5"});
  // Three labels: nothing.
  ASSERT_FALSE(s.AddRecord("third.corp", P("10.0.0.5"), 1));
  EXPECT_FALSE(s.GetPTRRecord("0.0.10.in-addr.arpa").second);
  // Wildcards never get reverse entries.
  ASSERT_FALSE(s.AddRecord("*.wild.corp", P("10.9.9.9"), 1));
  EXPECT_FALSE(s.GetPTRRecord("9.9.9.10.in-addr.arpa").second);
}

TEST(RecordStoreTest, ForSiteRemovalOfWholeName) {
  DNSRecordStore s;
  ASSERT_FALSE(s.AddRecord("app.corp", P("10.0.0.1"), 3));
  ASSERT_FALSE(s.AddRecord("app.corp", P("10.0.0.2"), 4));
  ASSERT_FALSE(s.AddRecord("app.corp", P("fd00::1"), 3));
  s.RemoveRecordForSite("app.corp", std::nullopt, 3);
  EXPECT_EQ(Texts(s.GetRecords("app.corp", kTypeA).first), V{"10.0.0.2"});
  EXPECT_TRUE(s.GetRecords("app.corp", kTypeAAAA).first.empty());
  EXPECT_FALSE(s.GetPTRRecord("1.0.0.10.in-addr.arpa").second);
  EXPECT_EQ(s.GetPTRRecord("2.0.0.10.in-addr.arpa").first, "app.corp.");
  // This empties the last list, and only now does the name itself disappear.
  s.RemoveRecordForSite("app.corp", std::nullopt, 4);
  EXPECT_FALSE(s.GetRecords("app.corp", kTypeA).second);
}

TEST(RecordStoreTest, NameFormAndSiteId) {
  DNSRecordStore s;
  ASSERT_FALSE(s.AddRecord("db.corp.", P("10.0.0.1"), 7));
  ASSERT_FALSE(s.AddRecord("DB.Corp", P("10.0.0.2"), 9));
  // The extra parentheses are needed: the preprocessor would split the braced list at its comma
  // into two macro arguments.
  EXPECT_EQ(Texts(s.GetRecords("DB.Corp", kTypeA).first), (V{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(Texts(s.GetRecords("db.corp.", kTypeA).first), (V{"10.0.0.1", "10.0.0.2"}));
  s.RemoveRecordForSite("db.corp", std::nullopt, 7);
  EXPECT_EQ(s.GetSiteIdForDomain("db.corp"), std::make_pair(int64_t{7}, true));
}

TEST(RecordStoreTest, ExactNameShadowsWildcards) {
  DNSRecordStore s;
  ASSERT_FALSE(s.AddRecord("v6.corp", P("fd00::5"), 2));
  ASSERT_FALSE(s.AddRecord("*.corp", P("10.1.1.1"), 3));
  // "*.corp" would match this name with an IPv4 address, but the exact entry, which holds only
  // IPv6, answers with an empty list.
  auto [ips, found] = s.GetRecords("v6.corp", kTypeA);
  EXPECT_TRUE(found);
  EXPECT_TRUE(ips.empty());
  EXPECT_EQ(s.GetSiteIdForDomain("v6.corp").first, 2);
  EXPECT_EQ(Texts(s.GetRecords("other.corp", kTypeA).first), V{"10.1.1.1"});
  EXPECT_EQ(s.GetSiteIdForDomain("other.corp"), std::make_pair(int64_t{3}, true));
  // Wildcard matched but without addresses of the family: found, empty.
  auto [none, found6] = s.GetRecords("other.corp", kTypeAAAA);
  EXPECT_TRUE(found6);
  EXPECT_TRUE(none.empty());
  // Two matching patterns: concatenated.
  ASSERT_FALSE(s.AddRecord("*.c?rp", P("10.2.2.2"), 4));
  EXPECT_EQ(s.GetRecords("other.corp", kTypeA).first.size(), 2u);
  // Neither pattern matches the bare "corp.", since the leading "*." wants a character before its
  // dot.
  EXPECT_FALSE(s.GetRecords("corp", kTypeA).second);
}

TEST(RecordStoreTest, ReverseNames) {
  struct Case {
    std::string name;
    std::optional<std::string> ip;
  };
  // 32 hex digits, last one first. Read backwards in fours they give 4321, 0000, 0001 and so on up
  // to 89ab.
  const std::string v6 = "b.a.9.8.7.6.5.0.4.0.0.0.3.0.0.0.2.0.0.0.1.0.0.0.0.0.0.0.1.2.3.4.ip6.arpa.";
  // Three and five labels fail on the count; "x" and "300" have the right count and fail in the
  // address parser.
  for (const auto& c : std::vector<Case>{
           {"5.0.0.10.in-addr.arpa.", "10.0.0.5"},
           {"5.0.0.10.IN-ADDR.ARPA", "10.0.0.5"},
           {"0.0.10.in-addr.arpa.", std::nullopt},
           {"1.5.0.0.10.in-addr.arpa.", std::nullopt},
           {"x.0.0.10.in-addr.arpa.", std::nullopt},
           {"300.0.0.10.in-addr.arpa.", std::nullopt},
           {v6, "4321:0:1:2:3:4:567:89ab"},
           {"1.ip6.arpa.", std::nullopt},
           {"example.com.", std::nullopt},
       }) {
    auto ip = reverseDNSToIP(c.name);
    if (c.ip) {
      // ASSERT rather than EXPECT, so the next line never dereferences an empty optional.
      ASSERT_TRUE(ip) << c.name;
      EXPECT_EQ(ip->String(), *c.ip) << c.name;
    } else {
      EXPECT_FALSE(ip) << c.name;
    }
  }
}

TEST(RecordStoreTest, Normalize) {
  struct Case {
    std::string in, out;
  };
  // In the escaped cases one backslash makes the last dot part of the label, so another dot is
  // added; two backslashes are an escaped backslash, and the dot ends the name.
  for (const auto& c :
       std::vector<Case>{{"A.B", "a.b."}, {"a.b.", "a.b."}, {"", "."}, {"a\\.", "a\\.."}, {"a\\\\.", "a\\\\."}})
    EXPECT_EQ(NormalizeName(c.in), c.out) << c.in;
}

// The matcher as first written: a plain recursive search, exponential in the number of stars.
bool ReferenceMatch(std::string_view p, std::string_view n) {
  // Tells whether the pattern from i matches the name from j. It is a std::function so that the
  // lambda can call itself.
  std::function<bool(size_t, size_t)> rec = [&](size_t i, size_t j) -> bool {
    if (i == p.size()) return j == n.size();
    if (p[i] == '*') {
      if (i == 0 && p.size() >= 2 && p[1] == '.') {
        // The leading "*." case: k starts at j + 1, which forces the star to take at least one
        // character.
        for (size_t k = j + 1; k <= n.size(); ++k)
          if (rec(i + 1, k)) return true;
        return false;
      }
      // Any other star either takes nothing or takes one character and stays in place.
      if (rec(i + 1, j)) return true;
      return j < n.size() && rec(i, j + 1);
    }
    if (j == n.size()) return false;
    if (p[i] == '?' || p[i] == n[j]) return rec(i + 1, j + 1);
    return false;
  };
  return rec(0, 0);
}

TEST(WildcardTest, Table) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  // In ".corp.example." the first character taken is the dot itself, leaving too little for the
  // rest of the pattern. The star in "x.*.corp." is not leading, so there it may be empty.
  for (const auto& c : std::vector<Case>{
           {"*.corp.example.", "a.corp.example.", true},
           {"*.corp.example.", "a.b.corp.example.", true},
           {"*.corp.example.", "corp.example.", false},
           {"*.corp.example.", ".corp.example.", false},
           {"*.corp.example.", "x..corp.example.", true},
           {"db?.corp.", "db1.corp.", true},
           {"db?.corp.", "db12.corp.", false},
           {"db?.corp.", "db.corp.", false},
           {"*.", "anything.at.all.", true},
           {"*.", ".", false},
           {"a*b.", "ab.", true},
           {"a*b.", "axxb.", true},
           {"a*b.", "axxbc.", false},
           {"db.corp.", "db.corp.", true},
           {"db.corp.", "xdb.corp.", false},
           {"?.corp.", "..corp.", true},
           {"x.*.corp.", "x..corp.", true},
           {"**", "", true},
       })
    EXPECT_EQ(matchWildcard(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

TEST(WildcardTest, AgreesWithReferenceOnRandomInputs) {
  // The fixed seed yields the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(42);
  const std::string alphabet = "ab.*?";
  // Names may hold "*", which checks that a star in the name is treated as plain text.
  const std::string nameAlphabet = "ab.*";
  auto gen = [&](const std::string& alpha, size_t maxLen) {
    std::string s(rng() % (maxLen + 1), ' ');
    for (auto& ch : s) ch = alpha[rng() % alpha.size()];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to the limit, so empty patterns and names are covered too; the short
    // limit keeps the exponential reference affordable.
    std::string p = gen(alphabet, 8);
    std::string n = gen(nameAlphabet, 9);
    ASSERT_EQ(matchWildcard(p, n), ReferenceMatch(p, n)) << "pattern " << p << " name " << n;
  }
}

TEST(WildcardTest, ManyStarsStayPolynomial) {
  // 40 stars against a 200-character name that almost matches: the recursive matcher would need on
  // the order of C(240, 40) steps; this one finishes at once.
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "b.";
  const std::string name = std::string(200, 'a') + ".";
  // The pattern has 82 characters and the name 201, so the bound is 82 * 201 = 16482 steps. It
  // fails because the name has no "b".
  EXPECT_FALSE(matchWildcard(pattern, name));
  // The same pattern with the "b" present: the last star stretches until its "a" is the one right
  // before it.
  EXPECT_TRUE(matchWildcard(pattern, std::string(200, 'a') + "b."));
}

TEST(RecordStoreTest, ConcurrentReadersAndWriters) {
  DNSRecordStore s;
  std::atomic<bool> stop{false};
  // Declared after the store and the flag, so it is destroyed first: the jthreads join while both
  // still exist.
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      // Results are ignored; the point is that lookups overlap with names being created and
      // erased.
      while (!stop) {
        s.GetRecords("n1.corp", kTypeA);
        s.GetSiteIdForDomain("x.wild.corp");
        s.GetPTRRecord("1.0.0.10.in-addr.arpa");
      }
    });
  for (int i = 0; i < 2000; ++i) {
    ASSERT_FALSE(s.AddRecord("n1.corp", P("10.0.0.1"), i % 3));
    ASSERT_FALSE(s.AddRecord("*.wild.corp", P("10.0.0.2"), 1));
    // The same site added the name in this round and is its only owner, so the name is erased and
    // created again each time.
    s.RemoveRecordForSite("n1.corp", std::nullopt, i % 3);
    s.RemoveRecord("*.wild.corp", std::nullopt);
  }
  // Without this the readers never leave their loop and the joins would wait forever.
  stop = true;
}

}  // namespace
}  // namespace tavren::dns
