// Upstream queries through the tunnel: a second private stack holds the daemon's tunnel address; its
// packets are injected toward WireGuard, and the replies for outstanding queries are taken back out of
// the packet path by a hook on the tunnel address.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "daemon/internal/dns/dns_proxy.h"
#include "daemon/internal/dns/upstream.h"
#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/packet/ip.h"

namespace tavren::dns {

Error DNSProxy::initTunnelNetstack() {
  netstack::Options opts;
  opts.mtu = mtu_;
  opts.outbound_queue = limits_.stackQueue;
  opts.receive_queue = limits_.stackQueue;
  opts.icmp = false;
  tunnelStack_ = netstack::Stack::New(opts);
  if (!tunnelIP_.Is4()) return Errorf("tunnel IP %s is not an IPv4 address", tunnelIP_.String());
  if (Error err = tunnelStack_->AddAddress(tunnelIP_); err)
    return Errorf("failed to add tunnel protocol address: %v", err);
  tunnelStack_->AddDefaultRoute(4);
  std::weak_ptr<DNSProxy> weak = weak_from_this();
  middleDevice_->AddRule(tunnelIP_, [weak](std::span<uint8_t> packet) {
    auto self = weak.lock();
    return self && self->handleTunnelResponse(packet);
  });
  return Error();
}

bool DNSProxy::handleTunnelResponse(std::span<uint8_t> p) {
  if (p.size() < 20 || !tunnelStack_) return false;
  size_t udp = 0;
  netstack::IPAddr src;
  if ((p[0] & 0xf0) == 0x40) {
    if (p[9] != packet::kProtoUDP) return false;
    // A fragment carries no (or no whole) UDP datagram; the stack would not take it either.
    if ((p[6] & 0x3f) != 0 || p[7] != 0) return false;
    udp = static_cast<size_t>(p[0] & 0x0f) * 4;
    src = netstack::IPAddr::From4(p.subspan(12, 4));
  } else if ((p[0] & 0xf0) == 0x60 && p.size() >= 40) {
    if (p[6] != packet::kProtoUDP) return false;
    udp = 40;
    src = netstack::IPAddr::From16(p.subspan(8, 16));
  } else {
    return false;
  }
  // UDP header and the DNS id behind it.
  if (udp < 20 || p.size() < udp + 8 + 2) return false;
  const uint16_t srcPort = static_cast<uint16_t>(p[udp] << 8 | p[udp + 1]);
  const uint16_t dstPort = static_cast<uint16_t>(p[udp + 2] << 8 | p[udp + 3]);
  const uint16_t id = static_cast<uint16_t>(p[udp + 8] << 8 | p[udp + 9]);
  {
    std::lock_guard lk(tunnelPortsLock_);
    auto it = tunnelActivePorts_.find(dstPort);
    // Only the reply to the outstanding query: from its server's address and port, with its id.
    // Anything else on that port belongs to the host.
    if (it == tunnelActivePorts_.end() || it->second.server.port != srcPort || it->second.id != id ||
        it->second.server.addr != src.Unmap())
      return false;
  }
  tunnelStack_->InjectInbound(p);
  return true;
}

Result<std::pair<std::shared_ptr<netstack::UDPConn>, uint16_t>> DNSProxy::dialTunnel(std::string_view server,
                                                                                     uint16_t id) {
  if (!tunnelStack_) return Errorf("tunnel netstack not initialized");
  auto sa = ResolveUDPAddr(server);
  if (!sa.ok()) return sa.error();
  netstack::AddrPort remote;
  if (sa->family() == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&sa->ss);
    remote.addr = netstack::IPAddr::From4({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4});
    remote.port = ntohs(sin->sin_port);
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&sa->ss);
    remote.addr = netstack::IPAddr::From16({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16}).Unmap();
    remote.port = ntohs(sin6->sin6_port);
  }
  if (!remote.addr.Is4()) return Errorf("tunnel DNS server %s is not an IPv4 address", server);
  auto conn = tunnelStack_->DialUDP({tunnelIP_, 0}, remote);
  if (!conn.ok()) return conn.error();
  const uint16_t port = (*conn)->LocalAddr().port;
  {
    std::lock_guard lk(tunnelPortsLock_);
    tunnelActivePorts_[port] = TunnelQuery{remote, id};
  }
  return std::make_pair(*conn, port);
}

void DNSProxy::removeTunnelPort(uint16_t port) {
  std::lock_guard lk(tunnelPortsLock_);
  tunnelActivePorts_.erase(port);
}

size_t DNSProxy::activeTunnelPorts() {
  std::lock_guard lk(tunnelPortsLock_);
  return tunnelActivePorts_.size();
}

Result<std::vector<uint8_t>> DNSProxy::queryUpstreamTunnel(std::string_view server, std::span<const uint8_t> query,
                                                           std::chrono::nanoseconds timeout, std::stop_token stop) {
  const std::string addr = NormalizeDNSServerAddr(server);
  if (addr.empty()) return Errorf("empty tunnel DNS server address");
  auto dialed = dialTunnel(addr, MessageID(query));
  if (!dialed.ok()) return Errorf("failed to dial tunnel: %v", dialed.error());
  auto [conn, port] = *dialed;
  struct Release {
    DNSProxy* self;
    std::shared_ptr<netstack::UDPConn> conn;
    uint16_t port;
    ~Release() {
      self->removeTunnelPort(port);
      (void)conn->Close();  // clean-up of a finished exchange: nothing to retry
    }
  } release{this, conn, port};

  conn->SetDeadline(tunnelStack_->clock().Now() + timeout);
  if (auto w = conn->Write(query); !w.ok()) return Errorf("failed to send query: %v", w.error());
  std::vector<uint8_t> buf(4096);
  auto n = conn->Read(buf, stop);
  if (!n.ok()) return Errorf("failed to read response: %v", n.error());
  buf.resize(*n);
  if (auto parsed = UnpackMessage(buf); !parsed.ok()) return Errorf("failed to unpack response: %v", parsed.error());
  return buf;
}

void DNSProxy::tunnelSenderTask(std::stop_token stop) {
  logger::Debug("Tunnel DNS sender started");
  while (!stop.stop_requested()) {
    auto pkt = tunnelStack_->ReadOutbound(stop);
    if (!pkt.ok()) break;
    middleDevice_->InjectOutbound(std::move(*pkt));
  }
  // Whatever is still queued is released with the link (Stop closes it).
  while (tunnelStack_->TryReadOutbound()) {
  }
  logger::Debug("Tunnel DNS sender stopped");
}

}  // namespace tavren::dns
