// Keeps the shared socket's send queue free for the traffic that flows. Datagrams to a destination
// that has never answered (path tests, hole punches, handshake initiations to a silent site) are
// "background": the kernel may hold them for seconds, charged to the socket's send buffer, while it
// resolves a link-layer neighbour that never answers. A few hundred silent sites on the local link
// would fill the buffer that way, and every send of the one working tunnel would then wait behind
// them. So background datagrams go out only while the queue holds less than a quarter of the
// buffer; refused ones are retried by their senders' own timers. Datagrams to destinations that have
// answered (a handshake message or a path test came from them) are never held back.
//
// Threads: every method may be called from any thread (one internal mutex, held briefly).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "platform/wireguard/conn.h"

namespace tavren::bind {

// A socket's send queue: bytes held (as the kernel charges them) and its capacity.
struct SendQueueLevel {
  size_t queued = 0;
  size_t capacity = 0;
};

class SendGate {
 public:
  static constexpr size_t kMaxAnswered = 4096;  // remembered destinations; the set restarts past it
  static constexpr size_t kBackgroundShareDivisor = 4;  // background only below capacity / 4

  // Records that a handshake message or a path test came from ep.
  void Answered(const wireguard::conn::Endpoint& ep);
  bool HasAnswered(const wireguard::conn::Endpoint& ep);
  // True when a datagram to ep may be sent at this queue level: always for a destination that has
  // answered or when the level is unknown, otherwise only while the queue is below its share.
  bool Admit(const wireguard::conn::Endpoint& ep, const std::optional<SendQueueLevel>& level);

 private:
  static std::string Key(const wireguard::conn::Endpoint& ep);
  std::mutex mu_;
  std::unordered_set<std::string> answered_;
};

}  // namespace tavren::bind
