// Site ids: signed 64-bit integers everywhere (records, tables, DNS owners, status, callbacks), so
// two sites whose ids differ only above bit 31 never collide. Decoding is strict: a JSON number that
// is not an integer (1.5, 1e3), does not fit in 64 signed bits, or any other JSON type is a decode
// error (thrown as the JSON library's type_error / out_of_range, which the message decoders turn
// into their "Error unmarshaling ..." lines). Header-only; no state.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace tavren::tunnel {

inline int64_t DecodeSiteID(const nlohmann::json& v, const char* what = "siteId") {
  using nlohmann::json;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw json::out_of_range::create(406, std::string(what) + " out of range", &v);
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  throw json::type_error::create(302, std::string(what) + " must be an integer, but is " + v.type_name(), &v);
}

}  // namespace tavren::tunnel
