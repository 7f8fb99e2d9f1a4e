// The probe stack: the peer monitor's own user-space IP stack. Link tests and ICMP echoes leave from
// the client's tunnel address inside it; what it sends is injected into the middle TUN device as if
// the system had sent it (so WireGuard encrypts it to the site owning the destination), and a filter
// rule on the middle device hands it the answers before the system sees them.
//
// The rule takes a packet only when it answers a flow the stack has open: a UDP datagram from exactly
// the address and port a tracked connection talks to, to that connection's address and port, or an
// ICMP echo reply from the address an echo in flight was sent to, carrying its identifier. Everything
// else addressed to the tunnel address (the host's own traffic on a port that happens to collide,
// echo requests, TCP, IPv6) continues to the system.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "daemon/internal/peers/monitor/client.h"
#include "daemon/internal/peers/monitor/conn.h"
#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/async/executor.h"
#include "platform/async/tasks.h"
#include "platform/base/error.h"
#include "platform/netstack/stack.h"

namespace tavren::peers::monitor {

// The ICMP echo payload.
inline constexpr std::string_view kPingPayload = "tavrenping";
inline constexpr uint16_t kPingSequence = 1;

// The parts of the probe stack that outlive the monitor's own lock: the stack, the tables of open
// flows, and the operations that need only those (the filter handler, the dialer, the echo). Shared
// by the monitor, its link testers (dialer, fallback) and the filter rule on the middle device, which
// stays installed after the monitor closes and then consumes nothing.
class probeStack : public std::enable_shared_from_this<probeStack> {
 public:
  // Echo replies are read by steps on `executor` (the process's shared one when null).
  probeStack(async::Clock& clock, netstack::IPAddr localIP, async::Executor* executor = nullptr)
      : clock_(clock), localIP_(localIP), executor_(executor ? *executor : async::SharedExecutor()) {}

  // The filter handler: true when the packet answers an open flow and was handed to the stack.
  bool handlePacket(std::span<uint8_t> packet);
  // A UDP connection in the stack from the local tunnel address (port chosen by the stack) to an
  // IPv4 address ("a.b.c.d:port"), tracked until it is closed.
  Result<std::shared_ptr<Conn>> dial(const std::string& network, const std::string& address);
  void removePort(uint16_t port);
  // One ICMP echo from `source` (one of the stack's addresses) to `destination`, without waiting: the
  // reply is read when the endpoint says it is readable, the time-out is a timer. `done` gets the
  // round-trip time or the error once: at once for an error of the set-up, on the executor otherwise,
  // unless the returned function cancels the echo first. It must not wait.
  async::CancelFunc startPing(const std::string& destination, const std::string& source, Duration timeout,
                              std::function<void(Result<Duration>)> done);
  // The same, waiting for the answer; the context ends the wait early with its error.
  Result<Duration> pingRelay(const async::Context& ctx, const std::string& destination, const std::string& source,
                             Duration timeout);
  // startPing and pingRelay from the local tunnel address.
  async::CancelFunc startPingTunnelIP(const std::string& tunnelIP, Duration timeout,
                                      std::function<void(Result<Duration>)> done);
  Result<Duration> PingTunnelIP(const async::Context& ctx, const std::string& tunnelIP, Duration timeout);

  void setStack(std::shared_ptr<netstack::Stack> stack);
  std::shared_ptr<netstack::Stack> stack();
  const netstack::IPAddr& localIP() const { return localIP_; }
  // Open flows, for tests and diagnostics.
  size_t ActivePorts();
  size_t ActiveICMPIdents();

 private:
  class echo;  // one echo in flight
  // Both ends of one open flow (ICMP: the echo's source and destination, ports 0).
  struct flow {
    netstack::AddrPort local;
    netstack::AddrPort remote;
  };

  async::Clock& clock_;
  const netstack::IPAddr localIP_;  // no address when set-up found none
  async::Executor& executor_;

  async::RankedSharedMutex portsLock_{kRankPortsLock, "portsLock"};  // guards the fields below
  std::shared_ptr<netstack::Stack> stack_;
  std::unordered_map<uint16_t, flow> activePorts_;       // local UDP port -> flow
  std::unordered_map<uint16_t, flow> activeICMPIdents_;  // echo identifier -> flow
};

// A UDP connection of the probe stack that gives its port back to the flow table when closed.
class trackedConn : public Conn {
 public:
  trackedConn(std::shared_ptr<netstack::UDPConn> conn, std::shared_ptr<probeStack> pm, uint16_t port)
      : Conn_(std::move(conn)), pm_(std::move(pm)), port_(port) {}
  ~trackedConn() override;

  Result<size_t> Read(std::span<uint8_t> buf, std::stop_token stop = {}) override { return Conn_->Read(buf, stop); }
  Result<std::optional<size_t>> TryRead(std::span<uint8_t> buf) override { return Conn_->TryRead(buf); }
  uint64_t NotifyReadable(std::function<void()> fn) override { return Conn_->NotifyReadable(std::move(fn)); }
  void StopNotify(uint64_t id) override { Conn_->StopNotify(id); }
  Result<size_t> Write(std::span<const uint8_t> payload) override { return Conn_->Write(payload); }
  netstack::AddrPort LocalAddr() const override { return Conn_->LocalAddr(); }
  netstack::AddrPort RemoteAddr() const override { return Conn_->RemoteAddr(); }
  Error SetDeadline(async::TimePoint t) override {
    Conn_->SetDeadline(t);
    return {};
  }
  Error SetReadDeadline(async::TimePoint t) override {
    Conn_->SetReadDeadline(t);
    return {};
  }
  Error SetWriteDeadline(async::TimePoint t) override {
    Conn_->SetWriteDeadline(t);
    return {};
  }
  // Gives the port back, then closes the stack's connection.
  Error Close() override;

 private:
  std::shared_ptr<netstack::UDPConn> Conn_;
  std::shared_ptr<probeStack> pm_;
  uint16_t port_;
};

}  // namespace tavren::peers::monitor
