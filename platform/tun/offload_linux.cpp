/*
 * Converts between large offload packets and wire-sized ones in both directions. SplitPacket
 * checks the decoded header against the packet and the packet against the buffers, then either
 * copies it whole or stamps its headers onto successive slices of the payload. The other way,
 * CoalesceRun parses and compares neighbouring TCP packets to find how many may merge, and
 * BuildCoalescedHeaders relies on that result without checking it again. Both directions share the
 * checksum helpers: a field is zeroed before its sum is computed, while a sum taken over a filled
 * field is 0 when the bytes are intact.
 */
#include "platform/tun/offload_linux.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/packet/ip.h"

namespace tavren::tun {
namespace {

using packet::ChecksumAdd;
using packet::ChecksumFinish;
using packet::Load16;
using packet::Store16;

constexpr uint8_t kTCPFin = 0x01;
constexpr uint8_t kTCPPsh = 0x08;
constexpr uint8_t kTCPAck = 0x10;
constexpr uint8_t kTCPCwr = 0x80;
constexpr size_t kTCPChecksumOffset = 16;
constexpr size_t kUDPChecksumOffset = 6;

uint32_t Load32(const uint8_t* p) { return uint32_t(Load16(p)) << 16 | Load16(p + 2); }
void Store32(uint8_t* p, uint32_t v) {
  Store16(p, uint16_t(v >> 16));
  Store16(p + 2, uint16_t(v));
}

// The pseudo-header's addresses and protocol; each segment adds its own length.
uint32_t PseudoSum(const uint8_t* ip, bool v4, uint8_t proto) {
  // IPv4 keeps its two 4-byte addresses at byte 12, IPv6 its two 16-byte addresses at byte 8. The
  // sum stays unfolded so that callers can go on adding to it.
  uint32_t sum = v4 ? ChecksumAdd(0, {ip + 12, 8}) : ChecksumAdd(0, {ip + 8, 32});
  return sum + proto;
}

// With the checksum field zeroed this gives the value to store; with the field filled it gives 0
// for an intact segment, which is how ChecksumsValid uses it.
uint16_t TransportSum(uint32_t pseudo, std::span<const uint8_t> segment) {
  return ChecksumFinish(ChecksumAdd(pseudo + uint32_t(segment.size()), segment));
}

// Call this after the length and identification are written, since the sum covers them.
void FillIPv4Checksum(uint8_t* ip, size_t header_len) {
  ip[10] = ip[11] = 0;
  Store16(ip + 10, ChecksumFinish(ChecksumAdd(0, {ip, header_len})));
}

SplitResult Refused(SplitStatus s, size_t count = 0) { return {s, count}; }

// The packet without segmentation, copied out, its partial checksum completed in the copy.
SplitResult CopyWhole(const VnetHeader& h, std::span<const uint8_t> pkt, std::span<const std::span<uint8_t>> bufs,
                      std::span<size_t> sizes, size_t offset) {
  bool partial = (h.flags & kVnetFlagNeedsCsum) != 0;
  size_t field = size_t(h.csum_start) + h.csum_offset;
  // This also keeps csum_start inside the packet, so the length subtraction in the sum below
  // cannot wrap.
  if (partial && field + 2 > pkt.size()) return Refused(SplitStatus::kMalformed);
  if (bufs.empty() || sizes.empty()) return Refused(SplitStatus::kTooManySegments, 1);
  // The offset is compared first, because the unsigned subtraction would wrap if the buffer were
  // shorter than the offset.
  if (bufs[0].size() < offset || bufs[0].size() - offset < pkt.size()) return Refused(SplitStatus::kBufferTooSmall);
  uint8_t* o = bufs[0].data() + offset;
  std::memcpy(o, pkt.data(), pkt.size());
  if (partial) {
    // The field holds the pseudo-header sum; folding it in with the rest gives the whole checksum.
    uint16_t c = ChecksumFinish(ChecksumAdd(0, {o + h.csum_start, pkt.size() - h.csum_start}));
    // In ones' complement 0 and 0xffff are the same value, so a receiver's sum comes out alike.
    // UDP needs the second form, as 0 there means that no checksum was sent.
    Store16(o + field, c == 0 ? 0xffff : c);
  }
  sizes[0] = pkt.size();
  return {SplitStatus::kOk, 1};
}

}  // namespace

// The 16-bit fields are copied bytewise because they are in host order and the buffer need not be
// aligned for them.
VnetHeader DecodeVnetHeader(std::span<const uint8_t> b) {
  VnetHeader h;
  h.flags = b[0];
  h.gso_type = b[1];
  std::memcpy(&h.hdr_len, &b[2], 2);
  std::memcpy(&h.gso_size, &b[4], 2);
  std::memcpy(&h.csum_start, &b[6], 2);
  std::memcpy(&h.csum_offset, &b[8], 2);
  return h;
}

void EncodeVnetHeader(const VnetHeader& h, std::span<uint8_t> b) {
  b[0] = h.flags;
  b[1] = h.gso_type;
  std::memcpy(&b[2], &h.hdr_len, 2);
  std::memcpy(&b[4], &h.gso_size, 2);
  std::memcpy(&b[6], &h.csum_start, 2);
  std::memcpy(&b[8], &h.csum_offset, 2);
}

SplitResult SplitPacket(const VnetHeader& h, std::span<const uint8_t> pkt, std::span<const std::span<uint8_t>> bufs,
                        std::span<size_t> sizes, size_t offset) {
  if (pkt.empty()) return Refused(SplitStatus::kMalformed);
  // After this, the one check of the segment count against bufs bounds the writes to sizes as
  // well.
  if (sizes.size() < bufs.size()) bufs = bufs.first(sizes.size());
  if (h.gso_type == kGSONone) return CopyWhole(h, pkt, bufs, sizes, offset);

  // The ECN mark is a bit on top of the type: 0x81 is TCP over IPv4 with ECN. The mark alone,
  // 0x80, leaves type 0 and is refused below.
  const uint8_t type = h.gso_type & ~kGSOECN;
  const bool ecn = (h.gso_type & kGSOECN) != 0;
  const bool udp = type == kGSOUDPL4;
  if (type != kGSOTCPv4 && type != kGSOTCPv6 && !udp) return Refused(SplitStatus::kMalformed);
  if (h.gso_size == 0) return Refused(SplitStatus::kMalformed);
  const int version = pkt[0] >> 4;
  const bool v4 = version == 4;
  if ((type == kGSOTCPv4 && !v4) || (type == kGSOTCPv6 && version != 6) || (version != 4 && version != 6))
    return Refused(SplitStatus::kMalformed);
  size_t iphl = 0;
  uint8_t proto = 0;
  if (v4) {
    if (pkt.size() < packet::kIPv4MinHeader) return Refused(SplitStatus::kMalformed);
    iphl = size_t(pkt[0] & 0x0f) * 4;
    // The mask covers the more-fragments bit and the 13-bit offset, so a packet with just
    // don't-fragment (0x4000) set passes.
    if ((Load16(&pkt[6]) & 0x3fff) != 0) return Refused(SplitStatus::kMalformed);  // a fragment
    proto = pkt[9];
  } else {
    iphl = packet::kIPv6Header;
    if (pkt.size() < iphl) return Refused(SplitStatus::kMalformed);
    proto = pkt[6];
    // Behind extension headers: the kernel says where the transport header starts, and the
    // headers in between go with every segment as they are.
    if ((h.flags & kVnetFlagNeedsCsum) && h.csum_start > iphl) {
      // From here on iphl means everything before the transport header, extension headers
      // included. The shared bounds check below also covers this value.
      iphl = h.csum_start;
      proto = udp ? packet::kProtoUDP : packet::kProtoTCP;
    }
  }
  if (iphl < packet::kIPv4MinHeader || iphl > pkt.size()) return Refused(SplitStatus::kMalformed);
  if (proto != (udp ? packet::kProtoUDP : packet::kProtoTCP)) return Refused(SplitStatus::kMalformed);
  // For IPv4 the start given by the kernel must match the header length in the packet. For IPv6
  // this catches a start inside the fixed header.
  if ((h.flags & kVnetFlagNeedsCsum) && h.csum_start != iphl) return Refused(SplitStatus::kMalformed);
  size_t thl = packet::kUDPHeader;
  if (!udp) {
    if (iphl + 20 > pkt.size()) return Refused(SplitStatus::kMalformed);
    thl = size_t(pkt[iphl + 12] >> 4) * 4;
    if (thl < 20) return Refused(SplitStatus::kMalformed);
  }
  const size_t hdrs = iphl + thl;
  if (hdrs >= pkt.size()) return Refused(SplitStatus::kMalformed);  // headers cut short, or no payload
  const size_t payload = pkt.size() - hdrs;
  const size_t gso = h.gso_size;
  // Rounds up: 3000 payload bytes at gso 1000 make 3 segments, 3001 make 4. The payload is at
  // least 1 here, so segs is too.
  const size_t segs = (payload + gso - 1) / gso;
  if (segs > bufs.size()) return Refused(SplitStatus::kTooManySegments, segs);
  // All buffers are checked before the first write, so a refusal leaves them untouched.
  for (size_t i = 0; i < segs; i++) {
    size_t len = hdrs + std::min(gso, payload - i * gso);
    if (bufs[i].size() < offset || bufs[i].size() - offset < len) return Refused(SplitStatus::kBufferTooSmall);
  }

  // Addresses and protocol are the same in all segments, so their sum is taken once and
  // TransportSum adds the length that varies.
  const uint32_t pseudo = PseudoSum(pkt.data(), v4, proto);
  const uint16_t id0 = v4 ? Load16(&pkt[4]) : 0;
  const uint32_t seq0 = udp ? 0 : Load32(&pkt[iphl + 4]);
  for (size_t i = 0; i < segs; i++) {
    const size_t seglen = std::min(gso, payload - i * gso);
    const size_t total = hdrs + seglen;
    uint8_t* o = bufs[i].data() + offset;
    // The original headers serve as the template; the code below rewrites just the fields that
    // differ per segment.
    std::memcpy(o, pkt.data(), hdrs);
    std::memcpy(o + hdrs, pkt.data() + hdrs + i * gso, seglen);
    if (v4) {
      Store16(o + 2, uint16_t(total));
      Store16(o + 4, uint16_t(id0 + i));
      FillIPv4Checksum(o, iphl);
    } else {
      // Subtracting the fixed header alone leaves any extension headers counted in the payload
      // length.
      Store16(o + 4, uint16_t(total - packet::kIPv6Header));
    }
    uint8_t* t = o + iphl;
    if (udp) {
      Store16(t + 4, uint16_t(thl + seglen));
      // The field still holds what the kernel left there, which would otherwise be added into the
      // new sum.
      t[kUDPChecksumOffset] = t[kUDPChecksumOffset + 1] = 0;
      uint16_t c = TransportSum(pseudo, {t, thl + seglen});
      Store16(t + kUDPChecksumOffset, c == 0 ? 0xffff : c);
    } else {
      // Truncation to 32 bits gives the wraparound that TCP sequence numbers need.
      Store32(t + 4, uint32_t(seq0 + i * gso));
      // FIN and PSH refer to the end of the data, so an earlier segment must not carry them.
      if (i + 1 < segs) t[13] &= uint8_t(~(kTCPFin | kTCPPsh));
      if (ecn && i > 0) t[13] &= uint8_t(~kTCPCwr);
      t[kTCPChecksumOffset] = t[kTCPChecksumOffset + 1] = 0;
      Store16(t + kTCPChecksumOffset, TransportSum(pseudo, {t, thl + seglen}));
    }
    sizes[i] = total;
  }
  return {SplitStatus::kOk, segs};
}

// ---- coalescing ----

namespace {

// A TCP segment that could be part of a run, by its shape alone (checksums are checked separately,
// once the packet has a partner).
struct Segment {
  bool v4 = false;
  size_t iphl = 0;
  size_t thl = 0;
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
  uint16_t id = 0;
};

// The IP length must equal the span's size exactly; trailing bytes would otherwise be taken for
// payload and end up in the merged stream.
std::optional<Segment> ParseSegment(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  Segment s;
  if (p[0] == 0x45) {  // IPv4 without options
    if (p.size() < 20 || Load16(&p[2]) != p.size()) return std::nullopt;
    if ((Load16(&p[6]) & 0x3fff) != 0 || p[9] != packet::kProtoTCP) return std::nullopt;
    s.v4 = true;
    s.iphl = 20;
    s.id = Load16(&p[4]);
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 40 || size_t(Load16(&p[4])) + 40 != p.size() || p[6] != packet::kProtoTCP) return std::nullopt;
    s.iphl = 40;
  } else {
    return std::nullopt;
  }
  if (p.size() < s.iphl + 20) return std::nullopt;
  const uint8_t* t = &p[s.iphl];
  s.thl = size_t(t[12] >> 4) * 4;
  if (s.thl < 20 || s.iphl + s.thl >= p.size()) return std::nullopt;  // also: no payload
  s.payload = p.size() - s.iphl - s.thl;
  s.seq = Load32(t + 4);
  s.flags = t[13];
  return s;
}

bool ChecksumsValid(std::span<const uint8_t> p, const Segment& s) {
  if (s.v4 && ChecksumFinish(ChecksumAdd(0, p.first(20))) != 0) return false;
  return TransportSum(PseudoSum(p.data(), s.v4, packet::kProtoTCP), p.subspan(s.iphl)) == 0;
}

// Compares the half-open range [from, to). An empty range, as for a TCP header without options,
// counts as equal.
bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t from, size_t to) {
  return std::memcmp(&a[from], &b[from], to - from) == 0;
}

