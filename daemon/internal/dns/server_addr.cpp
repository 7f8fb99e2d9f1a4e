#include "daemon/internal/dns/server_addr.h"

#include <algorithm>
#include <charconv>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/netaddr/prefix.h"

namespace tavren::dns {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto addrErr = [&](std::string_view why) { return Errorf("address %s: %s", hp, why); };
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr("missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  return std::pair<std::string, std::string>{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%s", host, port);
  return Sprintf("%s:%s", host, port);
}

std::string NormalizeDNSServerAddr(std::string_view addr) {
  const std::string s = base::TrimSpace(addr);
  if (s.empty()) return "";
  if (auto hp = SplitHostPort(s); hp.ok()) {
    std::string host = base::TrimSpace(hp->first);
    std::string port = base::TrimSpace(hp->second);
    if (host.empty()) return "";
    if (port.empty()) port = "53";
    return JoinHostPort(host, port);
  }
  std::string_view rest = s;
  if (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
  if (!rest.empty() && rest.front() == '[') rest.remove_prefix(1);
  if (rest.empty()) return "";
  if (rest.find(':') != std::string_view::npos) return Sprintf("[%s]:53", rest);
  return Sprintf("%s:53", rest);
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
  auto makeIP = [&](std::span<const uint8_t> b) {
    return v4 ? IP::FromBytes(b.first(4)) : IP::FromBytes(b.first(16));
  };

  std::array<uint8_t, 16> next = buf;
  if (Increment({next.data(), len}) && usable({next.data(), len})) return makeIP({next.data(), len});
  // The written address is at (or past) the subnet's end: fall back to the subnet's first host.
  std::array<uint8_t, 16> first = network;
  if (!(v4 && bits > 30)) Increment({first.data(), len});
  if (usable({first.data(), len}) && !std::equal(first.begin(), first.begin() + len, written.begin()))
    return makeIP({first.data(), len});
  return Errorf("no valid IP address found in subnet: %s", subnet);
}

Result<ServerAddr> ParseServerAddr(std::string_view server) {
  auto hp = SplitHostPort(server);
  if (!hp.ok()) return hp.error();
  IP ip = IP::Parse(hp->first);
  if (!ip.valid()) return Errorf("DNS server %s is not an IP address", server);
  const auto& p = hp->second;
  int port = netaddr::ParseSmallDecimal(p, 65535);
  if (port < 0) return Errorf("invalid port in DNS server address %s", server);
  return ServerAddr{ip, static_cast<uint16_t>(port)};
}

}  // namespace tavren::dns
