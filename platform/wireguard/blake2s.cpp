/*
 * Computes BLAKE2s incrementally. The constructor mixes the sizes into the state and queues a key
 * as the first block, Update fills a 64-byte buffer and compresses it when more input arrives, and
 * Final pads, compresses the last block and writes the digest. The buffer, its fill level and the
 * running byte count are shared by these steps, so Final must come once, after all the input.
 */
#include "platform/wireguard/blake2s.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tavren::wireguard {
namespace {

constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// One row per round: the order in which that round takes the sixteen message words.
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// n must lie in 1..31, since a shift by 32 is undefined; mix passes only 16, 12, 8 and 7.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembles the word byte by byte, so the result is little-endian on any host and p needs no
// alignment.
inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void mix(uint32_t v[16], int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

}  // namespace

// The first state word depends on both sizes: a 32-byte key with 16 output bytes gives 0x01012010
// to XOR in. A 16-byte digest is therefore not a prefix of the 32-byte one.
Blake2s::Blake2s(size_t outLen, std::span<const uint8_t> key) : h_(kIV), outLen_(outLen) {
  if (outLen == 0 || outLen > kMaxOutput || key.size() > kMaxKey) {
    throw std::invalid_argument("blake2s: output length must be 1..32 and the key at most 32 bytes");
  }
  // Parameter block: digest length, key length, fanout 1, depth 1; everything else zero.
  h_[0] ^= 0x01010000u ^ (uint32_t(key.size()) << 8) ^ uint32_t(outLen);
  if (!key.empty()) {
    // A key is hashed as a first block of its own, zero-padded.
    std::memcpy(buf_.data(), key.data(), key.size());
    // The buffer counts as full but is not compressed yet: with no input after the key, this block
    // is the last one and Final must compress it.
    fill_ = kBlockSize;
  }
}

Blake2s::~Blake2s() {
  sodium_memzero(h_.data(), sizeof h_);
  sodium_memzero(buf_.data(), buf_.size());
}

// count_ must already include the bytes of this block, without padding, because it is mixed in
// below.
void Blake2s::compress(bool last) {
  uint32_t m[16];
  for (int i = 0; i < 16; i++) m[i] = load32(buf_.data() + 4 * i);
  uint32_t v[16];
  for (int i = 0; i < 8; i++) {
    v[i] = h_[i];
    v[i + 8] = kIV[i];
  }
  v[12] ^= uint32_t(count_);
  v[13] ^= uint32_t(count_ >> 32);
  if (last) v[14] = ~v[14];
  // The first four calls mix the columns of the 4x4 state, the other four its diagonals.
  for (const auto& s : kSigma) {
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; i++) h_[i] ^= v[i] ^ v[i + 8];
  // The message words may be the key itself, so the stack copies are wiped too.
  sodium_memzero(m, sizeof m);
  sodium_memzero(v, sizeof v);
}

void Blake2s::Update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // The last block must go through the final compression, so a full buffer is compressed only
    // once more input follows it.
    if (fill_ == kBlockSize) {
      count_ += kBlockSize;
      compress(false);
      fill_ = 0;
    }
    // For 65 bytes into an empty buffer, the first pass takes 64; the second compresses them and
    // takes the remaining 1.
    const size_t take = std::min(n, kBlockSize - fill_);
    std::memcpy(buf_.data() + fill_, p, take);
    fill_ += take;
    p += take;
    n -= take;
  }
}

void Blake2s::Final(std::span<uint8_t> out) {
  if (out.size() != outLen_) throw std::invalid_argument("blake2s: output buffer of the wrong size");
  // Only real bytes are counted, before the zero padding goes in.
  count_ += fill_;
  std::memset(buf_.data() + fill_, 0, kBlockSize - fill_);
  compress(true);
  for (size_t i = 0; i < outLen_; i++) out[i] = uint8_t(h_[i / 4] >> (8 * (i % 4)));
}

}  // namespace tavren::wireguard
