/*
 * A small in-process IP stack: endpoints hand payloads to the stack, which builds UDP or ICMP echo
 * packets and either loops them back to a local address or queues them for the reader of the
 * outbound link. Inbound packets are validated, matched against the binding table and put on an
 * endpoint's bounded queue, where readers wait. Stack and endpoints refer to each other weakly, so
 * neither keeps the other alive. Where an endpoint lock and the stack lock are held together, the
 * endpoint's is taken first; the link queue has its own lock.
 */
#include "platform/netstack/stack.h"

#include <algorithm>
#include <random>

#include "platform/base/format.h"
#include "platform/packet/ip.h"

namespace tavren::netstack {

using packet::BuildICMPEcho;
using packet::BuildIPv4;
using packet::BuildUDP;
using packet::InternetChecksum;
using packet::ParseICMPEcho;
using packet::ParseIPHeader;
using packet::ParseUDP;
using packet::Store16;
using packet::kICMPEchoReply;
using packet::kICMPEchoRequest;
using packet::kICMPHeader;
using packet::kIPv4MinHeader;
using packet::kIPv6Header;
using packet::kProtoICMP;
using packet::kProtoUDP;
using packet::kUDPHeader;

namespace {

// A function-local static is built on first use, thread-safely, so callers share one object and do
// not depend on static initialisation order.
const Error& ErrCanceledOp() {
  static const Error e = Error::New("operation canceled", ErrorKind::kCanceled);
  return e;
}
const Error& ErrStackClosed() {
  static const Error e = Error::New("stack is closed", ErrorKind::kClosed);
  return e;
}
const Error& ErrLinkClosed() {
  static const Error e = Error::New("link endpoint is closed", ErrorKind::kClosed);
  return e;
}
Error NoRoute(const IPAddr& dst) {
  return base::KindErrorf(ErrorKind::kUnavailable, "no route to host %s", dst.String());
}

// A default time point stands for no limit, so each deadline check compares with it before looking
// at the clock.
constexpr async::TimePoint kNoDeadline{};
// Echo requests to ourselves produce replies to ourselves; bound the chain.
constexpr int kMaxLocalDepth = 4;

}  // namespace

const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout", ErrorKind::kTimeout);
  return e;
}
const Error& ErrClosed() {
  static const Error e = Error::New("endpoint is closed", ErrorKind::kClosed);
  return e;
}

// ---------------------------------------------------------------------------------------------
// Endpoint

Endpoint::Endpoint(std::shared_ptr<Stack> stack, uint8_t proto)
    : stack_(stack), clock_(&stack->clock()), queueLimit_(stack->opts_.receive_queue), proto_(proto) {}

Endpoint::~Endpoint() {
  // The lock fails when the stack was destroyed first; there is then no binding table left to
  // clean up.
  if (auto s = stack_.lock()) s->Unbind(this);
}

std::shared_ptr<Stack> Endpoint::StackRef() const { return stack_.lock(); }

AddrPort Endpoint::LocalAddr() const {
  std::lock_guard lk(mu_);
  return local_;
}

AddrPort Endpoint::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return remote_;
}

void Endpoint::SetDeadline(async::TimePoint t) {
  std::lock_guard lk(mu_);
  readDeadline_ = writeDeadline_ = t;
  // The generation count is what releases a reader blocked under the old deadline. Its predicate
  // compares the count, so a bare notify would find nothing changed and send it back to waiting.
  ++deadlineGen_;
  cv_.notify_all();
}

void Endpoint::SetReadDeadline(async::TimePoint t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
  ++deadlineGen_;
  cv_.notify_all();
}

// Needs no generation bump or notify, since no writer sleeps on this deadline: CheckWrite compares
// it once at the start of a write.
void Endpoint::SetWriteDeadline(async::TimePoint t) {
  std::lock_guard lk(mu_);
  writeDeadline_ = t;
}

bool Endpoint::Readable() const {
  std::lock_guard lk(mu_);
  return !queue_.empty();
}

