// A small user-space IP stack without TCP: one interface whose link is an in-memory packet queue,
// host addresses (/32, /128), a default route, and UDP and ICMPv4-echo endpoints. A process runs
// several independent instances (the DNS proxy's, the tunnel DNS path's, the peer monitor's probe
// stack); each is attached to the packet path by its owner:
//
//   auto stack = netstack::Stack::New({.mtu = 1420});
//   stack->AddAddress(local);            // kExists when already present
//   stack->AddDefaultRoute(4);
//   // owner's sender task:   while (auto p = stack->ReadOutbound(ctx)) middle->InjectOutbound(*p);
//   // owner's packet hook:   stack->InjectInbound(packet_bytes);   (copies, never blocks)
//   auto conn = stack->DialUDP({}, server);  // local address and port chosen by the stack
//   conn->SetReadDeadline(clock.Now() + 500ms);
//   auto n = conn->Read(buf);                // kTimeout when the deadline passes
//
// Inbound packets are processed on the injecting thread: parsed, checked (IPv4 header checksum,
// UDP/ICMP checksums), and queued on the endpoint they belong to. Packets to addresses the stack does
// not hold, fragments, IPv6 extension headers, and datagrams without a matching endpoint are dropped
// (counted in Stats). Echo requests to the stack's IPv4 addresses are answered. Packets that the
// stack sends to one of its own addresses are delivered inside the stack and never reach the link.
//
// Addresses given in IPv4-mapped IPv6 form (::ffff:a.b.c.d) are used as the IPv4 address they map,
// everywhere in this API. Everything here is thread-safe. Blocking reads end at the endpoint's read
// deadline (kTimeout), when the stop token is requested (kCanceled), or when the endpoint or the
// stack closes (kClosed).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/base/error.h"
#include "platform/netaddr/addr.h"

namespace tavren::netstack {

// The stack speaks the program's one address type; these are its names here.
using IPAddr = netaddr::Addr;
using AddrPort = netaddr::AddrPort;

class Stack;

struct Options {
  int mtu = 1420;                    // largest packet the stack sends (no fragmentation: larger writes fail)
  size_t outbound_queue = 256;       // packets waiting on the link; more are dropped
  size_t receive_queue = 256;        // datagrams waiting on one endpoint; more are dropped
  bool icmp = true;                  // ICMPv4 echo endpoints and answers to echo requests
  uint16_t ephemeral_first = 49152;  // ports chosen for port 0
  uint16_t ephemeral_last = 65535;
  async::Clock* clock = nullptr;  // deadlines; RealClock() when null
};

struct Stats {
  uint64_t inbound_delivered = 0;  // datagrams queued on an endpoint (also echo requests answered)
  uint64_t inbound_dropped = 0;    // malformed, not for us, fragment, no endpoint, endpoint queue full
  uint64_t outbound_sent = 0;      // packets queued on the link
  uint64_t outbound_dropped = 0;   // link queue full or link closed
};

// What UDP and ICMP endpoints share: addresses, deadlines, the receive queue, readable
// notifications and closing.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  virtual ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The bound address and port (ICMP: the echo identifier); port 0 until bound.
  AddrPort LocalAddr() const;
  // The connected peer; no address when not connected.
  AddrPort RemoteAddr() const;

  // Deadlines on the stack's clock; a default TimePoint clears one. A deadline that has passed makes
  // reads (writes) fail at once with kTimeout, even with data waiting; changing it wakes a blocked read.
  void SetDeadline(async::TimePoint t);
  void SetReadDeadline(async::TimePoint t);
  void SetWriteDeadline(async::TimePoint t);

  // True while a datagram is waiting.
  bool Readable() const;
  // Blocks until a datagram is waiting; false on deadline, stop or close.
  bool WaitReadable(std::stop_token stop = {});
  // Calls fn each time a datagram is queued, on the thread that delivered it, outside the stack's
  // locks; fn must not block. Returns an id for StopNotify. After StopNotify returns, fn is not
  // running and will not run again (fn itself may call StopNotify).
  uint64_t NotifyReadable(std::function<void()> fn);
  void StopNotify(uint64_t id);

  // Releases the port or identifier; wakes blocked reads with kClosed. Harmless twice.
  Error Close();
  bool Closed() const;

