#include "daemon/internal/obfs/sm4.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define TAVREN_SM4_X86 1
#endif

#include "daemon/internal/obfs/sm4_sbox.h"
#include "platform/base/format.h"

namespace tavren::obfs {

namespace {

using sbox::kSbox;

constexpr uint32_t kFK[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

constexpr uint32_t L(uint32_t b) {
  return b ^ std::rotl(b, 2) ^ std::rotl(b, 10) ^ std::rotl(b, 18) ^ std::rotl(b, 24);
}
constexpr uint32_t LKey(uint32_t b) { return b ^ std::rotl(b, 13) ^ std::rotl(b, 23); }

// Tk[a] = L(Sbox[a] placed in byte k, counting from the most significant).
struct Tables {
  uint32_t t[4][256];
};
constexpr Tables MakeTables() {
  Tables tb{};
  for (int a = 0; a < 256; a++) {
    uint32_t s = kSbox[a];
    tb.t[0][a] = L(s << 24);
    tb.t[1][a] = L(s << 16);
    tb.t[2][a] = L(s << 8);
    tb.t[3][a] = L(s);
  }
  return tb;
}
alignas(64) constexpr Tables kT = MakeTables();

inline uint32_t T(uint32_t x) {
  return kT.t[0][x >> 24] ^ kT.t[1][(x >> 16) & 0xff] ^ kT.t[2][(x >> 8) & 0xff] ^ kT.t[3][x & 0xff];
}

inline uint32_t TauKey(uint32_t x) {
  uint32_t s = (uint32_t(kSbox[x >> 24]) << 24) | (uint32_t(kSbox[(x >> 16) & 0xff]) << 16) |
               (uint32_t(kSbox[(x >> 8) & 0xff]) << 8) | uint32_t(kSbox[x & 0xff]);
  return LKey(s);
}

inline uint32_t Load32BE(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}
inline void Store32BE(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void Store64BE(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline uint64_t Load64BE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// The 32 rounds on N independent blocks at once, four rounds per step so that no words move. The
// word written by the previous round is XORed in last, keeping one XOR on the serial path per round.
// On return x[j] holds (X35, X34, X33, X32), the output words in order.
template <int N>
inline void Rounds(const uint32_t* rk, uint32_t (&x0)[N], uint32_t (&x1)[N], uint32_t (&x2)[N], uint32_t (&x3)[N]) {
  for (int r = 0; r < 32; r += 4) {
#pragma GCC unroll 16
    for (int j = 0; j < N; j++) x0[j] ^= T(x1[j] ^ x2[j] ^ rk[r] ^ x3[j]);
#pragma GCC unroll 16
    for (int j = 0; j < N; j++) x1[j] ^= T(x2[j] ^ x3[j] ^ rk[r + 1] ^ x0[j]);
#pragma GCC unroll 16
    for (int j = 0; j < N; j++) x2[j] ^= T(x3[j] ^ x0[j] ^ rk[r + 2] ^ x1[j]);
#pragma GCC unroll 16
    for (int j = 0; j < N; j++) x3[j] ^= T(x0[j] ^ x1[j] ^ rk[r + 3] ^ x2[j]);
  }
}

// The portable multi-block kernel: eight blocks per step so that the table loads of independent
// blocks overlap, the rest one at a time.
template <int N>
inline void TableBlocks(const uint32_t* rk, uint8_t* p) {
  uint32_t x0[N], x1[N], x2[N], x3[N];
#pragma GCC unroll 16
  for (int j = 0; j < N; j++) {
    x0[j] = Load32BE(p + 16 * j);
    x1[j] = Load32BE(p + 16 * j + 4);
    x2[j] = Load32BE(p + 16 * j + 8);
    x3[j] = Load32BE(p + 16 * j + 12);
  }
  Rounds<N>(rk, x0, x1, x2, x3);
#pragma GCC unroll 16
  for (int j = 0; j < N; j++) {
    Store32BE(p + 16 * j, x3[j]);
    Store32BE(p + 16 * j + 4, x2[j]);
    Store32BE(p + 16 * j + 8, x1[j]);
    Store32BE(p + 16 * j + 12, x0[j]);
  }
}

void CryptBlocksTable(const uint32_t* rk, uint8_t* buf, size_t n) {
  for (; n >= 8; n -= 8, buf += 8 * 16) TableBlocks<8>(rk, buf);
  if (n >= 4) {
    TableBlocks<4>(rk, buf);
    n -= 4;
    buf += 4 * 16;
  }
  for (; n > 0; n--, buf += 16) TableBlocks<1>(rk, buf);
}

#ifdef TAVREN_SM4_X86
// What the CPU reports (CPUID) and which register state the OS saves on a context switch (XCR0): a
// kernel may use a register width only when both allow it.
struct CpuFeatures {
  bool ssse3 = false, sse41 = false, aes = false, avx2 = false, vaes = false, gfni = false;
  bool avx512f = false, avx512bw = false, avx512vl = false;
  bool ymmState = false;  // XCR0 bits 1, 2: XMM and YMM
  bool zmmState = false;  // and bits 5, 6, 7: opmask, ZMM0-15 upper halves, ZMM16-31
};

CpuFeatures ReadCpuFeatures() {
  CpuFeatures f;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.ssse3 = c & bit_SSSE3;
  f.sse41 = c & bit_SSE4_1;
  f.aes = c & bit_AES;
  if ((c & bit_OSXSAVE) && (c & bit_AVX)) {
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    f.ymmState = (lo & 0x06) == 0x06;
    f.zmmState = (lo & 0xe6) == 0xe6;
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.avx2 = b & bit_AVX2;
    f.avx512f = b & (1u << 16);
    f.avx512bw = b & (1u << 30);
    f.avx512vl = b & (1u << 31);
    f.gfni = c & (1u << 8);
    f.vaes = c & (1u << 9);
  }
  return f;
}
#endif

std::vector<SM4Impl> DetectImpls() {
  std::vector<SM4Impl> v{SM4Impl::kTable};
#ifdef TAVREN_SM4_X86
  const CpuFeatures f = ReadCpuFeatures();
  if (f.ssse3 && f.sse41 && f.aes) v.push_back(SM4Impl::kAesNi);
  if (f.ymmState && f.avx2 && f.aes && f.vaes) v.push_back(SM4Impl::kAvx2);
  if (f.ymmState && f.avx2 && f.gfni) v.push_back(SM4Impl::kGfniAvx2);
  if (f.zmmState && f.avx512f && f.avx512bw && f.avx512vl && f.gfni) v.push_back(SM4Impl::kGfniAvx512);
#endif
  return v;
}

}  // namespace

#ifdef TAVREN_SM4_X86
namespace simd {
void CryptBlocksAesNi(const uint32_t* rk, uint8_t* buf, size_t n);
void CryptBlocksAvx2(const uint32_t* rk, uint8_t* buf, size_t n);
void CryptBlocksGfniAvx2(const uint32_t* rk, uint8_t* buf, size_t n);
void CryptBlocksGfniAvx512(const uint32_t* rk, uint8_t* buf, size_t n);
}  // namespace simd
#endif

std::string_view SM4ImplName(SM4Impl impl) {
  switch (impl) {
    case SM4Impl::kTable: return "table";
    case SM4Impl::kAesNi: return "aesni";
    case SM4Impl::kAvx2: return "avx2-vaes";
    case SM4Impl::kGfniAvx2: return "gfni-avx2";
    case SM4Impl::kGfniAvx512: return "gfni-avx512";
  }
  return "unknown";
}

const std::vector<SM4Impl>& SupportedSM4Impls() {
  static const std::vector<SM4Impl> impls = DetectImpls();
  return impls;
}

Result<SM4Cipher> NewSM4Cipher(std::span<const uint8_t> key) { return NewSM4Cipher(key, SupportedSM4Impls().back()); }

Result<SM4Cipher> NewSM4Cipher(std::span<const uint8_t> key, SM4Impl impl) {
  if (key.size() != 16) {
    return base::KindErrorf(base::ErrorKind::kInvalid, "sm4: invalid key size %d (must be 16 bytes)", key.size());
  }
  const auto& ok = SupportedSM4Impls();
  if (std::find(ok.begin(), ok.end(), impl) == ok.end()) {
    return base::KindErrorf(base::ErrorKind::kInvalid, "sm4: %s not supported on this CPU", SM4ImplName(impl));
  }
  SM4Cipher c;
  c.impl_ = impl;
  c.kernel_ = CryptBlocksTable;
#ifdef TAVREN_SM4_X86
  if (impl == SM4Impl::kAesNi) c.kernel_ = simd::CryptBlocksAesNi;
  if (impl == SM4Impl::kAvx2) c.kernel_ = simd::CryptBlocksAvx2;
  if (impl == SM4Impl::kGfniAvx2) c.kernel_ = simd::CryptBlocksGfniAvx2;
  if (impl == SM4Impl::kGfniAvx512) c.kernel_ = simd::CryptBlocksGfniAvx512;
#endif
  uint32_t k[4];
  for (int i = 0; i < 4; i++) k[i] = Load32BE(key.data() + 4 * i) ^ kFK[i];
  for (int i = 0; i < 32; i++) {
    // CK_i: byte j (most significant first) is (4i + j) * 7 mod 256.
    uint32_t ck = 0;
    for (int j = 0; j < 4; j++) ck = (ck << 8) | uint32_t(((4 * i + j) * 7) & 0xff);
    uint32_t next = k[0] ^ TauKey(k[1] ^ k[2] ^ k[3] ^ ck);
    k[0] = k[1];
    k[1] = k[2];
    k[2] = k[3];
    k[3] = next;
    c.encRoundKeys_[i] = next;
    c.decRoundKeys_[31 - i] = next;
  }
  return c;
}

void SM4Cipher::Crypt(const uint32_t* rk, uint8_t* dst, const uint8_t* src) {
  uint32_t x0[1] = {Load32BE(src)}, x1[1] = {Load32BE(src + 4)}, x2[1] = {Load32BE(src + 8)},
           x3[1] = {Load32BE(src + 12)};
  Rounds<1>(rk, x0, x1, x2, x3);
  Store32BE(dst, x3[0]);
  Store32BE(dst + 4, x2[0]);
  Store32BE(dst + 8, x1[0]);
  Store32BE(dst + 12, x0[0]);
}

void SM4Cipher::Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const {
  if (dst.size() < kBlockSize || src.size() < kBlockSize) {
    throw std::logic_error("sm4: input/output not at least 16 bytes");
  }
  EncryptBlock(dst.data(), src.data());
}

void SM4Cipher::Decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const {
  if (dst.size() < kBlockSize || src.size() < kBlockSize) {
    throw std::logic_error("sm4: input/output not at least 16 bytes");
  }
  DecryptBlock(dst.data(), src.data());
}

// Blocks per pass of the kernel in the batch forms and counter mode: four interleaved registers of the
// widest kernel (16 blocks each; with fewer it waits on the S-box's latency), and 1 KiB of stack.
constexpr size_t kChunkBlocks = 64;

void SM4Cipher::CryptEach(const uint32_t* rk, std::span<uint8_t* const> blocks) const {
  alignas(64) uint8_t buf[kChunkBlocks * 16];
  for (size_t i = 0; i < blocks.size(); i += kChunkBlocks) {
    const size_t n = std::min(kChunkBlocks, blocks.size() - i);
    if (n == 1) {  // one block: the tables have the lower latency
      Crypt(rk, blocks[i], blocks[i]);
      continue;
    }
    for (size_t j = 0; j < n; j++) std::memcpy(buf + 16 * j, blocks[i + j], 16);
    kernel_(rk, buf, n);
    for (size_t j = 0; j < n; j++) std::memcpy(blocks[i + j], buf + 16 * j, 16);
  }
}

void XORKeyStreamCTR(const SM4Cipher& c, const uint8_t iv[16], std::span<uint8_t> dst, std::span<const uint8_t> src) {
  if (dst.size() < src.size()) throw std::logic_error("sm4: ctr output smaller than input");
  uint64_t hi = Load64BE(iv);
  uint64_t lo = Load64BE(iv + 8);
  size_t n = src.size();
  const uint8_t* s = src.data();
  uint8_t* d = dst.data();
  alignas(64) uint8_t ks[kChunkBlocks * 16];
  while (n > 0) {
    const size_t blocks = std::min(kChunkBlocks, (n + 15) / 16);
    for (size_t j = 0; j < blocks; j++) {
      Store64BE(ks + 16 * j, hi);
      Store64BE(ks + 16 * j + 8, lo);
      if (++lo == 0) hi++;  // the whole block is one counter that wraps around
    }
    if (blocks == 1) {
      c.EncryptBlock(ks, ks);  // one block: the tables have the lower latency
    } else {
      c.EncryptBlocks(ks, blocks);
    }
    const size_t bytes = std::min(n, blocks * 16);
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, s + i, 8);
      std::memcpy(&b, ks + i, 8);
      a ^= b;
      std::memcpy(d + i, &a, 8);
    }
    for (; i < bytes; i++) d[i] = uint8_t(s[i] ^ ks[i]);
    s += bytes;
    d += bytes;
    n -= bytes;
  }
}

}  // namespace tavren::obfs