bool Endpoint::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// Queued data wins over an expired deadline here, unlike in Pop. True therefore does not promise
// that a following Pop succeeds, and another reader may take the datagram once the lock is
// released.
bool Endpoint::WaitReadable(std::stop_token stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!queue_.empty()) return true;
    if (closed_ || stop.stop_requested()) return false;
    if (readDeadline_ != kNoDeadline && clock_->Now() >= readDeadline_) return false;
    // Taken under the lock, so a deadline changed during the wait makes pred true and the loop
    // computes the remaining time from the new value.
    uint64_t gen = deadlineGen_;
    auto pred = [&] { return closed_ || !queue_.empty() || deadlineGen_ != gen; };
    if (readDeadline_ != kNoDeadline) clock_->WaitFor(lk, cv_, readDeadline_ - clock_->Now(), pred, stop);
    else cv_.wait(lk, stop, pred);
  }
}

// The order of the checks decides the result: closed beats timeout, timeout beats a queued
// datagram, and a queued datagram beats cancellation. With the deadline past and two datagrams
// queued, the caller gets ErrTimeout and both stay queued; with only a stop requested, it still
// gets the first.
Result<Endpoint::Datagram> Endpoint::Pop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return ErrClosed();
    if (readDeadline_ != kNoDeadline && clock_->Now() >= readDeadline_) return ErrTimeout();
    if (!queue_.empty()) {
      Datagram d = std::move(queue_.front());
      queue_.pop_front();
      return d;
    }
    if (stop.stop_requested()) return ErrCanceledOp();
    uint64_t gen = deadlineGen_;
    auto pred = [&] { return closed_ || !queue_.empty() || deadlineGen_ != gen; };
    // The timed wait goes through clock_, so a clock supplied in the options governs it. Its
    // outcome is not inspected, because the loop tests every condition again.
    if (readDeadline_ != kNoDeadline) clock_->WaitFor(lk, cv_, readDeadline_ - clock_->Now(), pred, stop);
    else cv_.wait(lk, stop, pred);
  }
}

// Does not wait for data and ignores the read deadline. An empty optional means nothing was
// queued, while an optional holding 0 can mean that an empty datagram was consumed.
Result<std::optional<size_t>> Endpoint::TryPop(std::span<uint8_t> buf) {
  std::lock_guard lk(mu_);
  if (closed_) return ErrClosed();
  if (queue_.empty()) return std::optional<size_t>();
  const Datagram& d = queue_.front();
  // One call consumes one datagram: 100 bytes read into a 60-byte buffer return 60, and the other
  // 40 are lost. d refers into the queue, so the copy must come before pop_front.
  size_t n = std::min(buf.size(), d.data.size());
  std::copy_n(d.data.begin(), n, buf.begin());
  queue_.pop_front();
  return std::optional<size_t>(n);
}

Error Endpoint::CheckWrite() {
  std::lock_guard lk(mu_);
  if (closed_) return ErrClosed();
  if (writeDeadline_ != kNoDeadline && clock_->Now() >= writeDeadline_) return ErrTimeout();
  return {};
}

// Registering does not fire for datagrams already queued, so a caller should register first and
// then check Readable, or it can miss one that came earlier. The id is the handle that StopNotify
// needs.
uint64_t Endpoint::NotifyReadable(std::function<void()> fn) {
  std::lock_guard lk(notifyMu_);
  uint64_t id = nextNotify_++;
  notify_.emplace(id, std::move(fn));
  return id;
}

void Endpoint::StopNotify(uint64_t id) {
  std::lock_guard lk(notifyMu_);  // waits for a callback running on another thread
  notify_.erase(id);
}

void Endpoint::Deliver(std::vector<uint8_t> data, const AddrPort& from) {
  {
    std::lock_guard lk(mu_);
    // When the queue is full the new datagram is lost and the older ones stay. The test shares a
    // lock with the push, so the queue cannot grow past queueLimit_.
    if (closed_ || queue_.size() >= queueLimit_) {
      if (auto s = stack_.lock()) s->inDropped_++;
      return;
    }
    queue_.push_back(Datagram{std::move(data), from});
    cv_.notify_all();
  }
  if (auto s = stack_.lock()) s->inDelivered_++;
  // mu_ is released by now, so a callback can read from this endpoint.
  std::lock_guard nl(notifyMu_);
  if (notify_.empty()) return;
  // The ids are copied first because a callback may erase entries, which would invalidate an
  // iterator over the map. Looking each id up again skips one removed by an earlier callback, and
  // one added meanwhile waits for the next datagram.
  std::vector<uint64_t> ids;
  for (auto& [id, fn] : notify_) ids.push_back(id);
  for (uint64_t id : ids) {
    auto it = notify_.find(id);
    if (it == notify_.end()) continue;
    auto fn = it->second;  // a callback may StopNotify itself while it runs
    fn();
  }
}

