#include "platform/tun/flow_queue.h"

#include <algorithm>
#include <cstring>

namespace tavren::tun {
namespace {

constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;
constexpr uint8_t kUDPLite = 136;
constexpr uint8_t kSCTP = 132;

bool HasPorts(uint8_t proto) { return proto == kTCP || proto == kUDP || proto == kUDPLite || proto == kSCTP; }

// FNV-1a over the bytes: cheap, and the endpoints are ordered before hashing, which is what makes it
// symmetric (the mixing itself need not be).
uint64_t Mix(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

size_t FlowQueue(std::span<const uint8_t> p, size_t queues) {
  if (queues <= 1 || p.empty()) return 0;
  size_t alen, a_off, l4_off;
  uint8_t proto;
  switch (p[0] >> 4) {
    case 4: {
      size_t ihl = size_t(p[0] & 0x0f) * 4;
      if (p.size() < 20 || ihl < 20) return 0;
      alen = 4;
      a_off = 12;
      proto = p[9];
      // A fragment after the first has no ports: hash the addresses only (the first fragment does
      // the same, so a fragmented datagram stays on one queue).
      bool fragment = ((p[6] & 0x3f) | p[7]) != 0;  // more-fragments flag or an offset
      l4_off = fragment ? 0 : ihl;
      break;
    }
    case 6:
      if (p.size() < 40) return 0;
      alen = 16;
      a_off = 8;
      proto = p[6];
      l4_off = 40;  // extension headers are not walked: such packets hash by address alone
      break;
    default: return 0;
  }
  // Endpoint = address then port; the smaller endpoint is hashed first.
  uint8_t a[18] = {}, b[18] = {};
  std::memcpy(a, p.data() + a_off, alen);
  std::memcpy(b, p.data() + a_off + alen, alen);
  bool ports = l4_off != 0 && HasPorts(proto) && p.size() >= l4_off + 4;
  if (ports) {
    std::memcpy(a + alen, p.data() + l4_off, 2);
    std::memcpy(b + alen, p.data() + l4_off + 2, 2);
  }
  const size_t n = alen + 2;
  const bool swap = std::memcmp(a, b, n) > 0;
  uint64_t h = 0xcbf29ce484222325ULL;
  h = Mix(h, swap ? b : a, n);
  h = Mix(h, swap ? a : b, n);
  h = Mix(h, &proto, 1);
  h ^= h >> 29;
  return size_t(h % queues);
}

}  // namespace tavren::tun
