#include "platform/wireguard/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/wireguard/blake2s.h"

namespace tavren::wireguard {

void InitCrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  });
}

Key Hash(std::initializer_list<std::span<const uint8_t>> parts) {
  Blake2s h(kKeySize);
  for (auto p : parts) h.Update(p);
  Key out{};
  h.Final(out);
  return out;
}

MAC KeyedMAC(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Blake2s h(kMACSize, key);
  h.Update(data);
  MAC out{};
  h.Final(out);
  return out;
}

Key HMAC(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
  constexpr size_t kBlockSize = Blake2s::kBlockSize;
  uint8_t block[kBlockSize] = {};
  if (key.size() > kBlockSize) {
    Key k = Hash({key});
    std::memcpy(block, k.data(), k.size());
    Zero(k);
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t ipad[kBlockSize], opad[kBlockSize];
  for (size_t i = 0; i < kBlockSize; i++) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  Key inner{};
  {
    Blake2s h(kKeySize);
    h.Update(ipad);
    for (auto p : parts) h.Update(p);
    h.Final(inner);
  }
  Key out = Hash({std::span<const uint8_t>(opad, sizeof opad), inner});
  sodium_memzero(block, sizeof block);
  sodium_memzero(ipad, sizeof ipad);
  sodium_memzero(opad, sizeof opad);
  Zero(inner);
  return out;
}

void KDF(const Key& key, std::span<const uint8_t> input, Key* t1, Key* t2, Key* t3) {
  Key prk = HMAC(key, {input});
  static const uint8_t one = 1, two = 2, three = 3;
  Key a = HMAC(prk, {std::span<const uint8_t>(&one, 1)});
  if (t2 != nullptr || t3 != nullptr) {
    Key b = HMAC(prk, {a, std::span<const uint8_t>(&two, 1)});
    if (t3 != nullptr) *t3 = HMAC(prk, {b, std::span<const uint8_t>(&three, 1)});
    if (t2 != nullptr) *t2 = b;
    Zero(b);
  }
  if (t1 != nullptr) *t1 = a;
  Zero(a);
  Zero(prk);
}

void ClampPrivateKey(Key& k) {
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
}

Key GeneratePrivateKey() {
  Key k{};
  randombytes_buf(k.data(), k.size());
  ClampPrivateKey(k);
  return k;
}

Key PublicKeyOf(const Key& priv) {
  Key pub{};
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

bool DH(const Key& priv, const Key& pub, Key* out) {
  if (crypto_scalarmult_curve25519(out->data(), priv.data(), pub.data()) != 0) return false;
  return !IsZero(*out);
}

bool IsZero(std::span<const uint8_t> data) { return sodium_is_zero(data.data(), data.size()) == 1; }

bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Zero(std::span<uint8_t> data) { sodium_memzero(data.data(), data.size()); }

void RandomBytes(std::span<uint8_t> out) { randombytes_buf(out.data(), out.size()); }

uint32_t RandomU32() { return randombytes_random(); }

namespace {
void Nonce12(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// ChaCha20-Poly1305 through OpenSSL, whose kernels (AVX-512, and Poly1305 with IFMA) take about
// half the time of libsodium's on the machines here: the AEAD is most of a tunnel's CPU per byte.
// One pair of contexts per thread, re-keyed per message (a key and nonce load, no allocation). If
// OpenSSL cannot provide the cipher or a call fails, the libsodium functions do the work: the
// results are the same bytes.
// Only bulk messages go this way. Below kEvpMin libsodium is as fast (OpenSSL's fixed cost per
// message is higher), and handshakes and keepalives never set up OpenSSL's providers at all: an
// idle daemon keeps libcrypto's 2 MB of state unmapped.
constexpr size_t kEvpMin = 256;

EVP_CIPHER* ChaChaPolyCipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

struct AeadCtx {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  AeadCtx() {
    EVP_CIPHER* c = ChaChaPolyCipher();
    if (c == nullptr) return;
    enc = EVP_CIPHER_CTX_new();
    dec = EVP_CIPHER_CTX_new();
    if (enc && EVP_EncryptInit_ex2(enc, c, nullptr, nullptr, nullptr) != 1) Free(&enc);
    if (dec && EVP_DecryptInit_ex2(dec, c, nullptr, nullptr, nullptr) != 1) Free(&dec);
  }
  ~AeadCtx() {
    Free(&enc);
    Free(&dec);
  }
  static void Free(EVP_CIPHER_CTX** c) {
    EVP_CIPHER_CTX_free(*c);
    *c = nullptr;
  }
};

AeadCtx& ThreadAead() {
  thread_local AeadCtx c;
  return c;
}

// Lengths here are datagram-sized; OpenSSL takes int.
bool FitsInt(size_t n) { return n <= size_t(INT32_MAX); }

bool AeadSealEVP(const Key& key, const uint8_t nonce[12], std::span<const uint8_t> plaintext,
                 std::span<const uint8_t> ad, uint8_t* out) {
  EVP_CIPHER_CTX* c = ThreadAead().enc;
  if (c == nullptr || !FitsInt(plaintext.size()) || !FitsInt(ad.size())) return false;
  int len = 0;
  if (EVP_EncryptInit_ex2(c, nullptr, key.data(), nonce, nullptr) != 1) return false;
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1) return false;
  if (EVP_EncryptUpdate(c, out, &len, plaintext.data(), int(plaintext.size())) != 1) return false;
  if (EVP_EncryptFinal_ex(c, out + len, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kAEADTagSize), out + plaintext.size()) == 1;
}

// Whether the message is authentic; nullopt when OpenSSL could not do the work.
std::optional<bool> AeadOpenEVP(const Key& key, const uint8_t nonce[12], std::span<const uint8_t> ciphertext,
                                std::span<const uint8_t> ad, uint8_t* out) {
  EVP_CIPHER_CTX* c = ThreadAead().dec;
  if (c == nullptr || !FitsInt(ciphertext.size()) || !FitsInt(ad.size())) return std::nullopt;
  size_t n = ciphertext.size() - kAEADTagSize;
  // The tag is copied first: an in-place open overwrites nothing past the message, but the
  // control call takes a mutable pointer.
  uint8_t tag[kAEADTagSize];
  std::memcpy(tag, ciphertext.data() + n, kAEADTagSize);
  int len = 0;
  if (EVP_DecryptInit_ex2(c, nullptr, key.data(), nonce, nullptr) != 1) return std::nullopt;
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1) return std::nullopt;
  if (EVP_DecryptUpdate(c, out, &len, ciphertext.data(), int(n)) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kAEADTagSize), tag) != 1) return std::nullopt;
  if (EVP_DecryptFinal_ex(c, out + len, &len) == 1) return true;
  ERR_clear_error();  // a forged or damaged message is ours to count, not a stale error for the thread
  return false;
}
}  // namespace

