#include "daemon/internal/websocket/message.h"

#include <cstdlib>
#include <limits>

#include "platform/base/redact.h"
#include "daemon/internal/tunnel/site_id.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"

namespace tavren::websocket {

using nlohmann::json;

namespace {

constexpr std::string_view kAuthErrorPrefix = "authentication error (status ";

// Reads an optional key: absent or null leaves the field as it is; a value of the wrong type is
// an error (the decoder's exception).
template <typename T>
void Field(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

void RequireObject(const json& j, const char* what) {
  if (!j.is_object())
    throw json::type_error::create(302, std::string("cannot decode ") + j.type_name() + " into " + what, &j);
}

}  // namespace

}  // namespace tavren::websocket

namespace tavren::tunnel {

using nlohmann::json;
using websocket::Field;
using websocket::RequireObject;

void to_json(json& j, const Relay& r) {
  j = json{{"endpoint", r.Endpoint}, {"relayPort", r.RelayPort}, {"publicKey", r.PublicKey}, {"siteIds", r.SiteIds}};
}

void from_json(const json& j, Relay& r) {
  RequireObject(j, "Relay");
  Field(j, "endpoint", r.Endpoint);
  if (auto it = j.find("relayPort"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw json::type_error::create(302, "relayPort is not an integer", &*it);
    auto v = it->get<int64_t>();
    if (v < 0 || v > std::numeric_limits<uint16_t>::max())
      throw json::out_of_range::create(406, "relayPort out of range", &*it);
    r.RelayPort = static_cast<uint16_t>(v);
  }
  Field(j, "publicKey", r.PublicKey);
  if (auto it = j.find("siteIds"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw json::type_error::create(302, "siteIds is not an array", &*it);
    r.SiteIds.clear();
    for (const auto& v : *it) r.SiteIds.push_back(DecodeSiteID(v, "siteIds"));
  }
}


void from_json(const json& j, WSMessage& m) {
  RequireObject(j, "WSMessage");
  Field(j, "type", m.Type);
  if (auto it = j.find("data"); it != j.end()) m.Data = *it;
  Field(j, "configVersion", m.ConfigVersion);
}

}  // namespace tavren::tunnel

namespace tavren::websocket {

void from_json(const json& j, TokenResponse& r) {
  RequireObject(j, "TokenResponse");
  Field(j, "code", r.Code);
  Field(j, "message", r.Message);
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
    RequireObject(*it, "TokenResponse.data");
    Field(*it, "token", r.Data.Token);
    Field(*it, "relays", r.Data.Relays);
    Field(*it, "serverVersion", r.Data.ServerVersion);
  }
}

Result<WSMessage> ParseWSMessage(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc.ok()) return doc.error();
  try {
    WSMessage m;
    doc->get_to(m);
    return m;
  } catch (const json::exception& e) {
    return base::KindErrorf(ErrorKind::kInvalid, "%s", e.what());
  }
}

std::string EncodeOutboundFrame(const std::string& type, const json& data, int64_t configVersion) {
  nlohmann::ordered_json frame;
  frame["type"] = type;
  frame["data"] = data;
  if (configVersion != 0) frame["configVersion"] = configVersion;
  std::string out = base::EncodeJSON(frame);
  out.push_back('\n');
  return out;
}

std::string AuthError::String() const {
  return Sprintf("authentication error (status %d): %s", StatusCode, Message);
}

Error AuthError::ToError() const { return Error::New(String(), ErrorKind::kPermission); }

std::optional<AuthError> AsAuthError(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (e.kind() != ErrorKind::kPermission) continue;
    std::string_view text = e.message();
    if (!base::HasPrefix(text, kAuthErrorPrefix)) continue;
    text.remove_prefix(kAuthErrorPrefix.size());
    auto close = text.find("): ");
    if (close == std::string_view::npos) continue;
    std::string code(text.substr(0, close));
    char* end = nullptr;
    long status = std::strtol(code.c_str(), &end, 10);
    if (code.empty() || *end != '\0') continue;
    return AuthError{static_cast<int>(status), std::string(text.substr(close + 3))};
  }
  return std::nullopt;
}

bool isSensitiveKey(std::string_view key) { return base::IsSecretKey(key); }

json redactLogValue(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = isSensitiveKey(it.key()) ? json(std::string(base::kRedacted)) : redactLogValue(it.value());
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(redactLogValue(v));
    return out;
  }
  return value;
}

}  // namespace tavren::websocket
