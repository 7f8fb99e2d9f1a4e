// The primitives of the WireGuard protocol: BLAKE2s hashing, keyed BLAKE2s, HMAC-BLAKE2s and the
// HKDF built on it, X25519, (X)ChaCha20-Poly1305 and TAI64N timestamps.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace tavren::wireguard {

constexpr size_t kKeySize = 32;
constexpr size_t kAEADTagSize = 16;
constexpr size_t kTimestampSize = 12;
constexpr size_t kMACSize = 16;

using Key = std::array<uint8_t, kKeySize>;
using MAC = std::array<uint8_t, kMACSize>;
using Timestamp = std::array<uint8_t, kTimestampSize>;

// Calls sodium_init once; every other function here assumes it ran.
void InitCrypto();

// BLAKE2s-256 over the concatenation of the parts.
Key Hash(std::initializer_list<std::span<const uint8_t>> parts);
// Keyed BLAKE2s with a 16-byte output (key of 16 or 32 bytes).
MAC KeyedMAC(std::span<const uint8_t> key, std::span<const uint8_t> data);
// HMAC over BLAKE2s-256.
Key HMAC(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts);
// HKDF with the chaining key as the HMAC key of the extract step; writes n outputs (1..3).
void KDF(const Key& key, std::span<const uint8_t> input, Key* t1, Key* t2 = nullptr, Key* t3 = nullptr);

void ClampPrivateKey(Key& k);
Key GeneratePrivateKey();
Key PublicKeyOf(const Key& priv);
// X25519; false when the result is all zero (a low-order point).
bool DH(const Key& priv, const Key& pub, Key* out);
bool IsZero(std::span<const uint8_t> data);
// Constant-time equality.
bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b);
void Zero(std::span<uint8_t> data);
void RandomBytes(std::span<uint8_t> out);
uint32_t RandomU32();

// ChaCha20-Poly1305 with the nonce 4 zero bytes || counter (little-endian). `out` receives
// plaintext.size() + 16 bytes and may equal the plaintext (in place).
void Seal(const Key& key, uint64_t counter, std::span<const uint8_t> plaintext, std::span<const uint8_t> ad,
          uint8_t* out);
// Opens ciphertext (with tag); writes ciphertext.size() - 16 bytes to out (may be in place).
bool Open(const Key& key, uint64_t counter, std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad,
          uint8_t* out);
void XSeal(const Key& key, const uint8_t nonce[24], std::span<const uint8_t> plaintext, std::span<const uint8_t> ad,
           uint8_t* out);
bool XOpen(const Key& key, const uint8_t nonce[24], std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad,
           uint8_t* out);

// TAI64N of a wall-clock time, with nanoseconds rounded down to a multiple of 2^24.
Timestamp TAI64N(std::chrono::system_clock::time_point t);

}  // namespace tavren::wireguard
