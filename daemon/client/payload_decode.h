// Field-by-field decoding of the control server's site payloads: a key that is absent or null keeps
// the zero value, any value of the wrong type is a decode error. Errors are thrown as the JSON
// library's type_error / out_of_range, which `websocket::DecodeWSData` turns into an Error value, so
// nothing thrown here ever leaves a handler. Header-only; no state.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/tunnel/site_id.h"
#include "daemon/internal/websocket/message.h"
#include "platform/base/json.h"

namespace tavren::client::decode {

inline void RequireObject(const nlohmann::json& j, const char* what = "data") {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, std::string(what) + " is not an object", &j);
  }
}

// Whether the key is present with a non-null value.
inline bool Present(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && !it->is_null();
}

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Texts must be texts, integers integers that fit the target (a port beyond 16 bits is refused
// rather than truncated), site ids signed 64-bit integers, lists lists of the element rule.
template <typename T>
void Optional(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not a text", &j);
    out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not a bool", &j);
    out = it->template get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    out = tunnel::DecodeSiteID(*it, key);
  } else if constexpr (std::is_integral_v<T>) {
    if (!it->is_number_integer()) {
      throw nlohmann::json::type_error::create(302, std::string(key) + " is not an integer", &j);
    }
    const bool neg = it->is_number_unsigned() ? false : it->template get<int64_t>() < 0;
    if (neg || it->template get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      throw nlohmann::json::out_of_range::create(406, std::string(key) + " out of range", &j);
    }
    out = static_cast<T>(it->template get<uint64_t>());
  } else {
    static_assert(IsVector<T>::value, "texts, integers, bools and lists only");
    if (!it->is_array()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not a list", &j);
    it->get_to(out);
  }
}

// A list of site ids (each a signed 64-bit integer).
inline void OptionalSiteIds(const nlohmann::json& j, const char* key, std::vector<int64_t>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not a list", &j);
  out.clear();
  out.reserve(it->size());
  for (const auto& v : *it) out.push_back(tunnel::DecodeSiteID(v, key));
}

// A message's data for a log line: credentials redacted, invalid UTF-8 replaced.
inline std::string LogText(const nlohmann::json& data) { return base::EncodeJSON(websocket::redactLogValue(data)); }

// The DEBUG line with a received message's data; the text is made only when DEBUG is on (a sync of
// a thousand sites would otherwise spend most of its time printing a line nobody reads).
inline void LogReceived(std::string_view format, const nlohmann::json& data) {
  if (logger::Enabled(logger::LogLevel::Debug)) logger::Debug(format, LogText(data));
}

}  // namespace tavren::client::decode
