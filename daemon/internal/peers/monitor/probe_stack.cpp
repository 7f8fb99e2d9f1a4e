/*
 * Runs the monitor's link tests and pings on a private IPv4 network stack that shares the daemon's
 * tunnel address with the host. Outgoing packets are read from the stack by runPacketSender and
 * injected into the middle device. Incoming ones reach handlePacket through a device rule, and it
 * claims just those that match a tracked flow. dial and echo::Begin enter their flows into the
 * port and identifier tables, and closing the connection or ending the echo takes them out;
 * portsLock_ guards both tables and the stack pointer. initNetstack ties the parts together and
 * has to succeed before dials or pings can work.
 */
#include "daemon/internal/peers/monitor/probe_stack.h"

#include <array>
#include <mutex>
#include <shared_mutex>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "platform/async/await.h"
#include "platform/packet/ip.h"

namespace tavren::peers::monitor {

using netstack::AddrPort;
using netstack::IPAddr;
using packet::Load16;

// ---- probeStack ----

void probeStack::setStack(std::shared_ptr<netstack::Stack> stack) {
  // A null stack switches the probe stack off: dials and pings then fail with "netstack not
  // initialized", and handlePacket claims nothing.
  std::unique_lock g(portsLock_);
  stack_ = std::move(stack);
}

std::shared_ptr<netstack::Stack> probeStack::stack() {
  std::shared_lock g(portsLock_);
  // The caller gets its own reference, so the stack stays alive through its call even if setStack
  // replaces it meanwhile.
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

// Returns true when the packet was taken into the probe stack and false when it is not ours. Each
// length is checked before the bytes it covers are read, since the packet comes from the tunnel
// and may be cut short.
bool probeStack::handlePacket(std::span<uint8_t> p) {
  if (p.size() < packet::kIPv4MinHeader) return false;
  const int version = p[0] >> 4;
  uint8_t proto;
  size_t hlen;
  IPAddr src, dst;
  if (version == 4) {
    proto = p[9];
    // The low four bits of the first byte count 32-bit words: 0x45 gives version 4 and 5 * 4 = 20
    // bytes. A value below 5 would place the payload inside the fixed header, so both protocol
    // branches reject hlen below 20.
    hlen = static_cast<size_t>(p[0] & 0x0f) * 4;
    src = IPAddr::From4(p.subspan(12, 4));
    dst = IPAddr::From4(p.subspan(16, 4));
  } else if (version == 6) {
    if (p.size() < packet::kIPv6Header) return false;
    proto = p[6];
    hlen = packet::kIPv6Header;
    src = IPAddr::From16(p.subspan(8, 16));
    dst = IPAddr::From16(p.subspan(24, 16));
  } else {
    return false;
  }

  std::shared_ptr<netstack::Stack> stack;
  if (proto == packet::kProtoICMP) {
    if (version != 4) return false;
    if (hlen < packet::kIPv4MinHeader || p.size() < hlen + packet::kICMPHeader) return false;
    // Echo requests and ICMP errors are left to the system; the stack only ever waits for replies.
    if (p[hlen] != packet::kICMPEchoReply) return false;
    // An ICMP echo header holds type, code and checksum in its first four bytes, then the
    // identifier, then the sequence number.
    const uint16_t ident = Load16(&p[hlen + 4]);
    std::shared_lock g(portsLock_);
    auto it = activeICMPIdents_.find(ident);
    if (it == activeICMPIdents_.end()) return false;
    // Only the answer of the host the echo went to, to the address it left from.
    if (it->second.remote.addr != src || it->second.local.addr != dst) return false;
    stack = stack_;
  } else if (proto == packet::kProtoUDP) {
    // Four bytes are enough here because only the two port fields are read.
    if (hlen < packet::kIPv4MinHeader || p.size() < hlen + 4) return false;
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
  // The shared lock ended with its branch above, so the stack may wake readers, whose steps take
  // portsLock_ themselves, without a deadlock. The local reference keeps the stack alive for the
  // call.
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
    return base::KindErrorf(ErrorKind::kInvalid, "dial %s: the probe stack reaches IPv4 destinations only", address);
  // Local port 0 lets the stack choose a free port; the chosen one is read back below because it
  // is the key of the flow table.
  auto conn = stack->DialUDP({localIP_, 0}, dst);
  if (!conn.ok()) return conn.error();
  const uint16_t port = (*conn)->LocalAddr().port;
  {
    // The flow is entered before the caller gets the connection, hence before a datagram can be
    // sent, so even the fastest answer finds its entry.
    std::unique_lock g(portsLock_);
    activePorts_[port] = flow{AddrPort{localIP_, port}, dst};
  }
  // The wrapper keeps this probeStack alive and removes the port again when it is closed or
  // destroyed.
  return std::shared_ptr<Conn>(std::make_shared<trackedConn>(std::move(*conn), shared_from_this(), port));
}

void probeStack::removePort(uint16_t port) {
  std::unique_lock g(portsLock_);
  activePorts_.erase(port);
}

// One echo in flight. Its steps (a readable endpoint, the time-out) run on the executor under the
// echo's own lock; whichever comes first ends it, and ending releases the endpoint, the identifier
// and the timer.
class probeStack::echo : public std::enable_shared_from_this<echo> {
 public:
  echo(std::shared_ptr<probeStack> ps, std::string destination, std::function<void(Result<Duration>)> done)
      : ps_(std::move(ps)), destination_(std::move(destination)), done_(std::move(done)) {}
  ~echo() { Cancel(); }

  // Opens the endpoint, sends the request and arms the time-out; an error leaves nothing behind.
  Error Begin(const std::string& source, Duration timeout) {
    auto stack = ps_->stack();
    if (!stack) return Error::New("netstack not initialized", ErrorKind::kUnavailable);
    auto dst = IPAddr::Parse(destination_);
    if (!dst.ok()) return base::Errorf("invalid destination address: %w", dst.error());
    auto src = IPAddr::Parse(source);
    if (!src.ok()) return base::Errorf("invalid local address: %w", src.error());

    auto created = stack->NewICMPEndpoint();
    if (!created.ok()) return base::Errorf("failed to create ICMP endpoint: %s", created.error().message());
    // Held to the end of Begin, so a reply or time-out step that is already running waits until
    // every field is set.
    std::unique_lock lk(mu_);
    ep_ = *created;
    // Frees whatever has been set up so far but leaves done_ in place: startPing passes the
    // returned error to Fail, which delivers it.
    auto fail = [&](Error err) {
      release(lk);
      return err;
    };
    if (auto err = ep_->Bind(*src)) return fail(base::Errorf("failed to bind ICMP endpoint: %s", err.message()));
    ident_ = ep_->Ident();
    if (ident_ == 0) {
      return fail(base::Errorf("failed to get local ICMP endpoint address: %s", "no identifier assigned"));
    }
    {
      // Entered before the request is sent, because handlePacket refuses a reply whose identifier
      // it does not know.
      std::unique_lock g(ps_->portsLock_);
      ps_->activeICMPIdents_[ident_] = flow{AddrPort{src->Unmap(), 0}, AddrPort{dst->Unmap(), 0}};
    }
    tracked_ = true;
    if (auto err = ep_->Connect(*dst)) return fail(base::Errorf("failed to connect ICMP endpoint: %s", err.message()));
    std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(kPingPayload.data()), kPingPayload.size());
    auto request = packet::BuildICMPEcho(packet::kICMPEchoRequest, ident_, kPingSequence, payload);

    auto& executor = ps_->executor_;
    // The notification and the timer hold weak references, so neither keeps the echo alive; a step
    // that runs after it is gone does nothing.
    std::weak_ptr<echo> weak = weak_from_this();
    // Registered before the write so that a reply cannot slip in unnoticed. The callback only
    // posts a step, which keeps the echo's work off the stack's own call.
    watchId_ = ep_->NotifyReadable([weak, &executor] {
      executor.Post([weak] {
        if (auto self = weak.lock()) self->readable();
      });
    });
    watching_ = true;
    sentAt_ = ps_->clock_.Now();
    if (auto w = ep_->Write(request); !w.ok()) {
      return fail(base::Errorf("failed to write ICMP echo request: %s", w.error().message()));
    }
    timer_ = ps_->clock_.AfterFunc(timeout, [weak, &executor] {
      executor.Post([weak] {
        if (auto self = weak.lock()) self->timedOut();
      });
    });
    return {};
  }

  // Once Cancel has cleared done_, no result is delivered. It does not wait for a callback that
  // finish has already taken out, so that one may still be running when Cancel returns.
  void Cancel() {
    std::unique_lock lk(mu_);
    done_ = nullptr;
    release(lk);
  }

  // Reports a failed Begin.
  void Fail(Error err) {
    std::unique_lock lk(mu_);
    finish(lk, std::move(err));
  }

 private:
  void readable() {
    std::unique_lock lk(mu_);
    // Larger than the stack's MTU of 1420, so a reply is read whole.
    std::array<uint8_t, 1500> buf{};
    // One notification may stand for several packets: foreign or malformed ones are skipped, and
    // the loop goes on until the right reply is found or nothing is left, when the next
    // notification resumes it.
    while (!ended_ && ep_) {
      auto r = ep_->TryRead(buf);
      // The endpoint or the stack closed under us: nothing more will arrive.
      if (!r.ok()) return finish(lk, base::Errorf("failed to read ICMP echo reply: %w", r.error()));
      if (!*r) return;
      auto e = packet::ParseICMPEcho(std::span<const uint8_t>(buf.data(), **r));
      if (!e || e->type != packet::kICMPEchoReply) continue;
      if (e->ident != ident_ || e->seq != kPingSequence) continue;
      return finish(lk, std::chrono::duration_cast<Duration>(ps_->clock_.Now() - sentAt_));
    }
  }

  void timedOut() {
    std::unique_lock lk(mu_);
    // A time-out step may already be queued when the reply wins; stopping the timer does not take
    // it back.
    if (ended_) return;
    finish(lk, base::Errorf("ping to %s timed out", destination_));
  }

  // The callback is moved out under the lock, so it runs at most once, and is called after release
  // has unlocked, so it may cancel this echo or start another without a deadlock.
  void finish(std::unique_lock<std::mutex>& lk, Result<Duration> result) {
    auto done = std::move(done_);
    done_ = nullptr;
    release(lk);
    if (done) done(std::move(result));
  }

  // Ends the echo and frees what it holds; unlocks.
  void release(std::unique_lock<std::mutex>& lk) {
    if (ended_) {
      lk.unlock();
      return;
    }
    // The first caller takes the resources; later ones find ended_ set and only unlock. The timer
    // and endpoint are then shut down without mu_, while ident_ and watchId_ can still be read
    // because nothing changes them once the echo has ended.
    ended_ = true;
    auto ep = std::move(ep_);
    auto timer = std::move(timer_);
    const bool watching = watching_, tracked = tracked_;
    lk.unlock();
    if (timer) timer->Stop();
    if (ep) {
      if (watching) ep->StopNotify(watchId_);
      (void)ep->Close();  // closing an endpoint cannot fail in a way that leaves anything to do
    }
    if (tracked) {
      std::unique_lock g(ps_->portsLock_);
      ps_->activeICMPIdents_.erase(ident_);
    }
  }

  // An owning reference: release needs the identifier table and its lock even when it runs from
  // the destructor.
  const std::shared_ptr<probeStack> ps_;
  const std::string destination_;
  std::mutex mu_;  // guards the fields below; taken before portsLock
  std::function<void(Result<Duration>)> done_;
  bool ended_ = false;
  std::shared_ptr<netstack::ICMPEndpoint> ep_;
  uint16_t ident_ = 0;
  bool tracked_ = false;
  bool watching_ = false;
  uint64_t watchId_ = 0;
  async::TimePoint sentAt_;
  std::shared_ptr<async::Timer> timer_;
};

// The returned function owns the echo. Dropping it destroys the echo, which cancels the ping
// without calling done, so the caller must keep it until the result is in. If Begin fails, done
// has already run with the error, on the caller's thread, before this returns.
async::CancelFunc probeStack::startPing(const std::string& destination, const std::string& source, Duration timeout,
                                        std::function<void(Result<Duration>)> done) {
  auto e = std::make_shared<echo>(shared_from_this(), destination, std::move(done));
  if (auto err = e->Begin(source, timeout)) {
    e->Fail(std::move(err));
    return [] {};
  }
  return [e] { e->Cancel(); };
}

Result<Duration> probeStack::pingRelay(const async::Context& ctx, const std::string& destination,
                                       const std::string& source, Duration timeout) {
  auto r = async::Await<Result<Duration>>(ctx, [&](std::function<void(Result<Duration>)> done) {
    return startPing(destination, source, timeout, std::move(done));
  });
  // No value means that the context ended before the ping did, so the context's error is the
  // result.
  if (!r) return ctx.Err();
  return *r;
}

async::CancelFunc probeStack::startPingTunnelIP(const std::string& tunnelIP, Duration timeout,
                                                std::function<void(Result<Duration>)> done) {
  if (!localIP_.IsValid()) {
    // Reported through done before returning, just as startPing does when an echo cannot begin, so
    // callers handle errors in one place.
    done(Error::New("local tunnel IP not initialized", ErrorKind::kUnavailable));
    return [] {};
  }
  return startPing(tunnelIP, localIP_.String(), timeout, std::move(done));
}

Result<Duration> probeStack::PingTunnelIP(const async::Context& ctx, const std::string& tunnelIP, Duration timeout) {
  if (!localIP_.IsValid()) return Error::New("local tunnel IP not initialized", ErrorKind::kUnavailable);
  return pingRelay(ctx, tunnelIP, localIP_.String(), timeout);
}

// ---- trackedConn ----

// A destructor: the connection is released whatever its close reports.
trackedConn::~trackedConn() { (void)Close(); }

// Repeatable as far as the port table goes: pm_ is dropped on the first call, so a second Close,
// such as the destructor's, cannot erase the entry of a later connection that was given the same
// port.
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
  // Sites lie outside the stack's single own address, so without a default route it would have no
  // way to send to them.
  stack->AddDefaultRoute(4);

  stack_ = stack;
  probe_->setStack(stack);
  if (middleDev_) {
    // The rule captures the probe stack instead of the monitor, so a packet arriving late never
    // touches a destroyed monitor. It follows setStack because handlePacket turns everything away
    // while no stack is set.
    middleDev_->AddRule(local, [probe = probe_](std::span<uint8_t> packet) { return probe->handlePacket(packet); });
  }
  // Counted before the task starts; otherwise a wait on nsWg_ could see zero and return before the
  // sender had begun.
  nsWg_.Add(1);
  nsTasks_.Go([this, stack] { runPacketSender(stack); });
  return {};
}

void PeerMonitor::runPacketSender(std::shared_ptr<netstack::Stack> stack) {
  logger::Debug("Probe stack packet sender started");
  while (true) {
    auto packet = stack->ReadOutbound(nsCtx_);
    // An error from ReadOutbound is the way out of the loop; nsCtx_ is passed in so that
    // cancelling it ends a wait on an empty queue.
    if (!packet.ok()) break;
    // Without a middle device the packets are still taken off the queue, but go nowhere.
    if (middleDev_) middleDev_->InjectOutbound(std::move(*packet));
  }
  // Whatever is still queued stays unsent.
  size_t dropped = 0;
  while (stack->TryReadOutbound()) dropped++;
  logger::Debug("Probe stack packet sender stopped (%d packets left unsent)", dropped);
  // Comes last, so whoever waits on nsWg_ knows that the sender no longer uses the stack or the
  // device.
  nsWg_.Done();
}

}  // namespace tavren::peers::monitor
