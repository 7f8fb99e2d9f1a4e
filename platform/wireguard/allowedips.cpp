/*
 * Converts range text or a netaddr::Prefix into the trie's fixed 16-byte form and back to text.
 * Parse goes through From, which ends in Mask, so two prefixes built here compare equal when they
 * cover the same range.
 */
#include "platform/wireguard/allowedips.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/base/format.h"

namespace tavren::wireguard {

Result<Prefix> Prefix::Parse(std::string_view text) {
  // The program's one prefix parser, so a range the peer manager claims is a range this trie takes.
  auto parsed = netaddr::Prefix::Parse(text);
  if (!parsed.ok()) return base::KindErrorf(ErrorKind::kInvalid, "invalid prefix %q", text);
  return From(*parsed);
}

Prefix Prefix::From(const netaddr::Prefix& prefix) {
  Prefix p;
  p.v6 = prefix.Is6();
  auto bytes = prefix.Address().Bytes();
  std::copy(bytes.begin(), bytes.end(), p.addr.begin());
  p.bits = prefix.Bits();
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