// Queued datagrams are thrown away, so readers see ErrClosed rather than leftovers. Every blocked
// reader has to wake, hence notify_all.
void Endpoint::MarkClosed() {
  std::lock_guard lk(mu_);
  closed_ = true;
  queue_.clear();
  cv_.notify_all();
}

// A second call does no harm: the flag is already set and Unbind finds no entry. After the first,
// the port can be bound again.
Error Endpoint::Close() {
  MarkClosed();
  if (auto s = stack_.lock()) s->Unbind(this);
  return {};
}

// ---------------------------------------------------------------------------------------------
// UDPConn

Result<size_t> UDPConn::Read(std::span<uint8_t> buf, std::stop_token stop) { return ReadFrom(buf, nullptr, stop); }

// Pop has already taken the datagram off the queue, so whatever does not fit in buf is gone. from
// may be null, as Read passes it.
Result<size_t> UDPConn::ReadFrom(std::span<uint8_t> buf, AddrPort* from, std::stop_token stop) {
  auto d = Pop(stop);
  if (!d.ok()) return d.error();
  size_t n = std::min(buf.size(), d->data.size());
  std::copy_n(d->data.begin(), n, buf.begin());
  if (from) *from = d->from;
  return n;
}

Result<std::optional<size_t>> UDPConn::TryRead(std::span<uint8_t> buf) { return TryPop(buf); }

Result<size_t> UDPConn::Write(std::span<const uint8_t> payload) {
  AddrPort remote = RemoteAddr();
  if (!remote.addr.IsValid()) return Error::New("write: not connected", ErrorKind::kInvalid);
  return WriteTo(payload, remote);
}

Result<size_t> UDPConn::WriteTo(std::span<const uint8_t> payload, const AddrPort& to_in) {
  AddrPort to{to_in.addr.Unmap(), to_in.port};
  if (auto err = CheckWrite()) return err;
  if (!to.addr.IsValid() || to.addr.IsUnspecified() || to.port == 0)
    return base::KindErrorf(ErrorKind::kInvalid, "write: invalid destination %s", to.String());
  auto stack = StackRef();
  if (!stack) return ErrStackClosed();
  AddrPort local = LocalAddr();
  AddrPort src{local.addr, local.port};
  if (!src.addr.IsValid() || src.addr.IsUnspecified()) {
    if (src.addr.IsValid() && src.addr.Is4() != to.addr.Is4())
      return base::KindErrorf(ErrorKind::kInvalid, "write: address family mismatch for %s", to.String());
    std::optional<IPAddr> a;
    {
      // SourceFor reads the address list and needs this lock. The block ends before SendUDP,
      // because Transmit takes the same lock.
      std::lock_guard lk(stack->mu_);
      a = stack->SourceFor(to.addr);
    }
    if (!a) return NoRoute(to.addr);
    src.addr = *a;
  } else if (src.addr.Is4() != to.addr.Is4()) {
    return base::KindErrorf(ErrorKind::kInvalid, "write: address family mismatch for %s", to.String());
  }
  if (auto err = stack->SendUDP(src, to, payload)) return err;
  // Success means the stack accepted the datagram, not that it left: a full outbound queue drops
  // it without an error.
  return payload.size();
}

// ---------------------------------------------------------------------------------------------
// ICMPEndpoint

Error ICMPEndpoint::Bind(const IPAddr& local_in) {
  IPAddr local = local_in.Unmap();
  if (!local.Is4())
    return base::KindErrorf(ErrorKind::kInvalid, "bind %s: ICMP endpoints need an IPv4 address", local.String());
  auto stack = StackRef();
  if (!stack) return ErrStackClosed();
  // Held until local_ and bound_ are set, so two concurrent calls cannot both pass the bound_
  // check. The stack lock nests inside it.
  std::lock_guard lk(mu_);
  if (closed_) return ErrClosed();
  if (bound_) return Error::New("bind: endpoint already bound", ErrorKind::kInvalid);
  std::lock_guard slk(stack->mu_);
  if (stack->closed_) return ErrStackClosed();
  if (!stack->IsLocal(local))
    return base::KindErrorf(ErrorKind::kInvalid, "bind %s: address not available", local.String());
  // Port 0 asks BindLocked to choose a free echo identifier, which ICMP bindings keep in the port
  // field.
  auto bound = stack->BindLocked(shared_from_this(), kProtoICMP, AddrPort{local, 0});
  if (!bound.ok()) return bound.error();
  local_ = *bound;
  bound_ = true;
  return {};
}