 protected:
  struct Datagram {
    std::vector<uint8_t> data;
    AddrPort from;
  };
  Endpoint(std::shared_ptr<Stack> stack, uint8_t proto);
  // Pops one datagram, honouring the read deadline, the stop token and close.
  Result<Datagram> Pop(std::stop_token stop);
  // Copies what fits of the datagram waiting, if any, without blocking and whatever the read deadline;
  // kClosed once closed.
  Result<std::optional<size_t>> TryPop(std::span<uint8_t> buf);
  Error CheckWrite();
  std::shared_ptr<Stack> StackRef() const;

 private:
  friend class Stack;
  void Deliver(std::vector<uint8_t> data, const AddrPort& from);  // from the stack
  void MarkClosed();

  std::weak_ptr<Stack> stack_;
  async::Clock* clock_;
  size_t queueLimit_;
  const uint8_t proto_;

 protected:
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable_any cv_;
  AddrPort local_;
  AddrPort remote_;
  bool bound_ = false;
  bool closed_ = false;
  async::TimePoint readDeadline_{};
  async::TimePoint writeDeadline_{};
  uint64_t deadlineGen_ = 0;
  std::deque<Datagram> queue_;

 private:
  std::recursive_mutex notifyMu_;  // held while callbacks run; StopNotify waits on it
  std::map<uint64_t, std::function<void()>> notify_;
  uint64_t nextNotify_ = 1;
};

// A UDP endpoint: bound (ListenUDP: any remote) or connected (DialUDP: one remote address and port;
// datagrams from anyone else are not delivered to it).
class UDPConn : public Endpoint {
 public:
  // One datagram's payload; a datagram longer than buf is cut (the rest is discarded).
  Result<size_t> Read(std::span<uint8_t> buf, std::stop_token stop = {});
  Result<size_t> ReadFrom(std::span<uint8_t> buf, AddrPort* from, std::stop_token stop = {});
  // The datagram waiting, if any, without blocking (for readers driven by NotifyReadable); the read
  // deadline does not apply. Nothing when none is waiting, kClosed once closed.
  Result<std::optional<size_t>> TryRead(std::span<uint8_t> buf);
  // To the connected remote (kInvalid when not connected).
  Result<size_t> Write(std::span<const uint8_t> payload);
  Result<size_t> WriteTo(std::span<const uint8_t> payload, const AddrPort& to);

 private:
  friend class Stack;
  using Endpoint::Endpoint;
};

// An ICMPv4 echo endpoint ("ping socket"): Bind to one of the stack's addresses assigns it an echo
// identifier (LocalAddr().port); Write sends an echo request whose identifier and checksum the stack
// fills in; Read returns echo replies carrying that identifier, ICMP header first.
class ICMPEndpoint : public Endpoint {
 public:
  // kInvalid when the address is not IPv4 or not one of the stack's addresses.
  Error Bind(const IPAddr& local);
  uint16_t Ident() const { return LocalAddr().port; }
  // Replies only from this address are delivered; Write without destination goes there.
  Error Connect(const IPAddr& remote);
  // `message`: an ICMP echo request, header first (type 8, at least 8 bytes).
  Result<size_t> Write(std::span<const uint8_t> message);
  Result<size_t> WriteTo(std::span<const uint8_t> message, const IPAddr& to);
  Result<size_t> Read(std::span<uint8_t> buf, std::stop_token stop = {});
  Result<size_t> ReadFrom(std::span<uint8_t> buf, IPAddr* from, std::stop_token stop = {});
  // As UDPConn::TryRead.
  Result<std::optional<size_t>> TryRead(std::span<uint8_t> buf);