// Whether q may follow prev in the run that f starts (shape only).
bool Follows(std::span<const uint8_t> f, const Segment& fs, std::span<const uint8_t> q, const Segment& qs,
             const Segment& prev) {
  // Equal IP version and TCP header length come first, since the byte ranges compared below are
  // laid out by the first packet's headers.
  if (qs.v4 != fs.v4 || qs.thl != fs.thl) return false;
  if (qs.flags != kTCPAck && qs.flags != (kTCPAck | kTCPPsh)) return false;
  // The sum wraps at 2^32 like the sequence numbers. A payload larger than the first cannot join,
  // because the first one's size becomes gso_size.
  if (qs.seq != prev.seq + uint32_t(prev.payload) || qs.payload > fs.payload) return false;
  if (fs.v4) {
    if (!SameBytes(f, q, 0, 2) || !SameBytes(f, q, 6, 10) || !SameBytes(f, q, 12, 20)) return false;
    // Wraps from 0xffff to 0, matching how SplitPacket counts identifications up.
    if (qs.id != uint16_t(prev.id + 1)) return false;
  } else {
    if (!SameBytes(f, q, 0, 4) || !SameBytes(f, q, 6, 40)) return false;
  }
  const size_t t = fs.iphl;
  // Ports, acknowledgement, data offset, window, urgent pointer and options; not seq, flags, checksum.
  return SameBytes(f, q, t, t + 4) && SameBytes(f, q, t + 8, t + 13) && SameBytes(f, q, t + 14, t + 16) &&
         SameBytes(f, q, t + 18, t + fs.thl);
}

}  // namespace

