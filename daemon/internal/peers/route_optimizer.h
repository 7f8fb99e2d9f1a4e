// The route optimizer's choices: which claimant of a shared address range has the best connection,
// and whether the range's owner should hand it over. Ranges with several claimants are moved to the
// best-connected claimant by an optimizer task of the peer manager (route_optimizer.cpp): a pass every
// tick and after every link-status change of the monitor (at most one wake-up pending).
//
// Rules, strongest first: a connected site beats one that is not; a direct site beats a relayed one;
// then a known round-trip time beats an unknown one and a lower one wins. Between two connected
// sites of the same relayed state, a move needs a gain of at least max(20 % of the owner's time,
// 5 ms) and happens at most once per hold time (30 s) per range, so ranges do not flap. A change of
// the connected or relayed state moves a range at once.
//
// Pure functions; no locking concerns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "daemon/internal/peers/peer_monitor_like.h"
#include "platform/async/clock.h"

namespace tavren::peers {

struct OptimizerTiming {
  tunnel::Duration tick = std::chrono::seconds(5);
  tunnel::Duration hold = std::chrono::seconds(30);
  tunnel::Duration minMargin = std::chrono::milliseconds(5);
  double marginRatio = 0.2;
};

using Quality = PeerMonitorLike::Quality;

// The claimant with the best connection (ties keep the earlier one); -1 for no claimant.
int64_t selectBestOwner(const std::vector<int64_t>& claimants, const std::function<Quality(int64_t)>& quality);

// Whether the range moves from its current owner to the candidate now. lastChange is the time of the
// range's last assignment or move by the optimizer, if any.
bool shouldSwitchOwner(const Quality& current, const Quality& candidate, std::optional<async::TimePoint> lastChange,
                       async::TimePoint now, const OptimizerTiming& timing = {});

}  // namespace tavren::peers
