// The SM4 rounds on many blocks at once in SIMD registers, shared by the x86 kernels (sm4_aesni.cpp,
// sm4_avx2.cpp, sm4_gfni_avx2.cpp, sm4_gfni_avx512.cpp). Each kernel file is compiled with its own
// instruction-set flags and defines an `Ops` type in an anonymous namespace before including this
// header, so every instantiation stays local to that file and no code built for a wider instruction set
// can be picked by the linker for callers elsewhere. Only <cstdint>/<cstddef>, data-only headers and
// intrinsics may be included here for the same reason.
//
// The S-box runs without tables indexed by data (constant time), by one of two routes, each a class
// template over Ops that holds its constants (built once per call) and computes T = L(Sbox(.)):
//
// AesSbox: SM4's S-box is affine-equivalent to inversion in GF(2^8), and so is AES's. With the field
// isomorphism folded into two affine maps,
//   Sbox(x) = Post(AesSubBytes(Pre(x)))
// where Pre and Post are 8x8 bit matrices plus a constant, each applied as two 16-entry nibble lookups
// (a byte shuffle each). AESENCLAST with a zero round key gives ShiftRows(SubBytes(.)); the ShiftRows is
// undone by the byte shuffles that the linear transform L needs anyway for its byte rotations:
//   L(B) = B ^ (B <<< 24) ^ ((B ^ (B <<< 8) ^ (B <<< 16)) <<< 2).
// The affine tables were derived from the S-box (they reproduce all 256 entries).
//
// GfniSbox: GF2P8AFFINEQB applies the input affine map with the isomorphism folded in, and
// GF2P8AFFINEINVQB inverts in AES's field and applies the output map (sm4_sbox.h), two instructions
// for the whole S-box; L by the same formula with Ops::Rol32.
//
// The unit tests compare every kernel with the table implementation and with OpenSSL on random keys
// and blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/internal/obfs/sm4_sbox.h"

namespace tavren::obfs::simd {

// Pre: x -> nibble tables whose XOR is the AES-field image of SM4's input affine map.
alignas(16) inline constexpr uint8_t kPreLo[16] = {0x3e, 0xb2, 0x0e, 0x82, 0xbb, 0x37, 0x8b, 0x07,
                                                   0xa1, 0x2d, 0x91, 0x1d, 0x24, 0xa8, 0x14, 0x98};
alignas(16) inline constexpr uint8_t kPreHi[16] = {0x00, 0xdc, 0x2e, 0xf2, 0xc5, 0x19, 0xeb, 0x37,
                                                   0x08, 0xd4, 0x26, 0xfa, 0xcd, 0x11, 0xe3, 0x3f};
// Post: undoes AES's output affine map and the field isomorphism, then applies SM4's output affine map.
alignas(16) inline constexpr uint8_t kPostLo[16] = {0x6c, 0xd4, 0xa6, 0x1e, 0x52, 0xea, 0x98, 0x20,
                                                    0x0b, 0xb3, 0xc1, 0x79, 0x35, 0x8d, 0xff, 0x47};
alignas(16) inline constexpr uint8_t kPostHi[16] = {0x00, 0xe0, 0x50, 0xb0, 0x9d, 0x7d, 0xcd, 0x2d,
                                                    0xc0, 0x20, 0x90, 0x70, 0x5d, 0xbd, 0x0d, 0xed};
// Inverse ShiftRows, combined with a left rotation of every 32-bit word by 0, 8, 16 and 24 bits.
alignas(16) inline constexpr uint8_t kInvShiftRol0[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};
alignas(16) inline constexpr uint8_t kInvShiftRol8[16] = {7, 0, 13, 10, 11, 4, 1, 14, 15, 8, 5, 2, 3, 12, 9, 6};
alignas(16) inline constexpr uint8_t kInvShiftRol16[16] = {10, 7, 0, 13, 14, 11, 4, 1, 2, 15, 8, 5, 6, 3, 12, 9};
alignas(16) inline constexpr uint8_t kInvShiftRol24[16] = {13, 10, 7, 0, 1, 14, 11, 4, 5, 2, 15, 8, 9, 6, 3, 12};
// Big-endian words to native order and back.
alignas(16) inline constexpr uint8_t kBswap32[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};

// T(x) = L(Sbox(x)) on every 32-bit lane through AESENCLAST; the constants broadcast to the kernel's
// register width once per call.
template <class Ops>
class AesSbox {
 public:
  using V = typename Ops::V;
  AesSbox()
      : preLo_(Ops::Bcast16(kPreLo)),
        preHi_(Ops::Bcast16(kPreHi)),
        postLo_(Ops::Bcast16(kPostLo)),
        postHi_(Ops::Bcast16(kPostHi)),
        isr0_(Ops::Bcast16(kInvShiftRol0)),
        isr8_(Ops::Bcast16(kInvShiftRol8)),
        isr16_(Ops::Bcast16(kInvShiftRol16)),
        isr24_(Ops::Bcast16(kInvShiftRol24)),
        nibble_(Ops::Set1(0x0f0f0f0fu)) {}