Error ICMPEndpoint::Connect(const IPAddr& remote_in) {
  IPAddr remote = remote_in.Unmap();
  if (!remote.Is4() || remote.IsUnspecified())
    return base::KindErrorf(ErrorKind::kInvalid, "connect %s: ICMP endpoints need an IPv4 address", remote.String());
  auto stack = StackRef();
  if (!stack) return ErrStackClosed();
  std::optional<IPAddr> src;
  {
    // This scope has to end before Bind, which takes the stack lock itself.
    std::lock_guard slk(stack->mu_);
    if (!stack->IsLocal(remote) && !stack->route4_) return NoRoute(remote);
    src = stack->SourceFor(remote);
  }
  // Port 0 marks an unbound endpoint, since the identifiers given out start at 1. An endpoint that
  // is already bound keeps its address and identifier.
  if (!LocalAddr().port) {
    if (!src) return NoRoute(remote);
    if (auto err = Bind(*src)) return err;
  }
  std::lock_guard lk(mu_);
  if (closed_) return ErrClosed();
  // Port 0 matches the remote that Receive builds for an echo reply, so the comparison in Lookup
  // can succeed. Write uses remote_, while Lookup uses the copy that SetRemote puts in the table.
  remote_ = AddrPort{remote, 0};
  stack->SetRemote(this, remote_);
  return {};
}

Result<size_t> ICMPEndpoint::Write(std::span<const uint8_t> message) {
  AddrPort remote = RemoteAddr();
  if (!remote.addr.IsValid()) return Error::New("write: not connected", ErrorKind::kInvalid);
  return WriteTo(message, remote.addr);
}

Result<size_t> ICMPEndpoint::WriteTo(std::span<const uint8_t> message, const IPAddr& to_in) {
  IPAddr to = to_in.Unmap();
  if (auto err = CheckWrite()) return err;
  // The length check also protects SendICMP, which writes bytes 2 to 5 of the message without
  // testing its size.
  if (message.size() < kICMPHeader || message[0] != kICMPEchoRequest)
    return Error::New("write: not an ICMP echo request", ErrorKind::kInvalid);
  if (!to.Is4() || to.IsUnspecified())
    return base::KindErrorf(ErrorKind::kInvalid, "write: invalid destination %s", to.String());
  if (!LocalAddr().port) {
    auto stack = StackRef();
    if (!stack) return ErrStackClosed();
    std::optional<IPAddr> src;
    {
      std::lock_guard slk(stack->mu_);
      src = stack->SourceFor(to);
    }
    if (!src) return NoRoute(to);
    if (auto err = Bind(*src)) return err;
  }
  auto stack = StackRef();
  if (!stack) return ErrStackClosed();
  AddrPort local = LocalAddr();
  // The bound identifier replaces the one in the caller's message. Replies echo it back, and
  // Receive finds this endpoint by it.
  if (auto err = stack->SendICMP(local.addr, to, local.port, message)) return err;
  return message.size();
}

Result<size_t> ICMPEndpoint::Read(std::span<uint8_t> buf, std::stop_token stop) { return ReadFrom(buf, nullptr, stop); }

Result<std::optional<size_t>> ICMPEndpoint::TryRead(std::span<uint8_t> buf) { return TryPop(buf); }

