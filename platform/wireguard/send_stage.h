// One step of a data path on a thread of its own, so that a batch's steps overlap with the next
// batch's. Outbound, the TUN reader reads and numbers batch k+1 in one slot while this thread seals
// batch k and hands it to the socket; inbound, the receiver takes batch k+2 from the socket while one
// stage opens batch k+1 and another writes batch k to the TUN. A single flow (or peer) runs through
// one reader, and the system calls at both ends cost about as much as the crypto, so splitting the
// work lifts that reader's ceiling.
//
// The caller owns the slots' contents; the stage only says when a slot may be touched: after
// Acquire(i) returns and until Submit(i). Slots are sent in the order submitted. One thread submits;
// any thread may wait in Acquire (the receiver waits for a slot that the open stage submitted).
// The thread starts with the first batch that has to wait for it: a stage that only ever sees small
// batches (an idle device's keepalives and handshakes) costs no thread. Should the thread fail to
// start, batches are sent on the submitting thread, in order. The destructor sends what was submitted
// and joins the thread. Exceptions from the send function are caught and dropped (the batch is lost,
// the stage goes on).
#pragma once

#include <condition_variable>
#include <cstddef>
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
  // Queues `slot` for sending; a small batch (`small`) with nothing ahead of it is sent right here
  // instead, sparing sparse traffic (a ping, a DNS answer) the wake-up of the stage's thread.
  void Submit(size_t slot, bool small = false);
  // Batches of fewer packets count as small: sparse traffic keeps its latency, bulk traffic gets the
  // overlap.
  static constexpr size_t kSmallBatch = 8;
  // Blocks until every submitted slot has been sent (before a send that must not overtake them).
  void Drain();
  // For the send function, on the stage's thread: whether work waits behind the batch it is sending
  // (another slot is queued, or the producer waits for a slot). Only then does the stage hold up its
  // producer, and only then is it worth waking helpers for the batch: when the stage keeps up, they
  // would cost CPU time and gain nothing.
  bool Behind();

 private:
  void Run();
  // Starts the thread if it is not running; false if it cannot. Under mu_, by the producer.
  bool StartLocked();

  std::function<void(size_t)> send_;
  std::mutex mu_;
  // Two conditions, so that a wake-up goes only to the thread that can go on: the stage's thread
  // waits for work, the producer (or a Drain) for a slot to come back.
  std::condition_variable workCv_;
  std::condition_variable freeCv_;
  size_t waiting_ = 0;  // threads in Acquire or Drain
  // Submitted slots in order: a ring as large as there are slots (each is in it at most once), so
  // the data path allocates nothing.
  std::vector<size_t> ring_;
  size_t head_ = 0;
  size_t queued_ = 0;
  std::vector<char> busy_;  // queued or being sent
  bool stopping_ = false;
  std::thread thread_;  // started by the producer with the first batch that must wait
};

}  // namespace tavren::wireguard
