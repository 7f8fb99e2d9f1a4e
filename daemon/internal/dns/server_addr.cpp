/*
 * Brings DNS server addresses to one host:port form and picks the proxy's address from a subnet
 * text. The list version runs each entry through the single one, so equal servers compare as equal
 * text. The subnet choice works on raw bytes in network order, with one code path for IPv4 and
 * IPv6: it tries the address after the written one, then the subnet's first host, and fails if
 * neither is usable.
 */
#include "daemon/internal/dns/server_addr.h"

#include <algorithm>
#include <charconv>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/netaddr/hostport.h"
#include "platform/netaddr/prefix.h"

namespace tavren::dns {

std::string NormalizeDNSServerAddr(std::string_view addr) {
  const std::string s = base::TrimSpace(addr);
  if (s.empty()) return "";
  if (auto hp = netaddr::SplitHostPort(s); hp.ok()) {
    std::string host = base::TrimSpace(hp->host);
    std::string port = base::TrimSpace(hp->port);
    // A port without a host names no server, so the entry counts as blank.
    if (host.empty()) return "";
    if (port.empty()) port = "53";
    return netaddr::JoinHostPort(host, port);
  }
  std::string_view rest = s;
  // Text that does not split is taken as a bare host. Its brackets come off first because joining
  // adds them again: "[::1]" becomes "[::1]:53".
  if (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
  if (!rest.empty() && rest.front() == '[') rest.remove_prefix(1);
  if (rest.empty()) return "";
  return netaddr::JoinHostPort(rest, "53");
}

std::vector<std::string> NormalizeDNSServerAddrs(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    std::string n = NormalizeDNSServerAddr(a);
    if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) continue;
    out.push_back(std::move(n));
  }
  return out;
}

namespace {

// Adds one to the address as one big-endian number; false when it wraps around.
bool Increment(std::span<uint8_t> b) {
  for (size_t i = b.size(); i > 0; --i)
    if (++b[i - 1] != 0) return true;
  return false;
}

// Compares the first bits bits, highest first. Zero bits match everything; bits must not exceed
// the length of either span.
bool InPrefix(std::span<const uint8_t> a, std::span<const uint8_t> net, int bits) {
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if ((a[byte] & mask) != (net[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

Result<IP> PickIPFromSubnet(std::string_view subnet) {
  const size_t slash = subnet.find('/');
  const Error cidrErr = Errorf("invalid CIDR address: %s", subnet);
  if (slash == std::string_view::npos) return Errorf("invalid subnet: %w", cidrErr);
  auto prefix = netaddr::Prefix::Parse(subnet);
  if (!prefix.ok()) return Errorf("invalid subnet: %w", cidrErr);
  const int bits = prefix->Bits();
  const bool v4 = prefix->Is4();
  std::array<uint8_t, 16> buf{};
  const auto written_bytes = prefix->Address().Bytes();
  const size_t len = written_bytes.size();
  std::copy(written_bytes.begin(), written_bytes.end(), buf.begin());
  std::span<uint8_t> written(buf.data(), len);
  std::array<uint8_t, 16> network = buf;
  for (int i = bits; i < static_cast<int>(len * 8); ++i) network[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));

  auto usable = [&](std::span<const uint8_t> cand) {
    if (!InPrefix(cand, {network.data(), len}, bits)) return false;
    if (v4 && bits <= 30) {
      // Neither the network nor the broadcast address of a subnet with room for hosts.
      std::array<uint8_t, 4> bcast{};
      for (size_t i = 0; i < 4; ++i) bcast[i] = network[i];
      for (int i = bits; i < 32; ++i) bcast[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
      if (std::equal(cand.begin(), cand.end(), bcast.begin())) return false;
      if (std::equal(cand.begin(), cand.end(), network.begin())) return false;
    }
    return true;
  };
  auto makeIP = [&](std::span<const uint8_t> b) { return v4 ? IP::FromBytes(b.first(4)) : IP::FromBytes(b.first(16)); };

  std::array<uint8_t, 16> next = buf;
  if (Increment({next.data(), len}) && usable({next.data(), len})) return makeIP({next.data(), len});
  // The written address is at (or past) the subnet's end: fall back to the subnet's first host.
  std::array<uint8_t, 16> first = network;
  if (!(v4 && bits > 30)) Increment({first.data(), len});
  // The written address is never handed back; a /32 holds nothing else and therefore ends in the
  // error below.
  if (usable({first.data(), len}) && !std::equal(first.begin(), first.begin() + len, written.begin()))
    return makeIP({first.data(), len});
  return Errorf("no valid IP address found in subnet: %s", subnet);
}

}  // namespace tavren::dns
