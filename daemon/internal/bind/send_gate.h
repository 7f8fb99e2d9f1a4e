// Keeps the shared socket's send queue free for the traffic that flows, without starving a site that
// has not answered yet. Datagrams to a destination that has never answered (path tests, hole punches,
// handshake initiations) may be "background": when nobody answers on the local link, the kernel holds
// each of them for seconds, charged to the socket's send buffer, while it resolves the neighbour. A few
// hundred silent sites would fill the buffer that way, and every send of the working tunnels would
// then wait behind them.
//
// So every destination that has not answered has a budget, and the queue level decides what it may
// spend:
//   - below a quarter of the buffer everything goes out and no budget is spent;
//   - a destination's first sends (`firstSends` of them, within `firstWindow` of the first one offered)
//     go out up to three quarters: a site's first path tests and its first handshake get through
//     however many silent sites fill the queue, once the rush of a start with many new sites at
//     once (bounded by the window) is over;
//   - a destination that has spent them and still not answered earns one send per `refillEvery`,
//     spent only below half the buffer, so silent destinations together never reach the part that
//     new ones rely on, and a site that comes back still gets tried;
//   - beyond three quarters nothing of the kind goes out.
// Refused datagrams are retried by their senders' own timers; a refusal spends nothing. Destinations
// that have answered (a handshake message or a path test came from them) are never held back. A
// destination not sent to for `forgetAfter` starts afresh.
//
// Threads: every method may be called from any thread (one internal mutex, held briefly). Both tables
// are bounded; past their bound they start again, which at worst grants some silent destinations
// their first sends once more.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/async/clock.h"
#include "platform/wireguard/conn.h"

namespace tavren::bind {

// A socket's send queue: bytes held (as the kernel charges them) and its capacity.
struct SendQueueLevel {
  size_t queued = 0;
  size_t capacity = 0;
};

struct SendGateTiming {
  size_t firstSends = 4;                                   // a path test, the handshake initiation and a retry of each
  async::Duration firstWindow = std::chrono::seconds(10);  // as long as a site's first test may last
  async::Duration refillEvery = std::chrono::seconds(10);
  async::Duration forgetAfter = std::chrono::minutes(2);
};

class SendGate {
 public:
  static constexpr size_t kMaxAnswered = 4096;  // remembered destinations; the set restarts past it
  static constexpr size_t kMaxBudgets = 4096;   // destinations with a budget; idle ones go first

  explicit SendGate(async::Clock& clock = async::RealClock(), SendGateTiming timing = {});

  // Records that a handshake message or a path test came from ep.
  void Answered(const wireguard::conn::Endpoint& ep);
  // True when a datagram to ep may be sent at this queue level (see above); an admitted datagram is
  // charged to ep's budget. An unknown level never holds anything back.
  bool Admit(const wireguard::conn::Endpoint& ep, const std::optional<SendQueueLevel>& level);

 private:
  struct Budget {
    size_t firstLeft = 0;
    async::TimePoint firstUntil{};
    async::TimePoint earnedAt{};   // the last refill send counts from here
    async::TimePoint lastAsked{};  // the last time a datagram to it was offered
  };
  static std::string Key(const wireguard::conn::Endpoint& ep);
  Budget& budgetLocked(const std::string& key, async::TimePoint now);

  async::Clock& clock_;
  const SendGateTiming timing_;
  std::mutex mu_;  // guards both tables
  std::unordered_set<std::string> answered_;
  std::unordered_map<std::string, Budget> budgets_;
};

}  // namespace tavren::bind
