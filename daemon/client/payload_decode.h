// The DEBUG text of a received site message's data: credentials redacted, invalid UTF-8 replaced.
// The payloads themselves are decoded by websocket::DecodeWSData with the field reader's rules
// (platform/base/json_fields.h). Header-only; no state.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/websocket/message.h"
#include "platform/base/json.h"

namespace tavren::client::decode {

// A message's data for a log line: credentials redacted, invalid UTF-8 replaced.
inline std::string LogText(const nlohmann::json& data) { return base::EncodeJSON(websocket::redactLogValue(data)); }

// The DEBUG line with a received message's data; the text is made only when DEBUG is on (a sync of
// a thousand sites would otherwise spend most of its time printing a line nobody reads).
inline void LogReceived(std::string_view format, const nlohmann::json& data) {
  if (logger::Enabled(logger::LogLevel::Debug)) logger::Debug(format, LogText(data));
}

}  // namespace tavren::client::decode
