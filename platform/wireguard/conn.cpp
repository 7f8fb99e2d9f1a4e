// Standard endpoints and the closed-socket error.
#include "platform/wireguard/conn.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

#include "platform/netaddr/addr.h"
#include "platform/netaddr/hostport.h"

namespace tavren::wireguard::conn {

// The error is built on the first call and lives until the program ends, so callers may keep the
// reference.
const Error& ErrNetClosing() {
  static const Error e = Error::New("use of closed network connection", ErrorKind::kClosed);
  return e;
}

// For "[fe80::1%eth0]:51820" the address is parsed from the text before the percent sign, and the
// zone name becomes an interface index. Every refusal returns the same error, which quotes the
// whole input.
Result<Endpoint> Endpoint::Parse(std::string_view text) {
  auto bad = [&] { return Error::New("invalid endpoint \"" + std::string(text) + "\"", ErrorKind::kInvalid); };
  auto hp = netaddr::SplitHostPort(text);
  if (!hp.ok()) return bad();
  const int port = netaddr::ParseSmallDecimal(hp->port, 65535);
  if (port < 0) return bad();
  // An IPv6 address stands in brackets and may carry a zone ("%eth0"); an IPv4 address never does.
  const bool bracketed = text.front() == '[';
  // Without a zone this is npos, and the substr below then takes the whole host.
  const size_t pct = bracketed ? hp->host.find('%') : std::string::npos;
  auto addr = netaddr::Addr::Parse(std::string_view(hp->host).substr(0, pct));
  if (!addr.ok() || addr->Is6() != bracketed) return bad();
  if (!bracketed) return FromV4(addr->Bytes().data(), uint16_t(port));
  Endpoint e = FromV6(addr->Bytes().data(), uint16_t(port));
  // FromV6 may have returned an IPv4 endpoint for a mapped address, and that has no scope field to
  // fill.
  if (pct != std::string::npos && e.ss_.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&e.ss_)->sin6_scope_id = if_nametoindex(hp->host.substr(pct + 1).c_str());
  }
  return e;
}

// The length is checked before each cast, so a truncated address is not read past its end. Another
// family or a short length gives an endpoint whose valid() is false.
Endpoint Endpoint::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    return FromV4(reinterpret_cast<const uint8_t*>(&s->sin_addr), ntohs(s->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    Endpoint e = FromV6(reinterpret_cast<const uint8_t*>(&s->sin6_addr), ntohs(s->sin6_port));
    if (e.ss_.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&e.ss_)->sin6_scope_id = s->sin6_scope_id;
    return e;
  }
  return Endpoint();
}

Endpoint Endpoint::FromV4(const uint8_t addr[4], uint16_t port) {
  Endpoint e;
  auto* s = reinterpret_cast<sockaddr_in*>(&e.ss_);
  s->sin_family = AF_INET;
  std::memcpy(&s->sin_addr, addr, 4);
  s->sin_port = htons(port);
  // A nonzero length is what makes valid() true.
  e.len_ = sizeof(sockaddr_in);
  return e;
}

Endpoint Endpoint::FromV6(const uint8_t addr[16], uint16_t port) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(addr, mapped, 12) == 0) return FromV4(addr + 12, port);
  Endpoint e;
  auto* s = reinterpret_cast<sockaddr_in6*>(&e.ss_);
  s->sin6_family = AF_INET6;
  std::memcpy(&s->sin6_addr, addr, 16);
  s->sin6_port = htons(port);
  e.len_ = sizeof(sockaddr_in6);
  return e;
}

// Returns the port in host byte order, or 0 for an endpoint that was never set.
uint16_t Endpoint::Port() const {
  if (ss_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (ss_.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

std::string Endpoint::AddrString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss_.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, buf, sizeof buf);
  else if (ss_.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr, buf, sizeof buf);
  return buf;
}

std::string Endpoint::DstToString() const {
  if (!valid()) return "";
  return netaddr::JoinHostPort(AddrString(), Port());
}

std::vector<uint8_t> Endpoint::DstToBytes() const {
  std::vector<uint8_t> out;
  if (ss_.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr);
    out.assign(a, a + 4);
  } else if (ss_.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr);
    out.assign(a, a + 16);
  } else {
    // An unset endpoint yields no bytes at all, not even a port.
    return out;
  }
  uint16_t p = Port();
  out.push_back(uint8_t(p & 0xff));
  out.push_back(uint8_t(p >> 8));
  return out;
}

bool operator==(const Endpoint& a, const Endpoint& b) {
  if (a.len_ != b.len_ || a.ss_.ss_family != b.ss_.ss_family) return false;
  // Two unset endpoints are equal.
  if (a.len_ == 0) return true;
  return a.Port() == b.Port() && a.DstToBytes() == b.DstToBytes();
}

}  // namespace tavren::wireguard::conn
