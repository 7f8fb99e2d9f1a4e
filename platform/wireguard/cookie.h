// mac1/mac2 and cookie replies. The checker belongs to the device (validates what arrives, answers
// under load); a generator belongs to each peer (adds macs to what we send, keeps the peer's cookie).
#pragma once

#include <mutex>
#include <span>

#include "platform/async/clock.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/noise.h"

namespace tavren::wireguard {

constexpr auto kCookieRefreshTime = std::chrono::seconds(120);

class CookieChecker {
 public:
  explicit CookieChecker(async::Clock& clock) : clock_(clock) {}
  void Init(const Key& own_public);
  // msg is a whole initiation or response; mac1 sits 32 bytes from the end.
  bool CheckMAC1(std::span<const uint8_t> msg);
  // src is the sender's address bytes as the cookie binds them.
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src);
  // Builds the reply to msg (whose sender index is at bytes 4..8).
  void CreateReply(std::span<const uint8_t> msg, uint32_t receiver_index, std::span<const uint8_t> src,
                   MessageCookieReply& out);
  // For tests: a fixed secret and nonce.
  void CreateReplyWith(std::span<const uint8_t> msg, uint32_t receiver_index, std::span<const uint8_t> src,
                       const Key& secret, const uint8_t nonce[24], MessageCookieReply& out);

 private:
  MAC CookieFor(std::span<const uint8_t> src);
  async::Clock& clock_;
  std::mutex mu_;
  Key mac1Key_{};
  Key encryptionKey_{};
  Key secret_{};
  async::TimePoint secretSet_{};
  bool secretValid_ = false;
};

class CookieGenerator {
 public:
  explicit CookieGenerator(async::Clock& clock) : clock_(clock) {}
  void Init(const Key& peer_public);
  bool ConsumeReply(const MessageCookieReply& msg);
  // Fills mac1 and mac2 of an initiation or response.
  void AddMacs(std::span<uint8_t> msg);

 private:
  async::Clock& clock_;
  std::mutex mu_;
  Key mac1Key_{};
  Key encryptionKey_{};
  MAC cookie_{};
  async::TimePoint cookieSet_{};
  bool hasCookie_ = false;
  MAC lastMac1_{};
  bool hasLastMac1_ = false;
};

Key MAC1Key(const Key& pub);
Key CookieKey(const Key& pub);

}  // namespace tavren::wireguard
