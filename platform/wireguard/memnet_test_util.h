// Test doubles: an in-memory UDP network of bindings and in-memory packet devices.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/tun/device.h"
#include "platform/wireguard/conn.h"

namespace tavren::wireguard::testing {

// Declared ahead because MemNet holds pointers to it; Deliver calls Push and is therefore defined
// after MemBind.
class MemBind;

// Delivers datagrams between bindings by destination endpoint; can drop or observe traffic.
class MemNet {
 public:
  // The pointer is not owned, and a second binding registered under the same key replaces the
  // first.
  void Register(const std::string& key, MemBind* b) {
    std::lock_guard g(mu_);
    binds_[key] = b;
  }
  void Unregister(const std::string& key, MemBind* b) {
    std::lock_guard g(mu_);
    auto it = binds_.find(key);
    // A newer binding may have taken the key, so an entry is removed only while it still points to
    // b.
    if (it != binds_.end() && it->second == b) binds_.erase(it);
  }
  void Deliver(const conn::Endpoint& from, const conn::Endpoint& to, std::span<const uint8_t> data);
  // Observer sees every datagram sent; returning false drops it.
  std::function<bool(const conn::Endpoint& from, const conn::Endpoint& to, std::span<const uint8_t>)> filter;
  // Guards filter and is held while it runs, so a filter must not send through this network
  // itself.
  std::mutex filter_mu;

 private:
  // Held through Push, so once Unregister returns no delivery to that binding is under way.
  std::mutex mu_;
  std::map<std::string, MemBind*> binds_;
};

// A binding is live between Open and Close and can be opened again. mu_ guards its state; cv_
// serves both receivers waiting for datagrams and Close waiting for receivers to leave, hence
// notify_all throughout.
class MemBind : public conn::Bind {
 public:
  MemBind(MemNet* net, std::string ip) : net_(net), ip_(std::move(ip)) {}
  ~MemBind() override { (void)Close(); }

  Result<conn::OpenResult> Open(uint16_t port) override {
    std::unique_lock g(mu_);
    if (open_) return Error::New("already open", ErrorKind::kExists);
    // Successive opens with port 0 get 40000, 40001 and so on, counted per binding.
    if (port == 0) port = uint16_t(40000 + nextPort_++);
    port_ = port;
    open_ = true;
    opens_++;
    queue_.clear();
    self_ = *conn::Endpoint::Parse(ip_ + ":" + std::to_string(port));
    std::string key = self_.DstToString();
    g.unlock();
    // Not under mu_: the network holds its lock while it pushes into a binding.
    net_->Register(key, this);
    conn::OpenResult r;
    r.port = port;
    r.fns.push_back([this](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           std::span<conn::Endpoint> eps) -> Result<int> {
      std::unique_lock g(mu_);
      if (!open_) return conn::ErrNetClosing();
      active_++;
      cv_.wait(g, [&] { return !open_ || !queue_.empty(); });
      int n = 0;
      // With 20 datagrams queued and 16 buffers, this call returns 16 and the next the remaining
      // 4. A datagram longer than its buffer is cut to fit.
      while (open_ && !queue_.empty() && size_t(n) < bufs.size()) {
        auto& [from, data] = queue_.front();
        size_t len = std::min(data.size(), bufs[n].size());
        if (len > 0) std::memcpy(bufs[n].data(), data.data(), len);
        sizes[n] = len;
        eps[n] = from;
        queue_.pop_front();
        n++;
      }
      bool closed = !open_;
      // The last receiver out wakes Close, which waits for active_ to reach 0.
      if (--active_ == 0) cv_.notify_all();
      if (closed) return conn::ErrNetClosing();
      return n;
    });
    return r;
  }

  // Marks the binding closed, removes it from the network, then waits until no receive call is
  // inside. closes_ counts calls on a closed binding too.
  Error Close() override {
    conn::Endpoint self;
    {
      std::lock_guard g(mu_);
      closes_++;
      if (!open_) return Error();
      open_ = false;
      self = self_;
      cv_.notify_all();
    }
    // Not under mu_: the network holds its lock while it pushes into a binding.
    net_->Unregister(self.DstToString(), this);
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return active_ == 0; });
    return Error();
  }
  Error SetMark(uint32_t) override { return Error(); }
  Error Send(std::span<const std::span<const uint8_t>> bufs, const conn::Endpoint& ep) override {
    conn::Endpoint from;
    {
      // self_ is copied and the lock dropped before delivery, since Push locks the target's mu_
      // and a binding may send to itself.
      std::lock_guard g(mu_);
      if (!open_) return conn::ErrNetClosing();
      from = self_;
    }
    for (auto& b : bufs) net_->Deliver(from, ep, b);
    return Error();
  }
  Result<conn::Endpoint> ParseEndpoint(std::string_view text) override { return conn::Endpoint::Parse(text); }
  int BatchSize() override { return 16; }

  // Tests also call this directly to inject a datagram from a chosen source, past the network's
  // filter.
  void Push(const conn::Endpoint& from, std::span<const uint8_t> data) {
    std::lock_guard g(mu_);
    if (!open_) return;
    queue_.emplace_back(from, std::vector<uint8_t>(data.begin(), data.end()));
    cv_.notify_all();
  }
  conn::Endpoint Self() {
    std::lock_guard g(mu_);
    return self_;
  }
  int closes() {
    std::lock_guard g(mu_);
    return closes_;
  }
  int opens() {
    std::lock_guard g(mu_);
    return opens_;
  }

 private:
  MemNet* net_;
  std::string ip_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int active_ = 0;
  int closes_ = 0, opens_ = 0;
  uint16_t port_ = 0;
  int nextPort_ = 0;
  conn::Endpoint self_;
  std::deque<std::pair<conn::Endpoint, std::vector<uint8_t>>> queue_;
};

