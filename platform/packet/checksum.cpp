#include "platform/packet/checksum.h"

#include <bit>
#include <cstring>

namespace tavren::packet {

namespace {
// a + b with the carry out of bit 63 added back in: 2^64 = 1 modulo 0xffff, so the ones'-complement
// sum survives summing whole 64-bit words.
inline uint64_t AddCarry(uint64_t a, uint64_t b) {
  a += b;
  return a + (a < b);
}

#if defined(__x86_64__)
// The bulk of a long span with AVX2: the 16-bit words of 64-byte blocks summed into 32-bit lanes, so
// no add waits for another's carry and each instruction takes sixteen words. A step adds under 2^17
// to a lane; 2^14 steps stay below 2^32 before the lanes are folded into the 64-bit total. Summing
// the words of a host-order span like this gives the same ones'-complement sum (2^16 = 1 modulo
// 0xffff) as the word-at-a-time loop below. Advances p and n past the blocks it summed.
__attribute__((target("avx2"))) uint64_t SumBlocksAVX2(const uint8_t*& p, size_t& n) {
  typedef uint32_t Lanes __attribute__((vector_size(32)));
  uint64_t total = 0;
  while (n >= 64) {
    Lanes a = {}, b = {};
    for (size_t k = 0; k < (size_t(1) << 14) && n >= 64; k++, p += 64, n -= 64) {
      Lanes w, v;
      std::memcpy(&w, p, 32);
      std::memcpy(&v, p + 32, 32);
      a += (w & 0xffff) + (w >> 16);
      b += (v & 0xffff) + (v >> 16);
    }
    for (int k = 0; k < 8; k++) total += uint64_t(a[k]) + b[k];
  }
  return total;
}

bool HaveAVX2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Below this the vector loop's setup costs more than it saves (IP and TCP headers, pseudo-headers).
constexpr size_t kVectorMin = 256;
}  // namespace

uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data) {
  // The ones'-complement sum does not depend on byte order, except that summing host-order words
  // gives the big-endian result byte-swapped: sum eight bytes at a time in host order, swap once.
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t acc = 0;
#if defined(__x86_64__)
  if (n >= kVectorMin && HaveAVX2()) {
    uint64_t bulk = SumBlocksAVX2(p, n);
    acc = (bulk & 0xffffffffu) + (bulk >> 32);  // folded: the words added below cannot wrap it unseen
  }
#endif
  for (; n >= 32; p += 32, n -= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    acc = AddCarry(acc, w[0]);
    acc = AddCarry(acc, w[1]);
    acc = AddCarry(acc, w[2]);
    acc = AddCarry(acc, w[3]);
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc = AddCarry(acc, w);
  }
  // The tail as one zero-padded word: an odd last byte is the high byte of its big-endian word.
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    if constexpr (std::endian::native == std::endian::big) w >>= 8 * (8 - n);
    acc = AddCarry(acc, w);
  }
  acc = (acc & 0xffffffffu) + (acc >> 32);
  acc = (acc & 0xffffffffu) + (acc >> 32);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  uint32_t words = static_cast<uint32_t>(acc);
  if constexpr (std::endian::native == std::endian::little) words = ((words & 0xff) << 8) | (words >> 8);
  uint64_t s = uint64_t(sum) + words;
  while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
  return static_cast<uint32_t>(s);
}

uint16_t ChecksumFinish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

uint16_t InternetChecksum(std::span<const uint8_t> data) { return ChecksumFinish(ChecksumAdd(0, data)); }

uint16_t TransportChecksum(const netaddr::Addr& src, const netaddr::Addr& dst, uint8_t proto,
                           std::span<const uint8_t> segment) {
  uint32_t sum = ChecksumAdd(0, src.Bytes());
  sum = ChecksumAdd(sum, dst.Bytes());
  sum += proto;
  uint64_t len = segment.size();
  sum += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
  sum = ChecksumAdd(sum, segment);
  return ChecksumFinish(sum);
}

uint16_t ChecksumUpdate(uint16_t checksum, std::span<const uint8_t> old_bytes, std::span<const uint8_t> new_bytes) {
  // HC' = ~(~HC + ~m + m')
  uint32_t sum = static_cast<uint16_t>(~checksum);
  for (size_t i = 0; i + 1 < old_bytes.size(); i += 2) sum += static_cast<uint16_t>(~Load16(&old_bytes[i]));
  for (size_t i = 0; i + 1 < new_bytes.size(); i += 2) sum += Load16(&new_bytes[i]);
  return ChecksumFinish(sum);
}

}  // namespace tavren::packet
