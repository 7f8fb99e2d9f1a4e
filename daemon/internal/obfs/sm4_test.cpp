#include "daemon/internal/obfs/sm4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

#include "daemon/internal/obfs/sm4_sbox.h"
#include "platform/base/encoding.h"

namespace tavren::obfs {
namespace {

std::vector<uint8_t> Hex(std::string_view s) {
  auto r = base::HexDecode(s);
  EXPECT_TRUE(r.ok()) << s;
  return std::vector<uint8_t>(r->begin(), r->end());
}
std::string ToHex(std::span<const uint8_t> b) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// OpenSSL's SM4 as an independent oracle.
std::vector<uint8_t> OpenSSLCrypt(const char* name, std::span<const uint8_t> key, const uint8_t* iv,
                                  std::span<const uint8_t> in, bool enc = true) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EXPECT_NE(c, nullptr) << name;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_CipherInit_ex2(ctx, c, key.data(), iv, enc ? 1 : 0, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> out(in.size() + 16);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
  out.resize(size_t(n + m));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return out;
}

TEST(SM4, StandardExample1) {
  auto key = Hex("0123456789abcdeffedcba9876543210");
  auto c = NewSM4Cipher(key);
  ASSERT_TRUE(c.ok());
  const char* rk[32] = {"f12186f9", "41662b61", "5a6ab19a", "7ba92077", "367360f4", "776a0c61", "b6bb89b3", "24763151",
                        "a520307c", "b7584dbd", "c30753ed", "7ee55b57", "6988608c", "30d895b7", "44ba14af", "104495a1",
                        "d120b428", "73b55fa3", "cc874966", "92244439", "e89e641f", "98ca015a", "c7159060", "99e1fd2e",
                        "b79bd80c", "1d2115b0", "0e228aeb", "f1780c81", "428d3654", "62293496", "01cf72e5", "9124a012"};
  for (int i = 0; i < 32; i++) {
    EXPECT_EQ(c->encRoundKeys()[i], std::stoul(rk[i], nullptr, 16)) << i;
    EXPECT_EQ(c->decRoundKeys()[31 - i], c->encRoundKeys()[i]);
  }
  std::vector<uint8_t> out(16);
  c->Encrypt(out, key);
  EXPECT_EQ(ToHex(out), "681edf34d206965e86b3e94f536e4246");
  c->Decrypt(out, out);  // in place
  EXPECT_EQ(ToHex(out), "0123456789abcdeffedcba9876543210");
  EXPECT_EQ(c->BlockSize(), 16u);
}

TEST(SM4, StandardExample2MillionRounds) {
  auto key = Hex("0123456789abcdeffedcba9876543210");
  auto c = NewSM4Cipher(key);
  ASSERT_TRUE(c.ok());
  std::vector<uint8_t> b = key;
  for (int i = 0; i < 1000000; i++) c->EncryptBlock(b.data(), b.data());
  EXPECT_EQ(ToHex(b), "595298c7c6fd271f0402f804c33d3f66");
  for (int i = 0; i < 1000000; i++) c->DecryptBlock(b.data(), b.data());
  EXPECT_EQ(ToHex(b), "0123456789abcdeffedcba9876543210");
}

TEST(SM4, KeySizeAndShortBuffers) {
  for (size_t n : {0u, 15u, 17u, 32u}) {
    std::vector<uint8_t> k(n);
    auto c = NewSM4Cipher(k);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "sm4: invalid key size " + std::to_string(n) + " (must be 16 bytes)");
  }
  std::vector<uint8_t> k(16), small(15), block(16);
  auto c = NewSM4Cipher(k);
  ASSERT_TRUE(c.ok());
  EXPECT_THROW(c->Encrypt(small, block), std::logic_error);
  EXPECT_THROW(c->Decrypt(block, small), std::logic_error);
}

TEST(SM4, MatchesOpenSSLEcbOnRandomKeys) {
  std::mt19937_64 rng(12345);
  for (int t = 0; t < 200; t++) {
    std::vector<uint8_t> key(16), pt(16 * (1 + t % 5));
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : pt) b = uint8_t(rng());
    auto c = NewSM4Cipher(key);
    ASSERT_TRUE(c.ok());
    std::vector<uint8_t> ours(pt.size());
    for (size_t i = 0; i < pt.size(); i += 16) c->EncryptBlock(ours.data() + i, pt.data() + i);
    ASSERT_EQ(ours, OpenSSLCrypt("SM4-ECB", key, nullptr, pt)) << "key " << ToHex(key);
    std::vector<uint8_t> back(pt.size());
    for (size_t i = 0; i < pt.size(); i += 16) c->DecryptBlock(back.data() + i, ours.data() + i);
    ASSERT_EQ(back, pt);
  }
}

