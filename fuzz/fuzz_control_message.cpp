// A frame of the control channel: the envelope, then its data decoded as every payload type the
// daemon reads from the server, and the redacted dump the channel logs.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "daemon/internal/peers/types.h"
#include "daemon/internal/relayping/relayping.h"
#include "daemon/internal/websocket/message.h"
#include "platform/base/json.h"

namespace ws = tavren::websocket;
namespace peers = tavren::peers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = ws::ParseWSMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg.ok()) return 0;
  (void)ws::DecodeWSData<ws::TokenResponse>(*msg);
  (void)ws::DecodeWSData<std::vector<ws::Relay>>(*msg);
  (void)ws::DecodeWSData<peers::SiteConfig>(*msg);
  (void)ws::DecodeWSData<std::vector<peers::SiteConfig>>(*msg);
  (void)ws::DecodeWSData<peers::PeerAdd>(*msg);
  (void)ws::DecodeWSData<peers::RemovePeerData>(*msg);
  (void)ws::DecodeWSData<peers::UpdatePeerData>(*msg);
  (void)ws::DecodeWSData<peers::RelayPeerData>(*msg);
  (void)ws::DecodeWSData<peers::UnRelayPeerData>(*msg);
  (void)ws::DecodeWSData<peers::LocalPeerAckData>(*msg);
  (void)ws::DecodeWSData<tavren::relayping::RelayPingData>(*msg);
  (void)tavren::base::EncodeJSON(ws::redactLogValue(msg->Data));
  return 0;
}
