#include "platform/wireguard/conn.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "platform/base/format.h"

namespace tavren::wireguard::conn {

namespace {

bool IsV4Mapped(const in6_addr& a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, prefix, 12) == 0;
}

}  // namespace

Endpoint Endpoint::FromV4(const uint8_t addr[4], uint16_t port) {
  Endpoint e;
  auto* sin = reinterpret_cast<sockaddr_in*>(&e.ss_);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  std::memcpy(&sin->sin_addr, addr, 4);
  e.len_ = sizeof(sockaddr_in);
  return e;
}

Endpoint Endpoint::FromV6(const uint8_t addr[16], uint16_t port) {
  in6_addr a;
  std::memcpy(a.s6_addr, addr, 16);
  if (IsV4Mapped(a)) return FromV4(addr + 12, port);
  Endpoint e;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&e.ss_);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_addr = a;
  e.len_ = sizeof(sockaddr_in6);
  return e;
}

Endpoint Endpoint::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    return FromV4(reinterpret_cast<const uint8_t*>(&sin->sin_addr), ntohs(sin->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IsV4Mapped(sin6->sin6_addr)) return FromV4(sin6->sin6_addr.s6_addr + 12, ntohs(sin6->sin6_port));
    Endpoint e;
    std::memcpy(&e.ss_, sin6, sizeof(sockaddr_in6));
    e.len_ = sizeof(sockaddr_in6);
    return e;
  }
  return {};
}

Result<Endpoint> Endpoint::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::KindErrorf(ErrorKind::kInvalid, "invalid endpoint %q: %s", text, why);
  };
  std::string_view host, port;
  bool bracketed = false;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') return bad("missing port");
    port = text.substr(close + 2);
    bracketed = true;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad("IPv6 address must be in brackets");
  }
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p > 65535) {
    return bad("invalid port");
  }
  std::string h(host);
  if (bracketed) {
    in6_addr a6;
    if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) return bad("invalid IPv6 address");
    return FromV6(a6.s6_addr, uint16_t(p));
  }
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) != 1) return bad("invalid IPv4 address");
  return FromV4(reinterpret_cast<const uint8_t*>(&a4), uint16_t(p));
}

uint16_t Endpoint::Port() const {
  if (ss_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (ss_.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

std::string Endpoint::AddrString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss_.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, buf, sizeof buf);
  } else if (ss_.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr, buf, sizeof buf);
  } else {
    return "";
  }
  return buf;
}

std::string Endpoint::DstToString() const {
  if (!valid()) return "";
  if (IsV4()) return AddrString() + ":" + std::to_string(Port());
  return "[" + AddrString() + "]:" + std::to_string(Port());
}

std::vector<uint8_t> Endpoint::DstToBytes() const {
  std::vector<uint8_t> out;
  if (ss_.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr);
    out.assign(a, a + 4);
  } else if (ss_.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr.s6_addr;
    out.assign(a, a + 16);
  } else {
    return out;
  }
  uint16_t p = Port();
  out.push_back(uint8_t(p & 0xff));
  out.push_back(uint8_t(p >> 8));
  return out;
}

bool operator==(const Endpoint& a, const Endpoint& b) {
  if (a.len_ != b.len_ || a.ss_.ss_family != b.ss_.ss_family) return false;
  if (a.len_ == 0) return true;
  if (a.IsV4()) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a.ss_);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b.ss_);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.ss_);
  const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.ss_);
  return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
         std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
}

const Error& ErrNetClosing() {
  static const Error e = Error::New("use of closed network connection", ErrorKind::kClosed);
  return e;
}

}  // namespace tavren::wireguard::conn
