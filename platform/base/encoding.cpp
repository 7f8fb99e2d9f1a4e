/*
 * Converts bytes to hex and Base64 text with lookup strings, and back with range checks on each
 * character. Base64 packs three bytes into the low 24 bits of an integer and cuts them into four
 * 6-bit values; decoding reverses this. The decoders check the length first and stop at the first
 * bad character, so a caller gets either the whole output or an error.
 */
#include "platform/base/encoding.h"

#include "platform/base/format.h"

namespace tavren::base {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int B64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); i++) {
    // 0x7f gives '7' from the high four bits and 'f' from the low four.
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error::New("encoding/hex: odd length hex string", ErrorKind::kInvalid);
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int hi = HexVal(text[2 * i]), lo = HexVal(text[2 * i + 1]);
    // When both characters are bad, the message names the first.
    if (hi < 0 || lo < 0)
      return KindErrorf(ErrorKind::kInvalid, "encoding/hex: invalid byte: %q",
                        std::string(1, hi < 0 ? text[2 * i] : text[2 * i + 1]));
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  // The length is rounded up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte fills the first character and two bits of the second: 'f' (0x66) gives the values
    // 25 and 32, so "Zg==".
    uint32_t v = uint32_t(data[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  return Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error::New("illegal base64 data: bad length", ErrorKind::kInvalid);
  std::vector<uint8_t> out;
  // An upper bound; padding makes the result one or two bytes shorter.
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is counted only in the last group; an '=' in an earlier one fails in B64Val.
    if (last) {
      if (text[i + 3] == '=') pad++;
      if (text[i + 2] == '=') pad++;
      // Here '=' stands third with no '=' after it, as in "Zm=v"; -1 marks that.
      if (pad == 1 && text[i + 2] == '=') pad = -1;
    }
    if (pad < 0) return Errorf("illegal base64 data at input byte %d", int(i + 2));
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) {
      char c = text[i + size_t(k)];
      int d;
      // Padding positions add zero bits, which keeps the group at 24 bits for the shifts below.
      if (k >= 4 - pad) {
        d = 0;
      } else {
        d = B64Val(c);
        if (d < 0) return KindErrorf(ErrorKind::kInvalid, "illegal base64 data at input byte %d", int(i) + k);
      }
      // After four rounds "Zg==" gives 0x660000, while "Zh==" gives 0x661000, whose low 16 bits
      // are not zero and fail the check below.
      v = v << 6 | uint32_t(d);
    }
    // Non-canonical trailing bits are rejected, as strict decoders do.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0))
      return KindErrorf(ErrorKind::kInvalid, "illegal base64 data at input byte %d", int(i) + 3 - pad);
    out.push_back(uint8_t(v >> 16));
    if (pad < 2) out.push_back(uint8_t(v >> 8));
    if (pad < 1) out.push_back(uint8_t(v));
  }
  return out;
}

}  // namespace tavren::base
