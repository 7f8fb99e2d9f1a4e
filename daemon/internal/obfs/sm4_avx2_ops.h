// The 256-bit register operations that both AVX2 kernels (sm4_avx2.cpp with VAES, sm4_gfni_avx2.cpp
// with GFNI) give the shared rounds (sm4_simd_rounds.h); each kernel adds its S-box instructions. The
// struct lives in an anonymous namespace so that every kernel file compiles its own copy with its own
// instruction-set flags (see sm4_simd_rounds.h); include it only from those files.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace tavren::obfs::simd {
namespace {

struct Avx2Ops {
  using V = __m256i;
  static constexpr size_t kBlocks = 8;
  static V Bcast16(const uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static V Set1(uint32_t v) { return _mm256_set1_epi32(int(v)); }
  static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  static V Xor3(V a, V b, V c) { return Xor(Xor(a, b), c); }
  static V And(V a, V b) { return _mm256_and_si256(a, b); }
  static V Or(V a, V b) { return _mm256_or_si256(a, b); }
  static V Srl32(V a, int n) { return _mm256_srli_epi32(a, n); }
  static V Sll32(V a, int n) { return _mm256_slli_epi32(a, n); }
  static V Shuffle(V table, V idx) { return _mm256_shuffle_epi8(table, idx); }
  static V UnpackLo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  static V UnpackHi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  static V UnpackLo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  static V UnpackHi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
  // Register i of a set holds block i in its low lane and block i + 4 in its high lane; the transpose
  // works per lane, so lanes never mix.
  static V LoadBlocks(const uint8_t* p, int i) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 16 * (i + 4)),
                               reinterpret_cast<const __m128i*>(p + 16 * i));
  }
  static void StoreBlocks(uint8_t* p, int i, V v) {
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(p + 16 * (i + 4)), reinterpret_cast<__m128i*>(p + 16 * i), v);
  }
};

}  // namespace
}  // namespace tavren::obfs::simd
