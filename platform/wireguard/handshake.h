// The handshake messages of every reader go through one bounded queue to one worker thread. It checks
// their mac1, and while the device is under load (the queue was long within UnderLoadAfterTime) it
// answers with a cookie reply unless mac2 proves the source address, and limits each address's rate.
// Valid messages go to their peer: an initiation to the peer its static key names, a response and a
// cookie reply to the peer the index table names.
//
// Threads: Enqueue from any reader; the worker runs from Start until Stop. SetPublicKey from the
// configuration. Holds references to the core and finds peers by static key through the lookup the
// device gives; both outlive the worker (the device stops it first).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "platform/wireguard/conn.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/device_core.h"
#include "platform/wireguard/noise.h"
#include "platform/wireguard/rate_limiter.h"

namespace tavren::wireguard {

class HandshakeWorker {
 public:
  using PeerLookup = std::function<std::shared_ptr<Peer>(const Key& public_key)>;

  HandshakeWorker(DeviceCore& core, PeerLookup lookup);
  ~HandshakeWorker();  // stops the worker
  HandshakeWorker(const HandshakeWorker&) = delete;
  HandshakeWorker& operator=(const HandshakeWorker&) = delete;

  // True for the message types the worker takes (the others are transport messages or junk).
  static bool Handles(uint32_t type) {
    return type == kMessageInitiationType || type == kMessageResponseType || type == kMessageCookieReplyType;
  }
  // Queues a handshake message from src. Dropped when its size is not its type's or the queue is full.
  void Enqueue(std::span<const uint8_t> msg, const conn::Endpoint& src);
  // The device's public key changed: mac1 and cookies are checked against the new one.
  void SetPublicKey(const Key& public_key) { cookieChecker_.Init(public_key); }

  void Start();
  // Stops and joins the worker (unless called on it). Harmless twice.
  void Stop();

 private:
  struct Item {
    std::array<uint8_t, kMessageInitiationSize> data;  // the largest handshake message
    size_t len;
    conn::Endpoint src;
  };

  void Run(std::stop_token st);
  void Handle(const Item& item, bool under_load);
  // mac1, and under load mac2 (or a cookie reply) and the source's rate.
  bool Admit(std::span<const uint8_t> msg, const conn::Endpoint& src, bool under_load);
  void HandleInitiation(std::span<const uint8_t> msg, const conn::Endpoint& src);
  void HandleResponse(std::span<const uint8_t> msg, const conn::Endpoint& src);
  void HandleCookieReply(std::span<const uint8_t> msg);

  DeviceCore& core_;
  const PeerLookup lookup_;
  CookieChecker cookieChecker_;
  RateLimiter rateLimiter_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> queue_;      // guarded by mu_
  int64_t underLoadUntil_ = 0;  // clock ns; the worker's own
  std::jthread thread_;
};

}  // namespace tavren::wireguard
