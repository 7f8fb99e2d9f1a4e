#include "platform/wireguard/send_stage.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace tavren::wireguard
