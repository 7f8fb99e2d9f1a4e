// A UDP socket whose Close is safe while other threads read or write on it: Close wakes a blocked
// ReadFrom (which then fails with the closed-socket error), waits until the operations in flight have
// left the descriptor, and only then closes it, so the port is free when Close returns and a
// descriptor number is never reused under a reader.
// Where the kernel has them the socket uses UDP GSO (a run of equal-sized datagrams of WriteBatch leaves
// as one sendmmsg entry) and UDP GRO (a coalesced read is split back into its datagrams, so readers see
// single datagrams as without it).
//
// A conn may hold several sockets on one address and port (SO_REUSEPORT), each read by a reader of
// its own so that several cores take datagrams in. The kernel picks the socket of such a group for
// each datagram by a hash of its source and destination addresses and ports: all datagrams of one
// peer reach the same socket, so one reader, in the order they came (no BPF program needed). The
// group keeps its members until Close, so that mapping does not change under a running flow. Sends
// to one destination always leave through the same socket, so they stay in order too. Only sockets
// of the same user can join a group; with port 0 the kernel may hand out a port that such a group of
// the same user already holds, which is why the daemon listens on a port it found free.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "daemon/internal/bind/send_gate.h"
#include "platform/base/error.h"
#include "platform/sys/udp_offload.h"
#include "platform/wireguard/conn.h"

namespace tavren::bind {

using wireguard::conn::Endpoint;

class UDPConn {
 public:
  // network "udp": dual-stack socket on [::] (IPv4 peers appear as IPv4; falls back to IPv4 only when
  // the host has no IPv6); "udp4": IPv4 only. host is a numeric address or empty for the wildcard.
  // sockets (clamped to 1..kMaxSockets) sockets share the port; with port 0 the first one picks it.
  static constexpr size_t kMaxSockets = 16;
  static Result<std::shared_ptr<UDPConn>> Listen(std::string_view network, std::string_view host, uint16_t port,
                                                 int sockets = 1);

  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // Reads one datagram into buf (a longer one is truncated; the rest of a coalesced read waits for the
  // next read). from receives the source, IPv4-mapped
  // addresses unmapped. When wake_fd (an eventfd or pipe) becomes readable the read fails with the
  // closed-socket error without consuming a datagram.
  Result<size_t> ReadFrom(std::span<uint8_t> buf, Endpoint* from, int wake_fd = -1);
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const Endpoint& to);
  // ReadFrom for many datagrams in one system call (recvmmsg): waits like ReadFrom until at least one
  // is there, then takes what is queued, up to the smallest of the three spans and kMaxReadBatch.
  // Datagrams left over from a coalesced read come first, without a system call; what a call has no
  // room for stays for the next one (ReadBatch and ReadFrom share it, thread-safe). Datagram i goes to bufs[i]
  // (truncated to it), its length to sizes[i], its source to froms[i]. Returns how many were read (at least one).
  static constexpr size_t kMaxReadBatch = 64;
  // WriteTo for many datagrams to one destination with as few system calls as the socket allows
  // (sendmmsg, runs of equal-sized datagrams in one GSO entry). Sends them in order and stops at the
  // first entry that fails: those before it are sent, that entry's datagrams and the rest are not, and
  // its error is returned. A kernel that refuses GSO turns it off for this socket (logged once) and the
  // datagrams go again without it.
  Error WriteBatch(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to);
  // Reads from whichever socket has datagrams. A reader per socket uses ReadSockets instead.
  Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<Endpoint> froms,
                           int wake_fd = -1);
  // ReadBatch from the sockets first, first + stride, first + 2 stride, ... only (stride >= 1). With
  // none of them (first >= Sockets()) it waits for Close or wake_fd.
  Result<size_t> ReadSockets(size_t first, size_t stride, std::span<const std::span<uint8_t>> bufs,
                             std::span<size_t> sizes, std::span<Endpoint> froms, int wake_fd = -1);
  size_t Sockets() const { return socks_.size(); }

  // What the send queue holds and its capacity (SIOCOUTQ, SO_SNDBUF); nullopt once closed. With
  // several sockets, the fullest one's (relative to its capacity).
  std::optional<SendQueueLevel> SendQueue();

  uint16_t LocalPort() const { return port_; }
  // What the kernel offers this socket (GSO can turn off later; see WriteBatch).
  bool GsoEnabled() const { return socks_[0]->sender.enabled(); }
  bool GroEnabled() const { return socks_[0]->reader.gro(); }
  // Idempotent; the first call returns the close error, if any.
  Error Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  // One socket of the group.
  struct Socket {
    Socket(int f, sys::udp::Support offload);
    const int fd;
    sys::udp::GsoSender sender;
    std::mutex read_mu;  // one reader at a time in reader (never held while waiting)
    sys::udp::GroReader reader;
    std::array<sys::udp::Source, kMaxReadBatch> srcs;  // guarded by read_mu
  };

  UDPConn(std::vector<std::unique_ptr<Socket>> socks, int close_fd, int family, uint16_t port);
  bool Enter();
  // After the non-blocking reads of `first, first + stride, ...` found nothing (e == EAGAIN) or one
  // failed with errno `e`: waits until one of them is readable (nil: read again), or returns why the
  // read ends (closed, woken, a socket error).
  Error awaitReadable(int e, int wake_fd, size_t first, size_t stride);
  void Leave();
  bool WaitWritable(int fd, Error& err);
  // The socket that sends to `to`: the same one for every datagram to it.
  Socket& senderFor(const Endpoint& to);

  const std::vector<std::unique_ptr<Socket>> socks_;  // at least one
  const int closeFd_;                                 // eventfd, readable once Close has begun
  const int family_;
  const uint16_t port_;
  std::atomic<bool> closed_{false};
  std::atomic<int> inflight_{0};
};

}  // namespace tavren::bind