void Seal(const Key& key, uint64_t counter, std::span<const uint8_t> plaintext, std::span<const uint8_t> ad,
          uint8_t* out) {
  uint8_t nonce[12];
  Nonce12(counter, nonce);
  if (plaintext.size() >= kEvpMin && AeadSealEVP(key, nonce, plaintext, ad, out)) return;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plaintext.size(), nullptr, plaintext.data(),
                                                     plaintext.size(), ad.data(), ad.size(), nullptr, nonce,
                                                     key.data());
}

bool Open(const Key& key, uint64_t counter, std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad,
          uint8_t* out) {
  if (ciphertext.size() < kAEADTagSize) return false;
  uint8_t nonce[12];
  Nonce12(counter, nonce);
  size_t n = ciphertext.size() - kAEADTagSize;
  if (auto r = n >= kEvpMin ? AeadOpenEVP(key, nonce, ciphertext, ad, out) : std::nullopt) {
    // The cipher ran before the tag was checked: a forgery leaves nothing readable behind.
    if (!*r) sodium_memzero(out, n);
    return *r;
  }
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, ciphertext.data(), n, ciphertext.data() + n,
                                                            ad.data(), ad.size(), nonce, key.data()) == 0;
}

void XSeal(const Key& key, const uint8_t nonce[24], std::span<const uint8_t> plaintext, std::span<const uint8_t> ad,
           uint8_t* out) {
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + plaintext.size(), nullptr, plaintext.data(),
                                                      plaintext.size(), ad.data(), ad.size(), nullptr, nonce,
                                                      key.data());
}

bool XOpen(const Key& key, const uint8_t nonce[24], std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad,
           uint8_t* out) {
  if (ciphertext.size() < kAEADTagSize) return false;
  size_t n = ciphertext.size() - kAEADTagSize;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, ciphertext.data(), n, ciphertext.data() + n,
                                                             ad.data(), ad.size(), nonce, key.data()) == 0;
}

Timestamp TAI64N(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  uint64_t secs = static_cast<uint64_t>(ns / 1000000000);
  uint32_t nanos = static_cast<uint32_t>(ns % 1000000000);
  nanos &= ~((1u << 24) - 1);
  uint64_t label = 0x400000000000000aULL + secs;
  Timestamp out{};
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace tavren::wireguard
