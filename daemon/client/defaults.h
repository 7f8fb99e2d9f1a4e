// The daemon's real components for the orchestrator's seams.
#pragma once

#include <vector>

#include "daemon/client/deps.h"
#include "daemon/internal/websocket/client.h"

namespace tavren::client {

// Control channel: websocket::Client (extra options go to every channel, e.g. a test clock); the
// run's socket, shared bind and tunnel engine: NewRunEngine; the port finder: util::FindAvailableUDPPort;
// relay probe: relayping::PingRelays; postures: posture::MergeInto; the administrator check of TUN
// creation. The route manager and the API are left for the entry to fill.
Deps DefaultDeps(std::vector<websocket::Option> channelOptions = {});

}  // namespace tavren::client
