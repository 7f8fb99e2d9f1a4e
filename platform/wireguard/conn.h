// The UDP binding the WireGuard device runs on, supplied by the program (the daemon's shared,
// obfuscating socket) or by the standard socket binding. The device calls Close then Open at every
// bring-up and Close once more when it closes; each Close must wait until the receive functions of the
// previous Open have returned. A receive function that returns an error of kind kClosed ends the
// device's receive loop for that function.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace tavren::wireguard::conn {

// A standard endpoint: an IP address and a UDP port. IPv4-mapped IPv6 addresses are stored as IPv4.
class Endpoint {
 public:
  Endpoint() = default;
  // "203.0.113.5:51820" or "[2001:db8::1]:51820"; numeric addresses only.
  static Result<Endpoint> Parse(std::string_view text);
  static Endpoint FromSockaddr(const sockaddr* sa, socklen_t len);
  static Endpoint FromV4(const uint8_t addr[4], uint16_t port);
  static Endpoint FromV6(const uint8_t addr[16], uint16_t port);

  bool valid() const { return len_ != 0; }
  bool IsV4() const { return ss_.ss_family == AF_INET; }
  uint16_t Port() const;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t sa_len() const { return len_; }

  std::string DstToString() const;  // "1.2.3.4:51820" / "[::1]:51820"
  std::string AddrString() const;   // the address alone
  // Address bytes (4 or 16) followed by the port, least significant byte first; the cookie MAC and
  // bindings that do not know this type read destinations through it.
  std::vector<uint8_t> DstToBytes() const;

  friend bool operator==(const Endpoint& a, const Endpoint& b);

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

// Fills packets[i] (up to the size of each span) and sizes[i], eps[i]; returns how many it filled.
using ReceiveFunc = std::function<Result<int>(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                                              std::span<Endpoint> eps)>;

struct OpenResult {
  std::vector<ReceiveFunc> fns;
  uint16_t port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;
  virtual Result<OpenResult> Open(uint16_t port) = 0;
  virtual Error Close() = 0;
  virtual Error SetMark(uint32_t mark) = 0;
  // Sends every buffer to the endpoint, in order; the first error ends the call.
  virtual Error Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) = 0;
  virtual Result<Endpoint> ParseEndpoint(std::string_view text) = 0;
  virtual int BatchSize() = 0;
};

// The closed-socket error ("use of closed network connection", kind kClosed).
const Error& ErrNetClosing();

}  // namespace tavren::wireguard::conn
