// The one "host:port" text rule of the program: splitting an endpoint text into host and port, and
// joining them again. The host may be a name or an address; an IPv6 address (any host holding a
// colon) stands in brackets, "[2001:db8::1]:443", so the port's colon is never ambiguous.
//
// The rules are those of Go's net.SplitHostPort/JoinHostPort, because the endpoints come from a
// server and settings written for them: the port is the text after the last colon and may be empty
// ("host:" splits into "host" and ""), its value is not checked (callers parse it as they need), and
// a host that is not bracketed may hold no colon.
//
// Plain values and free functions; no threading concerns. Errors carry ErrorKind::kInvalid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tavren::netaddr {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written, possibly empty
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// "host:port", "[host]:port" -> host and port. Errors, as Go words them, all starting "address <text>:":
// "missing port in address", "missing ']' in address", "too many colons in address",
// "unexpected '[' in address", "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// host + ":" + port, with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace tavren::netaddr
