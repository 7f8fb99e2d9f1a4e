// DNS messages through ldns: unpacking a query, building the proxy's own answers, packing.
#pragma once

// ldns's common.h turns bool, true and false into macros unless stdbool.h came first.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)

#include <ldns/ldns.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/internal/dns/ip.h"
#include "platform/base/error.h"

namespace tavren::dns {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

Result<Pkt> UnpackMessage(std::span<const uint8_t> wire);
Result<std::vector<uint8_t>> PackMessage(const ldns_pkt* msg);

struct Question {
  std::string name;  // presentation form, as received (case kept, fully qualified)
  uint16_t qtype = 0;
  const ldns_rdf* owner = nullptr;  // the question's owner name inside the message
};
// A domain name in presentation form, as ldns_rdf2str writes it ("www.example.com.").
std::string DnameToText(const ldns_rdf* dname);

// The message's first question, if any.
std::optional<Question> FirstQuestion(const ldns_pkt* msg);

// A reply to query: same id, response flag, same opcode, RD and CD copied for a standard query,
// NOERROR, authoritative, the first question repeated. No answer records yet.
Pkt NewLocalReply(const ldns_pkt* query);
// One record answering the reply's question (owner as in the question, class IN, the given TTL).
void AppendAddressRecord(ldns_pkt* reply, uint16_t qtype, const IP& ip, uint32_t ttl);
Error AppendPTRRecord(ldns_pkt* reply, const std::string& target, uint32_t ttl);

// The 16-bit id at the front of a DNS message (0 when the bytes are too short).
inline uint16_t MessageID(std::span<const uint8_t> wire) {
  return wire.size() < 2 ? 0 : static_cast<uint16_t>(wire[0] << 8 | wire[1]);
}

}  // namespace tavren::dns
