/*
 * Turns control-channel JSON into records and back, and masks credentials in values bound for the
 * log. Received text is parsed and then decoded through the DecodeFields overloads, each kept in
 * its record's namespace so that argument-dependent lookup finds it. An authentication refusal
 * travels as ordinary error text: ToError writes status and message into it, and AsAuthError
 * parses them out again.
 */
#include "daemon/internal/websocket/message.h"

#include <cstdlib>

#include "platform/base/redact.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"

namespace tavren::websocket {

using nlohmann::json;

namespace {

// Must match the start of the format in AuthError::String, or AsAuthError stops recognising
// refusals.
constexpr std::string_view kAuthErrorPrefix = "authentication error (status ";

}  // namespace

}  // namespace tavren::websocket

namespace tavren::tunnel {

using nlohmann::json;

void to_json(json& j, const Relay& r) {
  j = json{{"endpoint", r.Endpoint}, {"relayPort", r.RelayPort}, {"publicKey", r.PublicKey}, {"siteIds", r.SiteIds}};
}

void DecodeFields(base::JSONFields& f, Relay& r) {
  f.Read("endpoint", r.Endpoint)
      .Read("relayPort", r.RelayPort)
      .Read("publicKey", r.PublicKey)
      .Read("siteIds", r.SiteIds);
}

// The data value stays raw JSON here; its shape is checked only when DecodeWSData decodes it for a
// given type.
void DecodeFields(base::JSONFields& f, WSMessage& m) {
  f.Read("type", m.Type).Any("data", m.Data).Read("configVersion", m.ConfigVersion);
}

}  // namespace tavren::tunnel

namespace tavren::websocket {

void DecodeFields(base::JSONFields& f, TokenResponse& r) {
  f.Read("code", r.Code).Read("message", r.Message).Nested("data", [&r](base::JSONFields& d) {
    d.Read("token", r.Data.Token).Read("relays", r.Data.Relays).Read("serverVersion", r.Data.ServerVersion);
  });
}

Result<WSMessage> ParseWSMessage(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc.ok()) return doc.error();
  return base::DecodeJSON<WSMessage>(*doc, "message");
}

std::string EncodeOutboundFrame(const std::string& type, const json& data, int64_t configVersion) {
  // ordered_json keeps insertion order, so the type leads the frame; a plain json object would
  // sort its keys.
  nlohmann::ordered_json frame;
  frame["type"] = type;
  frame["data"] = data;
  if (configVersion != 0) frame["configVersion"] = configVersion;
  std::string out = base::EncodeJSON(frame);
  out.push_back('\n');
  return out;
}

std::string AuthError::String() const { return Sprintf("authentication error (status %d): %s", StatusCode, Message); }

Error AuthError::ToError() const { return Error::New(String(), ErrorKind::kPermission); }

std::optional<AuthError> AsAuthError(const Error& err) {
  // Walks from the outermost error inwards. A wrapper whose text starts with its own words fails
  // the prefix test, and the walk moves on to its cause.
  for (Error e = err; e; e = e.cause()) {
    if (e.kind() != ErrorKind::kPermission) continue;
    std::string_view text = e.message();
    if (!base::HasPrefix(text, kAuthErrorPrefix)) continue;
    text.remove_prefix(kAuthErrorPrefix.size());
    // With "403): forbidden" left, close is 3 and the message starts at 6. The first match ends
    // the status, so a later "): " stays in the message.
    auto close = text.find("): ");
    if (close == std::string_view::npos) continue;
    std::string code(text.substr(0, close));
    char* end = nullptr;
    long status = std::strtol(code.c_str(), &end, 10);
    // For an empty code strtol leaves end on the terminator, which would pass as a full parse;
    // hence the separate test.
    if (code.empty() || *end != '\0') continue;
    return AuthError{static_cast<int>(status), std::string(text.substr(close + 3))};
  }
  return std::nullopt;
}

bool isSensitiveKey(std::string_view key) { return base::IsSecretKey(key); }

json redactLogValue(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    // A sensitive key hides its whole value, objects and lists included, without descending into
    // it.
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
