// The peer monitor's watch of the relay gateway: the relay tunnel address in the probe stack and its
// rule on the middle device, and the relay check loop (relay_watch.h) on a task of its own.
#include <mutex>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "platform/base/format.h"

namespace tavren::peers::monitor {

using netstack::IPAddr;

void PeerMonitor::SetRelay(const std::string& relayServerIP, const std::string& relayTunnelIP) {
  std::string noted;
  async::Context ctx = async::Context::Background();
  {
    std::lock_guard g(relayMu_);
    if (relayCancel_ && relayServerIP_ == relayServerIP && relayTunnelIP_ == relayTunnelIP) return;
    noted = relayTunnelIP_;
    if (relayCancel_) relayCancel_();
    relayServerIP_ = relayServerIP;
    relayTunnelIP_ = relayTunnelIP;
    auto [c, cancel] = async::WithCancel(async::Context::Background());
    ctx = c;
    relayCancel_ = cancel;
  }
  if (!noted.empty() && noted != relayTunnelIP) removeRelayAddress(noted);
  if (relayTunnelIP != noted) {
    if (Error err = addRelayAddress(relayTunnelIP)) {
      logger::Error("Failed to register relay tunnel address %s: %v", relayTunnelIP, err);
    }
  }
  logger::Info("Started relay connectivity monitor for %s (via %s)", relayServerIP, relayTunnelIP);
  RelayPinger ping = [probe = probe_](const async::Context& c, const std::string& dst, const std::string& src,
                                      Duration timeout) { return probe->pingRelay(c, dst, src, timeout); };
  relayTasks_.Go([this, ctx, ping, relayServerIP, relayTunnelIP] {
    RunRelayLoop(ctx, clock_, ping, apiServer_.get(), relayServerIP, relayTunnelIP, timing_.relay);
  });
}

void PeerMonitor::ClearRelay() {
  std::string noted;
  {
    std::lock_guard g(relayMu_);
    if (relayCancel_) {
      relayCancel_();
      relayCancel_ = nullptr;
    }
    noted = relayTunnelIP_;
    relayServerIP_.clear();
    relayTunnelIP_.clear();
  }
  if (!noted.empty()) removeRelayAddress(noted);
  if (apiServer_) apiServer_->ClearRelayStatus();
  logger::Info("Stopped relay connectivity monitor");
}

Error PeerMonitor::addRelayAddress(const std::string& tunnelIP) {
  std::shared_ptr<netstack::Stack> stack;
  {
    std::lock_guard g(mutex_);
    stack = stack_;
  }
  if (!stack) return Error::New("netstack not initialized", ErrorKind::kUnavailable);
  auto addr = IPAddr::Parse(tunnelIP);
  if (!addr.ok()) return base::Errorf("invalid tunnel IP: %w", addr.error());
  // The local address and its rule exist already; replies to it reach the stack through that rule.
  if (tunnelIP == localIPText_) return {};
  if (!addr->Is4()) {
    return base::KindErrorf(ErrorKind::kInvalid,
                            "relay tunnel IP %s is not an IPv4 address (the probe stack is IPv4 only)", tunnelIP);
  }
  if (Error err = stack->AddAddress(*addr)) {
    if (!err.Is(ErrorKind::kExists) && err.message().find("duplicate address") == std::string::npos) {
      return base::Errorf("failed to add protocol address: %s", err.message());
    }
  }
  if (middleDev_) {
    middleDev_->AddRule(*addr, [probe = probe_](std::span<uint8_t> packet) { return probe->handlePacket(packet); });
  }
  return {};
}

void PeerMonitor::removeRelayAddress(const std::string& tunnelIP) {
  auto addr = IPAddr::Parse(tunnelIP);
  if (!addr.ok()) return;
  std::shared_ptr<netstack::Stack> stack;
  {
    std::lock_guard g(mutex_);
    stack = stack_;
  }
  // The local address and its rule belong to the monitor's link tests.
  if (tunnelIP == localIPText_) return;
  if (middleDev_) middleDev_->RemoveRule(*addr);
  // An address the stack no longer holds is what this removal wants.
  if (stack && addr->Is4()) (void)stack->RemoveAddress(*addr);
}

}  // namespace tavren::peers::monitor
