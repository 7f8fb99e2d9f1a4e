// The last step of the outbound path on a thread of its own: the TUN reader fills and seals batch
// k+1 in one slot while this thread hands batch k, in another slot, to the socket. Sending (the
// kernel's UDP path, per datagram) costs as much as everything before it, so overlapping the two
// lifts the ceiling of the single reader, which all flows share.
//
// The caller owns the slots' contents; the stage only says when a slot may be touched: after
// Acquire(i) returns and until Submit(i). Slots are sent in the order submitted. One producer.
// The destructor sends what was submitted and joins the thread. Exceptions from the send function
// are caught and dropped (the batch is lost, the stage goes on).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavren::wireguard {

class SendStage {
 public:
  SendStage(size_t slots, std::function<void(size_t slot)> send);
  ~SendStage();
  SendStage(const SendStage&) = delete;
  SendStage& operator=(const SendStage&) = delete;

  // Blocks until slot is neither queued nor being sent.
  void Acquire(size_t slot);
  void Submit(size_t slot);
  // Blocks until every submitted slot has been sent (before a send that must not overtake them).
  void Drain();

 private:
  void Run();

  std::function<void(size_t)> send_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<size_t> queue_;  // at most one entry per slot
  std::vector<char> busy_;    // queued or being sent
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is built
};

}  // namespace tavren::wireguard
