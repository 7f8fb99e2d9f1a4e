// SM4 on sixteen blocks per 512-bit register with GFNI and AVX-512 (F, BW, VL). Built with
// -mavx512f -mavx512bw -mavx512vl -mgfni for this file only; sm4.cpp calls it only when the CPU reports
// those features and the OS saves the 512-bit state.

// gcc 12's AVX-512 intrinsics start some results from a self-initialised placeholder, which
// -Wmaybe-uninitialized reports at every inlined use; the values are fully written.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "daemon/internal/obfs/sm4_simd_rounds.h"

namespace tavren::obfs::simd {
namespace {

struct Ops512 {
  using V = __m512i;
  static constexpr size_t kBlocks = 16;
  static V Bcast16(const uint8_t* p) {
    return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static V Set1(uint32_t v) { return _mm512_set1_epi32(int(v)); }
  static V Set1x64(uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }
  static V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
  static V Xor3(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }
  template <int N>
  static V Rol32(V a) {
    return _mm512_rol_epi32(a, N);
  }
  template <uint8_t C>
  static V Affine(V x, V m) {
    return _mm512_gf2p8affine_epi64_epi8(x, m, C);
  }
  template <uint8_t C>
  static V AffineInv(V x, V m) {
    return _mm512_gf2p8affineinv_epi64_epi8(x, m, C);
  }
  static V Shuffle(V table, V idx) { return _mm512_shuffle_epi8(table, idx); }
  static V UnpackLo32(V a, V b) { return _mm512_unpacklo_epi32(a, b); }
  static V UnpackHi32(V a, V b) { return _mm512_unpackhi_epi32(a, b); }
  static V UnpackLo64(V a, V b) { return _mm512_unpacklo_epi64(a, b); }
  static V UnpackHi64(V a, V b) { return _mm512_unpackhi_epi64(a, b); }
  // Register i of a set holds blocks 4i to 4i + 3, one per 128-bit lane; the transpose works per lane,
  // so lane l of the word vectors carries blocks l, 4 + l, 8 + l and 12 + l, and the inverse transpose
  // puts every block back where it came from.
  static V LoadBlocks(const uint8_t* p, int i) { return _mm512_loadu_si512(p + 64 * i); }
  static void StoreBlocks(uint8_t* p, int i, V v) { _mm512_storeu_si512(p + 64 * i, v); }
};

}  // namespace

void CryptBlocksGfniAvx512(const uint32_t* rk, uint8_t* buf, size_t n) { CryptBlocks<Ops512, GfniSbox>(rk, buf, n); }

}  // namespace tavren::obfs::simd
