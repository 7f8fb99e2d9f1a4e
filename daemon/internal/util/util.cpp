/*
 * Small conversions and probes that keep no state of their own between calls. Most work on their
 * arguments alone; the port search also asks the system, opening and closing a trial socket per
 * candidate. Input that cannot be used comes back as an error or nullopt, except in the log level,
 * which falls back to Info.
 */
#include "daemon/internal/util/util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/base/random.h"
#include "platform/base/strings.h"
#include "platform/netaddr/addr.h"
#include "platform/netaddr/hostport.h"

namespace tavren::util {

logger::LogLevel ParseLogLevel(std::string_view name) {
  std::string up(name);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (up == "DEBUG") return logger::LogLevel::Debug;
  if (up == "WARN") return logger::LogLevel::Warn;
  if (up == "ERROR") return logger::LogLevel::Error;
  if (up == "FATAL") return logger::LogLevel::Fatal;
  return logger::LogLevel::Info;
}

Result<uint16_t> FindAvailableUDPPort(uint16_t min, uint16_t max) {
  if (max < min) return base::Errorf("invalid port range: min=%d, max=%d", min, max);
  if (max == min) return base::Errorf("insufficient port range to find consecutive ports: min=%d, max=%d", min, max);
  std::vector<uint16_t> candidates;
  candidates.reserve(max - min);
  // max is left out: 5000 to 5003 yields 5000, 5001 and 5002. The checks above guarantee at least
  // one candidate, so size() - 1 in the shuffle cannot wrap.
  for (uint32_t p = min; p < max; ++p) candidates.push_back(static_cast<uint16_t>(p));
  auto& rng = base::ThreadRandom();
  // Fisher-Yates.
  for (size_t i = candidates.size() - 1; i > 0; --i) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(candidates[i], candidates[pick(rng)]);
  }
  for (uint16_t port : candidates) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    // The trial socket is already closed, so the port is not reserved; the caller's own bind can
    // still fail.
    if (ok) return port;
  }
  return base::Errorf("no available consecutive UDP ports found in range %d-%d", min, max);
}

Result<std::string> FixKey(std::string_view key) {
  auto raw = base::Base64Decode(base::TrimSpace(key));
  if (!raw.ok()) return base::Errorf("decode base64 wireguard key: %w", raw.error());
  return base::HexEncode(std::span<const uint8_t>(raw->data(), raw->size()));
}

std::optional<uint16_t> GetDestPort(std::span<const uint8_t> p) {
  if (p.size() < 20) return std::nullopt;
  size_t off = 0;
  // The high four bits are the IP version. For IPv4 the low four count 4-byte words: 0x45 gives 5
  // * 4 = 20, which puts the port at bytes 22-23.
  switch (p[0] >> 4) {
    case 4: off = static_cast<size_t>(p[0] & 0x0f) * 4; break;
    case 6: off = 40; break;
    default: return std::nullopt;
  }
  if (p.size() < off + 4) return std::nullopt;
  return static_cast<uint16_t>((p[off + 2] << 8) | p[off + 3]);
}

namespace detail {

std::optional<std::string> CanonicalIP(std::string_view text) {
  auto addr = netaddr::Addr::Parse(text);
  if (!addr.ok()) return std::nullopt;
  return addr->Unmap().String();
}

std::string ServerAddress(std::string_view server) {
  if (netaddr::SplitHostPort(server).ok()) return std::string(server);
  std::string_view h = server;
  // JoinHostPort adds brackets to an IPv6 host, so existing ones come off first.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return netaddr::JoinHostPort(h, "53");
}

}  // namespace detail
}  // namespace tavren::util
