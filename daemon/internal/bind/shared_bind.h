// The one UDP socket of a tunnel run, shared by the userspace WireGuard device (as its UDP binding:
// every datagram it sends leaves obfuscated, every obfuscated datagram received is decoded before it
// sees it), the hole-punch manager and the path tester (plain datagrams through WriteToUDP). The bind
// answers path-test requests on its own and hands path-test responses to a callback. Its socket can be
// swapped while WireGuard keeps running: receive functions wait for the new socket instead of failing.
//
// Sends through the send gate (send_gate.h): a handshake initiation or a plain datagram to a
// destination that never answered is refused ("send queue busy") while the socket's send queue is
// filling and the destination has spent its budget, so that datagrams held for silent neighbours never
// delay the tunnels that work while a new site's first tests still go out; handshake messages and path
// tests received mark their source as answered.
//
// Holds and the socket's life: the creator holds the first reference and the tunnel engine adds one
// (AddRef) for each WireGuard device it creates on the bind. The WireGuard device closes its binding at
// every bring-up (right before Open) and once more when it is closed, and waits each time until the
// receive functions of its previous Open have returned. So that the run's socket survives a rebuild of
// the devices, the binding's Close ends the receive functions of the current Open (its "generation")
// and gives back a device's hold, but never the last reference: only Release, by the holder that
// created the bind, closes the socket, after the devices have been closed.
//
// The socket may be a reuseport group (udp_conn.h): Open then hands out one receive function per
// socket, so datagrams come in on as many threads, each peer's on one of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "daemon/internal/bind/send_gate.h"
#include "daemon/internal/bind/udp_conn.h"
#include "daemon/internal/obfs/obfuscator.h"
#include "platform/base/error.h"
#include "platform/wireguard/conn.h"

namespace tavren::bind {

// The path-test datagram: a 15-byte marker and an 8-byte token, never obfuscated.
inline constexpr std::string_view kTestRequestMarker = "TAVREN_TEST_REQ";
inline constexpr std::string_view kTestResponseMarker = "TAVREN_TEST_RSP";
inline constexpr size_t kTestMarkerSize = 15;
inline constexpr size_t kTestTokenSize = 8;
inline constexpr size_t kTestDatagramSize = kTestMarkerSize + kTestTokenSize;

// Receives path-test responses: the source (IPv4 when it arrived IPv4-mapped) and the 8 token bytes,
// a view into the receive buffer that is valid only during the call.
using MagicResponseCallback = std::function<void(const Endpoint& source, std::span<const uint8_t> token)>;

class SharedBind final : public wireguard::conn::Bind, public std::enable_shared_from_this<SharedBind> {
 public:
  static constexpr int kBatchSize = 128;

  // The socket must be open. A null socket gives "udpConn cannot be nil".
  static Result<std::shared_ptr<SharedBind>> New(std::shared_ptr<UDPConn> udpConn);
  // The same with a given obfuscator (the default one resolves the key from the environment) and the
  // clock of the send gate's budgets.
  static Result<std::shared_ptr<SharedBind>> New(std::shared_ptr<UDPConn> udpConn,
                                                 std::shared_ptr<const obfs::Obfuscator> obfuscator,
                                                 async::Clock& clock = async::RealClock());
  ~SharedBind() override;

  void AddRef();
  // Drops one reference; the last one closes the bind and returns the socket's close error. Below
  // zero the count is repaired to 0 and "SharedBind reference count went negative" returned.
  Error Release();
  int32_t RefCount() const { return refCount_.load(); }
  bool IsClosed() const { return closed_.load(); }
  // The current socket's port, or the last socket's while none is installed.
  uint16_t Port() const;

  // The WireGuard binding.
  Result<wireguard::conn::OpenResult> Open(uint16_t port) override;
  Error Close() override;
  Error SetMark(uint32_t mark) override { return {}; }
  Error Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  Result<Endpoint> ParseEndpoint(std::string_view text) override;
  int BatchSize() override { return kBatchSize; }

  // The socket swap: CloseSocket, then Rebind with a new socket or AbortRebind.
  Result<uint16_t> CloseSocket();
  Error Rebind(std::shared_ptr<UDPConn> newConn);
  void AbortRebind();

  // Sends the bytes as they are (not obfuscated). A destination that never answered is refused with
  // "send queue busy" (kUnavailable) while the send queue is filling and its budget is spent; the
  // caller retries later.
  Result<size_t> WriteToUDP(std::span<const uint8_t> bytes, const Endpoint& addr);
  // Installs the receiver of path-test responses; an empty function clears it.
  void SetMagicResponseCallback(MagicResponseCallback callback);

  // The destination of an endpoint known only by its destination bytes: 6 to 17 bytes give an IPv4
  // address (bytes 0-3) and port (bytes 4-5, least significant first); 18 or more an IPv6 address
  // (0-15) and port (16-17); fewer than 6 nothing.
  static std::optional<Endpoint> DestinationFromBytes(std::span<const uint8_t> dst);

  const obfs::Obfuscator& obfuscator() const { return *obfuscator_; }

  // Replaces the reading of the socket's send-queue level (tests); call before any send.
  using SendQueueProbe = std::function<std::optional<SendQueueLevel>(UDPConn&)>;
  void SetSendQueueProbe(SendQueueProbe probe) { sendQueueProbe_ = std::move(probe); }

 private:
  struct Generation;
  // The sockets one receive function reads: first, first + stride, ...
  struct ReadPart {
    size_t first;
    size_t stride;
  };

  SharedBind(std::shared_ptr<UDPConn> conn, std::shared_ptr<const obfs::Obfuscator> obfuscator, async::Clock& clock);
  Result<int> receive(Generation& gen, ReadPart part, std::span<const std::span<uint8_t>> packets,
                      std::span<size_t> sizes, std::span<Endpoint> eps);
  // Reads what the socket has queued (one system call, at least one datagram), answers and drops path
  // tests, and deobfuscates the rest in one pass; count is how many are left at the front of the spans.
  Error readBatch(UDPConn& conn, Generation& gen, ReadPart part, std::span<const std::span<uint8_t>> packets,
                  std::span<size_t> sizes, std::span<Endpoint> eps, size_t& count);
  // True when the datagram was a path-test datagram (answered or handed to the callback).
  bool handlePathTest(std::span<const uint8_t> d, const Endpoint& src);
  Error closeBind();
  // The send gate's verdict for a datagram that may be background traffic.
  bool admit(UDPConn& conn, const Endpoint& dst);

  mutable std::shared_mutex mu_;  // guards udpConn_, port_, rebinding_, gen_
  std::shared_ptr<UDPConn> udpConn_;
  uint16_t port_ = 0;
  bool rebinding_ = false;
  std::shared_ptr<Generation> gen_;            // the receive functions of the current Open
  std::condition_variable_any rebindingCond_;  // waited on with mu_ held exclusively

  std::atomic<int32_t> refCount_{1};
  std::atomic<bool> closed_{false};
  const std::shared_ptr<const obfs::Obfuscator> obfuscator_;
  std::atomic<std::shared_ptr<const MagicResponseCallback>> magicResponseCallback_;
  SendGate gate_;
  SendQueueProbe sendQueueProbe_;
};

}  // namespace tavren::bind
