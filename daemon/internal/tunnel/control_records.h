// The records of the control channel that the contracts carry: the message envelope, a relay of the
// hole-punch list and the handler type. They live with the contracts so that the contracts depend on
// no package; the channel (daemon/internal/websocket) names them websocket::WSMessage and so on and
// holds their JSON codecs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"

namespace tavren::tunnel {

// The envelope {"type", "data", "configVersion"}; data stays raw JSON until a handler decodes it.
// A null Data is an absent (empty) payload.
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
  std::vector<int64_t> SiteIds;

  std::string String() const {
    return base::Sprintf("{Endpoint:%s RelayPort:%d PublicKey:%s SiteIds:%v}", Endpoint, RelayPort, PublicKey, SiteIds);
  }
};

using MessageHandler = std::function<void(const WSMessage&)>;

}  // namespace tavren::tunnel