// The GFNI kernels compute the S-box as an affine map, an inversion in AES's field and another affine
// map. A bit-level model of the two instructions with the kernels' constants must give every entry of
// the standard's table, so a wrong matrix fails here on any CPU, with or without GFNI.
uint8_t GfAffine(uint64_t matrix, uint8_t x, uint8_t c) {
  uint8_t out = 0;
  for (int i = 0; i < 8; i++) {
    const uint8_t row = uint8_t(matrix >> (8 * (7 - i)));  // output bit i from matrix byte 7 - i
    out |= uint8_t((__builtin_popcount(row & x) & 1) << i);
  }
  return out ^ c;
}
uint8_t AesFieldMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (; b != 0; b >>= 1) {
    if (b & 1) r ^= a;
    a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
  }
  return r;
}
uint8_t AesFieldInverse(uint8_t x) {  // 0 maps to 0, as the instruction does
  for (int y = 1; y < 256; y++) {
    if (AesFieldMul(x, uint8_t(y)) == 1) return uint8_t(y);
  }
  return 0;
}

TEST(SM4, GfniAffineConstantsGiveEverySboxEntry) {
  for (int x = 0; x < 256; x++) {
    const uint8_t pre = GfAffine(sbox::kGfniPreMatrix, uint8_t(x), sbox::kGfniPreConst);
    const uint8_t got = GfAffine(sbox::kGfniPostMatrix, AesFieldInverse(pre), sbox::kGfniPostConst);
    ASSERT_EQ(got, sbox::kSbox[x]) << "x " << x;
  }
}

// Every kernel this CPU can run, so that each code path meets the oracle wherever the tests run.
class SM4Kernel : public ::testing::TestWithParam<SM4Impl> {};

TEST_P(SM4Kernel, CtrMatchesOpenSSLOnRandomKeysIVsAndLengths) {
  std::mt19937_64 rng(777);
  // Lengths around every block-count step of the counter-mode loop, and IVs whose counter carries out
  // of the low 64 bits or wraps around the whole 128-bit block within the message.
  std::vector<size_t> lengths = {0,   1,   15,  16,  17,  31,  32,  33,  63,  64,   65,   100,  127,  128,
                                 129, 255, 256, 257, 383, 384, 511, 512, 513, 1023, 1024, 1025, 1420, 4099};
  for (int t = 0; t < 300; t++) {
    std::vector<uint8_t> key(16), iv(16);
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : iv) b = uint8_t(rng());
    if (t % 3 == 1) std::fill(iv.begin() + 8, iv.end(), 0xff);  // carry into the high half
    if (t % 3 == 2) std::fill(iv.begin(), iv.end(), 0xff);      // whole-block wrap to zero
    if (t % 3 != 0) iv[15] = uint8_t(0xff - (rng() % 6));
    size_t len = t < int(lengths.size()) ? lengths[t] : size_t(rng() % 3000);
    std::vector<uint8_t> pt(len);
    for (auto& b : pt) b = uint8_t(rng());
    auto c = NewSM4Cipher(key, GetParam());
    ASSERT_TRUE(c.ok());
    std::vector<uint8_t> ours(len);
    XORKeyStreamCTR(*c, iv.data(), ours, pt);
    ASSERT_EQ(ours, OpenSSLCrypt("SM4-CTR", key, iv.data(), pt)) << "len " << len << " iv " << ToHex(iv);
    XORKeyStreamCTR(*c, iv.data(), ours, ours);  // in place, and its own inverse
    ASSERT_EQ(ours, pt);
  }
}

TEST_P(SM4Kernel, BlocksMatchOpenSSLAndTheTablesForEveryBatchSize) {
  std::mt19937_64 rng(4242);
  // Every count from 1 to 140 crosses each kernel's register width (4, 8, 16 blocks), its runs of four,
  // two and one interleaved registers (up to 64 blocks), and every padded remainder.
  for (size_t n = 1; n <= 140; n++) {
    std::vector<uint8_t> key(16), pt(16 * n);
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : pt) b = uint8_t(rng());
    auto c = NewSM4Cipher(key, GetParam());
    auto table = NewSM4Cipher(key, SM4Impl::kTable);
    ASSERT_TRUE(c.ok() && table.ok());
    EXPECT_EQ(c->impl(), GetParam());
    std::vector<uint8_t> ours = pt;
    c->EncryptBlocks(ours.data(), n);
    ASSERT_EQ(ours, OpenSSLCrypt("SM4-ECB", key, nullptr, pt)) << "n " << n << " key " << ToHex(key);
    std::vector<uint8_t> ref(16 * n);
    for (size_t i = 0; i < n; i++) table->EncryptBlock(ref.data() + 16 * i, pt.data() + 16 * i);
    ASSERT_EQ(ours, ref) << n;
    c->DecryptBlocks(ours.data(), n);
    ASSERT_EQ(ours, pt) << n;
  }
}

