#include "daemon/internal/network/ip.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/base/format.h"

namespace tavren::network {

namespace {
constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

bool IPAddr::Is4In6() const { return !is4 && std::memcmp(bytes.data(), kMapped, 12) == 0; }

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  IPAddr a;
  a.is4 = true;
  std::memcpy(a.bytes.data(), bytes.data() + 12, 4);
  return a;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

IPAddr IPPrefix::Network() const {
  IPAddr n = addr;
  int len = addr.BitLen() / 8;
  for (int i = 0; i < len; i++) {
    int keep = bits - i * 8;
    uint8_t m = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    n.bytes[i] &= m;
  }
  return n;
}

std::string IPPrefix::MaskText() const {
  int len = addr.BitLen() / 8;
  uint8_t m[16] = {};
  for (int i = 0; i < len; i++) {
    int keep = bits - i * 8;
    m[i] = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  if (addr.is4) return Sprintf("%d.%d.%d.%d", int(m[0]), int(m[1]), int(m[2]), int(m[3]));
  std::string out;
  for (int i = 0; i < 16; i++) out += Sprintf("%02x", int(m[i]));
  return out;
}

std::string IPPrefix::String() const { return Network().String() + "/" + std::to_string(bits); }

Result<IPAddr> ParseIP(std::string_view text) {
  std::string s(text);
  IPAddr a;
  if (s.empty()) return Errorf("ParseAddr(%q): unable to parse IP", s);
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) {
      return Errorf("ParseAddr(%q): unable to parse IP", s);
    }
    a.is4 = true;
    return a;
  }
  if (s.find('%') != std::string::npos || inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) {
    return Errorf("ParseAddr(%q): unable to parse IP", s);
  }
  return a;
}

Result<IPPrefix> ParsePrefix(std::string_view text) {
  std::string s(text);
  auto slash = s.find('/');
  if (slash == std::string::npos) return Errorf("netip.ParsePrefix(%q): no '/'", s);
  auto addr = ParseIP(std::string_view(s).substr(0, slash));
  if (!addr.ok()) return Errorf("netip.ParsePrefix(%q): %v", s, addr.error());
  std::string_view digits = std::string_view(s).substr(slash + 1);
  bool ok = !digits.empty() && digits.size() <= 3 && !(digits.size() > 1 && digits[0] == '0');
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    bits = bits * 10 + (c - '0');
  }
  if (!ok || bits > addr->BitLen()) {
    return Errorf("netip.ParsePrefix(%q): bad bits after slash: %q", s, std::string(digits));
  }
  IPPrefix p{*addr, bits};
  if (p.addr.Is4In6() && bits >= 96) {
    p.addr = p.addr.Unmap();
    p.bits = bits - 96;
  }
  return p;
}

int IPv4MaskBits(std::string_view mask) {
  uint8_t b[4];
  std::string s(mask);
  if (inet_pton(AF_INET, s.c_str(), b) != 1) return -1;
  uint32_t v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  int bits = 0;
  while (bits < 32 && (v & (0x80000000u >> bits))) bits++;
  uint32_t expect = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return v == expect ? bits : -1;
}

bool ValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(name[0])) return false;
  for (char c : name) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace tavren::network
