#include "daemon/internal/peers/monitor/probe_stack.h"

#include <array>
#include <mutex>
#include <shared_mutex>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"

namespace tavren::peers::monitor {

using netstack::AddrPort;
using netstack::IPAddr;
using netstack::Load16;

// ---- probeStack ----

void probeStack::setStack(std::shared_ptr<netstack::Stack> stack) {
  std::unique_lock g(portsLock_);
  stack_ = std::move(stack);
}

std::shared_ptr<netstack::Stack> probeStack::stack() {
  std::shared_lock g(portsLock_);
  return stack_;
}

size_t probeStack::ActivePorts() {
  std::shared_lock g(portsLock_);
  return activePorts_.size();
}

size_t probeStack::ActiveICMPIdents() {
  std::shared_lock g(portsLock_);
  return activeICMPIdents_.size();
}

bool probeStack::handlePacket(std::span<uint8_t> p) {
  if (p.size() < netstack::kIPv4MinHeader) return false;
  const int version = p[0] >> 4;
  uint8_t proto;
  size_t hlen;
  IPAddr src, dst;
  if (version == 4) {
    proto = p[9];
    hlen = static_cast<size_t>(p[0] & 0x0f) * 4;
    src = IPAddr::From4(p.subspan(12, 4));
    dst = IPAddr::From4(p.subspan(16, 4));
  } else if (version == 6) {
    if (p.size() < netstack::kIPv6Header) return false;
    proto = p[6];
    hlen = netstack::kIPv6Header;
    src = IPAddr::From16(p.subspan(8, 16));
    dst = IPAddr::From16(p.subspan(24, 16));
  } else {
    return false;
  }

  std::shared_ptr<netstack::Stack> stack;
  if (proto == netstack::kProtoICMP) {
    if (version != 4) return false;
    if (hlen < netstack::kIPv4MinHeader || p.size() < hlen + netstack::kICMPHeader) return false;
    if (p[hlen] != netstack::kICMPEchoReply) return false;
    const uint16_t ident = Load16(&p[hlen + 4]);
    std::shared_lock g(portsLock_);
    auto it = activeICMPIdents_.find(ident);
    if (it == activeICMPIdents_.end()) return false;
    // Only the answer of the host the echo went to, to the address it left from.
    if (it->second.remote.addr != src || it->second.local.addr != dst) return false;
    stack = stack_;
  } else if (proto == netstack::kProtoUDP) {
    if (hlen < netstack::kIPv4MinHeader || p.size() < hlen + 4) return false;
    const uint16_t srcPort = Load16(&p[hlen]);
    const uint16_t dstPort = Load16(&p[hlen + 2]);
    std::shared_lock g(portsLock_);
    auto it = activePorts_.find(dstPort);
    if (it == activePorts_.end()) return false;
    // Only datagrams of the tracked flow: the host's own traffic to the tunnel address on a port
    // that collides with ours belongs to the system.
    const flow& f = it->second;
    if (f.remote.addr != src || f.remote.port != srcPort || f.local.addr != dst) return false;
    stack = stack_;
  } else {
    return false;
  }
  if (!stack) return false;
  stack->InjectInbound(p);
  return true;
}

Result<std::shared_ptr<Conn>> probeStack::dial(const std::string& /*network*/, const std::string& address) {
  auto stack = this->stack();
  if (!stack) return Error::New("netstack not initialized", ErrorKind::kUnavailable);
  auto remote = AddrPort::Parse(address);
  if (!remote.ok()) return remote.error();
  if (!localIP_.IsValid()) return Error::New("local IP not provided", ErrorKind::kInvalid);
  AddrPort dst{remote->addr.Unmap(), remote->port};
  if (!dst.addr.Is4())
    return base::KindErrorf(ErrorKind::kInvalid, "dial %s: the probe stack reaches IPv4 destinations only",
                            address);
  auto conn = stack->DialUDP({localIP_, 0}, dst);
  if (!conn.ok()) return conn.error();
  const uint16_t port = (*conn)->LocalAddr().port;
  {
    std::unique_lock g(portsLock_);
    activePorts_[port] = flow{AddrPort{localIP_, port}, dst};
  }
  return std::shared_ptr<Conn>(std::make_shared<trackedConn>(std::move(*conn), shared_from_this(), port));
}

void probeStack::removePort(uint16_t port) {
  std::unique_lock g(portsLock_);
  activePorts_.erase(port);
}

Result<Duration> probeStack::pingRelay(const async::Context& ctx, const std::string& destination,
                                       const std::string& source, Duration timeout) {
  auto stack = this->stack();
  if (!stack) return Error::New("netstack not initialized", ErrorKind::kUnavailable);
  auto dst = IPAddr::Parse(destination);
  if (!dst.ok()) return base::Errorf("invalid destination address: %w", dst.error());
  auto src = IPAddr::Parse(source);
  if (!src.ok()) return base::Errorf("invalid local address: %w", src.error());

  auto created = stack->NewICMPEndpoint();
  if (!created.ok()) return base::Errorf("failed to create ICMP endpoint: %s", created.error().message());
  auto ep = *created;
  struct closer {
    std::shared_ptr<netstack::ICMPEndpoint> ep;
    ~closer() { (void)ep->Close(); }
  } closeEp{ep};

  if (auto err = ep->Bind(*src)) return base::Errorf("failed to bind ICMP endpoint: %s", err.message());
  const uint16_t ident = ep->Ident();
  if (ident == 0) return base::Errorf("failed to get local ICMP endpoint address: %s", "no identifier assigned");
  {
    std::unique_lock g(portsLock_);
    activeICMPIdents_[ident] = flow{AddrPort{src->Unmap(), 0}, AddrPort{dst->Unmap(), 0}};
  }
  struct untrack {
    probeStack* ps;
    uint16_t ident;
    ~untrack() {
      std::unique_lock g(ps->portsLock_);
      ps->activeICMPIdents_.erase(ident);
    }
  } untrackIdent{this, ident};

  if (auto err = ep->Connect(*dst)) return base::Errorf("failed to connect ICMP endpoint: %s", err.message());
  std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(kPingPayload.data()), kPingPayload.size());
  auto request = netstack::BuildICMPEcho(netstack::kICMPEchoRequest, ident, kPingSequence, payload);

