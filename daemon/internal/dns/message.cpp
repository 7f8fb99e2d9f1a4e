/*
 * Moves DNS messages between wire bytes and ldns packets and builds the proxy's own replies.
 * NewLocalReply copies a query's id and first question into a new packet, records are appended,
 * and PackMessage writes the bytes. NewLocalReply has to come before an append, because answer
 * records take their owner name from the reply's question. Records pushed into a packet belong to
 * it and are freed with it.
 */
#include "daemon/internal/dns/message.h"

#include <cstdio>
#include <cstdlib>

#include "platform/base/format.h"

namespace tavren::dns {

Result<Pkt> UnpackMessage(std::span<const uint8_t> wire) {
  ldns_pkt* p = nullptr;
  const ldns_status st = ldns_wire2pkt(&p, wire.data(), wire.size());
  if (st != LDNS_STATUS_OK) {
    if (p != nullptr) ldns_pkt_free(p);
    return Error::New(ldns_get_errorstr_by_id(st), ErrorKind::kInvalid);
  }
  return Pkt(p);
}

Result<std::vector<uint8_t>> PackMessage(const ldns_pkt* msg) {
  // Starts null so that free on the error path does nothing when ldns allocated no buffer.
  uint8_t* out = nullptr;
  size_t size = 0;
  const ldns_status st = ldns_pkt2wire(&out, msg, &size);
  if (st != LDNS_STATUS_OK) {
    std::free(out);
    return Error::New(ldns_get_errorstr_by_id(st), ErrorKind::kInvalid);
  }
  std::vector<uint8_t> wire(out, out + size);
  std::free(out);
  return wire;
}

std::string DnameToText(const ldns_rdf* dname) {
  // ldns's own presentation form (ldns_rdf2str), without a printf call per character: special
  // characters escaped with a backslash, anything not printable as \DDD, a dot after every label.
  const uint8_t* data = ldns_rdf_data(dname);
  const size_t size = ldns_rdf_size(dname);
  // The root name is a lone zero byte, for which the loop below would give an empty string.
  if (size == 1) return ".";
  std::string out;
  out.reserve(size + 1);
  size_t pos = 0;
  // Both loops check pos against size, so a length byte larger than the data left cannot cause a
  // read past the end.
  while (pos < size && data[pos] > 0) {
    const size_t len = data[pos++];
    for (size_t i = 0; i < len && pos < size; ++i, ++pos) {
      const unsigned char c = data[pos];
      if (c == '.' || c == ';' || c == '(' || c == ')' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x21 || c > 0x7e) {
        char esc[5];
        // A backslash, three decimal digits and the terminating zero fill the five bytes: a space
        // becomes \032, 0xff becomes \255.
        std::snprintf(esc, sizeof esc, "\\%03u", c);
        out += esc;
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    if (pos < size) out.push_back('.');
  }
  return out;
}

// The owner field points into msg and is valid no longer than it; name is a copy.
std::optional<Question> FirstQuestion(const ldns_pkt* msg) {
  const ldns_rr_list* qs = ldns_pkt_question(msg);
  if (qs == nullptr || ldns_rr_list_rr_count(qs) == 0) return std::nullopt;
  const ldns_rr* q = ldns_rr_list_rr(qs, 0);
  Question out;
  out.owner = ldns_rr_owner(q);
  out.qtype = static_cast<uint16_t>(ldns_rr_get_type(q));
  if (out.owner != nullptr) out.name = DnameToText(out.owner);
  return out;
}

Pkt NewLocalReply(const ldns_pkt* query) {
  Pkt r(ldns_pkt_new());
  ldns_pkt_set_id(r.get(), ldns_pkt_id(query));
  ldns_pkt_set_qr(r.get(), true);
  const ldns_pkt_opcode op = ldns_pkt_get_opcode(query);
  ldns_pkt_set_opcode(r.get(), op);
  if (op == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(r.get(), ldns_pkt_rd(query));
    ldns_pkt_set_cd(r.get(), ldns_pkt_cd(query));
  }
  ldns_pkt_set_rcode(r.get(), LDNS_RCODE_NOERROR);
  ldns_pkt_set_aa(r.get(), true);
  const ldns_rr_list* qs = ldns_pkt_question(query);
  // The question is cloned because the reply frees what is pushed into it, while the original
  // still belongs to query.
  if (qs != nullptr && ldns_rr_list_rr_count(qs) > 0)
    ldns_pkt_push_rr(r.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(qs, 0)));
  return r;
}

namespace {

// The reply must already hold a question. The record returned has no data yet and belongs to the
// caller until it is pushed.
ldns_rr* NewAnswerRR(ldns_pkt* reply, uint16_t type, uint32_t ttl) {
  const ldns_rr_list* qs = ldns_pkt_question(reply);
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(ldns_rr_list_rr(qs, 0))));
  ldns_rr_set_type(rr, static_cast<ldns_rr_type>(type));
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  return rr;
}

}  // namespace

void AppendAddressRecord(ldns_pkt* reply, uint16_t qtype, const IP& ip, uint32_t ttl) {
  ldns_rr* rr = NewAnswerRR(reply, qtype, ttl);
  if (qtype == LDNS_RR_TYPE_A) {
    auto v4 = ip.To4();
    ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, v4->data()));
  } else {
    auto v6 = ip.To16();
    ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, 16, v6->data()));
  }
  ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, rr);
}

Error AppendPTRRecord(ldns_pkt* reply, const std::string& target, uint32_t ttl) {
  // Parsed before the record is made, so a bad target leaves the reply unchanged.
  ldns_rdf* name = ldns_dname_new_frm_str(target.c_str());
  if (name == nullptr) return Errorf("invalid PTR target %q", target);
  ldns_rr* rr = NewAnswerRR(reply, LDNS_RR_TYPE_PTR, ttl);
  ldns_rr_push_rdf(rr, name);
  ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, rr);
  return Error();
}

}  // namespace tavren::dns
