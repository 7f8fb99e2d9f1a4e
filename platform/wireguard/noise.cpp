/*
 * Runs the cryptographic steps of WireGuard's two-message handshake for both roles and splits the
 * final chain key into transport keys. Each side carries a chain key, which absorbs the shared
 * secrets, and a running hash of the exchange, which authenticates each sealed field. Both sides
 * must make matching KDF and MixHash calls in the same order, or the next Open fails. The
 * initiator creates message 1 and later consumes message 2. The responder consumes message 1 in
 * two halves, the caller copies that progress into a HandshakeState, and CreateResponse continues
 * from it.
 */
#include "platform/wireguard/noise.h"

#include <string_view>

namespace tavren::wireguard {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void MixHash(Key& h, std::span<const uint8_t> data) { h = Hash({h, data}); }

}  // namespace

const Key& InitialChainKey() {
  static const Key c = Hash({Bytes("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
  return c;
}

const Key& InitialHash() {
  static const Key h = Hash({InitialChainKey(), Bytes("WireGuard v1 zx2c4 Jason@zx2c4.com")});
  return h;
}

bool CreateInitiation(const Identity& local, HandshakeState& hs, const Key& ephemeral_private,
                      const Timestamp& timestamp, uint32_t sender_index, MessageInitiation& msg) {
  // A zero precomputed secret marks an invalid static key pair, so the attempt stops before hs or
  // msg is touched.
  if (IsZero(hs.precomputed_static_static)) return false;
  // The three bytes after the type must be zero because the receiver loads four bytes as one
  // number: 01 00 00 00 reads as 1.
  msg.fill(0);
  msg[0] = kMessageInitiationType;
  StoreLE32(&msg[initiation::kSender], sender_index);

  hs.chain_key = InitialChainKey();
  hs.hash = Hash({InitialHash(), hs.remote_static});
  // Kept because ConsumeResponse needs this private key for its first DH with the responder's
  // ephemeral.
  hs.local_ephemeral = ephemeral_private;
  Key eph_pub = PublicKeyOf(ephemeral_private);
  std::memcpy(&msg[initiation::kEphemeral], eph_pub.data(), kKeySize);
  KDF(hs.chain_key, eph_pub, &hs.chain_key);
  MixHash(hs.hash, eph_pub);

  Key ss{}, k{};
  if (!DH(ephemeral_private, hs.remote_static, &ss)) return false;
  KDF(hs.chain_key, ss, &hs.chain_key, &k);
  // Counter 0 can be used for both seals because each KDF call above them yields a new k.
  Seal(k, 0, local.public_key, hs.hash, &msg[initiation::kStatic]);
  // The ciphertext and tag are hashed, not the plaintext: 32 + 16 = 48 bytes from offset 40,
  // ending at the timestamp's offset 88.
  MixHash(hs.hash, {&msg[initiation::kStatic], kKeySize + kAEADTagSize});

  KDF(hs.chain_key, hs.precomputed_static_static, &hs.chain_key, &k);
  Seal(k, 0, timestamp, hs.hash, &msg[initiation::kTimestamp]);
  MixHash(hs.hash, {&msg[initiation::kTimestamp], kTimestampSize + kAEADTagSize});
  Zero(ss);
  Zero(k);

  hs.local_index = sender_index;
  hs.stage = HandshakeStage::kInitiationCreated;
  return true;
}

// Mirrors CreateInitiation without any peer state, since the peer is unknown until its static key
// is decrypted. When this returns false, p may be partly filled and must not be used.
bool ConsumeInitiationStatic(const Identity& local, const MessageInitiation& msg, InitiationProgress& p) {
  if (LoadLE32(msg.data()) != kMessageInitiationType) return false;
  p.chain_key = InitialChainKey();
  p.hash = Hash({InitialHash(), local.public_key});
  std::memcpy(p.remote_ephemeral.data(), &msg[initiation::kEphemeral], kKeySize);
  KDF(p.chain_key, p.remote_ephemeral, &p.chain_key);
  MixHash(p.hash, p.remote_ephemeral);

  Key ss{}, k{};
  if (!DH(local.private_key, p.remote_ephemeral, &ss)) return false;
  KDF(p.chain_key, ss, &p.chain_key, &k);
  bool ok = Open(k, 0, {&msg[initiation::kStatic], kKeySize + kAEADTagSize}, p.hash, p.remote_static.data());
  Zero(ss);
  Zero(k);
  if (!ok) return false;
  MixHash(p.hash, {&msg[initiation::kStatic], kKeySize + kAEADTagSize});
  return true;
}

// Continues from the p that ConsumeInitiationStatic filled. The chain key in p advances even if
// Open fails, so p can't be used for a second try. Comparing the timestamp with hs.last_timestamp
// is left to the caller.
bool ConsumeInitiationTimestamp(const HandshakeState& hs, const MessageInitiation& msg, InitiationProgress& p,
                                Timestamp& timestamp) {
  if (IsZero(hs.precomputed_static_static)) return false;
  Key k{};
  KDF(p.chain_key, hs.precomputed_static_static, &p.chain_key, &k);
  bool ok = Open(k, 0, {&msg[initiation::kTimestamp], kTimestampSize + kAEADTagSize}, p.hash, timestamp.data());
  Zero(k);
  if (!ok) return false;
  MixHash(p.hash, {&msg[initiation::kTimestamp], kTimestampSize + kAEADTagSize});
  return true;
}

bool CreateResponse(HandshakeState& hs, const Key& ephemeral_private, uint32_t sender_index, MessageResponse& msg) {
  if (hs.stage != HandshakeStage::kInitiationConsumed) return false;
  msg.fill(0);
  msg[0] = kMessageResponseType;
  StoreLE32(&msg[response::kSender], sender_index);
  StoreLE32(&msg[response::kReceiver], hs.remote_index);

  Key eph_pub = PublicKeyOf(ephemeral_private);
  std::memcpy(&msg[response::kEphemeral], eph_pub.data(), kKeySize);
  KDF(hs.chain_key, eph_pub, &hs.chain_key);
  MixHash(hs.hash, eph_pub);

  Key ss{};
  if (!DH(ephemeral_private, hs.remote_ephemeral, &ss)) return false;
  KDF(hs.chain_key, ss, &hs.chain_key);
  if (!DH(ephemeral_private, hs.remote_static, &ss)) return false;
  KDF(hs.chain_key, ss, &hs.chain_key);
  Zero(ss);

  Key tau{}, k{};
  KDF(hs.chain_key, hs.preshared_key, &hs.chain_key, &tau, &k);
  MixHash(hs.hash, tau);
  // An empty plaintext yields just a 16-byte tag, which proves to the initiator that both sides
  // reached the same keys.
  Seal(k, 0, {}, hs.hash, &msg[response::kEmpty]);
  MixHash(hs.hash, {&msg[response::kEmpty], kAEADTagSize});
  Zero(tau);
  Zero(k);

  hs.local_index = sender_index;
  hs.stage = HandshakeStage::kResponseCreated;
  return true;
}

bool ConsumeResponse(const Identity& local, HandshakeState& hs, const MessageResponse& msg) {
  if (LoadLE32(msg.data()) != kMessageResponseType) return false;
  if (hs.stage != HandshakeStage::kInitiationCreated) return false;
  // Works on copies so that a response that fails to open leaves the pending initiation in hs
  // unchanged.
  Key chain = hs.chain_key, hash = hs.hash;
  Key e{};
  std::memcpy(e.data(), &msg[response::kEphemeral], kKeySize);
  KDF(chain, e, &chain);
  MixHash(hash, e);

  Key ss{};
  if (!DH(hs.local_ephemeral, e, &ss)) return false;
  KDF(chain, ss, &chain);
  if (!DH(local.private_key, e, &ss)) return false;
  KDF(chain, ss, &chain);
  Zero(ss);

  Key tau{}, k{};
  KDF(chain, hs.preshared_key, &chain, &tau, &k);
  MixHash(hash, tau);
  uint8_t empty[1];
  bool ok = Open(k, 0, {&msg[response::kEmpty], kAEADTagSize}, hash, empty);
  Zero(tau);
  Zero(k);
  if (!ok) return false;
  MixHash(hash, {&msg[response::kEmpty], kAEADTagSize});

  hs.chain_key = chain;
  hs.hash = hash;
  hs.remote_index = LoadLE32(&msg[response::kSender]);
  hs.stage = HandshakeStage::kResponseConsumed;
  Zero(chain);
  return true;
}

void DeriveTransportKeys(const Key& chain_key, bool initiator, Key& send, Key& receive) {
  Key a{}, b{};
  KDF(chain_key, {}, &a, &b);
  // The roles take a and b crosswise, so one side's send key is the other's receive key.
  if (initiator) {
    send = a;
    receive = b;
  } else {
    send = b;
    receive = a;
  }
  Zero(a);
  Zero(b);
}

}  // namespace tavren::wireguard
