#include "daemon/internal/peers/ranges.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

#include "platform/base/strings.h"

namespace tavren::peers {
namespace {

std::string trimmed(std::string_view s) { return base::TrimSpace(std::string(s)); }

// Parses "addr" or "addr/len"; false when it is not an address range.
bool parseRange(const std::string& text, int* family, std::array<uint8_t, 16>* addr, int* bits) {
  std::string host = text;
  int len = -1;
  auto slash = text.find('/');
  if (slash != std::string::npos) {
    host = text.substr(0, slash);
    std::string_view lenText(text.data() + slash + 1, text.size() - slash - 1);
    if (lenText.empty() || lenText.size() > 3) return false;
    int v = 0;
    auto [p, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), v);
    if (ec != std::errc() || p != lenText.data() + lenText.size()) return false;
    len = v;
  }
  addr->fill(0);
  if (inet_pton(AF_INET, host.c_str(), addr->data()) == 1) {
    *family = AF_INET;
    if (len < 0) len = 32;
    if (len > 32) return false;
  } else if (inet_pton(AF_INET6, host.c_str(), addr->data()) == 1) {
    *family = AF_INET6;
    if (len < 0) len = 128;
    if (len > 128) return false;
  } else {
    return false;
  }
  *bits = len;
  return true;
}

std::string withDefaultPort(std::string_view endpoint, int port) {
  std::string e = trimmed(endpoint);
  if (e.empty()) return e;
  if (e.find(':') == std::string::npos) e += ":" + std::to_string(port);
  return e;
}

}  // namespace

std::string CanonicalRange(std::string_view range) {
  std::string text = trimmed(range);
  int family = 0;
  int bits = 0;
  std::array<uint8_t, 16> addr{};
  if (!parseRange(text, &family, &addr, &bits)) return text;
  int total = family == AF_INET ? 32 : 128;
  for (int i = bits; i < total; ++i) addr[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, addr.data(), buf, sizeof(buf));
  return std::string(buf) + "/" + std::to_string(bits);
}

bool SameRange(std::string_view a, std::string_view b) { return CanonicalRange(a) == CanonicalRange(b); }

bool IsIPAddress(std::string_view text) {
  std::string s(text);
  std::array<uint8_t, 16> buf{};
  return inet_pton(AF_INET, s.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

std::string normalizeServerRouteDestination(const std::string& serverIP) {
  if (serverIP.find('/') != std::string::npos) return serverIP;
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, serverIP.c_str(), v4.data()) == 1) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, v4.data(), buf, sizeof(buf));
    return std::string(buf) + "/32";
  }
  return serverIP;
}

std::vector<std::string> buildSiteAllowedIPs(const SiteConfig& site) {
  std::vector<std::string> out;
  std::string dest = normalizeServerRouteDestination(site.ServerIP);
  if (!dest.empty()) out.push_back(dest);
  for (const auto& s : site.RemoteSubnets) out.push_back(s);
  for (const auto& a : site.Aliases) out.push_back(a.AliasAddress + "/32");
  return out;
}

std::string serverHost(const std::string& serverIP) { return serverIP.substr(0, serverIP.find('/')); }

std::string serverAllowedIP(const std::string& serverIP) {
  std::string host = serverHost(serverIP);
  std::array<uint8_t, 16> v6{};
  // An IPv6 server address is one host too; "/32" would hand the peer a whole IPv6 block.
  if (inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) return host + "/128";
  return host + "/32";
}

std::string linkTestAddress(const SiteConfig& site) {
  std::string host = serverHost(site.ServerIP);
  uint16_t port = static_cast<uint16_t>(site.ServerPort + 1);  // 65535 wraps to 0
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::string formatEndpoint(std::string_view endpoint) { return withDefaultPort(endpoint, kDefaultDirectPort); }

std::string formatRelayEndpoint(std::string_view endpoint) { return withDefaultPort(endpoint, kDefaultRelayPort); }

}  // namespace tavren::peers