Result<size_t> ICMPEndpoint::ReadFrom(std::span<uint8_t> buf, IPAddr* from, std::stop_token stop) {
  auto d = Pop(stop);
  if (!d.ok()) return d.error();
  size_t n = std::min(buf.size(), d->data.size());
  std::copy_n(d->data.begin(), n, buf.begin());
  if (from) *from = d->from.addr;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Stack

std::shared_ptr<Stack> Stack::New(Options options) { return std::shared_ptr<Stack>(new Stack(options)); }

Stack::Stack(Options options) : opts_(options), clock_(options.clock ? options.clock : &async::RealClock()) {
  // Together these two lines keep the port range non-empty and free of port 0, so BindLocked never
  // divides by a zero span. A range of 5000 to 4000, for example, becomes 5000 to 5000.
  if (opts_.ephemeral_first == 0) opts_.ephemeral_first = 1;
  if (opts_.ephemeral_last < opts_.ephemeral_first) opts_.ephemeral_last = opts_.ephemeral_first;
  std::random_device rd;
  // Random starting points make it unlikely that a new stack repeats the port and identifier
  // sequence of an earlier one.
  portSeed_ = rd();
  nextIdent_ = static_cast<uint16_t>(rd());
  ipId_ = static_cast<uint16_t>(rd());
}

Stack::~Stack() { Close(); }

Error Stack::AddAddress(const IPAddr& addr_in) {
  IPAddr addr = addr_in.Unmap();
  if (!addr.IsValid() || addr.IsUnspecified())
    return base::KindErrorf(ErrorKind::kInvalid, "invalid address %s", addr.String());
  std::lock_guard lk(mu_);
  if (closed_) return ErrStackClosed();
  if (std::find(addrs_.begin(), addrs_.end(), addr) != addrs_.end())
    return base::KindErrorf(ErrorKind::kExists, "duplicate address %s", addr.String());
  addrs_.push_back(addr);
  return {};
}

// Bindings are left alone: an endpoint on this address stays in the table, but Receive drops
// packets for it because the address is no longer local.
Error Stack::RemoveAddress(const IPAddr& addr_in) {
  IPAddr addr = addr_in.Unmap();
  std::lock_guard lk(mu_);
  auto it = std::find(addrs_.begin(), addrs_.end(), addr);
  if (it == addrs_.end()) return base::KindErrorf(ErrorKind::kNotFound, "address %s not found", addr.String());
  addrs_.erase(it);
  return {};
}

bool Stack::HasAddress(const IPAddr& addr) const {
  std::lock_guard lk(mu_);
  return IsLocal(addr.Unmap());
}

std::vector<IPAddr> Stack::Addresses() const {
  std::lock_guard lk(mu_);
  return addrs_;
}

// Values other than 4 and 6 have no effect.
void Stack::AddDefaultRoute(int family) {
  std::lock_guard lk(mu_);
  if (family == 4) route4_ = true;
  if (family == 6) route6_ = true;
}

// Reads the address list without locking, so the caller must hold mu_. The same holds for
// SourceFor, LocalAddrOK, PortFree, Lookup and BindLocked.
bool Stack::IsLocal(const IPAddr& addr) const { return std::find(addrs_.begin(), addrs_.end(), addr) != addrs_.end(); }

std::optional<IPAddr> Stack::SourceFor(const IPAddr& dst) const {
  for (const auto& a : addrs_)
    if (a.Is4() == dst.Is4()) return a;
  return std::nullopt;
}

bool Stack::LocalAddrOK(const IPAddr& addr) const { return !addr.IsValid() || addr.IsUnspecified() || IsLocal(addr); }

namespace {
// Whether a binding on `a` serves packets to `b` or the other way round (the two would share traffic).
bool Overlaps(const IPAddr& a, const IPAddr& b) {
  if (!a.IsValid() || !b.IsValid()) return true;
  if (a.Is4() != b.Is4()) return false;
  return a.IsUnspecified() || b.IsUnspecified() || a == b;
}
// Whether a binding on `bound` takes packets addressed to `dst`.
bool Serves(const IPAddr& bound, const IPAddr& dst) {
  if (!bound.IsValid()) return true;
  if (bound.Is4() != dst.Is4()) return false;
  return bound.IsUnspecified() || bound == dst;
}
}  // namespace

// Remotes play no part, so two dialed endpoints cannot share one local address and port even when
// their peers differ.
bool Stack::PortFree(uint8_t proto, const AddrPort& local) const {
  for (const auto& b : bindings_)
    if (b.proto == proto && b.local.port == local.port && Overlaps(b.local.addr, local.addr)) return false;
  return true;
}

// On success the new entry is the last one in bindings_, which DialUDP relies on, and the returned
// address carries the port actually chosen.
Result<AddrPort> Stack::BindLocked(const std::shared_ptr<Endpoint>& ep, uint8_t proto, AddrPort local) {
  if (local.port == 0) {
    uint32_t first = proto == kProtoICMP ? 1 : opts_.ephemeral_first;
    uint32_t last = proto == kProtoICMP ? 65535 : opts_.ephemeral_last;
    uint32_t span = last - first + 1;
    // The shift drops the low bits, which are the least random ones of a linear congruential
    // generator. ICMP identifiers simply count upward.
    uint32_t start = proto == kProtoICMP ? nextIdent_++ : (portSeed_ = portSeed_ * 1103515245u + 12345u) >> 8;
    bool found = false;
    for (uint32_t i = 0; i < span; i++) {
      // Each port in the range is tried once, wrapping at the end. With ports 100 to 102 and start
      // 7, the order is 101, 102, 100.
      uint16_t p = static_cast<uint16_t>(first + (start + i) % span);
      if (PortFree(proto, AddrPort{local.addr, p})) {
        local.port = p;
        found = true;
        break;
      }
    }
    if (!found) return Error::New("no free port", ErrorKind::kUnavailable);
  } else if (!PortFree(proto, local)) {
    return base::KindErrorf(ErrorKind::kExists, "port %d is in use", local.port);
  }
  // The raw pointer is kept beside the weak one so that Unbind still works from the endpoint's
  // destructor, when the weak reference has already expired.
  bindings_.push_back(Binding{ep.get(), ep, proto, local, {}});
  return local;
}

void Stack::SetRemote(const Endpoint* ep, const AddrPort& remote) {
  std::lock_guard lk(mu_);
  for (auto& b : bindings_)
    if (b.key == ep) b.remote = remote;
}

void Stack::Unbind(const Endpoint* ep) {
  std::lock_guard lk(mu_);
  std::erase_if(bindings_, [&](const Binding& b) { return b.key == ep; });
}

// Picks the most specific binding: a matching remote scores 2 and a concrete local address 1, so a
// connected endpoint on a concrete address scores 3 and a wildcard listener 0. A binding with a
// different remote is skipped entirely. On a tie the earlier one wins.
std::shared_ptr<Endpoint> Stack::Lookup(uint8_t proto, const AddrPort& local, const AddrPort& remote) const {
  const Binding* best = nullptr;
  int best_score = -1;
  for (const auto& b : bindings_) {
    if (b.proto != proto || b.local.port != local.port || !Serves(b.local.addr, local.addr)) continue;
    int score = 0;
    if (b.remote.addr.IsValid()) {
      if (b.remote != remote) continue;
      score += 2;
    }
    if (b.local.addr.IsValid() && !b.local.addr.IsUnspecified()) score += 1;
    if (score > best_score) {
      best = &b;
      best_score = score;
    }
  }
  // The reference may have expired when an endpoint is being destroyed but has not yet unbound;
  // the null result then counts as a drop. Otherwise it keeps the endpoint alive through Deliver.
  return best ? best->ep.lock() : nullptr;
}

Result<std::shared_ptr<UDPConn>> Stack::ListenUDP(const AddrPort& local_in) {
  AddrPort local{local_in.addr.Unmap(), local_in.port};
  // Made before the lock: an endpoint that fails to bind unbinds (locks) in its destructor.
  auto ep = std::shared_ptr<UDPConn>(new UDPConn(shared_from_this(), kProtoUDP));
  std::lock_guard lk(mu_);
  if (closed_) return ErrStackClosed();
  if (!LocalAddrOK(local.addr))
    return base::KindErrorf(ErrorKind::kInvalid, "bind %s: address not available", local.String());
  auto bound = BindLocked(ep, kProtoUDP, local);
  if (!bound.ok()) return bound.error();
  // Written without the endpoint's own lock, because Receive cannot find ep until mu_ is released
  // and the caller does not have it yet.
  ep->local_ = *bound;
  ep->bound_ = true;
  return ep;
}

Result<std::shared_ptr<UDPConn>> Stack::DialUDP(const AddrPort& local_in, const AddrPort& remote_in) {
  AddrPort local{local_in.addr.Unmap(), local_in.port};
  AddrPort remote{remote_in.addr.Unmap(), remote_in.port};
  if (!remote.addr.IsValid() || remote.addr.IsUnspecified() || remote.port == 0)
    return base::KindErrorf(ErrorKind::kInvalid, "dial %s: invalid remote address", remote.String());
  auto ep = std::shared_ptr<UDPConn>(new UDPConn(shared_from_this(), kProtoUDP));
  std::lock_guard lk(mu_);
  if (closed_) return ErrStackClosed();
  // Unlike ListenUDP, a wildcard is replaced by a concrete address here, so the source stays the
  // same for the life of the connection.
  if (!local.addr.IsValid() || local.addr.IsUnspecified()) {
    auto src = SourceFor(remote.addr);
    if (!src) return base::KindErrorf(ErrorKind::kUnavailable, "dial %s: no local address", remote.String());
    local.addr = *src;
  } else if (local.addr.Is4() != remote.addr.Is4()) {
    return base::KindErrorf(ErrorKind::kInvalid, "dial %s: address family mismatch", remote.String());
  } else if (!IsLocal(local.addr)) {
    return base::KindErrorf(ErrorKind::kInvalid, "bind %s: address not available", local.String());
  }
  // Checked here so that an unreachable peer fails at dial time. Transmit decides again for each
  // packet, since local addresses can change later.
  if (!IsLocal(remote.addr) && !(remote.addr.Is4() ? route4_ : route6_)) return NoRoute(remote.addr);
  auto bound = BindLocked(ep, kProtoUDP, local);
  if (!bound.ok()) return bound.error();
  // BindLocked has just appended this entry and mu_ has been held since, so back() is the binding
  // of ep.
  bindings_.back().remote = remote;
  ep->local_ = *bound;
  ep->remote_ = remote;
  ep->bound_ = true;
  return ep;
}

Result<std::shared_ptr<ICMPEndpoint>> Stack::NewICMPEndpoint() {
  if (!opts_.icmp) return Error::New("ICMP is not enabled on this stack", ErrorKind::kUnavailable);
  std::lock_guard lk(mu_);
  if (closed_) return ErrStackClosed();
  // The endpoint starts unbound, and takes an identifier on Bind or on its first Connect or
  // WriteTo.
  return std::shared_ptr<ICMPEndpoint>(new ICMPEndpoint(shared_from_this(), kProtoICMP));
}

Error Stack::SendUDP(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload) {
  size_t hdr = (src.addr.Is4() ? kIPv4MinHeader : kIPv6Header) + kUDPHeader;
  // Nothing is fragmented, so headers and payload must fit in one MTU. With an MTU of 1500, IPv4
  // leaves 1500 - 28 = 1472 payload bytes and IPv6 leaves 1452.
  if (hdr + payload.size() > static_cast<size_t>(opts_.mtu) || payload.size() > 65535 - hdr)
    return base::KindErrorf(ErrorKind::kInvalid, "write: message too long (%d bytes)", payload.size());
  return Transmit(BuildUDP(src, dst, payload, ipId_++), dst.addr);
}

Error Stack::SendICMP(const IPAddr& src, const IPAddr& dst, uint16_t ident, std::span<const uint8_t> message) {
  if (kIPv4MinHeader + message.size() > static_cast<size_t>(opts_.mtu))
    return base::KindErrorf(ErrorKind::kInvalid, "write: message too long (%d bytes)", message.size());
  std::vector<uint8_t> m(message.begin(), message.end());
  Store16(&m[4], ident);
  // The checksum field must be zero while the sum is computed, and the sum must follow the new
  // identifier, which it covers.
  Store16(&m[2], 0);
  Store16(&m[2], InternetChecksum(m));
  return Transmit(BuildIPv4(src, dst, kProtoICMP, m, ipId_++), dst);
}

Error Stack::Transmit(std::vector<uint8_t> packet, const IPAddr& dst) {
  bool local, routed;
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrStackClosed();
    local = IsLocal(dst);
    routed = dst.Is4() ? route4_ : route6_;
  }
  if (local) {
    // Loopback runs the whole receive path, callbacks included, on the sender's thread before the
    // write returns, so mu_ has been released first. A packet dropped there shows up in the
    // counters, not in the returned error.
    Receive(packet, 1);
    return {};
  }
  if (!routed) return NoRoute(dst);
  std::lock_guard lk(linkMu_);
  // A closed link is treated like a full one: the packet is counted as dropped and the sender sees
  // success.
  if (linkClosed_ || outbound_.size() >= opts_.outbound_queue) {
    outDropped_++;
    return {};  // a full link drops, as a full NIC queue would; the sender learns of it by time-out
  }
  outbound_.push_back(std::move(packet));
  outSent_++;
  linkCv_.notify_one();
  return {};
}

