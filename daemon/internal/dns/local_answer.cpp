#include "daemon/internal/dns/local_answer.h"

#include <cstring>

#include "daemon/internal/dns/record_store.h"
#include "platform/packet/ip.h"

namespace tavren::dns {

namespace {

constexpr size_t kHeaderLen = 12;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kTypeOPT = 41;
constexpr size_t kUDPHeaderLen = 8;

using packet::Load16;
using packet::Store16;

bool PlainLabelChar(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The question name from offset 12 as normalised text; the offset just past it, or 0 when it is not a
// plain uncompressed name.
size_t ParseName(std::span<const uint8_t> m, SimpleQuery& q) {
  size_t pos = kHeaderLen;
  q.nameLen = 0;
  for (;;) {
    if (pos >= m.size()) return 0;
    const size_t len = m[pos++];
    if (len == 0) break;
    if (len > 63 || pos + len > m.size() || q.nameLen + len + 1 >= kMaxNameText) return 0;  // pointers too
    for (size_t i = 0; i < len; i++) {
      const uint8_t c = m[pos + i];
      if (!PlainLabelChar(c)) return 0;
      q.name[q.nameLen++] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
    }
    q.name[q.nameLen++] = '.';
    pos += len;
  }
  return q.nameLen == 0 ? 0 : pos;  // the root name goes the general way
}

}  // namespace

bool ParseSimpleQuery(std::span<const uint8_t> packet, SimpleQuery& q) {
  auto udp = packet::ParseUDP(packet);
  if (!udp) return false;
  const auto m = udp->payload;
  if (m.size() < kHeaderLen) return false;
  const uint16_t flags = Load16(m.data() + 2);
  // QR clear, opcode QUERY, TC clear; one question, nothing in the answer or authority sections.
  if ((flags & 0x8000) != 0 || ((flags >> 11) & 0xf) != 0 || (flags & 0x0200) != 0) return false;
  if (Load16(m.data() + 4) != 1 || Load16(m.data() + 6) != 0 || Load16(m.data() + 8) != 0) return false;
  const uint16_t arcount = Load16(m.data() + 10);
  if (arcount > 1) return false;
  size_t pos = ParseName(m, q);
  if (pos == 0 || pos + 4 > m.size()) return false;
  q.qtype = Load16(m.data() + pos);
  if (Load16(m.data() + pos + 2) != kClassIN) return false;
  pos += 4;
  q.questionEnd = pos;
  if (arcount == 1) {
    // A bare OPT record (root owner, no options): what resolvers add to say their buffer size.
    if (pos + 11 != m.size() || m[pos] != 0 || Load16(m.data() + pos + 1) != kTypeOPT ||
        Load16(m.data() + pos + 9) != 0) {
      return false;
    }
  } else if (pos != m.size()) {
    return false;
  }
  q.client = udp->src;
  q.server = udp->dst;
  q.message = m;
  return true;
}

size_t BuildLocalReply(const SimpleQuery& q, std::span<const IP> ips, uint32_t ttl, std::span<uint8_t> out) {
  const bool v4 = q.server.addr.Is4();
  const size_t ipLen = v4 ? 20 : 40;
  const size_t rdLen = q.qtype == kTypeA ? 4 : 16;
  const size_t dnsLen = q.questionEnd + ips.size() * (12 + rdLen);
  const size_t total = ipLen + kUDPHeaderLen + dnsLen;
  if (dnsLen > kMaxPlainReply || total > out.size() || total > 0xffff) return 0;

  uint8_t* d = out.data() + ipLen + kUDPHeaderLen;
  const uint8_t* m = q.message.data();
  std::memcpy(d, m, q.questionEnd);  // id, flags (rewritten below), counts (rewritten), question
  const uint16_t qflags = Load16(m + 2);
  // QR and AA set; opcode QUERY; RD and CD as asked; RA, AD and RCODE clear.
  Store16(d + 2, uint16_t(0x8000 | 0x0400 | (qflags & 0x0100) | (qflags & 0x0010)));
  Store16(d + 4, 1);
  Store16(d + 6, uint16_t(ips.size()));
  Store16(d + 8, 0);
  Store16(d + 10, 0);
  uint8_t* a = d + q.questionEnd;
  for (const IP& ip : ips) {
    Store16(a, 0xc000 | kHeaderLen);  // the owner is the question's name
    Store16(a + 2, q.qtype);
    Store16(a + 4, kClassIN);
    Store16(a + 6, uint16_t(ttl >> 16));
    Store16(a + 8, uint16_t(ttl));
    Store16(a + 10, uint16_t(rdLen));
    if (q.qtype == kTypeA) {
      auto b = ip.To4();
      if (!b) return 0;
      std::memcpy(a + 12, b->data(), 4);
    } else {
      auto b = ip.To16();
      if (!b) return 0;
      std::memcpy(a + 12, b->data(), 16);
    }
    a += 12 + rdLen;
  }

  uint8_t* u = out.data() + ipLen;
  Store16(u, q.server.port);
  Store16(u + 2, q.client.port);
  Store16(u + 4, uint16_t(kUDPHeaderLen + dnsLen));
  Store16(u + 6, 0);
  uint16_t sum = packet::TransportChecksum(q.server.addr, q.client.addr, packet::kProtoUDP,
                                           std::span<const uint8_t>(u, kUDPHeaderLen + dnsLen));
  Store16(u + 6, sum == 0 ? 0xffff : sum);  // zero means "no checksum" in UDP

  uint8_t* h = out.data();
  if (v4) {
    std::memset(h, 0, 20);
    h[0] = 0x45;
    Store16(h + 2, uint16_t(total));
    h[8] = packet::kDefaultTTL;
    h[9] = packet::kProtoUDP;
    std::memcpy(h + 12, q.server.addr.Bytes().data(), 4);
    std::memcpy(h + 16, q.client.addr.Bytes().data(), 4);
    Store16(h + 10, packet::InternetChecksum(std::span<const uint8_t>(h, 20)));
  } else {
    std::memset(h, 0, 40);
    h[0] = 0x60;
    Store16(h + 4, uint16_t(kUDPHeaderLen + dnsLen));
    h[6] = packet::kProtoUDP;
    h[7] = packet::kDefaultTTL;
    std::memcpy(h + 8, q.server.addr.Bytes().data(), 16);
    std::memcpy(h + 24, q.client.addr.Bytes().data(), 16);
  }
  return total;
}

}  // namespace tavren::dns