  V T(V x) const {
    V lo = Ops::And(x, nibble_);
    V hi = Ops::And(Ops::Srl32(x, 4), nibble_);
    V y = Ops::Xor(Ops::Shuffle(preLo_, lo), Ops::Shuffle(preHi_, hi));
    y = Ops::AesLast(y);
    lo = Ops::And(y, nibble_);
    hi = Ops::And(Ops::Srl32(y, 4), nibble_);
    y = Ops::Xor(Ops::Shuffle(postLo_, lo), Ops::Shuffle(postHi_, hi));
    V b = Ops::Shuffle(y, isr0_);
    V t = Ops::Xor3(b, Ops::Shuffle(y, isr8_), Ops::Shuffle(y, isr16_));
    t = Ops::Or(Ops::Sll32(t, 2), Ops::Srl32(t, 30));
    return Ops::Xor3(b, Ops::Shuffle(y, isr24_), t);
  }

 private:
  V preLo_, preHi_, postLo_, postHi_, isr0_, isr8_, isr16_, isr24_, nibble_;
};

// T(x) = L(Sbox(x)) on every 32-bit lane through GFNI: two instructions for the S-box, four rotations
// and three XORs (two with three inputs where Ops has them) for L.
template <class Ops>
class GfniSbox {
 public:
  using V = typename Ops::V;
  GfniSbox() : pre_(Ops::Set1x64(sbox::kGfniPreMatrix)), post_(Ops::Set1x64(sbox::kGfniPostMatrix)) {}

  V T(V x) const {
    V y = Ops::template AffineInv<sbox::kGfniPostConst>(Ops::template Affine<sbox::kGfniPreConst>(x, pre_), post_);
    V t = Ops::Xor3(y, Ops::template Rol32<8>(y), Ops::template Rol32<16>(y));
    return Ops::Xor3(y, Ops::template Rol32<24>(y), Ops::template Rol32<2>(t));
  }

