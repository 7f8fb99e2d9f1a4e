// Records of the control channel that other packages see: the message envelope and a relay of the
// hole-punch list. Their JSON codecs and the channel itself are in this package.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavren::websocket {

// The envelope {"type", "data", "configVersion"}; data stays raw JSON until a handler decodes it.
struct WSMessage {
  std::string Type;
  nlohmann::json Data;
  int64_t ConfigVersion = 0;
};

// A relay server of the hole-punch list; relay port 0 stands for 21820.
struct Relay {
  std::string Endpoint;
  uint16_t RelayPort = 0;
  std::string PublicKey;
  std::vector<int> SiteIds;
};

using MessageHandler = std::function<void(const WSMessage&)>;

}  // namespace tavren::websocket
