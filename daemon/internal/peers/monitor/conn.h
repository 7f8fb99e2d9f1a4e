// The connection a link tester talks through, and the dialer that opens one. The peer monitor's
// dialer opens UDP connections in its probe stack (trackedConn); tests hand in their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "platform/async/clock.h"
#include "platform/base/error.h"
#include "platform/netaddr/addr.h"

namespace tavren::peers::monitor {

// A connected datagram socket. Deadlines are time points on the clock its owner was built with;
// reads end with kTimeout at the read deadline, kCanceled when the stop token is requested, kClosed
// once the connection is closed.
//
// Readers that must not wait (the link tester) use TryRead with the readable notification instead:
// the notification is called on the thread that delivered a datagram, outside the connection's locks,
// and must not block; after StopNotify returns it is not running and is not called again.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf, std::stop_token stop = {}) = 0;
  // The datagram waiting, if any, without blocking; nothing when none is. kClosed once closed.
  virtual Result<std::optional<size_t>> TryRead(std::span<uint8_t> buf) = 0;
  virtual uint64_t NotifyReadable(std::function<void()> fn) = 0;
  virtual void StopNotify(uint64_t id) = 0;
  virtual Result<size_t> Write(std::span<const uint8_t> payload) = 0;
  virtual netaddr::AddrPort LocalAddr() const = 0;
  virtual netaddr::AddrPort RemoteAddr() const = 0;
  virtual Error SetDeadline(async::TimePoint t) = 0;
  virtual Error SetReadDeadline(async::TimePoint t) = 0;
  virtual Error SetWriteDeadline(async::TimePoint t) = 0;
  virtual Error Close() = 0;
};

// Opens a connection to `address` ("host:port"). The network name is informational: the monitor's
// dialer always opens UDP.
using Dialer = std::function<Result<std::shared_ptr<Conn>>(const std::string& network, const std::string& address)>;

}  // namespace tavren::peers::monitor