void Stack::InjectInbound(std::span<const uint8_t> packet) { Receive(packet, 0); }

void Stack::Receive(std::span<const uint8_t> packet, int depth) {
  auto drop = [&] { inDropped_++; };
  auto h = ParseIPHeader(packet);
  // Fragments are refused because nothing here reassembles them.
  if (!h || h->IsFragment()) return drop();
  // Declared outside the locked blocks so that the endpoint outlives them, and Deliver runs
  // without the stack lock.
  std::shared_ptr<Endpoint> ep;
  AddrPort from;
  std::vector<uint8_t> data;
  if (h->proto == kProtoUDP) {
    auto d = ParseUDP(packet);
    if (!d) return drop();
    std::lock_guard lk(mu_);
    if (closed_ || !IsLocal(h->dst)) return drop();
    ep = Lookup(kProtoUDP, d->dst, d->src);
    from = d->src;
    // Copied because the view belongs to the caller and the datagram may wait in a queue after
    // this call returns.
    data.assign(d->payload.begin(), d->payload.end());
  } else if (h->proto == kProtoICMP && h->version == 4 && opts_.icmp) {
    // The length comes from the header, not from the packet size, so trailing link padding stays
    // out of the ICMP checksum.
    auto msg = packet.subspan(h->header_len, h->total_len - h->header_len);
    auto echo = ParseICMPEcho(msg);
    if (!echo || echo->code != 0) return drop();
    {
      std::lock_guard lk(mu_);
      if (closed_ || !IsLocal(h->dst)) return drop();
      if (echo->type == kICMPEchoReply) ep = Lookup(kProtoICMP, AddrPort{h->dst, echo->ident}, AddrPort{h->src, 0});
    }
    // The stack answers requests itself, without any endpoint. The lock was released above because
    // Transmit takes it again.
    if (echo->type == kICMPEchoRequest) {
      if (depth >= kMaxLocalDepth || h->src.IsUnspecified()) return drop();
      auto reply = BuildICMPEcho(kICMPEchoReply, echo->ident, echo->seq, echo->payload);
      inDelivered_++;
      // An echo reply that cannot go out is lost like any datagram; the asker times out.
      (void)Transmit(BuildIPv4(h->dst, h->src, kProtoICMP, reply, ipId_++), h->src);
      return;
    }
    from = AddrPort{h->src, 0};
    // ICMP readers get the whole message with its header, whereas UDP readers get the payload
    // alone.
    data.assign(msg.begin(), msg.end());
  } else {
    return drop();
  }
  if (!ep) return drop();
  ep->Deliver(std::move(data), from);
}

