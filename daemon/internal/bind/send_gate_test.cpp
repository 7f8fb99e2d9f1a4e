#include "daemon/internal/bind/send_gate.h"

#include <gtest/gtest.h>

#include <deque>

namespace tavren::bind {
namespace {

using namespace std::chrono_literals;
using wireguard::conn::Endpoint;

Endpoint Dest(int i) {
  const uint8_t a[4] = {192, 168, uint8_t(i >> 8), uint8_t(i)};
  return Endpoint::FromV4(a, 51820);
}

constexpr size_t kCap = 1000;
SendQueueLevel At(size_t queued) { return {queued, kCap}; }

TEST(SendGate, BudgetOfADestinationThatNeverAnswered) {
  async::FakeClock clock;
  SendGate gate(clock);
  const Endpoint silent = Dest(1);
  struct Step {
    const char* what;
    size_t queued;
    async::Duration after;
    bool admitted;
  } steps[] = {
      // clang-format off
      {"calm queue: free, nothing spent", 0, 0s, true},
      {"calm queue again", 249, 0s, true},
      {"last quarter: kept for traffic that flows", 750, 0s, false},
      {"first send", 600, 0s, true},
      {"second", 740, 0s, true},
      {"third", 500, 0s, true},
      {"fourth and last first send", 250, 0s, true},
      {"spent: held back at a quarter", 250, 1s, false},
      {"calm again: free", 100, 0s, true},
      {"still held back before ten seconds", 250, 5s, false},
      {"earned one: not beyond half", 500, 5s, false},
      {"earned one below half", 499, 0s, true},
      {"that one is spent", 300, 0s, false},
      {"the next one ten seconds later", 300, 10s, true},
      {"never in the last quarter", 750, 10s, false},
      {"refusals spend nothing", 300, 0s, true},
      {"spent: held back above half", 700, 0s, false},
  };
  // clang-format on
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    clock.Advance(s.after);
    EXPECT_EQ(gate.Admit(silent, At(s.queued)), s.admitted);
  }
  for (int i = 0; i < 12; i++) {
    clock.Advance(10s);
    EXPECT_FALSE(gate.Admit(silent, At(700)));
  }
  // First sends are for a site's first seconds: what is left of them after the window is gone.
  const Endpoint late = Dest(3);
  EXPECT_TRUE(gate.Admit(late, At(600)));
  clock.Advance(10s);
  EXPECT_FALSE(gate.Admit(late, At(600)));
  // Not offered for two minutes (the site was removed): a new site there gets its first sends.
  clock.Advance(2min);
  EXPECT_TRUE(gate.Admit(silent, At(700)));
  EXPECT_TRUE(gate.Admit(silent, std::nullopt)) << "an unknown level never holds back";
  EXPECT_TRUE(gate.Admit(silent, SendQueueLevel{5, 0}));

  // Once it answers, nothing to it is held back, not even in the last quarter.
  gate.Answered(silent);
  EXPECT_TRUE(gate.Admit(silent, At(999)));
  EXPECT_FALSE(gate.Admit(Dest(2), At(999))) << "others stay as they were";
}

TEST(SendGate, RemembersABoundedSetOfAnsweredDestinations) {
  async::FakeClock clock;
  SendGate gate(clock, {.firstSends = 0});
  const SendQueueLevel full = At(kCap / 2);
  for (size_t i = 0; i < SendGate::kMaxAnswered; i++) gate.Answered(Dest(int(i)));
  EXPECT_TRUE(gate.Admit(Dest(0), full));
  EXPECT_TRUE(gate.Admit(Dest(int(SendGate::kMaxAnswered) - 1), full));
  gate.Answered(Dest(0));  // already known: nothing forgotten
  EXPECT_TRUE(gate.Admit(Dest(1), full));
  gate.Answered(Dest(int(SendGate::kMaxAnswered)));  // one too many: the set starts again
  EXPECT_FALSE(gate.Admit(Dest(1), full));
  EXPECT_TRUE(gate.Admit(Dest(int(SendGate::kMaxAnswered)), full));
}

// The kernel as the shared socket meets it when hundreds of sites sit silent on the local link: every
// datagram to them is held, charged to the socket, for the 3 s that neighbour resolution takes. Each
// silent site offers a datagram every 200 ms (path tests, handshake retries, hole punches). Once the
// start-up rush is over, a site that has not answered yet must get its first datagram out at once,
// and the queue must never fill.
TEST(SendGate, SilentSitesNeverStarveANewOne) {
  async::FakeClock clock;
  SendGate gate(clock);
  constexpr size_t kDatagram = 768;  // what the kernel charges for a small datagram
  constexpr size_t kCapacity = 212992;
  constexpr int kSilent = 600;
  std::deque<std::pair<async::TimePoint, size_t>> held;
  size_t queued = 0, peak = 0;
  auto offer = [&](const Endpoint& to) {
    while (!held.empty() && held.front().first <= clock.Now()) {
      queued -= held.front().second;
      held.pop_front();
    }
    if (!gate.Admit(to, SendQueueLevel{queued, kCapacity})) return false;
    queued += kDatagram;
    peak = std::max(peak, queued);
    held.emplace_back(clock.Now() + 3s, kDatagram);
    return true;
  };
  int newSite = 10000, late = 0;
  for (int tick = 0; tick < 60 * 5; tick++) {  // a minute in steps of 200 ms
    for (int i = 0; i < kSilent; i++) (void)offer(Dest(i));
    if (tick >= 30 * 5 && tick % 5 == 0) {
      // A new site every second after the first half minute: its first datagram must pass.
      late += !offer(Dest(newSite++));
    }
    clock.Advance(200ms);
  }
  EXPECT_EQ(late, 0);
  EXPECT_LT(peak, kCapacity);
}

}  // namespace
}  // namespace tavren::bind
