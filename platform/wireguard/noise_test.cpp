// Check vectors: primitives, a full handshake with fixed keys (with and without a preshared key),
// transport packets and a cookie reply.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/base/encoding.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/noise.h"
#include "platform/async/clock.h"

namespace tavren::wireguard {
namespace {

std::vector<uint8_t> H(const std::string& hex) { return base::HexDecode(hex).value(); }
// The literal must decode to at least 32 bytes, that is 64 hex digits, because the copy length is
// fixed.
Key K(const std::string& hex) {
  Key k{};
  auto v = H(hex);
  std::memcpy(k.data(), v.data(), 32);
  return k;
}
std::string X(std::span<const uint8_t> b) { return base::HexEncode(b); }
// The span only points into s, so the string must outlive its use.
std::span<const uint8_t> S(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class NoiseTest : public ::testing::Test {
 protected:
  void SetUp() override { InitCrypto(); }
};

// Pins the values each handshake starts from. InitialHash is computed over InitialChainKey, so a
// change to the first label alters both results.
TEST_F(NoiseTest, InitialValues) {
  EXPECT_EQ(X(InitialChainKey()), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(X(InitialHash()), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST_F(NoiseTest, KDFVectors) {
  struct Case {
    std::string key, input, t1, t2, t3;
  } cases[] = {
      // clang-format off
      {"test-key", "test-input", "6f0e5ad38daba1bea8a0d213688736f19763239305e0f58aba697f9ffc41c633",
       "df1194df20802a4fe594cde27e92991c8cae66c366e8106aaa937a55fa371e8a",
       "fac6e2745a325f5dc5d11a5b165aad08b0ada28e7b4e666b7c077934a4d76c24"},
      {"wireguard", "wireguard", "491d43bbfdaa8750aaf535e334ecbfe5129967cd64635101c566d4caefda96e8",
       "1e71a379baefd8a79aa4662212fcafe19a23e2b609a3db7d6bcba8f560e3d25f",
       "31e1ae48bddfbe5de38f295e5452b1909a1b4e38e183926af3780b0c1e1f0160"},
      {"", "", "8387b46bf43eccfcf349552a095d8315c4055beb90208fb1be23b894bc2ed5d0",
       "58a0e5f6faefccf4807bff1f05fa8a9217945762040bcec2f4b4a62bdfe0e86e",
       "0ce6ea98ec548f8e281e93e32db65621c45eb18dc6f0a7ad94178610a2f7338e"},
  };
  // clang-format on
  for (auto& c : cases) {
    // The vectors use short raw keys. HMAC pads its key with zeros to the block size, so the chaining
    // key holding the text followed by zeros is the same key.
    Key key{};
    // The text must fit in the 32-byte key: "test-key" fills 8 bytes and leaves 24 zeros.
    std::memcpy(key.data(), c.key.data(), c.key.size());
    Key t1{}, t2{}, t3{};
    KDF(key, S(c.input), &t1, &t2, &t3);
    EXPECT_EQ(X(t1), c.t1) << c.key;
    EXPECT_EQ(X(t2), c.t2) << c.key;
    EXPECT_EQ(X(t3), c.t3) << c.key;
    // Asking for fewer outputs gives the same leading ones (KDF1 and KDF2 of the handshake).
    Key only1{}, two1{}, two2{};
    KDF(key, S(c.input), &only1);
    KDF(key, S(c.input), &two1, &two2);
    EXPECT_EQ(X(only1), c.t1) << c.key;
    EXPECT_EQ(X(two1), c.t1) << c.key;
    EXPECT_EQ(X(two2), c.t2) << c.key;
  }
}

// The first eight bytes are big-endian: 2^62 plus the Unix seconds plus 10, so 0x6553f100 becomes
// 0x6553f10a. The nanoseconds lose their low 24 bits, so 0x1f123456 becomes 0x1f000000, a step of
// about 16.8 ms.
TEST_F(NoiseTest, TAI64NForm) {
  auto t = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::nanoseconds(0x1f123456);
  EXPECT_EQ(X(TAI64N(t)), "400000006553f10a1f000000");
}

// Expected values that depend on the preshared key. It enters only while message 2 is built, so
// the initiation bytes are the same for each case and stand in the test body instead.
struct Vector {
  const char* psk;
  const char* empty;
  const char* mac1;
  const char* final_c;
  const char* final_h;
  const char* isend;
  const char* irecv;
  const char* keepalive;
  const char* data;
};

const Vector kCaseA = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "38e84870f860916986b6fe93f62a76cf",
    "a81f2e6e773ef6e08fa5b8602f174f60",
    "9fb49fc89b83f44ef303a27ff26d4a40252750822341ef92bd7f203dd4b5d65d",
    "584ccbc5865a9df3f82232c5707e71b3cdef47ef1b154d4a984c8f19b0d5a116",
    "b9d8926fa073caad7cbba858f5f85fc7f7276fce07fa2de18a2db88d29de4f2d",
    "6c5f3baf2ac5f1db27289b80ff726d7f4671ac4607b83139dd70f511041b49cc",
    "040000000200000000000000000000002f338062f67caa430cb5beb6d456846e",
    "04000000020000000100000000000000dd0788599162f4c71c1e9695c3dae7929b69a2207a3ba35d95cdeb152d7b7663"
    "76f135acf6741255835225ec5f0fedf3"};
// Uses the same static keys, ephemerals and timestamp as kCaseA. Only psk differs, which changes
// everything from the response's empty-payload tag onwards.
const Vector kCaseB = {
    "2533a5bf676077b3c075fdfc814252cb33481be49b39c83d371423f8816162c6",
    "52896664747193a83f78a8f503fea1e0",
    "ad7fd098edef35869e31a19d0a9b6642",
    "69a1229ef93cb03631b76005b2f8bb34001e66eebcd10c53f6470e137badae45",
    "fecec0c90b30f77775722fd9922203667af283f6c1a76edb1e86c2487d977eb1",
    "672181f20a285b66cb144b54b5ec431ebc0c72442142c1c9a99277b778d11661",
    "460d53efd2553ac19fea91ffad6f617adb4abf83d6f9f5979e14eeb063970cd0",
    "040000000200000000000000000000000b3b9043f5918210fb7301e8abf88993",
    "040000000200000001000000000000004e122351ff47e6b1af024dc9ff500b88bbeacbd2a8ae2a09e890211500853dcd"
    "4351d5ea94a00ec7186fe9aa6df94d2d"};

// NoiseTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class HandshakeVectorTest : public NoiseTest, public ::testing::WithParamInterface<const Vector*> {};

// Plays both roles in one process with fixed private keys, ih holding the initiator's state and rh
// the responder's. Each message is compared with known bytes before the other side consumes it, so
// two matching mistakes in the create and consume steps can't cancel out.
TEST_P(HandshakeVectorTest, BothRolesMatchTheReference) {
  const Vector& v = *GetParam();
  async::FakeClock clock;
  Identity si{K("b82f802fe21057de72abf2a75ee6b141730ba2b521d3e5a2f20f6319615ca64f"), {}};
  Identity sr{K("e07ce584bf9d9e6c04d535b8588ab85afcd1ca5105404aaa103017fd427f765c"), {}};
  si.public_key = PublicKeyOf(si.private_key);
  sr.public_key = PublicKeyOf(sr.private_key);
  ASSERT_EQ(X(si.public_key), "dfd5e9299c559d573ef247a15e9d938d19cb3e1291a61742ff881734a4a1e825");
  ASSERT_EQ(X(sr.public_key), "5cfeb1c0d7ba39c3dbc959b314afce67b6f351072a4c5ea2273adc213580df08");
  // The mac1 key comes from the receiver's public key: the first value serves messages to the
  // responder, the second those going back to the initiator.
  EXPECT_EQ(X(MAC1Key(sr.public_key)), "c34a11408d4ae673cd7982dc975b9d9e0191780fa496c805da2b49daecfd0796");
  EXPECT_EQ(X(MAC1Key(si.public_key)), "d0944647c0eb55166cd58737448b080d4aeb8f2e9e868f91cb5f1e0af6f83b2f");
  EXPECT_EQ(X(CookieKey(sr.public_key)), "68d0a45084479d182ef7dbe20566b515d9b418b655f76b60bebcbbda7fe95663");

  // Initiator.
  HandshakeState ih;
  ih.remote_static = sr.public_key;
  ih.preshared_key = K(v.psk);
  // Must be filled before CreateInitiation, which refuses a zero precomputed secret.
  ASSERT_TRUE(DH(si.private_key, sr.public_key, &ih.precomputed_static_static));
  Timestamp ts{};
  auto tsb = H("400000006553f10a1f000000");
  std::memcpy(ts.data(), tsb.data(), 12);
  MessageInitiation init{};
  ASSERT_TRUE(
      CreateInitiation(si, ih, K("a8b48b8cd55cb336c593e2c30117cac704f6e8cf2ab95b8901a9c1eb4bb97b79"), ts, 1, init));
  CookieGenerator ig(clock);
  ig.Init(sr.public_key);
  // Must follow CreateInitiation, which clears the whole message. mac2 stays zero because no
  // cookie has been received.
  ig.AddMacs(init);
  // The fields add up to 148 bytes: type 4, sender 4, ephemeral 32, sealed static key 32 + 16,
  // sealed timestamp 12 + 16, and two macs of 16 each.
  EXPECT_EQ(X(init),
            "0100000001000000"
            "cca41d0d2fbe93a61e00db9a6bb19e30531f609da753968b95e5231136c53333"
            "f7f23d408a32e6a55d04e69a662b379a0ded0431cedbc54f346dc03aafae08e90f8549d7bd486c85538d10e3721d634b"
            "d73a4e3854a24036218a774c072593511c41c1d5a1e9fe2b5118e081"
            "55b891b9043053ac330492cf0f6d5351"
            "00000000000000000000000000000000");
  // These values cover the handshake fields only. The macs were added after CreateInitiation
  // returned and never enter the hash.
  EXPECT_EQ(X(ih.chain_key), "55b4f1d1434ef2f4950e119ad0a026f736c1fc5f288e9c68a10ec75075e42455");
  EXPECT_EQ(X(ih.hash), "a2ed3478d3c5e7b6cd999d1f66d3457d922d1858529bed65b171ed469cd8111c");

  // Responder consumes it.
  CookieChecker rc(clock);
  rc.Init(sr.public_key);
  EXPECT_TRUE(rc.CheckMAC1(init));
  InitiationProgress p;
  ASSERT_TRUE(ConsumeInitiationStatic(sr, init, p));
  EXPECT_EQ(p.remote_static, si.public_key);
  HandshakeState rh;
  rh.remote_static = si.public_key;
  rh.preshared_key = K(v.psk);
  // Computed from the opposite key halves, yet equal to the initiator's precomputed secret, which
  // is why the timestamp can be opened.
  ASSERT_TRUE(DH(sr.private_key, si.public_key, &rh.precomputed_static_static));
  Timestamp got{};
  ASSERT_TRUE(ConsumeInitiationTimestamp(rh, init, p, got));
  EXPECT_EQ(got, ts);
  // ConsumeInitiationTimestamp takes hs as const and advances p, so the caller must carry the
  // results over. remote_index is the sender index of message 1, and CreateResponse refuses any
  // stage but kInitiationConsumed.
  rh.chain_key = p.chain_key;
  rh.hash = p.hash;
  rh.remote_ephemeral = p.remote_ephemeral;
  rh.remote_index = 1;
  rh.stage = HandshakeStage::kInitiationConsumed;
  MessageResponse resp{};
  ASSERT_TRUE(CreateResponse(rh, K("08ce8ad58fd2259d0edba7fdbd965e8e0c72241affa1aa01d4fe7a15ba125741"), 2, resp));
  CookieGenerator rg(clock);
  rg.Init(si.public_key);
  rg.AddMacs(resp);
  // The header holds type 2, the responder's own index 2, then the initiator's index 1 as
  // receiver. With the 32-byte ephemeral and three 16-byte fields that makes 12 + 32 + 48 = 92
  // bytes.
  EXPECT_EQ(X(resp), std::string("020000000200000001000000") +
                         "f85cdb4ea8c0cb1830b17e44b2e64603ed73df4fd6f9191e9d30343a8614a444" + v.empty + v.mac1 +
                         "00000000000000000000000000000000");
  EXPECT_EQ(X(rh.chain_key), v.final_c);
  EXPECT_EQ(X(rh.hash), v.final_h);

  // Initiator consumes the response.
  ASSERT_TRUE(ConsumeResponse(si, ih, resp));
  EXPECT_EQ(X(ih.chain_key), v.final_c);
  // Taken from the response's sender field; transport packets to the responder carry it as their
  // receiver index.
  EXPECT_EQ(ih.remote_index, 2u);
  Key isend, irecv, rsend, rrecv;
  DeriveTransportKeys(ih.chain_key, true, isend, irecv);
  DeriveTransportKeys(rh.chain_key, false, rsend, rrecv);
  EXPECT_EQ(X(isend), v.isend);
  EXPECT_EQ(X(irecv), v.irecv);
  EXPECT_EQ(rrecv, isend);
  EXPECT_EQ(rsend, irecv);

  // Transport: keepalive (counter 0) and 20 bytes padded to 32 (counter 1).
  std::vector<uint8_t> ka(32, 0);
  StoreLE32(ka.data(), 4);
  StoreLE32(ka.data() + 4, 2);
  Seal(isend, 0, {}, {}, ka.data() + 16);
  EXPECT_EQ(X(ka), v.keepalive);
  // Header 16, payload 32, tag 16. The 20 data bytes round up to the next multiple of 16, and the
  // 12 padding bytes are the vector's initial zeros, encrypted along with the data.
  std::vector<uint8_t> data(16 + 32 + 16, 0);
  StoreLE32(data.data(), 4);
  StoreLE32(data.data() + 4, 2);
  StoreLE64(data.data() + 8, 1);
  for (int i = 0; i < 20; i++) data[16 + i] = uint8_t(i);
  // Encrypts in place: the ciphertext replaces the 32 payload bytes and the tag fills the 16 after
  // them. The counter passed here must equal the one stored in the header.
  Seal(isend, 1, {data.data() + 16, 32}, {}, data.data() + 16);
  EXPECT_EQ(X(data), v.data);
  std::vector<uint8_t> plain(32);
  ASSERT_TRUE(Open(rrecv, 1, {data.data() + 16, 48}, {}, plain.data()));
  EXPECT_EQ(plain[19], 19);
  // Byte 20 is the fifth byte of ciphertext, after the 16-byte header. One flipped bit must be
  // enough for Open to refuse the packet.
  data[20] ^= 1;
  EXPECT_FALSE(Open(rrecv, 1, {data.data() + 16, 48}, {}, plain.data()));
}

INSTANTIATE_TEST_SUITE_P(Cases, HandshakeVectorTest, ::testing::Values(&kCaseA, &kCaseB));

// Seal and Open against libsodium's ChaCha20-Poly1305, whichever library does the work: every
// length from empty to past a jumbo frame's, with and without associated data, in place and not.
TEST_F(NoiseTest, AEADMatchesLibsodiumAndAForgeryLeavesNoPlaintext) {
  Key key = K("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  std::vector<uint8_t> ad = H("50515253c0c1c2c3c4c5c6c7");
  // The short lengths sit on either side of Poly1305's 16-byte block and ChaCha20's 64-byte block,
  // where handling of a partial last block can go wrong.
  for (size_t len : {0, 1, 15, 16, 17, 63, 64, 65, 255, 1420, 1436, 9000}) {
    for (bool with_ad : {false, true}) {
      std::span<const uint8_t> a = with_ad ? std::span<const uint8_t>(ad) : std::span<const uint8_t>();
      std::vector<uint8_t> plain(len);
      for (size_t i = 0; i < len; i++) plain[i] = uint8_t(i * 131 + len);
      // All eight bytes of the base value differ, so a counter written to the nonce in the wrong
      // byte order would not match.
      const uint64_t counter = 0x0102030405060708ull + len;
      // The nonce is four zero bytes and then the counter in little-endian order. For len 0 the
      // counter part is 08 07 06 05 04 03 02 01.
      uint8_t nonce[12] = {};
      for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (8 * i));
      std::vector<uint8_t> want(len + kAEADTagSize);
      // The detached form writes the tag where it is told, here right after the ciphertext, to
      // give the layout that Seal produces.
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(want.data(), want.data() + len, nullptr, plain.data(), len,
                                                         a.data(), a.size(), nullptr, nonce, key.data());
      std::vector<uint8_t> sealed(len + kAEADTagSize);
      Seal(key, counter, plain, a, sealed.data());
      ASSERT_EQ(X(sealed), X(want)) << len << " " << with_ad;
      std::vector<uint8_t> inplace = plain;
      // Makes room for the tag. The span given to Seal still covers only the first len bytes, so
      // the added bytes aren't encrypted.
      inplace.resize(len + kAEADTagSize);
      Seal(key, counter, {inplace.data(), len}, a, inplace.data());
      ASSERT_EQ(X(inplace), X(want)) << len << " " << with_ad;

      std::vector<uint8_t> opened(len, 0xee);
      ASSERT_TRUE(Open(key, counter, sealed, a, opened.data())) << len;
      EXPECT_EQ(opened, plain);
      ASSERT_TRUE(Open(key, counter, inplace, a, inplace.data())) << len;
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), inplace.begin()));

      // A damaged tag: refused, and what the caller reads is not the plaintext.
      sealed[len] ^= 0x80;
      // Wipes the plaintext left by the successful Open above, which would otherwise look as if
      // the refused call had released it.
      std::fill(opened.begin(), opened.end(), 0xee);
      EXPECT_FALSE(Open(key, counter, sealed, a, opened.data())) << len;
      // Length 0 is left out because two empty vectors always compare equal.
      if (len > 0) EXPECT_FALSE(opened == plain) << len;
      EXPECT_FALSE(Open(key, counter, sealed, a, sealed.data())) << len;
      if (len > 0) EXPECT_FALSE(std::equal(plain.begin(), plain.end(), sealed.begin())) << len;
      sealed[len] ^= 0x80;
      EXPECT_FALSE(Open(key, counter + 1, sealed, a, opened.data())) << len;
    }
  }
}

// Follows a cookie from the responder's reply to its use in mac2 and on to its expiry. The order
// matters: the generator must have sent a mac1 before it can open the reply, and must have opened
// the reply before it can fill mac2.
TEST_F(NoiseTest, CookieReplyVectorAndMac2) {
  async::FakeClock clock;
  Identity si{K("b82f802fe21057de72abf2a75ee6b141730ba2b521d3e5a2f20f6319615ca64f"), {}};
  Identity sr{K("e07ce584bf9d9e6c04d535b8588ab85afcd1ca5105404aaa103017fd427f765c"), {}};
  si.public_key = PublicKeyOf(si.private_key);
  sr.public_key = PublicKeyOf(sr.private_key);
  // The same initiation as in the handshake test, including its mac1, to which the encrypted
  // cookie is bound.
  auto init =
      H("0100000001000000cca41d0d2fbe93a61e00db9a6bb19e30531f609da753968b95e5231136c53333"
        "f7f23d408a32e6a55d04e69a662b379a0ded0431cedbc54f346dc03aafae08e90f8549d7bd486c85538d10e3721d634b"
        "d73a4e3854a24036218a774c072593511c41c1d5a1e9fe2b5118e08155b891b9043053ac330492cf0f6d5351"
        "00000000000000000000000000000000");
  CookieChecker rc(clock);
  rc.Init(sr.public_key);
  auto src = H("7f000001ca6d");
  auto nonce = H("79c4cd290bce677508c8992c63831d618729261ca32a3e2a");
  MessageCookieReply reply{};
  // The secret and nonce are passed in so that the reply is reproducible. The 1 is the
  // initiation's sender index and returns as the reply's receiver.
  rc.CreateReplyWith(init, 1, src, K("0b9898aac20264d3c627dec6c470c3ad65af7f9f9132231eba3d6924203fbe7c"), nonce.data(),
                     reply);
  EXPECT_EQ(X(reply),
            "0300000001000000"
            "79c4cd290bce677508c8992c63831d618729261ca32a3e2a"
            "6cf62ad8f3485594f04825306fd025b5d7d02827c8ea4121a4046de16b37fa2f");

  // The initiator decrypts it only with the mac1 it last sent, and then signs with mac2.
  CookieGenerator ig(clock);
  ig.Init(sr.public_key);
  EXPECT_FALSE(ig.ConsumeReply(reply)) << "no mac1 sent yet";
  MessageInitiation m{};
  std::memcpy(m.data(), init.data(), m.size());
  ig.AddMacs(m);  // mac1 as in the vector; mac2 still zero
  // Offset 132 is initiation::kMAC2, so the subspan is the last 16 of the 148 bytes.
  EXPECT_EQ(X(std::span<const uint8_t>(m).subspan(132)), "00000000000000000000000000000000");
  ASSERT_TRUE(ig.ConsumeReply(reply));
  ig.AddMacs(m);
  EXPECT_EQ(X(std::span<const uint8_t>(m).subspan(132)), "8155a9c5f5445cb4d08148d6f6e2fe88");
  EXPECT_TRUE(rc.CheckMAC2(m, src));
  // Differs from src only in the last byte, so a mac2 made for one source must fail for a close
  // neighbour.
  auto other = H("7f000001ca6e");
  EXPECT_FALSE(rc.CheckMAC2(m, other));
  // The cookie expires.
  clock.Advance(std::chrono::seconds(116));
  // m still holds the earlier mac2, so the zeros show that AddMacs clears the field once the
  // cookie is too old, rather than leaving it alone.
  ig.AddMacs(m);
  EXPECT_EQ(X(std::span<const uint8_t>(m).subspan(132)), "00000000000000000000000000000000");
}

// With X25519 an all-zero public key gives an all-zero shared secret whatever the private key, so
// the result would hold no secret. The handshake steps rely on DH returning false here to stop.
TEST_F(NoiseTest, LowOrderPointIsRejected) {
  Key priv = GeneratePrivateKey();
  Key zero{};
  Key out{};
  EXPECT_FALSE(DH(priv, zero, &out));
}

}  // namespace
}  // namespace tavren::wireguard
