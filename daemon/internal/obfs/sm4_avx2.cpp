// SM4 on eight blocks per 256-bit register with AVX2 and VAES. Built with -mavx2 -maes -mvaes for this
// file only; sm4.cpp calls it only when the CPU and the OS support those features.
#include "daemon/internal/obfs/sm4_avx2_ops.h"
#include "daemon/internal/obfs/sm4_simd_rounds.h"

namespace tavren::obfs::simd {
namespace {

struct Ops256 : Avx2Ops {
  static V AesLast(V a) { return _mm256_aesenclast_epi128(a, _mm256_setzero_si256()); }
};

}  // namespace

void CryptBlocksAvx2(const uint32_t* rk, uint8_t* buf, size_t n) { CryptBlocks<Ops256, AesSbox>(rk, buf, n); }

}  // namespace tavren::obfs::simd
