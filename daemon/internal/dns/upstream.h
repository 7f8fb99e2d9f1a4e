// DNS exchanges over UDP from the host's own network.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace tavren::dns {

// A server's socket address; a host name is resolved by the system resolver.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
};
Result<SockAddr> ResolveUDPAddr(std::string_view server);

// Sends `query` as one datagram to the (normalised) server and waits, up to `timeout` in all, for a
// datagram that carries the query's id; datagrams with another id are skipped. `cancelFd`, when not
// -1, is polled too: once it is readable the exchange ends with kCanceled. Returns the reply's bytes.
Result<std::vector<uint8_t>> ExchangeUDP(std::string_view server, std::span<const uint8_t> query,
                                         std::chrono::nanoseconds timeout, int cancelFd = -1);

}  // namespace tavren::dns