// Blocks whose first round feeds byte b to all four S-box lookups, for every b: each S-box entry passes
// through every byte lane of the kernel's registers, and the outputs must equal the tables'.
TEST_P(SM4Kernel, EverySboxEntryInEveryLaneMatchesTheTables) {
  std::vector<uint8_t> key(16, 0x5a);
  auto c = NewSM4Cipher(key, GetParam());
  auto table = NewSM4Cipher(key, SM4Impl::kTable);
  ASSERT_TRUE(c.ok() && table.ok());
  const uint32_t rk0 = c->encRoundKeys()[0];
  std::vector<uint8_t> pt(256 * 16), want(256 * 16);
  for (uint32_t b = 0; b < 256; b++) {
    // Round 1 looks up X1 ^ X2 ^ X3 ^ rk0: X1 = X2 = 0 and X3 = rk0 ^ bbbb.
    const uint32_t x3 = rk0 ^ (b * 0x01010101u);
    uint8_t* p = pt.data() + 16 * b;
    p[0] = uint8_t(b);  // X0 does not enter round 1; vary it anyway
    for (int i = 0; i < 4; i++) p[12 + i] = uint8_t(x3 >> (24 - 8 * i));
    table->EncryptBlock(want.data() + 16 * b, p);
  }
  // Block b sits in a different lane of the kernel's registers for each offset.
  for (size_t offset : {0u, 1u, 2u, 3u, 5u, 7u, 11u, 13u}) {
    std::vector<uint8_t> buf(pt.begin() + 16 * offset, pt.end());
    c->EncryptBlocks(buf.data(), 256 - offset);
    ASSERT_TRUE(std::equal(buf.begin(), buf.end(), want.begin() + 16 * offset)) << "offset " << offset;
  }
}

TEST_P(SM4Kernel, EachTransformsScatteredBlocksInPlaceOnly) {
  std::mt19937_64 rng(99);
  std::vector<uint8_t> key(16);
  for (auto& b : key) b = uint8_t(rng());
  auto c = NewSM4Cipher(key, GetParam());
  ASSERT_TRUE(c.ok());
  for (size_t n : {0u, 1u, 2u, 5u, 16u, 17u, 33u, 64u}) {
    // Datagram-like buffers of different sizes; only the first 16 bytes of each may change.
    std::vector<std::vector<uint8_t>> dgrams(n);
    std::vector<uint8_t*> heads;
    for (auto& d : dgrams) {
      d.resize(16 + rng() % 100);
      for (auto& b : d) b = uint8_t(rng());
      heads.push_back(d.data());
    }
    auto orig = dgrams;
    c->EncryptEach(heads);
    for (size_t i = 0; i < n; i++) {
      std::vector<uint8_t> want = orig[i];
      c->EncryptBlock(want.data(), want.data());
      ASSERT_EQ(dgrams[i], want) << "n " << n << " datagram " << i;
    }
    c->DecryptEach(heads);
    ASSERT_EQ(dgrams, orig) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Supported, SM4Kernel, ::testing::ValuesIn(SupportedSM4Impls()), [](const auto& info) {
  std::string n(SM4ImplName(info.param));
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
});

TEST(SM4, KernelChoice) {
  const auto& impls = SupportedSM4Impls();
  ASSERT_FALSE(impls.empty());
  EXPECT_EQ(impls.front(), SM4Impl::kTable);
  std::vector<uint8_t> key(16);
  auto c = NewSM4Cipher(key);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->impl(), impls.back());  // the preferred kernel by default
  for (SM4Impl i : {SM4Impl::kTable, SM4Impl::kAesNi, SM4Impl::kAvx2, SM4Impl::kGfniAvx2, SM4Impl::kGfniAvx512}) {
    bool supported = std::find(impls.begin(), impls.end(), i) != impls.end();
    auto r = NewSM4Cipher(key, i);
    EXPECT_EQ(r.ok(), supported) << SM4ImplName(i);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "sm4: " + std::string(SM4ImplName(i)) + " not supported on this CPU");
    }
  }
  std::vector<uint8_t> bad(15);
  EXPECT_FALSE(NewSM4Cipher(bad, SM4Impl::kTable).ok());
}

}  // namespace
}  // namespace tavren::obfs
