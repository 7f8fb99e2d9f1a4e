/*
 * Parses, masks and compares address ranges as an address plus a count of leading bits. Both
 * parsers end in Prefix::Of, which is the one place that sets the two fields, so a valid prefix
 * has a length that fits its family. Masking, containment and the mask text all take their bits
 * from maskByte, and Overlaps and SpecialUse build on containment. An invalid prefix is inert: it
 * contains nothing, overlaps nothing and masks to itself.
 */
#include "platform/netaddr/prefix.h"

#include <algorithm>

#include "platform/base/format.h"

namespace tavren::netaddr {
namespace {

constexpr int kMappedBits = 96;

Error prefixError(std::string_view text, std::string_view why) {
  return Error::New(base::Sprintf("netip.ParsePrefix(%q): %s", std::string(text.substr(0, 64)), std::string(why)),
                    ErrorKind::kInvalid);
}

// The mask's byte at `byteIndex`. For 12 bits, byte 0 has 12 left to keep and is 0xff, byte 1 has
// 4 and is 0xf0, and byte 2 has -4 and is 0.
uint8_t maskByte(int bits, int byteIndex) {
  int keep = bits - byteIndex * 8;
  return keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
}

}  // namespace

Prefix Prefix::Of(const Addr& addr, int bits) {
  Prefix p;
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return p;
  p.addr_ = addr;
  p.bits_ = bits;
  return p;
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return prefixError(text, "no '/'");
  auto addr = Addr::Parse(text.substr(0, slash));
  if (!addr.ok()) return prefixError(text, addr.error().message());
  std::string_view lenText = text.substr(slash + 1);
  int bits = ParseSmallDecimal(lenText, addr->BitLen());
  if (bits < 0) return prefixError(text, base::Sprintf("bad bits after slash: %q", std::string(lenText.substr(0, 8))));
  if (addr->Is4In6()) {
    if (bits < kMappedBits) return prefixError(text, "IPv4-mapped address with a length under 96");
    // The first 96 bits are the fixed mapped part, so /120 becomes /24 and /96 becomes /0.
    return Of(addr->Unmap(), bits - kMappedBits);
  }
  return Of(*addr, bits);
}

Result<Prefix> Prefix::ParseRange(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return Parse(text);
  auto addr = Addr::Parse(text);
  if (!addr.ok()) return addr.error();
  Addr a = addr->Unmap();
  return Of(a, a.BitLen());
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  auto bytes = addr_.Bytes();
  uint8_t out[16] = {};
  for (size_t i = 0; i < bytes.size(); i++) out[i] = bytes[i] & maskByte(bits_, static_cast<int>(i));
  return Of(addr_.Is4() ? Addr::From4(out) : Addr::From16(out), bits_);
}

bool Prefix::Contains(const Addr& a) const {
  if (!IsValid() || !a.IsValid() || a.Is4() != addr_.Is4()) return false;
  auto want = addr_.Bytes();
  auto got = a.Bytes();
  for (size_t i = 0; i < want.size(); i++) {
    uint8_t m = maskByte(bits_, static_cast<int>(i));
    if ((want[i] & m) != (got[i] & m)) return false;
  }
  return true;
}

bool Prefix::Overlaps(const Prefix& other) const {
  if (!IsValid() || !other.IsValid() || Is4() != other.Is4()) return false;
  const Prefix& wider = bits_ <= other.bits_ ? *this : other;
  const Prefix& narrower = bits_ <= other.bits_ ? other : *this;
  // Ranges of this kind are either nested or apart, so it is enough to ask whether the wider one
  // holds any address of the narrower. Host bits left in that address do no harm.
  return wider.Contains(narrower.addr_);
}

std::string Prefix::MaskText() const {
  if (!IsValid()) return "";
  if (addr_.Is4()) {
    return base::Sprintf("%d.%d.%d.%d", int(maskByte(bits_, 0)), int(maskByte(bits_, 1)), int(maskByte(bits_, 2)),
                         int(maskByte(bits_, 3)));
  }
  std::string out;
  for (int i = 0; i < 16; i++) out += base::Sprintf("%02x", int(maskByte(bits_, i)));
  return out;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return Masked().addr_.String() + "/" + std::to_string(bits_);
}

std::string_view SpecialUse(const Prefix& range) {
  if (!range.IsValid()) return {};
  // Must come before the table: a /0 overlaps the loopback entry and would be called that instead.
  if (range.Bits() == 0) return "default";
  struct Space {
    const char* text;
    std::string_view use;
  };
  static const Space kSpaces[] = {
      {"127.0.0.0/8", "loopback"}, {"::1/128", "loopback"},      {"169.254.0.0/16", "link-local"},
      {"fe80::/10", "link-local"}, {"224.0.0.0/4", "multicast"}, {"ff00::/8", "multicast"},
  };
  for (const auto& space : kSpaces) {
    if (range.Overlaps(*Prefix::Parse(space.text))) return space.use;
  }
  return {};
}

int IPv4MaskBits(std::string_view mask) {
  auto addr = Addr::Parse(mask);
  return addr.ok() ? IPv4MaskBits(*addr) : -1;
}

int IPv4MaskBits(const Addr& mask) {
  if (!mask.Is4()) return -1;
  auto b = mask.As4();
  uint32_t v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  int bits = 0;
  while (bits < 32 && (v & (0x80000000u >> bits))) bits++;
  uint32_t expect = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return v == expect ? bits : -1;
}

}  // namespace tavren::netaddr
