// SM4 on four blocks per 128-bit register with AES-NI and SSSE3 shuffles. Built with -mssse3 -msse4.1
// -maes for this file only; sm4.cpp calls it only when the CPU reports those features.
#include <immintrin.h>

#include "daemon/internal/obfs/sm4_simd_rounds.h"

namespace tavren::obfs::simd {
namespace {

struct Ops128 {
  using V = __m128i;
  static constexpr size_t kBlocks = 4;
  static V Bcast16(const uint8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
  static V Set1(uint32_t v) { return _mm_set1_epi32(int(v)); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  static V Xor3(V a, V b, V c) { return Xor(Xor(a, b), c); }
  static V And(V a, V b) { return _mm_and_si128(a, b); }
  static V Or(V a, V b) { return _mm_or_si128(a, b); }
  static V Srl32(V a, int n) { return _mm_srli_epi32(a, n); }
  static V Sll32(V a, int n) { return _mm_slli_epi32(a, n); }
  static V Shuffle(V table, V idx) { return _mm_shuffle_epi8(table, idx); }
  static V AesLast(V a) { return _mm_aesenclast_si128(a, _mm_setzero_si128()); }
  static V UnpackLo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
  static V UnpackHi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
  static V UnpackLo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
  static V UnpackHi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
  // Register i of a set holds block i.
  static V LoadBlocks(const uint8_t* p, int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)); }
  static void StoreBlocks(uint8_t* p, int i, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * i), v); }
};

}  // namespace

void CryptBlocksAesNi(const uint32_t* rk, uint8_t* buf, size_t n) { CryptBlocks<Ops128, AesSbox>(rk, buf, n); }

}  // namespace tavren::obfs::simd
