// Disguises WireGuard datagrams on the wire. The 16-byte head of every WireGuard message is encrypted
// with SM4; the rest of handshake and cookie messages is encrypted in counter mode keyed by the
// encrypted head; handshake initiations and responses grow by 16 to 47 random bytes, so that neither
// the message type nor the fixed handshake sizes show. Transport data gets only its head encrypted
// (its payload is WireGuard's own ciphertext). Sites and relays apply the same transformation with the
// same key; datagrams that are not WireGuard-shaped pass both ways unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/internal/obfs/sm4.h"

namespace tavren::obfs {

// The largest growth of a datagram by Obfuscate (handshake padding).
inline constexpr size_t kMaxPadding = 47;
inline constexpr size_t kMinPadding = 16;

// The environment variable that overrides the built-in key.
inline constexpr const char* kKeyEnv = "TAVREN_OBFS_KEY";

// The built-in key: a build setting (TAVREN_OBFS_DEFAULT_KEY) that must equal the key of the
// deployment's sites and relays.
std::string DefaultKey();

// The key an Obfuscator uses: "TAVREN_OBFS_KEY" when it is exactly 16 bytes; the first 16 bytes of the
// SHA-256 of any other non-empty value; the built-in key when unset or empty.
std::string resolveDefaultKey();

class Obfuscator {
 public:
  // Without a cipher every operation passes data through unchanged.
  explicit Obfuscator(std::optional<SM4Cipher> cipher);

  // An obfuscator with the resolved key (falls back to the built-in key, then to none).
  static std::shared_ptr<Obfuscator> NewDefault();

  // A new buffer with the obfuscated datagram, or a copy of the input when it passes unchanged. The
  // input is never modified.
  std::vector<uint8_t> Obfuscate(std::span<const uint8_t> datagram) const;
  // The same without allocating: writes the obfuscated datagram to out (which must hold at least
  // datagram.size() + kMaxPadding bytes) and returns its length, or returns 0 when the datagram passes
  // unchanged (then out is untouched and the caller sends the input).
  size_t ObfuscateTo(std::span<const uint8_t> datagram, std::span<uint8_t> out) const;

  // ObfuscateTo on many datagrams: outs[i] must hold ins[i].size() + kMaxPadding bytes and lens[i]
  // receives what ObfuscateTo returns for it (0: send ins[i] unchanged). The heads of transport-data
  // messages are encrypted together, one pass of the cipher's multi-block kernel per kBatchBlocks of
  // them. No allocation.
  void ObfuscateBatch(std::span<const std::span<const uint8_t>> ins, std::span<const std::span<uint8_t>> outs,
                      std::span<size_t> lens) const;

  // Whether the first block decrypts to a WireGuard head.
  bool IsObfuscated(std::span<const uint8_t> datagram) const;
  // Decodes in place; returns the length the message had before obfuscation (padding removed), or
  // the size unchanged when the datagram is not obfuscated.
  size_t Deobfuscate(std::span<uint8_t> datagram) const;
  // IsObfuscated and Deobfuscate in one pass (one block decryption instead of two): the decoded
  // length, or nothing (datagram untouched) when it is not obfuscated.
  std::optional<size_t> TryDeobfuscate(std::span<uint8_t> datagram) const;

  // TryDeobfuscate on many datagrams in place, their heads decrypted together.
  void TryDeobfuscateBatch(std::span<const std::span<uint8_t>> datagrams, std::span<std::optional<size_t>> lens) const;

  // Heads per pass of the multi-block kernel in the batch forms.
  static constexpr size_t kBatchBlocks = 32;

  const SM4Cipher* getCipher() const { return cipher_ ? &*cipher_ : nullptr; }

 private:
  // The rest of TryDeobfuscate once the head h (already decrypted) is known to be WireGuard's.
  size_t finishDeobfuscate(std::span<uint8_t> d, const uint8_t* h) const;

  // Set at creation and never changed, so the operations read it without a lock.
  const std::optional<SM4Cipher> cipher_;
};

}  // namespace tavren::obfs
