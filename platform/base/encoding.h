// Hex and standard Base64 (RFC 4648 with padding), the two forms WireGuard keys travel in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace tavren::base {

std::string HexEncode(std::span<const uint8_t> data);
std::string HexEncode(std::string_view data);
// Accepts upper and lower case; an odd length or a non-hex character is an error.
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

std::string Base64Encode(std::span<const uint8_t> data);
std::string Base64Encode(std::string_view data);
// Strict standard alphabet with padding; anything else is an error.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace tavren::base