  const async::TimePoint sentAt = clock_.Now();
  if (auto w = ep->Write(request); !w.ok())
    return base::Errorf("failed to write ICMP echo request: %s", w.error().message());
  ep->SetReadDeadline(sentAt + timeout);

  std::array<uint8_t, 1500> buf{};
  while (true) {
    auto r = ep->Read(buf, ctx.token());
    if (!r.ok()) {
      if (ctx.Done()) return ctx.Err();
      if (r.error().Is(ErrorKind::kTimeout)) return base::Errorf("ping to %s timed out", destination);
      // The endpoint or the stack closed under us: nothing more will arrive.
      return base::Errorf("failed to read ICMP echo reply: %w", r.error());
    }
    auto echo = netstack::ParseICMPEcho(std::span<const uint8_t>(buf.data(), *r));
    if (!echo || echo->type != netstack::kICMPEchoReply) continue;
    if (echo->ident != ident || echo->seq != kPingSequence) continue;
    return std::chrono::duration_cast<Duration>(clock_.Now() - sentAt);
  }
}

Result<Duration> probeStack::PingTunnelIP(const async::Context& ctx, const std::string& tunnelIP,
                                          Duration timeout) {
  if (!localIP_.IsValid()) return Error::New("local tunnel IP not initialized", ErrorKind::kUnavailable);
  return pingRelay(ctx, tunnelIP, localIP_.String(), timeout);
}

// ---- trackedConn ----

trackedConn::~trackedConn() { (void)Close(); }

Error trackedConn::Close() {
  if (pm_) {
    pm_->removePort(port_);
    pm_.reset();
  }
  return Conn_->Close();
}

// ---- PeerMonitor: set-up and packet sender ----

Error PeerMonitor::initNetstack() {
  if (localIPText_.empty()) return Error::New("local IP not provided", ErrorKind::kInvalid);
  auto parsed = IPAddr::Parse(localIPText_);
  if (!parsed.ok()) return base::Errorf("invalid local IP: %v", parsed.error());
  IPAddr local = parsed->Unmap();

  if (!local.Is4()) {
    return base::KindErrorf(ErrorKind::kInvalid,
                            "failed to add protocol address: %s is not an IPv4 address (the probe stack is IPv4 only)",
                            localIPText_);
  }
  netstack::Options opts;
  opts.mtu = kProbeStackMTU;
  opts.outbound_queue = kProbeStackQueue;
  opts.clock = &clock_;
  auto stack = netstack::Stack::New(opts);
  if (auto err = stack->AddAddress(local)) return base::Errorf("failed to add protocol address: %v", err);
  stack->AddDefaultRoute(4);

  stack_ = stack;
  probe_->setStack(stack);
  if (middleDev_) {
    middleDev_->AddRule(local, [probe = probe_](std::span<uint8_t> packet) { return probe->handlePacket(packet); });
  }
  nsWg_.Add(1);
  nsTasks_.Go([this, stack] { runPacketSender(stack); });
  return {};
}

void PeerMonitor::runPacketSender(std::shared_ptr<netstack::Stack> stack) {
  logger::Debug("Probe stack packet sender started");
  while (true) {
    auto packet = stack->ReadOutbound(nsCtx_);
    if (!packet.ok()) break;
    if (middleDev_) middleDev_->InjectOutbound(std::move(*packet));
  }
  // Whatever is still queued stays unsent.
  size_t dropped = 0;
  while (stack->TryReadOutbound()) dropped++;
  logger::Debug("Probe stack packet sender stopped (%d packets left unsent)", dropped);
  nsWg_.Done();
}

}  // namespace tavren::peers::monitor
