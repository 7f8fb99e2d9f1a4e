// BLAKE2s (RFC 7693): the hash of the WireGuard handshake, plain or keyed, with 1..32 output bytes.
// Our own small implementation rather than OpenSSL's: the handshake is its only user, and fetching
// the digest from OpenSSL's provider set would load and keep a good part of libcrypto (about 2 MB of
// resident pages) in a daemon that otherwise needs libcrypto only when it speaks TLS.
// A value type without locks: one object per computation, on one thread at a time. The state holds
// key material while a keyed hash runs, so it is wiped when the object goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavren::wireguard {

class Blake2s {
 public:
  static constexpr size_t kBlockSize = 64;
  static constexpr size_t kMaxOutput = 32;
  static constexpr size_t kMaxKey = 32;

  // outLen in 1..32 and key of at most 32 bytes (empty: unkeyed); anything else is a programming
  // error and throws std::invalid_argument.
  explicit Blake2s(size_t outLen, std::span<const uint8_t> key = {});
  ~Blake2s();
  Blake2s(const Blake2s&) = delete;
  Blake2s& operator=(const Blake2s&) = delete;

  void Update(std::span<const uint8_t> data);
  // Writes the digest into out, whose size must be the output length; the object is spent afterwards.
  void Final(std::span<uint8_t> out);

 private:
  void compress(bool last);

  std::array<uint32_t, 8> h_;
  std::array<uint8_t, kBlockSize> buf_{};
  size_t fill_ = 0;
  uint64_t count_ = 0;
  size_t outLen_;
};

}  // namespace tavren::wireguard
