// Records of the control channel that other packages see: the message envelope, a relay of the
// hole-punch list, the token reply and the authentication error, with their JSON codecs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/internal/tunnel/control_records.h"
#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/base/json_fields.h"

namespace tavren::websocket {

using tunnel::MessageHandler;
using tunnel::Relay;
using tunnel::WSMessage;

// The reply of the token endpoint.
struct TokenResponse {
  int64_t Code = 0;
  struct Data {
    std::string Token;
    std::vector<Relay> Relays;
    std::string ServerVersion;
  } Data;
  std::string Message;
};

// A refusal by the server's authentication: 401 or 403 of the token endpoint, 401 of the upgrade.
struct AuthError {
  int StatusCode = 0;
  std::string Message;

  std::string String() const;  // "authentication error (status %d): %s"
  // The error value that carries it; AsAuthError finds it again through any wrapping.
  Error ToError() const;
};

// The AuthError inside err (err itself or any error it wraps), if there is one.
std::optional<AuthError> AsAuthError(const Error& err);

void DecodeFields(base::JSONFields& f, TokenResponse& r);

// Parses one received frame's text as an envelope; unknown keys are ignored.
Result<WSMessage> ParseWSMessage(std::string_view text);

// The text frame of one sent message: {"type", "data" (null when none), "configVersion" (omitted
// when 0)} followed by a line feed.
std::string EncodeOutboundFrame(const std::string& type, const nlohmann::json& data, int64_t configVersion = 0);

// Log redaction: a copy of the value in which every object key named like a credential ("userToken",
// "secret", "token", "password", ignoring case and surrounding blanks) has the value "[REDACTED]", at
// every depth (objects inside lists included). Used only for logging.
bool isSensitiveKey(std::string_view key);
nlohmann::json redactLogValue(const nlohmann::json& value);

// Decodes a message's data into a fresh T through T's DecodeFields (platform/base/json_fields.h; the
// document is called "data" in messages). Data absent: T's zero value and "empty websocket message
// data". A decoding error comes back together with the part decoded before it.
template <typename T>
std::pair<T, Error> DecodeWSData(const WSMessage& msg) {
  T value{};
  if (msg.Data.is_null()) return {std::move(value), Error::New("empty websocket message data", ErrorKind::kInvalid)};
  Error err = base::DecodeJSONInto(msg.Data, value, "data");
  return {std::move(value), std::move(err)};
}

}  // namespace tavren::websocket

// The wire codecs of the control records (declared in the records' namespace, where the JSON library
// looks for them).
namespace tavren::tunnel {
void to_json(nlohmann::json& j, const Relay& r);
void DecodeFields(base::JSONFields& f, Relay& r);
void DecodeFields(base::JSONFields& f, WSMessage& m);
}  // namespace tavren::tunnel
