// The SM4 block cipher (GB/T 32907-2016: 128-bit block, 128-bit key, 32 rounds) and counter mode over
// it, as used to disguise WireGuard datagrams on the wire. The rounds use four combined S-box+L tables;
// the counter mode runs several blocks per iteration so that the table loads of independent blocks
// overlap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/error.h"

namespace tavren::obfs {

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

  const std::array<uint32_t, 32>& encRoundKeys() const { return encRoundKeys_; }
  const std::array<uint32_t, 32>& decRoundKeys() const { return decRoundKeys_; }

 private:
  friend Result<SM4Cipher> NewSM4Cipher(std::span<const uint8_t> key);
  static void Crypt(const uint32_t* rk, uint8_t* dst, const uint8_t* src);

  std::array<uint32_t, 32> encRoundKeys_{};
  std::array<uint32_t, 32> decRoundKeys_{};
};

// Key expansion. A key that is not exactly 16 bytes gives "sm4: invalid key size %d (must be 16 bytes)".
Result<SM4Cipher> NewSM4Cipher(std::span<const uint8_t> key);

// Counter mode with the whole 16-byte block as one big-endian counter that wraps around: key-stream
// block i is SM4(iv + i); dst = src XOR key stream (a final partial block uses the leading bytes of its
// key-stream block). dst and src have the same size and may be the same buffer (or overlap exactly).
void XORKeyStreamCTR(const SM4Cipher& c, const uint8_t iv[16], std::span<uint8_t> dst, std::span<const uint8_t> src);

}  // namespace tavren::obfs
