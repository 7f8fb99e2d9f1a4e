/*
 * Checks the ldns wrappers: name text against ldns's own output, a local reply sent through pack
 * and unpack, and the refusal of malformed bytes. The reply is examined after the round trip, so
 * those assertions cover what a client would receive.
 */
#include "daemon/internal/dns/message.h"

#include <gtest/gtest.h>

#include "daemon/internal/dns/record_store.h"

namespace tavren::dns {
namespace {

TEST(MessageTest, DnameTextMatchesLdns) {
  // Wire form: a length byte before each label and a zero at the end. The third name reads
  // a\.b\\.*. as text, the fourth \032\001\127\255\;.\(\). with its unprintable bytes in decimal.
  const std::vector<std::vector<uint8_t>> names = {
      {0},
      {3, 'w', 'w', 'w', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 0},
      {4, 'a', '.', 'b', '\\', 1, '*', 0},
      {5, ' ', 0x01, 0x7f, 0xff, ';', 2, '(', ')', 0},
      {1, '"', 1, '@', 1, '$', 0},
  };
  for (const auto& wire : names) {
    ldns_rdf* rdf = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, wire.size(), wire.data());
    // ldns allocates this string separately from the rdf, so it needs its own free.
    char* want = ldns_rdf2str(rdf);
    EXPECT_EQ(DnameToText(rdf), want);
    free(want);
    ldns_rdf_deep_free(rdf);
  }
}

TEST(MessageTest, LocalReplyHeaderAndQuestion) {
  ldns_pkt* raw = nullptr;
  ASSERT_EQ(ldns_pkt_query_new_frm_str(&raw, "Db.Corp.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD | LDNS_CD),
            LDNS_STATUS_OK);
  Pkt query(raw);
  ldns_pkt_set_id(query.get(), 0xbeef);
  auto q = FirstQuestion(query.get());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "Db.Corp.");
  EXPECT_EQ(q->qtype, kTypeA);

  Pkt reply = NewLocalReply(query.get());
  // An IPv4-mapped IPv6 address, to show that To4 turns it into the four bytes an A record needs.
  AppendAddressRecord(reply.get(), kTypeA, IP::Parse("::ffff:10.0.0.5"), 300);
  auto wire = PackMessage(reply.get());
  ASSERT_TRUE(wire.ok());
  auto back = UnpackMessage(*wire);
  ASSERT_TRUE(back.ok());
  const ldns_pkt* r = back->get();
  EXPECT_EQ(ldns_pkt_id(r), 0xbeef);
  EXPECT_TRUE(ldns_pkt_qr(r));
  EXPECT_TRUE(ldns_pkt_aa(r));
  EXPECT_TRUE(ldns_pkt_rd(r));
  EXPECT_TRUE(ldns_pkt_cd(r));
  EXPECT_FALSE(ldns_pkt_ra(r));
  EXPECT_EQ(ldns_pkt_get_rcode(r), LDNS_RCODE_NOERROR);
  EXPECT_EQ(ldns_pkt_qdcount(r), 1);
  ASSERT_EQ(ldns_pkt_ancount(r), 1);
  const ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_answer(r), 0);
  EXPECT_EQ(DnameToText(ldns_rr_owner(rr)), "Db.Corp.");  // the owner as asked
  EXPECT_EQ(ldns_rr_ttl(rr), 300u);
  EXPECT_EQ(ldns_rr_get_class(rr), LDNS_RR_CLASS_IN);
  char* a = ldns_rdf2str(ldns_rr_rdf(rr, 0));
  EXPECT_STREQ(a, "10.0.0.5");
  free(a);

  // Not a standard query: RD and CD are not copied.
  ldns_pkt_set_opcode(query.get(), LDNS_PACKET_STATUS);
  Pkt status = NewLocalReply(query.get());
  EXPECT_FALSE(ldns_pkt_rd(status.get()));
  EXPECT_FALSE(ldns_pkt_cd(status.get()));
  EXPECT_EQ(ldns_pkt_get_opcode(status.get()), LDNS_PACKET_STATUS);
}

TEST(MessageTest, GarbageDoesNotParse) {
  const std::vector<uint8_t> shortHeader = {1, 2, 3};
  EXPECT_FALSE(UnpackMessage(shortHeader).ok());
  // The question name at offset 12 is the pointer c0 0c, which leads to offset 12, itself.
  std::vector<uint8_t> badName = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1};  // pointer loop
  EXPECT_FALSE(UnpackMessage(badName).ok());
}

}  // namespace
}  // namespace tavren::dns