 private:
  V pre_, post_;
};

// 4x4 transpose of 32-bit lanes within each 128-bit lane: four blocks' words to four word vectors
// and back (the transpose is its own inverse).
template <class Ops>
inline void Transpose(typename Ops::V& a, typename Ops::V& b, typename Ops::V& c, typename Ops::V& d) {
  auto t0 = Ops::UnpackLo32(a, b), t1 = Ops::UnpackLo32(c, d);
  auto t2 = Ops::UnpackHi32(a, b), t3 = Ops::UnpackHi32(c, d);
  a = Ops::UnpackLo64(t0, t1);
  b = Ops::UnpackHi64(t0, t1);
  c = Ops::UnpackLo64(t2, t3);
  d = Ops::UnpackHi64(t2, t3);
}

// S independent sets of Ops::kBlocks blocks each, in place at buf (S * kBlocks * 16 bytes). Several sets
// are interleaved so that one set's S-box latency (AESENCLAST or GFNI) hides behind another's work.
template <class Ops, template <class> class Sbox, int S>
inline void CryptSets(const Sbox<Ops>& sb, const uint32_t* rk, uint8_t* buf) {
  using V = typename Ops::V;
  V x0[S], x1[S], x2[S], x3[S];
  const V bswap = Ops::Bcast16(kBswap32);
  for (int s = 0; s < S; s++) {
    uint8_t* p = buf + size_t(s) * Ops::kBlocks * 16;
    x0[s] = Ops::Shuffle(Ops::LoadBlocks(p, 0), bswap);
    x1[s] = Ops::Shuffle(Ops::LoadBlocks(p, 1), bswap);
    x2[s] = Ops::Shuffle(Ops::LoadBlocks(p, 2), bswap);
    x3[s] = Ops::Shuffle(Ops::LoadBlocks(p, 3), bswap);
    Transpose<Ops>(x0[s], x1[s], x2[s], x3[s]);
  }
  for (int r = 0; r < 32; r += 4) {
    V k0 = Ops::Set1(rk[r]), k1 = Ops::Set1(rk[r + 1]), k2 = Ops::Set1(rk[r + 2]), k3 = Ops::Set1(rk[r + 3]);
    // The word the previous round wrote is XORed in last: one XOR on the serial path per round.
    for (int s = 0; s < S; s++) x0[s] = Ops::Xor(x0[s], sb.T(Ops::Xor(Ops::Xor3(x1[s], x2[s], k0), x3[s])));
    for (int s = 0; s < S; s++) x1[s] = Ops::Xor(x1[s], sb.T(Ops::Xor(Ops::Xor3(x2[s], x3[s], k1), x0[s])));
    for (int s = 0; s < S; s++) x2[s] = Ops::Xor(x2[s], sb.T(Ops::Xor(Ops::Xor3(x3[s], x0[s], k2), x1[s])));
    for (int s = 0; s < S; s++) x3[s] = Ops::Xor(x3[s], sb.T(Ops::Xor(Ops::Xor3(x0[s], x1[s], k3), x2[s])));
  }
  for (int s = 0; s < S; s++) {
    // Output words in reverse order: (X35, X34, X33, X32).
    Transpose<Ops>(x3[s], x2[s], x1[s], x0[s]);
    uint8_t* p = buf + size_t(s) * Ops::kBlocks * 16;
    Ops::StoreBlocks(p, 0, Ops::Shuffle(x3[s], bswap));
    Ops::StoreBlocks(p, 1, Ops::Shuffle(x2[s], bswap));
    Ops::StoreBlocks(p, 2, Ops::Shuffle(x1[s], bswap));
    Ops::StoreBlocks(p, 3, Ops::Shuffle(x0[s], bswap));
  }
}

// Any number of blocks in place with the given S-box route: four interleaved sets while they last (one
// set's S-box latency hides behind the others' work; measured faster than two for every kernel, the
// 128-bit one included), then two, then one, then the rest padded through a local buffer.
template <class Ops, template <class> class Sbox>
inline void CryptBlocks(const uint32_t* rk, uint8_t* buf, size_t n) {
  const Sbox<Ops> sb;
  constexpr size_t kB = Ops::kBlocks;
  while (n >= 4 * kB) {
    CryptSets<Ops, Sbox, 4>(sb, rk, buf);
    buf += 4 * kB * 16;
    n -= 4 * kB;
  }
  if (n >= 2 * kB) {
    CryptSets<Ops, Sbox, 2>(sb, rk, buf);
    buf += 2 * kB * 16;
    n -= 2 * kB;
  }
  if (n >= kB) {
    CryptSets<Ops, Sbox, 1>(sb, rk, buf);
    buf += kB * 16;
    n -= kB;
  }
  if (n > 0) {
    alignas(64) uint8_t tmp[kB * 16] = {};
    __builtin_memcpy(tmp, buf, n * 16);
    CryptSets<Ops, Sbox, 1>(sb, rk, tmp);
    __builtin_memcpy(buf, tmp, n * 16);
  }
}

}  // namespace tavren::obfs::simd
