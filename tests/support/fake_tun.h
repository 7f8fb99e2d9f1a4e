// An in-memory TUN device for tests: packets the test injects are what the system "sends" (returned
// by Read), packets written are recorded for the test to inspect. Read and NextEvent block like a
// real device and end when it is closed. Errors for Read, Write and MTU can be scripted.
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

namespace tavren::testing {

class FakeTun : public tun::Device {
 public:
  explicit FakeTun(std::string name = "utun9", int mtu = 1420, int batch = 1)
      : name_(std::move(name)), mtu_(mtu), batch_(batch) {}

  // ---- test side ----
  void Inject(std::vector<uint8_t> packet) {
    std::lock_guard lk(mu_);
    inbound_.push_back(std::move(packet));
    cv_.notify_all();
  }
  // The next Read (after the packets queued before it) fails with err.
  void InjectReadError(Error err) {
    std::lock_guard lk(mu_);
    read_errors_.push_back({inbound_.size(), std::move(err)});
    cv_.notify_all();
  }
  void PushEvent(tun::Event ev) {
    std::lock_guard lk(mu_);
    events_.push_back(ev);
    cv_.notify_all();
  }
  void FailWrites(Error err) {
    std::lock_guard lk(mu_);
    write_error_ = std::move(err);
  }
  void FailMTU(Error err) {
    std::lock_guard lk(mu_);
    mtu_error_ = std::move(err);
  }
  void FailClose(Error err) {
    std::lock_guard lk(mu_);
    close_error_ = std::move(err);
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
    return inbound_.size();
  }
  bool IsClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  int WriteCalls() {
    std::lock_guard lk(mu_);
    return write_calls_;
  }

  // ---- tun::Device ----
  Result<int> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !inbound_.empty() || ErrorDue(); });
    if (closed_) return Error::New("read: device closed", ErrorKind::kClosed);
    if (ErrorDue()) {
      Error e = read_errors_.front().second;
      read_errors_.pop_front();
      return e;
    }
    int n = 0;
    size_t limit = std::min({bufs.size(), sizes.size(), static_cast<size_t>(batch_)});
    while (n < static_cast<int>(limit) && !inbound_.empty() && !ErrorDue()) {
      auto& p = inbound_.front();
      size_t len = std::min(p.size(), bufs[n].size() - offset);
      std::memcpy(bufs[n].data() + offset, p.data(), len);
      sizes[n] = len;
      inbound_.pop_front();
      for (auto& e : read_errors_) e.first--;
      n++;
    }
    return n;
  }
  Result<int> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::lock_guard lk(mu_);
    write_calls_++;
    if (closed_) return Error::New("write: device closed", ErrorKind::kClosed);
    if (write_error_) return write_error_;
    for (auto b : bufs) written_.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
    cv_.notify_all();
    return static_cast<int>(bufs.size());
  }
  Result<int> MTU() override {
    std::lock_guard lk(mu_);
    if (mtu_error_) return mtu_error_;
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
    return close_error_;
  }

 private:
  bool ErrorDue() const { return !read_errors_.empty() && read_errors_.front().first == 0; }

  std::string name_;
  int mtu_;
  int batch_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::vector<uint8_t>> inbound_;
  std::deque<std::pair<size_t, Error>> read_errors_;  // (packets still to read before it, error)
  std::deque<tun::Event> events_;
  std::vector<std::vector<uint8_t>> written_;
  Error write_error_, mtu_error_, close_error_;
  bool closed_ = false;
  int write_calls_ = 0;
};

}  // namespace tavren::testing