Result<std::vector<uint8_t>> Stack::ReadOutbound(std::stop_token stop) {
  std::unique_lock lk(linkMu_);
  linkCv_.wait(lk, stop, [&] { return linkClosed_ || !outbound_.empty(); });
  if (linkClosed_) return ErrLinkClosed();
  // A stop request wins over a waiting packet, which stays queued for the next reader.
  if (stop.stop_requested() || outbound_.empty()) return ErrCanceledOp();
  auto p = std::move(outbound_.front());
  outbound_.pop_front();
  return p;
}

std::optional<std::vector<uint8_t>> Stack::TryReadOutbound() {
  std::lock_guard lk(linkMu_);
  if (outbound_.empty()) return std::nullopt;
  auto p = std::move(outbound_.front());
  outbound_.pop_front();
  return p;
}

size_t Stack::OutboundQueued() const {
  std::lock_guard lk(linkMu_);
  return outbound_.size();
}

// Packets still queued are discarded without being counted as dropped, and every blocked
// ReadOutbound wakes with ErrLinkClosed.
void Stack::CloseLink() {
  std::lock_guard lk(linkMu_);
  linkClosed_ = true;
  outbound_.clear();
  linkCv_.notify_all();
}

void Stack::Close() {
  std::vector<std::shared_ptr<Endpoint>> eps;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Strong references are collected under the lock and used after it. Marking endpoints while
    // holding mu_ would reverse the order Bind uses, endpoint first, and could deadlock.
    for (auto& b : bindings_)
      if (auto ep = b.ep.lock()) eps.push_back(std::move(ep));
    bindings_.clear();
  }
  for (auto& ep : eps) ep->MarkClosed();
  CloseLink();
}

bool Stack::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Stats Stack::GetStats() const {
  // The four counters are loaded one by one, so under traffic they need not describe the same
  // instant.
  return Stats{inDelivered_.load(), inDropped_.load(), outSent_.load(), outDropped_.load()};
}

}  // namespace tavren::netstack