inline void MemNet::Deliver(const conn::Endpoint& from, const conn::Endpoint& to, std::span<const uint8_t> data) {
  {
    std::lock_guard g(filter_mu);
    if (filter && !filter(from, to, data)) return;
  }
  std::lock_guard g(mu_);
  auto it = binds_.find(to.DstToString());
  // A datagram to an address nobody is bound to is lost silently, as with UDP.
  if (it != binds_.end()) it->second->Push(from, data);
}

class MemTun : public tun::Device {
 public:
  explicit MemTun(int mtu = 1420) : mtu_(mtu) {}
  Result<int> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return closed_ || !in_.empty(); });
    // Close wins over packets still queued.
    if (closed_) return Error::New("closed", ErrorKind::kClosed);
    int n = 0;
    while (!in_.empty() && size_t(n) < bufs.size()) {
      auto& p = in_.front();
      // Each buffer must have room for offset plus the packet; sizes counts the packet alone.
      std::memcpy(bufs[n].data() + offset, p.data(), p.size());
      sizes[n] = p.size();
      in_.pop_front();
      n++;
    }
    return n;
  }
  Result<int> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::lock_guard g(mu_);
    if (closed_) return Error::New("closed", ErrorKind::kClosed);
    // The first offset bytes are headroom, not packet: with offset 16, a 116-byte buffer is stored
    // as 100 bytes.
    for (auto& b : bufs) out_.emplace_back(b.begin() + offset, b.end());
    cv_.notify_all();
    return int(bufs.size());
  }
  Result<int> MTU() override { return mtu_; }
  Result<std::string> Name() override { return std::string("mem0"); }
  std::optional<tun::Event> NextEvent(std::stop_token stop) override {
    std::unique_lock g(mu_);
    // No event is ever reported: this blocks until Close or a stop request. Waiting on a stop
    // token needs condition_variable_any, hence the second variable.
    cvAny_.wait(g, stop, [&] { return closed_; });
    return std::nullopt;
  }
  int BatchSize() override { return 8; }
  Error Close() override {
    std::lock_guard g(mu_);
    closed_ = true;
    cv_.notify_all();
    cvAny_.notify_all();
    return Error();
  }

  void Inject(std::vector<uint8_t> pkt) {
    std::lock_guard g(mu_);
    in_.push_back(std::move(pkt));
    cv_.notify_all();
  }
  // Waits (really, bounded) for a packet written by the device.
  bool WaitWritten(std::vector<uint8_t>* pkt, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock g(mu_);
    if (!cv_.wait_for(g, timeout, [&] { return !out_.empty(); })) return false;
    *pkt = std::move(out_.front());
    out_.pop_front();
    return true;
  }
  // Counts the packets not yet taken by WaitWritten, not all those ever written.
  size_t WrittenCount() {
    std::lock_guard g(mu_);
    return out_.size();
  }

 private:
  int mtu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable_any cvAny_;
  bool closed_ = false;
  std::deque<std::vector<uint8_t>> in_;
  std::deque<std::vector<uint8_t>> out_;
};

// A minimal IPv4 packet (UDP-ish payload) from src to dst, with a correct total length.
inline std::vector<uint8_t> IPv4Packet(const uint8_t src[4], const uint8_t dst[4], size_t payload, uint8_t fill = 0) {
  // fill also sets the header bytes not written below, the checksum among them. For a payload of
  // 300 the total is 320, or 0x0140, so p[2] is 0x01 and p[3] is 0x40.
  std::vector<uint8_t> p(20 + payload, fill);
  p[0] = 0x45;
  p[2] = uint8_t((20 + payload) >> 8);
  p[3] = uint8_t((20 + payload) & 0xff);
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return p;
}

}  // namespace tavren::wireguard::testing