 private:
  friend class Stack;
  using Endpoint::Endpoint;
};

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  static std::shared_ptr<Stack> New(Options options = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  int MTU() const { return opts_.mtu; }
  async::Clock& clock() const { return *clock_; }

  // ---- interface ----
  // A host address. kExists ("duplicate address") when present, kInvalid for no address or an
  // unspecified one, kClosed after Close.
  Error AddAddress(const IPAddr& addr);
  // kNotFound when absent.
  Error RemoveAddress(const IPAddr& addr);
  bool HasAddress(const IPAddr& addr) const;
  std::vector<IPAddr> Addresses() const;
  // Every destination of the family (4 or 6) goes out through the link. Without it, sending to an
  // address the stack does not hold fails with kUnavailable ("no route to host").
  void AddDefaultRoute(int family);

  // ---- link ----
  // Hands one whole IP packet (header first) to the stack as received from the link. The bytes are
  // copied; the call never blocks.
  void InjectInbound(std::span<const uint8_t> packet);
  // The next packet the stack sent, waiting for one. kCanceled when stop is requested, kClosed once
  // the link or the stack is closed.
  Result<std::vector<uint8_t>> ReadOutbound(std::stop_token stop = {});
  Result<std::vector<uint8_t>> ReadOutbound(const async::Context& ctx) { return ReadOutbound(ctx.token()); }
  // Without waiting; nullopt when none is queued.
  std::optional<std::vector<uint8_t>> TryReadOutbound();
  size_t OutboundQueued() const;
  // Drops what is queued and every later outbound packet; readers get kClosed.
  void CloseLink();

  // ---- endpoints ----
  // A bound UDP endpoint. The address may be unspecified (any of the stack's addresses of that
  // family, or of both families when no address is given); port 0 picks a free ephemeral port.
  // kInvalid when the address is not the stack's, kExists when the port is taken.
  Result<std::shared_ptr<UDPConn>> ListenUDP(const AddrPort& local);
  // A connected UDP endpoint. With no local address the stack picks one of its addresses of the
  // remote's family; with port 0 a free ephemeral port. kUnavailable without a route or address.
  Result<std::shared_ptr<UDPConn>> DialUDP(const AddrPort& local, const AddrPort& remote);
  // kUnavailable when the stack was built without ICMP.
  Result<std::shared_ptr<ICMPEndpoint>> NewICMPEndpoint();

  // Closes every endpoint and the link; later calls fail with kClosed. Harmless twice.
  void Close();
  bool Closed() const;

  Stats GetStats() const;

 private:
  friend class Endpoint;
  friend class UDPConn;
  friend class ICMPEndpoint;
  explicit Stack(Options options);

  struct Binding {
    const Endpoint* key;
    std::weak_ptr<Endpoint> ep;  // an endpoint dropped without Close unbinds in its destructor
    uint8_t proto;
    AddrPort local;   // addr may be no address (any family) or unspecified (any of one family)
    AddrPort remote;  // no address: not connected
  };

  // Registers ep at local (port 0 picks one); returns the bound address.
  Result<AddrPort> BindLocked(const std::shared_ptr<Endpoint>& ep, uint8_t proto, AddrPort local);
  bool PortFree(uint8_t proto, const AddrPort& local) const;
  bool LocalAddrOK(const IPAddr& addr) const;
  bool IsLocal(const IPAddr& addr) const;
  std::optional<IPAddr> SourceFor(const IPAddr& dst) const;
  void SetRemote(const Endpoint* ep, const AddrPort& remote);
  void Unbind(const Endpoint* ep);
  std::shared_ptr<Endpoint> Lookup(uint8_t proto, const AddrPort& local, const AddrPort& remote) const;

  Error SendUDP(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload);
  Error SendICMP(const IPAddr& src, const IPAddr& dst, uint16_t ident, std::span<const uint8_t> message);
  // Routes one packet: to the stack itself, to the link, or nowhere (error).
  Error Transmit(std::vector<uint8_t> packet, const IPAddr& dst);
  void Receive(std::span<const uint8_t> packet, int depth);

  Options opts_;
  async::Clock* clock_;

  mutable std::mutex mu_;  // guards the fields below; innermost but for the endpoints' own locks
  std::vector<IPAddr> addrs_;
  bool route4_ = false;
  bool route6_ = false;
  bool closed_ = false;
  std::vector<Binding> bindings_;
  uint16_t nextIdent_;
  uint32_t portSeed_;
  std::atomic<uint16_t> ipId_{0};

  mutable std::mutex linkMu_;  // guards the outbound queue
  std::condition_variable_any linkCv_;
  std::deque<std::vector<uint8_t>> outbound_;
  bool linkClosed_ = false;

  std::atomic<uint64_t> inDelivered_{0}, inDropped_{0}, outSent_{0}, outDropped_{0};
};

// Error kinds the stack reports, for callers that test with Is().
const Error& ErrTimeout();  // "i/o timeout", kTimeout
const Error& ErrClosed();   // "endpoint is closed", kClosed

}  // namespace tavren::netstack
