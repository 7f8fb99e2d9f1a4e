// Noise_IKpsk2 as WireGuard uses it: message layouts and the pure handshake steps. The device keeps
// one HandshakeState per peer and serialises access to it; nothing here locks or keeps time.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/wireguard/crypto.h"

namespace tavren::wireguard {

constexpr uint32_t kMessageInitiationType = 1;
constexpr uint32_t kMessageResponseType = 2;
constexpr uint32_t kMessageCookieReplyType = 3;
constexpr uint32_t kMessageTransportType = 4;

constexpr size_t kMessageInitiationSize = 148;
constexpr size_t kMessageResponseSize = 92;
constexpr size_t kMessageCookieReplySize = 64;
constexpr size_t kMessageTransportHeaderSize = 16;
constexpr size_t kMessageTransportSize = kMessageTransportHeaderSize + kAEADTagSize;  // keepalive
constexpr size_t kMessageKeepaliveSize = kMessageTransportSize;

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LoadLE64(const uint8_t* p) { return uint64_t(LoadLE32(p)) | uint64_t(LoadLE32(p + 4)) << 32; }
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Offsets inside the messages.
namespace initiation {
constexpr size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMAC1 = 116, kMAC2 = 132;
}
namespace response {
constexpr size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMAC1 = 60, kMAC2 = 76;
}
namespace cookie_reply {
constexpr size_t kReceiver = 4, kNonce = 8, kCookie = 32;
}

using MessageInitiation = std::array<uint8_t, kMessageInitiationSize>;
using MessageResponse = std::array<uint8_t, kMessageResponseSize>;
using MessageCookieReply = std::array<uint8_t, kMessageCookieReplySize>;

// C0 and H0 of the construction.
const Key& InitialChainKey();
const Key& InitialHash();

enum class HandshakeStage { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };

struct HandshakeState {
  HandshakeStage stage = HandshakeStage::kZeroed;
  Key hash{};
  Key chain_key{};
  Key local_ephemeral{};   // private
  Key remote_ephemeral{};  // public
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  Key remote_static{};
  Key preshared_key{};
  Key precomputed_static_static{};  // DH(local static, remote static); zero when invalid
  Timestamp last_timestamp{};

  void Clear() {
    Zero(hash);
    Zero(chain_key);
    Zero(local_ephemeral);
    Zero(remote_ephemeral);
    local_index = 0;
    remote_index = 0;
    stage = HandshakeStage::kZeroed;
  }
};

struct Identity {
  Key private_key{};
  Key public_key{};
};

// Initiator: builds message 1 (mac fields left zero) from a fresh ephemeral private key.
bool CreateInitiation(const Identity& local, HandshakeState& hs, const Key& ephemeral_private,
                      const Timestamp& timestamp, uint32_t sender_index, MessageInitiation& msg);

// Responder, first half: recovers the initiator's static key. The chain key and hash reached are
// returned for the second half.
struct InitiationProgress {
  Key chain_key;
  Key hash;
  Key remote_ephemeral;
  Key remote_static;
};
bool ConsumeInitiationStatic(const Identity& local, const MessageInitiation& msg, InitiationProgress& out);
// Responder, second half, with the peer found from the static key: decrypts the timestamp.
bool ConsumeInitiationTimestamp(const HandshakeState& hs, const MessageInitiation& msg, InitiationProgress& p,
                                Timestamp& timestamp);

// Responder: builds message 2 from the state left by an accepted initiation.
bool CreateResponse(HandshakeState& hs, const Key& ephemeral_private, uint32_t sender_index, MessageResponse& msg);
// Initiator: checks message 2 against the pending initiation; on success hs holds the final keys.
bool ConsumeResponse(const Identity& local, HandshakeState& hs, const MessageResponse& msg);

// Transport keys from the final chain key: (send, receive) from the given role's point of view.
void DeriveTransportKeys(const Key& chain_key, bool initiator, Key& send, Key& receive);

}  // namespace tavren::wireguard
