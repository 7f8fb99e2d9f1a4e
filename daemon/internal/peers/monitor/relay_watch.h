// The relay check loop of the peer monitor: while the run is connected to a relay gateway, the
// gateway's tunnel address is pinged (ICMP echo of the probe stack, from the relay tunnel address)
// at once and then on every tick of a fixed-rate ticker, and each check is reported as the relay
// status of the status model. A check is up to three pings one after another; the first answer
// reports connected with its round-trip time, three failures report not connected, and a check
// whose context ended reports nothing.
//
// Plain functions over injected collaborators (clock, pinger, reporter), so the schedule is tested
// on the fake clock. Runs on the task that calls RunRelayLoop until the context ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "daemon/internal/tunnel/contracts.h"
#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/base/error.h"

namespace tavren::peers::monitor {

struct RelayWatchTiming {
  tunnel::Duration interval = std::chrono::seconds(3);
  tunnel::Duration pingTimeout = std::chrono::seconds(1);
  int attempts = 3;
};

// One echo from source to destination; its round-trip time.
using RelayPinger = std::function<Result<tunnel::Duration>(const async::Context& ctx, const std::string& destination,
                                                           const std::string& source, tunnel::Duration timeout)>;

// One relay check; reporter may be null.
void RelayCheck(const async::Context& ctx, const RelayPinger& ping, tunnel::PeerStatusReporter* reporter,
                const std::string& server, const std::string& tunnelIP, const RelayWatchTiming& timing);

// One check now, then one per tick until ctx ends. A check that overruns its tick is followed by the
// next one at once (at most one tick waits), as a ticker with one pending tick does.
void RunRelayLoop(const async::Context& ctx, async::Clock& clock, const RelayPinger& ping,
                  tunnel::PeerStatusReporter* reporter, const std::string& server, const std::string& tunnelIP,
                  const RelayWatchTiming& timing);

}  // namespace tavren::peers::monitor
