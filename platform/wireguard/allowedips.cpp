#include "platform/wireguard/allowedips.h"

#include <arpa/inet.h>

#include <charconv>

#include "platform/base/format.h"

namespace tavren::wireguard {

Result<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return base::KindErrorf(ErrorKind::kInvalid, "invalid prefix %q", text);
  std::string addr(text.substr(0, slash));
  std::string_view bits_text = text.substr(slash + 1);
  Prefix p;
  if (addr.find(':') != std::string::npos) {
    p.v6 = true;
    if (inet_pton(AF_INET6, addr.c_str(), p.addr.data()) != 1)
      return base::KindErrorf(ErrorKind::kInvalid, "invalid prefix %q", text);
  } else {
    if (inet_pton(AF_INET, addr.c_str(), p.addr.data()) != 1)
      return base::KindErrorf(ErrorKind::kInvalid, "invalid prefix %q", text);
  }
  int bits = -1;
  auto [ptr, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (bits_text.empty() || ec != std::errc() || ptr != bits_text.data() + bits_text.size() || bits < 0 ||
      bits > (p.v6 ? 128 : 32) || (bits_text.size() > 1 && bits_text[0] == '0'))
    return base::KindErrorf(ErrorKind::kInvalid, "invalid prefix %q", text);
  p.bits = bits;
  p.Mask();
  return p;
}

void Prefix::Mask() {
  int total = v6 ? 128 : 32;
  for (int i = bits; i < total; i++) addr[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
  if (!v6)
    for (int i = 4; i < 16; i++) addr[i] = 0;
}

std::string Prefix::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

}  // namespace tavren::wireguard
