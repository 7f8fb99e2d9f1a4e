/*
 * Checks the fast reply path against the general one built with ldns, and pins down which queries
 * the fast path takes. Queries are wrapped in IP and UDP, parsed into a SimpleQuery, looked up in
 * a record store and answered, and the reply is compared with the one ldns builds. Further tests
 * alter a query's bytes or the reply's size to see where the fast path refuses. A SimpleQuery
 * views the packet it was parsed from, so that packet has to outlive a BuildLocalReply call made
 * with it.
 */
#include "daemon/internal/dns/local_answer.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "daemon/internal/dns/dns_proxy.h"
#include "daemon/internal/dns/message.h"
#include "daemon/internal/dns/record_store.h"
#include "daemon/internal/dns/testing_dns_server.h"
#include "platform/packet/ip.h"

namespace tavren::dns {
namespace {

using netstack::AddrPort;
using netstack::IPAddr;
using packet::Store16;

const IPAddr kHost4 = IPAddr::V4(100, 64, 0, 2);
const IPAddr kProxy4 = IPAddr::V4(100, 90, 128, 1);

IPAddr V6(uint8_t last) {
  std::array<uint8_t, 16> b{0xfd, 0x7a, 0x11, 0x5c};
  b[15] = last;
  return IPAddr::From16(b);
}

// A query from the host to port 53 on the proxy. The address family here is independent of the
// question type, so an AAAA question may travel over IPv4.
std::vector<uint8_t> Packet(std::span<const uint8_t> dns, bool v6 = false, uint16_t port = 40000) {
  return v6 ? packet::BuildUDP({V6(2), port}, {V6(1), 53}, dns) : packet::BuildUDP({kHost4, port}, {kProxy4, 53}, dns);
}

// The reply the general path builds from the same query and addresses (the proxy's ldns functions).
std::vector<uint8_t> GeneralReply(std::span<const uint8_t> query, uint16_t qtype, const std::vector<IP>& ips) {
  // NewLocalReply does not carry over an OPT record from the query, so this reply has no
  // additional section, just like the fast path's.
  auto q = UnpackMessage(query);
  EXPECT_TRUE(q.ok());
  Pkt r = NewLocalReply(q->get());
  for (const auto& ip : ips) AppendAddressRecord(r.get(), qtype, ip, kLocalTTL);
  return *PackMessage(r.get());
}

// Every header field and section of two messages, compared through ldns.
void ExpectSameMessage(std::span<const uint8_t> got, std::span<const uint8_t> want, const std::string& what) {
  auto a = UnpackMessage(got);
  auto b = UnpackMessage(want);
  // A failed ASSERT leaves just this helper, so the calling test goes on. Parsing first makes the
  // comparison independent of name compression: the fast path writes the owner as a pointer to
  // offset 12.
  ASSERT_TRUE(a.ok() && b.ok()) << what;
  const ldns_pkt* x = a->get();
  const ldns_pkt* y = b->get();
  EXPECT_EQ(ldns_pkt_id(x), ldns_pkt_id(y)) << what;
  EXPECT_EQ(ldns_pkt_qr(x), ldns_pkt_qr(y)) << what;
  EXPECT_EQ(ldns_pkt_aa(x), ldns_pkt_aa(y)) << what;
  EXPECT_EQ(ldns_pkt_tc(x), ldns_pkt_tc(y)) << what;
  EXPECT_EQ(ldns_pkt_rd(x), ldns_pkt_rd(y)) << what;
  EXPECT_EQ(ldns_pkt_cd(x), ldns_pkt_cd(y)) << what;
  EXPECT_EQ(ldns_pkt_ra(x), ldns_pkt_ra(y)) << what;
  EXPECT_EQ(ldns_pkt_ad(x), ldns_pkt_ad(y)) << what;
  EXPECT_EQ(ldns_pkt_get_opcode(x), ldns_pkt_get_opcode(y)) << what;
  EXPECT_EQ(ldns_pkt_get_rcode(x), ldns_pkt_get_rcode(y)) << what;
  EXPECT_EQ(ldns_pkt_edns(x), ldns_pkt_edns(y)) << what;
  EXPECT_EQ(ldns_rr_list_compare(ldns_pkt_question(x), ldns_pkt_question(y)), 0) << what;
  EXPECT_EQ(ldns_rr_list_compare(ldns_pkt_answer(x), ldns_pkt_answer(y)), 0) << what;
  EXPECT_EQ(ldns_pkt_nscount(x), 0) << what;
  EXPECT_EQ(ldns_pkt_arcount(x), ldns_pkt_arcount(y)) << what;
}

// Random stores and queries: the fast path's reply must carry what the general path's carries, in a
// valid UDP packet back to the sender.
TEST(LocalAnswer, SameReplyAsTheGeneralPathOnRandomQueries) {
  // The fixed seed makes a failure repeatable. Store and queries draw from this one generator, so
  // adding a draw shifts the cases that follow.
  std::mt19937 rng(2024);
  DNSRecordStore store;
  std::vector<std::string> names;
  for (int i = 0; i < 40; i++) {
    std::string n = "host" + std::to_string(i) + (i % 3 ? ".corp.example" : "-x_y.site");
    names.push_back(n);
    const int v4 = int(rng() % 4), v6 = int(rng() % 3);  // some names have no address of a family
    for (int k = 0; k < v4; k++) ASSERT_FALSE(store.AddRecord(n, IP::V4(10, uint8_t(i), uint8_t(k), 1), i));
    for (int k = 0; k < v6; k++) {
      std::array<uint8_t, 16> b{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(i), uint8_t(k)};
      ASSERT_FALSE(store.AddRecord(n, IP::FromV6(b), i));
    }
  }
  // a.wild.example has no record of its own and can be found just through the wildcard;
  // unknown.example matches nothing stored.
  ASSERT_FALSE(store.AddRecord("*.wild.example", IP::V4(10, 99, 0, 1), 7));
  names.push_back("a.wild.example");
  names.push_back("unknown.example");
  int answered = 0;
  for (int t = 0; t < 400; t++) {
    std::string name = names[rng() % names.size()];
    for (auto& c : name)
      if (rng() % 2) c = char(std::toupper(c));  // case is kept in the echo, ignored in the lookup
    const uint16_t qtype = rng() % 2 ? kTypeA : kTypeAAAA;
    auto query = testing::MakeQuery(name, qtype, uint16_t(rng()));
    query[2] = uint8_t(query[2] & ~0x01) | uint8_t(rng() % 2);             // RD
    query[3] = uint8_t(query[3] & ~0x10) | uint8_t(rng() % 2 ? 0x10 : 0);  // CD
    if (rng() % 2) {  // a bare OPT record, as dig and most stub resolvers send
      // Root owner, type 41, a UDP size of 0x04d0 (1232), four zero TTL bytes and a zero data
      // length: the 11 bytes ParseSimpleQuery requires after the question.
      const uint8_t opt[11] = {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0};
      query.insert(query.end(), opt, opt + 11);
      Store16(query.data() + 10, 1);
    }
    const bool v6 = rng() % 4 == 0;
    auto pkt = Packet(query, v6, uint16_t(1024 + rng() % 60000));
    SimpleQuery q;
    ASSERT_TRUE(ParseSimpleQuery(pkt, q)) << name;
    std::string lower = name;
    for (auto& c : lower) c = char(std::tolower(c));
    ASSERT_EQ(q.Name(), lower + ".");
    ASSERT_EQ(q.qtype, qtype);
    std::array<IP, kMaxLocalAnswers> ips;
    // The fast lookup gets the lower-cased name with its final dot, the other the mixed-case name
    // without one; both have to agree on found and on the count.
    auto [n, found] = store.CopyRecords(q.Name(), qtype, ips);
    auto [want, wantFound] = store.GetRecords(name, qtype);
    ASSERT_EQ(found, wantFound) << name;
    ASSERT_EQ(n, want.size()) << name;
    if (!found) continue;
    ASSERT_TRUE(std::equal(want.begin(), want.end(), ips.begin())) << name;
    std::vector<uint8_t> out(2048);
    size_t len = BuildLocalReply(q, std::span<const IP>(ips.data(), n), kLocalTTL, out);
    ASSERT_GT(len, 0u) << name;
    out.resize(len);
    auto udp = packet::ParseUDP(out);  // checks both checksums and the lengths
    ASSERT_TRUE(udp) << name;
    EXPECT_EQ(udp->src, q.server);
    EXPECT_EQ(udp->dst, q.client);
    ExpectSameMessage(udp->payload, GeneralReply(query, qtype, want), name);
    answered++;
  }
  // Names without a match skip the comparison, so this keeps the test from passing with few
  // replies compared.
  EXPECT_GT(answered, 200);
}

// Everything outside the common shape goes the general way (which parses every message).
TEST(LocalAnswer, UnusualQueriesAreLeftToTheGeneralPath) {
  const auto base = testing::MakeQuery("host.corp.example", kTypeA, 7);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;  // on the DNS message
    bool accepted;
  };
  const uint8_t opt[11] = {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0};
  auto withOpt = [&](std::vector<uint8_t>& m) {
    m.insert(m.end(), opt, opt + 11);
    Store16(m.data() + 10, 1);
  };
  // The base message is 35 bytes: 12 of header, 19 of name, then type and class. Byte 12 is the
  // first label's length, 13 and 14 are 'h' and 'o', and erasing 18 bytes from 12 leaves just the
  // name's final zero. With an OPT appended, size - 9 is the low byte of its type and size - 1 the
  // low byte of its data length.
  std::vector<Case> cases = {
      // clang-format off
      {"plain query", [](auto&) {}, true},
      {"bare OPT", withOpt, true},
      {"response bit", [](auto& m) { m[2] |= 0x80; }, false},
      {"opcode IQUERY", [](auto& m) { m[2] |= 0x08; }, false},
      {"truncated bit", [](auto& m) { m[2] |= 0x02; }, false},
      {"two questions", [](auto& m) { Store16(m.data() + 4, 2); }, false},
      {"an answer record", [](auto& m) { Store16(m.data() + 6, 1); }, false},
      {"an authority record", [](auto& m) { Store16(m.data() + 8, 1); }, false},
      {"two additional records", [&](auto& m) { withOpt(m); Store16(m.data() + 10, 2); }, false},
      {"OPT with an option", [&](auto& m) { withOpt(m); m[m.size() - 1] = 4; m.insert(m.end(), 4, 0); }, false},
      {"additional not OPT", [&](auto& m) { withOpt(m); m[m.size() - 9] = 1; }, false},
      {"trailing bytes", [](auto& m) { m.push_back(0); }, false},
      {"class CH", [](auto& m) { Store16(m.data() + m.size() - 2, 3); }, false},
      {"cut in the question", [](auto& m) { m.resize(m.size() - 3); }, false},
      {"header only", [](auto& m) { m.resize(11); }, false},
      {"escaped character", [](auto& m) { m[13] = ' '; }, false},
      {"dot inside a label", [](auto& m) { m[14] = '.'; }, false},
      {"compression pointer", [](auto& m) { m[12] = 0xc0; }, false},
      {"root name", [](auto& m) { m.erase(m.begin() + 12, m.begin() + 12 + 18); }, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto m = base;
    c.mutate(m);
    SimpleQuery q;
    EXPECT_EQ(ParseSimpleQuery(Packet(m), q), c.accepted) << c.name;
  }
  SimpleQuery q;
  auto pkt = Packet(base);
  pkt[pkt.size() - 1] ^= 1;  // the UDP checksum no longer matches
  EXPECT_FALSE(ParseSimpleQuery(pkt, q));
  EXPECT_FALSE(ParseSimpleQuery(std::span<const uint8_t>(pkt.data(), 20), q));
}

TEST(LocalAnswer, RepliesTooLargeOrOfTheWrongFamilyAreNotBuilt) {
  auto pkt = Packet(testing::MakeQuery("host.corp.example", kTypeAAAA, 7));
  SimpleQuery q;
  ASSERT_TRUE(ParseSimpleQuery(pkt, q));
  std::array<uint8_t, 16> b{0xfd};
  std::vector<IP> many(kMaxLocalAnswers, IP::FromV6(b));
  std::vector<uint8_t> out(4096);
  // 35 bytes up to the question's end plus 16 records of 12 + 16 bytes make 483, under the 512
  // limit. With 28 bytes of IPv4 and UDP headers the packet is 511, which the 100-byte buffer
  // below cannot hold.
  EXPECT_GT(BuildLocalReply(q, std::span<const IP>(many.data(), 16), kLocalTTL, out), 0u);
  EXPECT_EQ(BuildLocalReply(q, std::span<const IP>(many.data(), 16), kLocalTTL, std::span(out).first(100)), 0u);
  // A longer name pushes 16 AAAA records over a plain UDP message.
  auto longPkt =
      Packet(testing::MakeQuery(std::string(60, 'a') + "." + std::string(60, 'b') + ".example", kTypeAAAA, 7));
  ASSERT_TRUE(ParseSimpleQuery(longPkt, q));
  // The name now takes 61 + 61 + 8 + 1 = 131 bytes, so the message would be 12 + 131 + 4 + 448 =
  // 595, over 512.
  EXPECT_EQ(BuildLocalReply(q, std::span<const IP>(many.data(), 16), kLocalTTL, out), 0u);
  auto a = Packet(testing::MakeQuery("host.corp.example", kTypeA, 7));
  ASSERT_TRUE(ParseSimpleQuery(a, q));
  IP bad;  // no address at all
  // One A record fits, so the 0 comes from To4 giving no value. The DNS header is already in out
  // by then, so the length is what tells a caller whether the buffer holds a reply.
  EXPECT_EQ(BuildLocalReply(q, std::span<const IP>(&bad, 1), kLocalTTL, out), 0u);
}

}  // namespace
}  // namespace tavren::dns
