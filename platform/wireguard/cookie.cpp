/*
 * Computes and checks the two MACs that end a handshake message, and the encrypted cookie replies
 * that make the second one possible. A generator stamps outgoing messages and remembers the last
 * mac1; a checker verifies them and can answer with a cookie derived from the source address. The
 * generator opens that reply against the remembered mac1 and uses the cookie for mac2 in later
 * messages. Both classes need Init first, which derives their keys from the responder's public
 * key, and both guard their state with a mutex.
 */
#include "platform/wireguard/cookie.h"

#include <cstring>
#include <string_view>

namespace tavren::wireguard {
namespace {
std::span<const uint8_t> Label(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
}  // namespace

// The labels differ so that one public key yields two unrelated keys.
Key MAC1Key(const Key& pub) { return Hash({Label("mac1----"), pub}); }
Key CookieKey(const Key& pub) { return Hash({Label("cookie--"), pub}); }

void CookieChecker::Init(const Key& own_public) {
  std::lock_guard g(mu_);
  mac1Key_ = MAC1Key(own_public);
  encryptionKey_ = CookieKey(own_public);
  // Dropping the secret makes cookies issued before this call fail CheckMAC2.
  secretValid_ = false;
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) {
  // Keeps the subtraction below from wrapping. In a 148-byte message mac1 starts at 116 and covers
  // bytes 0 to 115; mac2 starts at 132.
  if (msg.size() < 2 * kMACSize) return false;
  size_t off = msg.size() - 2 * kMACSize;
  Key key;
  {
    std::lock_guard g(mu_);
    key = mac1Key_;
  }
  MAC m = KeyedMAC(key, msg.first(off));
  return Equal(m, msg.subspan(off, kMACSize));
}

MAC CookieChecker::CookieFor(std::span<const uint8_t> src) {
  // mu_ held.
  auto now = clock_.Now();
  // One secret serves all sources until it is over 120 seconds old. Replacing it invalidates every
  // cookie made from the previous one.
  if (!secretValid_ || now - secretSet_ > kCookieRefreshTime) {
    RandomBytes(secret_);
    secretSet_ = now;
    secretValid_ = true;
  }
  return KeyedMAC(secret_, src);
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) {
  if (msg.size() < 2 * kMACSize) return false;
  MAC cookie;
  {
    std::lock_guard g(mu_);
    // A missing or expired secret is not replaced here, since no cookie still in use could match a
    // new one.
    if (!secretValid_ || clock_.Now() - secretSet_ > kCookieRefreshTime) return false;
    cookie = KeyedMAC(secret_, src);
  }
  size_t off = msg.size() - kMACSize;
  MAC m = KeyedMAC(cookie, msg.first(off));
  return Equal(m, msg.subspan(off, kMACSize));
}

void CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t receiver_index, std::span<const uint8_t> src,
                                MessageCookieReply& out) {
  uint8_t nonce[24];
  RandomBytes(nonce);
  MAC cookie;
  Key enc;
  {
    std::lock_guard g(mu_);
    cookie = CookieFor(src);
    enc = encryptionKey_;
  }
  out.fill(0);
  out[0] = kMessageCookieReplyType;
  StoreLE32(&out[cookie_reply::kReceiver], receiver_index);
  std::memcpy(&out[cookie_reply::kNonce], nonce, 24);
  size_t mac1_off = msg.size() - 2 * kMACSize;
  // The message's mac1 is the associated data, so only a generator whose last mac1 was this one
  // can open the reply.
  XSeal(enc, nonce, cookie, msg.subspan(mac1_off, kMACSize), &out[cookie_reply::kCookie]);
}

void CookieChecker::CreateReplyWith(std::span<const uint8_t> msg, uint32_t receiver_index, std::span<const uint8_t> src,
                                    const Key& secret, const uint8_t nonce[24], MessageCookieReply& out) {
  {
    std::lock_guard g(mu_);
    // Installed as the current secret, so CheckMAC2 accepts the cookie built from it.
    secret_ = secret;
    secretSet_ = clock_.Now();
    secretValid_ = true;
  }
  MAC cookie = KeyedMAC(secret, src);
  out.fill(0);
  out[0] = kMessageCookieReplyType;
  StoreLE32(&out[cookie_reply::kReceiver], receiver_index);
  std::memcpy(&out[cookie_reply::kNonce], nonce, 24);
  size_t mac1_off = msg.size() - 2 * kMACSize;
  XSeal(encryptionKey_, nonce, cookie, msg.subspan(mac1_off, kMACSize), &out[cookie_reply::kCookie]);
}

void CookieGenerator::Init(const Key& peer_public) {
  std::lock_guard g(mu_);
  mac1Key_ = MAC1Key(peer_public);
  encryptionKey_ = CookieKey(peer_public);
  hasCookie_ = false;
  hasLastMac1_ = false;
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& msg) {
  std::lock_guard g(mu_);
  if (!hasLastMac1_) return false;
  // Decrypted into a local, so a reply that fails to open leaves the stored cookie as it was.
  MAC cookie{};
  if (!XOpen(encryptionKey_, &msg[cookie_reply::kNonce], {&msg[cookie_reply::kCookie], kMACSize + kAEADTagSize},
             lastMac1_, cookie.data()))
    return false;
  cookie_ = cookie;
  cookieSet_ = clock_.Now();
  hasCookie_ = true;
  return true;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  size_t mac1_off = msg.size() - 2 * kMACSize;
  size_t mac2_off = msg.size() - kMACSize;
  std::lock_guard g(mu_);
  MAC m1 = KeyedMAC(mac1Key_, msg.first(mac1_off));
  std::memcpy(&msg[mac1_off], m1.data(), kMACSize);
  lastMac1_ = m1;
  hasLastMac1_ = true;
  // The responder's secret rotates every two minutes; leave it a margin for latency.
  if (hasCookie_ && clock_.Now() - cookieSet_ < kCookieRefreshTime - std::chrono::seconds(5)) {
    // mac2 also covers mac1, so mac1 has to be written first. This branch needs a cookie younger
    // than 115 seconds (120 - 5).
    MAC m2 = KeyedMAC(cookie_, msg.first(mac2_off));
    std::memcpy(&msg[mac2_off], m2.data(), kMACSize);
  } else {
    std::memset(&msg[mac2_off], 0, kMACSize);
  }
}

}  // namespace tavren::wireguard