size_t CoalesceRun(std::span<const std::span<const uint8_t>> pkts, size_t max_count) {
  if (pkts.size() < 2 || max_count < 2) return 1;
  auto fs = ParseSegment(pkts[0]);
  if (!fs || fs->flags != kTCPAck) return 1;
  const size_t hdrs = fs->iphl + fs->thl;
  // IPv4 counts the whole packet in 16 bits, IPv6 everything after its fixed header.
  const size_t limit = fs->v4 ? 65535 : 65535 + fs->iphl;
  size_t total = hdrs + fs->payload;
  size_t n = 1;
  Segment prev = *fs;
  const size_t most = std::min(pkts.size(), max_count);
  while (n < most) {
    // The previous member closed the run: it was short or asked for a push.
    if (prev.payload != fs->payload || prev.flags != kTCPAck) break;
    auto qs = ParseSegment(pkts[n]);
    if (!qs || !Follows(pkts[0], *fs, pkts[n], *qs, prev) || total + qs->payload > limit) break;
    // The first packet is summed once a second one fits by shape, so a packet that goes out alone
    // costs no checksum pass.
    if (n == 1 && !ChecksumsValid(pkts[0], *fs)) return 1;
    if (!ChecksumsValid(pkts[n], *qs)) break;
    total += qs->payload;
    prev = *qs;
    n++;
  }
  return n;
}

