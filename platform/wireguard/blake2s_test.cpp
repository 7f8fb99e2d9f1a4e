// BLAKE2s against RFC 7693's example and, over a table of lengths, keys, output sizes and ways of
// feeding the input, against OpenSSL's BLAKE2s (the implementation the handshake used before).
#include "platform/wireguard/blake2s.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <numeric>
#include <stdexcept>
#include <vector>

#include "platform/base/encoding.h"

namespace tavren::wireguard {
namespace {

std::vector<uint8_t> blakeOf(std::span<const uint8_t> data, std::span<const uint8_t> key, size_t outLen, size_t chunk) {
  Blake2s h(outLen, key);
  for (size_t off = 0; off < data.size(); off += chunk) h.Update(data.subspan(off, std::min(chunk, data.size() - off)));
  std::vector<uint8_t> out(outLen);
  h.Final(out);
  return out;
}

std::vector<uint8_t> opensslBlakeOf(std::span<const uint8_t> data, std::span<const uint8_t> key, size_t outLen) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  std::vector<uint8_t> out(32);
  if (key.empty()) {
    // OpenSSL's digest has a fixed 32-byte output; the unkeyed rows use only that size.
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  } else {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    size_t size = outLen, n = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size()),
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, nullptr, 0, params);
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, out.data(), &n, out.size());
    EVP_MAC_CTX_free(ctx);
  }
  EVP_MAC_free(mac);
  EVP_MD_free(md);
  out.resize(outLen);
  return out;
}

TEST(Blake2sTest, RfcExample) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(base::HexEncode(blakeOf(abc, {}, 32, 3)),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(Blake2sTest, MatchesOpenSSL) {
  std::vector<uint8_t> data(1000), key(32);
  std::iota(data.begin(), data.end(), uint8_t(7));
  std::iota(key.begin(), key.end(), uint8_t(200));
  // Lengths around the block size matter most: the last block is compressed apart from the others.
  for (size_t len : {0, 1, 3, 63, 64, 65, 127, 128, 129, 1000}) {
    for (size_t keyLen : {0, 1, 16, 32}) {
      for (size_t outLen : {16, 32}) {
        if (keyLen == 0 && outLen != 32) continue;
        for (size_t chunk : {size_t(1), size_t(64), size_t(1000)}) {
          auto d = std::span<const uint8_t>(data).first(len);
          auto k = std::span<const uint8_t>(key).first(keyLen);
          EXPECT_EQ(blakeOf(d, k, outLen, chunk), opensslBlakeOf(d, k, outLen))
              << "len " << len << " key " << keyLen << " out " << outLen << " chunk " << chunk;
        }
      }
    }
  }
}

TEST(Blake2sTest, RefusesBadSizes) {
  std::vector<uint8_t> key(33);
  EXPECT_THROW(Blake2s(0), std::invalid_argument);
  EXPECT_THROW(Blake2s(33), std::invalid_argument);
  EXPECT_THROW(Blake2s(32, key), std::invalid_argument);
  Blake2s h(16);
  std::vector<uint8_t> out(32);
  EXPECT_THROW(h.Final(out), std::invalid_argument);
}

}  // namespace
}  // namespace tavren::wireguard
