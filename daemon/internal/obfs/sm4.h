// The SM4 block cipher (GB/T 32907-2016: 128-bit block, 128-bit key, 32 rounds) and counter mode over
// it, as used to disguise WireGuard datagrams on the wire.
//
// Two kinds of implementation: four combined S-box+L tables (portable; the lowest latency for one
// block), and SIMD kernels that run many blocks side by side with the S-box computed without tables,
// either through AES instructions (AES-NI on 4 blocks per register, AVX2+VAES on 8) or through GFNI's
// affine transforms (AVX2 on 8 blocks per register, AVX-512 on 16); see sm4_simd_rounds.h. A cipher picks
// the best kernel the CPU supports when it is created (NewSM4Cipher) and uses it for every multi-block
// operation: counter mode and the batch forms below. Single-block calls always use the tables.
//
// Thread safety: a cipher is immutable after creation; all operations are const and may run
// concurrently.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace tavren::obfs {

// The multi-block kernels, in order of preference.
enum class SM4Impl { kTable, kAesNi, kAvx2, kGfniAvx2, kGfniAvx512 };
std::string_view SM4ImplName(SM4Impl impl);
// The kernels this CPU (and OS) can run, always kTable first and the preferred one last.
const std::vector<SM4Impl>& SupportedSM4Impls();

class SM4Cipher {
 public:
  static constexpr size_t kBlockSize = 16;

  size_t BlockSize() const { return kBlockSize; }
  // Transform the first 16 bytes of src into the first 16 bytes of dst (they may be the same
  // buffer). A span shorter than 16 bytes is a programming error and throws std::logic_error.
  void Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const;
  void Decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const;

  // Unchecked forms for callers that own 16-byte blocks.
  void EncryptBlock(uint8_t* dst, const uint8_t* src) const { Crypt(encRoundKeys_.data(), dst, src); }
  void DecryptBlock(uint8_t* dst, const uint8_t* src) const { Crypt(decRoundKeys_.data(), dst, src); }

  // Many blocks in place (nblocks * 16 bytes at buf) in one pass of the multi-block kernel.
  void EncryptBlocks(uint8_t* buf, size_t nblocks) const { kernel_(encRoundKeys_.data(), buf, nblocks); }
  void DecryptBlocks(uint8_t* buf, size_t nblocks) const { kernel_(decRoundKeys_.data(), buf, nblocks); }
  // The 16 bytes at each pointer in place, gathered so that the kernel runs on all of them at once (the
  // first block of many datagrams). The pointers may be anywhere but must not overlap.
  void EncryptEach(std::span<uint8_t* const> blocks) const { CryptEach(encRoundKeys_.data(), blocks); }
  void DecryptEach(std::span<uint8_t* const> blocks) const { CryptEach(decRoundKeys_.data(), blocks); }

  SM4Impl impl() const { return impl_; }

  const std::array<uint32_t, 32>& encRoundKeys() const { return encRoundKeys_; }
  const std::array<uint32_t, 32>& decRoundKeys() const { return decRoundKeys_; }

 private:
  using Kernel = void (*)(const uint32_t* rk, uint8_t* buf, size_t nblocks);
  friend Result<SM4Cipher> NewSM4Cipher(std::span<const uint8_t> key, SM4Impl impl);
  static void Crypt(const uint32_t* rk, uint8_t* dst, const uint8_t* src);
  void CryptEach(const uint32_t* rk, std::span<uint8_t* const> blocks) const;

  SM4Impl impl_ = SM4Impl::kTable;
  Kernel kernel_ = nullptr;

  std::array<uint32_t, 32> encRoundKeys_{};
  std::array<uint32_t, 32> decRoundKeys_{};
};

// Key expansion. A key that is not exactly 16 bytes gives "sm4: invalid key size %d (must be 16 bytes)".
// With the preferred kernel of this CPU.
Result<SM4Cipher> NewSM4Cipher(std::span<const uint8_t> key);
// With the given kernel; one this CPU cannot run gives "sm4: <name> not supported on this CPU".
Result<SM4Cipher> NewSM4Cipher(std::span<const uint8_t> key, SM4Impl impl);

// Counter mode with the whole 16-byte block as one big-endian counter that wraps around: key-stream
// block i is SM4(iv + i); dst = src XOR key stream (a final partial block uses the leading bytes of its
// key-stream block). dst and src have the same size and may be the same buffer (or overlap exactly).
void XORKeyStreamCTR(const SM4Cipher& c, const uint8_t iv[16], std::span<uint8_t> dst, std::span<const uint8_t> src);

}  // namespace tavren::obfs
