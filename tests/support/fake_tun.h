// An in-memory TUN device for tests: packets the test injects are what the system "sends" (returned
// by Read), packets written are recorded for the test to inspect. Read and NextEvent block like a
// real device and end when it is closed. Errors for Read, Write and MTU can be scripted. With several
// queues, an injected packet goes to its flow's queue (tun::FlowQueue), as a multi-queue TUN sends
// it; ReadQueue reads one queue, Read any. Scripted read errors belong to queue 0.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/tun/device.h"
#include "platform/tun/flow_queue.h"

namespace tavren::testing {

class FakeTun : public tun::Device {
 public:
  explicit FakeTun(std::string name = "utun9", int mtu = 1420, int batch = 1, int queues = 1)
      : name_(std::move(name)),
        mtu_(mtu),
        batch_(batch),
        inbound_(size_t(std::max(1, queues))),
        queueReads_(inbound_.size()) {}

  // ---- test side ----
  void Inject(std::vector<uint8_t> packet) {
    std::lock_guard lk(mu_);
    inbound_[tun::FlowQueue(packet, inbound_.size())].push_back(std::move(packet));
    cv_.notify_all();
  }
  // The next Read (after the packets queued before it) fails with err.
  void InjectReadError(Error err) {
    std::lock_guard lk(mu_);
    readErrors_.push_back({inbound_[0].size(), std::move(err)});
    cv_.notify_all();
  }
  void PushEvent(tun::Event ev) {
    std::lock_guard lk(mu_);
    events_.push_back(ev);
    cv_.notify_all();
  }
  void FailWrites(Error err) {
    std::lock_guard lk(mu_);
    writeError_ = std::move(err);
  }
  void FailMTU(Error err) {
    std::lock_guard lk(mu_);
    mtuError_ = std::move(err);
  }
  void FailClose(Error err) {
    std::lock_guard lk(mu_);
    closeError_ = std::move(err);
  }
  // Packets written so far (without the offset), in order.
  std::vector<std::vector<uint8_t>> Written() {
    std::lock_guard lk(mu_);
    return written_;
  }
  // Waits (really, up to `timeout`) until at least n packets were written.
  bool WaitWritten(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return written_.size() >= n; });
  }
  size_t Pending() {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto& q : inbound_) n += q.size();
    return n;
  }
  bool IsClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  int WriteCalls() {
    std::lock_guard lk(mu_);
    return writeCalls_;
  }
  // How many ReadQueue calls took packets from each queue.
  std::vector<int> QueueReads() {
    std::lock_guard lk(mu_);
    return queueReads_;
  }

  // ---- tun::Device ----
  int Queues() override { return int(inbound_.size()); }
  Result<int> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    return ReadFrom(-1, bufs, sizes, offset);
  }
  Result<int> ReadQueue(int queue, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                        size_t offset) override {
    if (queue < 0 || size_t(queue) >= inbound_.size()) return Error::New("no such queue", ErrorKind::kInvalid);
    auto n = ReadFrom(queue, bufs, sizes, offset);
    std::lock_guard lk(mu_);
    if (n.ok() && *n > 0) queueReads_[size_t(queue)]++;
    return n;
  }
  Result<int> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::lock_guard lk(mu_);
    writeCalls_++;
    if (closed_) return Error::New("write: device closed", ErrorKind::kClosed);
    if (writeError_) return writeError_;
    for (auto b : bufs) written_.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
    cv_.notify_all();
    return static_cast<int>(bufs.size());
  }
  Result<int> MTU() override {
    std::lock_guard lk(mu_);
    if (mtuError_) return mtuError_;
    return mtu_;
  }
  Result<std::string> Name() override { return name_; }
  std::optional<tun::Event> NextEvent(std::stop_token stop) override {
    std::unique_lock lk(mu_);
    std::condition_variable_any& cv = cv_;
    cv.wait(lk, stop, [&] { return closed_ || !events_.empty(); });
    if (closed_ || events_.empty()) return std::nullopt;
    auto ev = events_.front();
    events_.pop_front();
    return ev;
  }
  int BatchSize() override { return batch_; }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return closeError_;
  }

 private:
  bool ErrorDue() const { return !readErrors_.empty() && readErrors_.front().first == 0; }

  // The queue with packets for a reader of `queue` (any when negative), or null.
  std::deque<std::vector<uint8_t>>* Ready(int queue) {
    if (queue >= 0) return inbound_[size_t(queue)].empty() ? nullptr : &inbound_[size_t(queue)];
    for (auto& q : inbound_)
      if (!q.empty()) return &q;
    return nullptr;
  }

  Result<int> ReadFrom(int queue, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
    std::unique_lock lk(mu_);
    const bool errors = queue <= 0;
    cv_.wait(lk, [&] { return closed_ || Ready(queue) != nullptr || (errors && ErrorDue()); });
    if (closed_) return Error::New("read: device closed", ErrorKind::kClosed);
    if (errors && ErrorDue()) {
      Error e = readErrors_.front().second;
      readErrors_.pop_front();
      return e;
    }
    auto& in = *Ready(queue);
    const bool counted = &in == &inbound_[0];  // errors are scripted against queue 0's packets
    int n = 0;
    size_t limit = std::min({bufs.size(), sizes.size(), static_cast<size_t>(batch_)});
    while (n < static_cast<int>(limit) && !in.empty() && !(counted && ErrorDue())) {
      auto& p = in.front();
      size_t len = std::min(p.size(), bufs[n].size() - offset);
      std::memcpy(bufs[n].data() + offset, p.data(), len);
      sizes[n] = len;
      in.pop_front();
      if (counted)
        for (auto& e : readErrors_) e.first--;
      n++;
    }
    return n;
  }

  std::string name_;
  int mtu_;
  int batch_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::deque<std::vector<uint8_t>>> inbound_;  // per queue
  std::deque<std::pair<size_t, Error>> readErrors_;        // (packets still to read before it, error)
  std::deque<tun::Event> events_;
  std::vector<std::vector<uint8_t>> written_;
  Error writeError_, mtuError_, closeError_;
  bool closed_ = false;
  int writeCalls_ = 0;
  std::vector<int> queueReads_;
};

}  // namespace tavren::testing
