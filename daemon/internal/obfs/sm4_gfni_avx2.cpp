// SM4 on eight blocks per 256-bit register with GFNI and AVX2, for CPUs that have GFNI without AVX-512.
// Built with -mavx2 -mgfni for this file only; sm4.cpp calls it only when the CPU and the OS support
// those features.
#include "daemon/internal/obfs/sm4_avx2_ops.h"
#include "daemon/internal/obfs/sm4_simd_rounds.h"

namespace tavren::obfs::simd {
namespace {

// Left rotation of every 32-bit word by 8, 16 and 24 bits as byte shuffles.
alignas(16) constexpr uint8_t kRol8[16] = {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};
alignas(16) constexpr uint8_t kRol16[16] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(16) constexpr uint8_t kRol24[16] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};

struct Ops256 : Avx2Ops {
  static V Set1x64(uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
  // Without AVX-512's rotate: whole-byte rotations are one shuffle, the others two shifts and an OR.
  template <int N>
  static V Rol32(V a) {
    if constexpr (N == 8) return Shuffle(a, Bcast16(kRol8));
    if constexpr (N == 16) return Shuffle(a, Bcast16(kRol16));
    if constexpr (N == 24) return Shuffle(a, Bcast16(kRol24));
    if constexpr (N % 8 != 0) return Or(Sll32(a, N), Srl32(a, 32 - N));
  }
  template <uint8_t C>
  static V Affine(V x, V m) {
    return _mm256_gf2p8affine_epi64_epi8(x, m, C);
  }
  template <uint8_t C>
  static V AffineInv(V x, V m) {
    return _mm256_gf2p8affineinv_epi64_epi8(x, m, C);
  }
};

}  // namespace

void CryptBlocksGfniAvx2(const uint32_t* rk, uint8_t* buf, size_t n) { CryptBlocks<Ops256, GfniSbox>(rk, buf, n); }

}  // namespace tavren::obfs::simd
