#include "daemon/internal/obfs/obfuscator.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#ifndef TAVREN_OBFS_DEFAULT_KEY
#error "TAVREN_OBFS_DEFAULT_KEY must be defined by the build"
#endif

namespace tavren::obfs {

namespace {

constexpr std::string_view kBuiltinKey = TAVREN_OBFS_DEFAULT_KEY;
// The view's length leaves out the terminating zero, so this counts the key bytes alone.
static_assert(kBuiltinKey.size() == 16, "TAVREN_OBFS_DEFAULT_KEY must be 16 bytes");

// Lengths of the two handshake messages before padding; decoding strips padding only if exactly
// one of these remains.
constexpr size_t kHandshakeInitiationSize = 148;
constexpr size_t kHandshakeResponseSize = 92;

// Byte 0 the message type 1 to 4, bytes 1 to 3 zero.
inline bool IsWireGuardHead(const uint8_t* h) { return h[0] >= 1 && h[0] <= 4 && h[1] == 0 && h[2] == 0 && h[3] == 0; }

}  // namespace

std::string DefaultKey() { return std::string(kBuiltinKey); }

std::string resolveDefaultKey() {
  const char* v = std::getenv(kKeyEnv);
  if (v == nullptr || *v == '\0') return DefaultKey();
  std::string_view s(v);
  // Counts bytes, not characters: eight two-byte UTF-8 characters are used as they stand, while 32
  // hex digits are hashed below, not decoded.
  if (s.size() == 16) return std::string(s);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

Obfuscator::Obfuscator(std::optional<SM4Cipher> cipher) : cipher_(std::move(cipher)) {
  // The padding comes from libsodium's random source, which must be set up first (once per process;
  // later calls only return).
  if (sodium_init() < 0) throw std::runtime_error("obfs: secure random source failed");
}

std::shared_ptr<Obfuscator> Obfuscator::NewDefault() {
  std::string key = resolveDefaultKey();
  // The resolved key is 16 bytes on every path, as the cipher requires.
  auto c = NewSM4Cipher(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  if (!c.ok()) {
    std::string def = DefaultKey();
    c = NewSM4Cipher(std::span(reinterpret_cast<const uint8_t*>(def.data()), def.size()));
  }
  if (!c.ok()) return std::make_shared<Obfuscator>(std::nullopt);
  return std::make_shared<Obfuscator>(std::move(*c));
}

size_t Obfuscator::ObfuscateTo(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  const size_t len = in.size();
  // The length test comes first because the head check reads four bytes and the block encryption
  // sixteen.
  if (len < 16 || !IsWireGuardHead(in.data()) || !cipher_) return 0;
  const SM4Cipher& c = *cipher_;
  const uint8_t type = in[0];
  if (type == 4) {
    // Transport data: the payload is already WireGuard's ciphertext; only the head is disguised.
    if (out.size() < len) throw std::logic_error("obfs: output buffer too small");
    c.EncryptBlock(out.data(), in.data());
    std::memcpy(out.data() + 16, in.data() + 16, len - 16);
    return len;
  }
  size_t total = len;
  if (type == 1 || type == 2) {
    // At most 47 bytes are needed: one for the length choice and up to 46 of filler.
    uint8_t rnd[kMaxPadding];  // one byte choosing the padding length, then the padding itself
    randombytes_buf(rnd, sizeof rnd);
    // The low five bits give 0 to 31, so pad is 16 to 47, each equally likely. An initiation of
    // 148 bytes becomes 164 to 195.
    const size_t pad = (rnd[0] & 31) + kMinPadding;
    total = len + pad;
    if (out.size() < total) throw std::logic_error("obfs: output buffer too small");
    std::memcpy(out.data() + len, rnd + 1, pad - 1);
    // The last byte tells the receiver how much to cut. With pad 20 on 148 bytes, 148 to 166 are
    // random and byte 167 holds 20. It is encrypted below with the rest.
    out[total - 1] = uint8_t(pad);
  } else if (out.size() < total) {
    throw std::logic_error("obfs: output buffer too small");
  }
  std::memcpy(out.data() + 16, in.data() + 16, len - 16);
  c.EncryptBlock(out.data(), in.data());
  uint8_t iv[16];
  // The IV is the encrypted head, which the receiver has at hand as the first 16 bytes of the
  // datagram.
  std::memcpy(iv, out.data(), 16);
  // Runs in place over the message rest and the padding, so the input span stays unmodified.
  XORKeyStreamCTR(c, iv, out.subspan(16, total - 16), out.subspan(16, total - 16));
  return total;
}

void Obfuscator::ObfuscateBatch(std::span<const std::span<const uint8_t>> ins, std::span<const std::span<uint8_t>> outs,
                                std::span<size_t> lens) const {
  if (outs.size() < ins.size() || lens.size() < ins.size()) throw std::logic_error("obfs: batch spans differ in size");
  uint8_t* heads[kBatchBlocks];
  size_t n = 0;
  for (size_t i = 0; i < ins.size(); i++) {
    const auto in = ins[i];
    const auto out = outs[i];
    // Only transport data is queued, since just its head changes. The size test must precede the
    // read of in[0].
    if (in.size() < 16 || in[0] != 4 || !IsWireGuardHead(in.data()) || !cipher_) {
      lens[i] = ObfuscateTo(in, out);  // handshakes, cookies, and what passes unchanged
      continue;
    }
    if (out.size() < in.size()) throw std::logic_error("obfs: output buffer too small");
    // The whole datagram is copied first because the queued head is later encrypted in place
    // inside the output.
    std::memcpy(out.data(), in.data(), in.size());
    lens[i] = in.size();
    heads[n++] = out.data();
    // A full queue is encrypted at once and reused: 70 transport messages make passes of 32 and
    // 32, and the last 6 are handled after the loop.
    if (n == kBatchBlocks) {
      cipher_->EncryptEach(std::span<uint8_t* const>(heads, n));
      n = 0;
    }
  }
  if (n > 0) cipher_->EncryptEach(std::span<uint8_t* const>(heads, n));
}

std::vector<uint8_t> Obfuscator::Obfuscate(std::span<const uint8_t> datagram) const {
  std::vector<uint8_t> out(datagram.size() + kMaxPadding);
  // The buffer allows for the largest padding and is then cut to the length written; 0 means
  // nothing was written, so the input is copied instead.
  size_t n = ObfuscateTo(datagram, out);
  if (n == 0) return std::vector<uint8_t>(datagram.begin(), datagram.end());
  out.resize(n);
  return out;
}

bool Obfuscator::IsObfuscated(std::span<const uint8_t> datagram) const {
  if (datagram.size() < 16 || !cipher_) return false;
  uint8_t h[16];
  cipher_->DecryptBlock(h, datagram.data());
  return IsWireGuardHead(h);
}

std::optional<size_t> Obfuscator::TryDeobfuscate(std::span<uint8_t> d) const {
  if (d.size() < 16 || !cipher_) return std::nullopt;
  // Decrypting into a separate block leaves the datagram untouched when the head is not
  // WireGuard's.
  uint8_t h[16];
  cipher_->DecryptBlock(h, d.data());
  if (!IsWireGuardHead(h)) return std::nullopt;
  return finishDeobfuscate(d, h);
}

size_t Obfuscator::finishDeobfuscate(std::span<uint8_t> d, const uint8_t* h) const {
  const SM4Cipher& c = *cipher_;
  const size_t n = d.size();
  size_t len = n;
  const uint8_t type = h[0];
  if (type != 4) {
    uint8_t iv[16];
    // The first 16 bytes of d must still be the encrypted head here, since they are the IV.
    std::memcpy(iv, d.data(), 16);
    XORKeyStreamCTR(c, iv, d.subspan(16), d.subspan(16));
    if (type == 1 || type == 2) {
      const size_t v = d[n - 1];
      const size_t want = type == 1 ? kHandshakeInitiationSize : kHandshakeResponseSize;
      // The trailing byte counts only if cutting it leaves the exact handshake size: 168 bytes
      // ending in 20 give 148. Should n - v wrap around on a short datagram, the huge result
      // matches neither size.
      if (v >= kMinPadding && v <= kMaxPadding && n - v == want) len = n - v;
    }
  }
  // The plain head goes in last, after the IV has been taken from its place.
  std::memcpy(d.data(), h, 16);
  return len;
}

void Obfuscator::TryDeobfuscateBatch(std::span<const std::span<uint8_t>> ds,
                                     std::span<std::optional<size_t>> lens) const {
  if (lens.size() < ds.size()) throw std::logic_error("obfs: fewer lengths than datagrams");
  alignas(32) uint8_t heads[kBatchBlocks * 16];
  size_t idx[kBatchBlocks];
  for (size_t i = 0; i < ds.size();) {
    // Gather the heads of up to kBatchBlocks datagrams long enough to carry one, decrypt them in one
    // pass, then finish each datagram whose head is WireGuard's.
    size_t n = 0;
    for (; i < ds.size() && n < kBatchBlocks; i++) {
      // Set for every datagram up front, so those skipped or not recognised report nothing.
      lens[i] = std::nullopt;
      if (ds[i].size() < 16 || !cipher_) continue;
      std::memcpy(heads + 16 * n, ds[i].data(), 16);
      // Skipped datagrams take no slot, so idx maps each gathered head back to its datagram.
      idx[n++] = i;
    }
    if (n == 0) continue;
    if (n == 1) {
      cipher_->DecryptBlock(heads, heads);
    } else {
      cipher_->DecryptBlocks(heads, n);
    }
    for (size_t j = 0; j < n; j++) {
      const uint8_t* h = heads + 16 * j;
      // The head comes from the gathered copy because the datagram itself still holds the
      // encrypted one, which is needed as IV.
      if (IsWireGuardHead(h)) lens[idx[j]] = finishDeobfuscate(ds[idx[j]], h);
    }
  }
}

size_t Obfuscator::Deobfuscate(std::span<uint8_t> datagram) const {
  return TryDeobfuscate(datagram).value_or(datagram.size());
}

}  // namespace tavren::obfs
