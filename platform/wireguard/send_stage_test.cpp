#include "platform/wireguard/send_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavren::wireguard {
namespace {

// The producer's view: slots come back only once sent, in the order submitted, and a failing send
// loses its batch only.
TEST(SendStageTest, SlotsReturnOnlyOnceSentInOrder) {
  std::vector<int> sent;  // written by the stage's thread; read after Acquire/Drain synchronise
  std::atomic<int> payload[2] = {0, 0};
  {
    SendStage stage(2, [&](size_t slot) {
      std::this_thread::yield();
      int v = payload[slot].load();
      if (v == 7) throw std::runtime_error("lost");
      sent.push_back(v);
    });
    for (int i = 1; i <= 40; i++) {
      size_t slot = size_t(i % 2);
      stage.Acquire(slot);
      payload[slot] = i;  // the producer refills the slot: the stage must be done with it
      stage.Submit(slot);
    }
    stage.Drain();
    EXPECT_EQ(sent.size(), 39u);
    for (size_t k = 0; k < sent.size(); k++) EXPECT_EQ(sent[k], int(k < 6 ? k + 1 : k + 2));
    stage.Acquire(0);
    payload[0] = 100;
    stage.Submit(0);
  }  // the destructor sends what was submitted
  EXPECT_EQ(sent.back(), 100);
}

// A small batch with nothing in flight goes out on the producer's thread; behind a queued one it
// waits its turn.
TEST(SendStageTest, SmallBatchesGoInlineOnlyWhenNothingIsAhead) {
  std::mutex mu;
  std::vector<std::pair<size_t, bool>> sent;  // slot, sent on the producer's thread
  const auto producer = std::this_thread::get_id();
  std::atomic<bool> release{false};
  SendStage stage(2, [&](size_t slot) {
    if (slot == 0)
      while (!release) std::this_thread::yield();
    std::lock_guard g(mu);
    sent.emplace_back(slot, std::this_thread::get_id() == producer);
  });
  stage.Submit(1, true);  // idle: inline
  stage.Submit(0);        // held in the stage until released
  stage.Submit(1, true);  // something ahead: queued behind slot 0
  release = true;
  stage.Drain();
  std::lock_guard g(mu);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], std::make_pair(size_t(1), true));
  EXPECT_EQ(sent[1], std::make_pair(size_t(0), false));
  EXPECT_EQ(sent[2], std::make_pair(size_t(1), false));
}

// What the send function sees of the work behind it: a slot queued behind the one being sent, or a
// producer waiting for a slot back, counts; a stage that keeps up sees nothing behind.
TEST(SendStageTest, BehindSeesQueuedSlotsAndWaitingProducers) {
  std::atomic<int> round{0};
  std::atomic<bool> started{false}, release{false};
  std::atomic<int> sent{0};
  std::vector<std::pair<size_t, bool>> seen;  // the stage thread's; read once it has sent them
  SendStage* self = nullptr;
  SendStage stage(2, [&](size_t slot) {
    if (round == 0 && slot == 0) {
      started = true;
      while (!release) std::this_thread::yield();
    }
    bool behind = self->Behind();
    // Round 1: the producer is about to wait for this very slot.
    for (int i = 0; round == 1 && !behind && i < 5000; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      behind = self->Behind();
    }
    seen.emplace_back(slot, behind);
    sent++;
  });
  self = &stage;
  stage.Submit(0);
  while (!started) std::this_thread::yield();
  stage.Submit(1);  // queued behind slot 0
  release = true;
  while (sent < 2) std::this_thread::yield();  // not Drain: a thread in Drain waits on the stage
  round = 1;
  stage.Submit(0);
  stage.Acquire(0);  // waits for slot 0 while it is being sent
  ASSERT_EQ(sent.load(), 3);
  EXPECT_EQ(seen[0], std::make_pair(size_t(0), true));
  EXPECT_EQ(seen[1], std::make_pair(size_t(1), false));
  EXPECT_EQ(seen[2], std::make_pair(size_t(0), true));
}

}  // namespace
}  // namespace tavren::wireguard