// Reads both header lengths without bounds checks, so p must hold complete IP and TCP headers, as
// members of a run do.
size_t TCPPayloadOffset(std::span<const uint8_t> p) {
  size_t iphl = (p[0] >> 4) == 4 ? size_t(p[0] & 0x0f) * 4 : packet::kIPv6Header;
  return iphl + size_t(p[iphl + 12] >> 4) * 4;
}

size_t BuildCoalescedHeaders(std::span<const std::span<const uint8_t>> run, std::span<uint8_t> out) {
  std::span<const uint8_t> f = run[0];
  const bool v4 = (f[0] >> 4) == 4;
  const size_t hdrs = TCPPayloadOffset(f);
  const size_t iphl = v4 ? size_t(f[0] & 0x0f) * 4 : packet::kIPv6Header;
  size_t total = hdrs;
  // Members of a run have equal header lengths, so hdrs can be taken off each of them.
  for (auto p : run) total += p.size() - hdrs;
  VnetHeader vh;
  vh.flags = kVnetFlagNeedsCsum;
  vh.gso_type = v4 ? kGSOTCPv4 : kGSOTCPv6;
  vh.hdr_len = uint16_t(hdrs);
  vh.gso_size = uint16_t(f.size() - hdrs);
  vh.csum_start = uint16_t(iphl);
  vh.csum_offset = uint16_t(kTCPChecksumOffset);
  EncodeVnetHeader(vh, out);
  uint8_t* o = out.data() + kVnetHeaderSize;
  std::memcpy(o, f.data(), hdrs);
  if (v4) {
    Store16(o + 2, uint16_t(total));
    FillIPv4Checksum(o, iphl);
  } else {
    Store16(o + 4, uint16_t(total - iphl));
  }
  uint8_t* t = o + iphl;
  // PSH can be set on the last member alone, so the first packet's flags lack it and it is carried
  // over here.
  t[13] |= run.back()[iphl + 13] & kTCPPsh;
  // The kernel completes the checksum from here: the pseudo-header's sum, not complemented.
  uint32_t pseudo = PseudoSum(o, v4, packet::kProtoTCP) + uint32_t(total - iphl);
  // ChecksumFinish returns the complement, and the inversion undoes that to leave the plain folded
  // sum.
  Store16(t + kTCPChecksumOffset, uint16_t(~ChecksumFinish(pseudo)));
  return kVnetHeaderSize + hdrs;
}

}  // namespace tavren::tun
