// The standard UDP binding: an IPv4 and an IPv6 socket on one port, batched with recvmmsg/sendmmsg,
// with UDP GSO/GRO where the kernel has them (runs of equal-sized datagrams to one peer leave as one
// sendmmsg entry; coalesced reads are split back into single datagrams before the device sees them).
// Close wakes the receive functions of the previous Open and waits until they have returned.
//
// With several sockets per family they form a reuseport group on the port, each with a receive
// function of its own, so datagrams come in on as many threads. The kernel picks a group's socket by
// a hash of the datagram's addresses and ports, so one peer's datagrams always reach one socket and
// one reader, in order; sends to one endpoint always leave through one socket.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/wireguard/conn.h"

namespace tavren::wireguard::conn {

class StdNetBind : public Bind {
 public:
  // sockets per address family, clamped to 1..16.
  explicit StdNetBind(int sockets = 1) : sockets_(size_t(std::clamp(sockets, 1, 16))) {}
  ~StdNetBind() override;
  Result<OpenResult> Open(uint16_t port) override;
  Error Close() override;
  Error SetMark(uint32_t mark) override;
  Error Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  Result<Endpoint> ParseEndpoint(std::string_view text) override;
  int BatchSize() override { return kBatchSize; }

  static constexpr int kBatchSize = 128;

  struct Sockets;

 private:
  const size_t sockets_;
  std::shared_mutex mu_;
  std::shared_ptr<Sockets> socks_;
};

}  // namespace tavren::wireguard::conn
