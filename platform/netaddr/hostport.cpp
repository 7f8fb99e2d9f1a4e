/*
 * Splits an endpoint text at its last colon and puts one together again. SplitHostPort first
 * settles where the host ends, by the closing bracket or by that colon, and looks for stray
 * brackets only afterwards, so a colon or port error is reported ahead of a bracket one.
 * JoinHostPort decides on brackets by looking for a colon in the host, so the host must be passed
 * without them.
 */
#include "platform/netaddr/hostport.h"

#include "platform/base/format.h"

namespace tavren::netaddr {

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto bad = [&](std::string_view why) {
    return base::KindErrorf(ErrorKind::kInvalid, "address %s: %s", std::string(hp.substr(0, 256)), why);
  };
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host;
  size_t afterOpen = 0;   // where a '[' may no longer stand
  size_t afterClose = 0;  // where a ']' may no longer stand
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == hp.size()) return bad("missing port in address");
    // The closing bracket has to stand right before the last colon. In "[::1]::53" it is at 4 and
    // the last colon at 6, so the character at 5 picks the message.
    if (end + 1 != colon) {
      if (hp[end + 1] == ':') return bad("too many colons in address");
      return bad("missing port in address");
    }
    host = hp.substr(1, end - 1);
    afterOpen = 1;
    afterClose = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
  }
  if (hp.find('[', afterOpen) != std::string_view::npos) return bad("unexpected '[' in address");
  if (hp.find(']', afterClose) != std::string_view::npos) return bad("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  const bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

std::string JoinHostPort(std::string_view host, uint16_t port) { return JoinHostPort(host, std::to_string(port)); }

}  // namespace tavren::netaddr
