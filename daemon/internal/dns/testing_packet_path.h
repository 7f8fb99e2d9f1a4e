// A packet path for proxy tests: rules by destination address as the middle device keeps them, a
// queue of what was written to the host's TUN device and a queue of what was injected toward
// WireGuard.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "daemon/internal/dns/dns_proxy.h"
#include "platform/packet/ip.h"

namespace tavren::dns::testing {

class FakePacketPath : public PacketPath {
 public:
  void AddRule(const netaddr::Addr& dest, Handler handler) override {
    std::lock_guard lk(mu_);
    rules_.emplace_back(dest, std::move(handler));
  }
  void RemoveRule(const netaddr::Addr& dest) override {
    std::lock_guard lk(mu_);
    std::erase_if(rules_, [&](const auto& r) { return r.first == dest; });
  }
  void InjectOutbound(std::vector<uint8_t> packet) override { Push(injected_, std::move(packet)); }
  Result<int> WriteToTun(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    for (auto b : bufs) Push(toHost_, std::vector<uint8_t>(b.begin() + static_cast<ptrdiff_t>(offset), b.end()));
    return static_cast<int>(bufs.size());
  }

  // Offers a packet to the rules on its destination as the middle device does; true when consumed.
  bool Deliver(std::vector<uint8_t> packet) {
    auto dst = packet::PacketDestination(packet);
    if (!dst) return false;
    std::vector<Handler> handlers;
    {
      std::lock_guard lk(mu_);
      for (const auto& [addr, h] : rules_)
        if (addr == *dst) handlers.push_back(h);
    }
    for (auto& h : handlers)
      if (h(packet)) return true;
    return false;
  }
  size_t RuleCount() {
    std::lock_guard lk(mu_);
    return rules_.size();
  }

  std::optional<std::vector<uint8_t>> NextToHost(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    return Pop(toHost_, wait);
  }
  std::optional<std::vector<uint8_t>> NextInjected(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    return Pop(injected_, wait);
  }

 private:
  void Push(std::deque<std::vector<uint8_t>>& q, std::vector<uint8_t> p) {
    {
      std::lock_guard lk(mu_);
      q.push_back(std::move(p));
    }
    cv_.notify_all();
  }
  std::optional<std::vector<uint8_t>> Pop(std::deque<std::vector<uint8_t>>& q, std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return !q.empty(); })) return std::nullopt;
    auto p = std::move(q.front());
    q.pop_front();
    return p;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<netaddr::Addr, Handler>> rules_;
  std::deque<std::vector<uint8_t>> toHost_;
  std::deque<std::vector<uint8_t>> injected_;
};

}  // namespace tavren::dns::testing
