// Power modes of the daemon. "low" closes the control channel, stretches the sites' link tests, path
// checks and hole punching to one every 10 minutes and turns WireGuard keep-alives off; "normal"
// brings everything back after a debounce, so that a burst of wake-ups switches once.
//
// The mode belongs to the daemon, not to a run: a switch acts on the components of the run that is
// current when it takes effect, read through PowerModeTargets at that moment. A run started while the
// mode is low runs with the normal intervals; a further "low" finds the mode low and applies nothing
// to it. The wake-up reconnects
// only a channel that low power itself disconnected, so a channel that is already connected (a run
// started since, or a first "normal" request) never gets a second connection.
//
// Threading: SetPowerMode runs on API request tasks; the wake-up runs on a task of its own (spawn).
// Both hold the power-mode lock for the whole switch, across the channel's Disconnect and Connect; no
// message handler takes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "daemon/internal/tunnel/contracts.h"
#include "platform/async/clock.h"
#include "platform/async/tasks.h"
#include "platform/base/error.h"

namespace tavren::client {

struct PowerModeTiming {
  std::chrono::nanoseconds LowInterval = std::chrono::minutes(10);
  int WakeKeepaliveSeconds = 5;
};

// What a switch acts on; every call reads the current run.
class PowerModeTargets {
 public:
  virtual ~PowerModeTargets() = default;
  virtual bool TunnelRunning() = 0;
  virtual void SetConnectionStatus(bool connected) = 0;
  virtual std::shared_ptr<tunnel::ControlSignaler> Channel() = 0;  // null when none
  // The peer mesh and hole punching of the current run, whichever parts exist.
  virtual void EnterLowPower(std::chrono::nanoseconds interval) = 0;
  virtual void LeaveLowPower(int keepaliveSeconds) = 0;
};

class PowerMode {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  PowerMode(int lockRank, PowerModeTargets& targets, async::Clock& clock, std::chrono::nanoseconds debounce,
            Spawn spawn, PowerModeTiming timing = {});
  ~PowerMode();
  PowerMode(const PowerMode&) = delete;
  PowerMode& operator=(const PowerMode&) = delete;

  // "low" or "normal" (exactly); anything else is refused and changes nothing. "normal" returns
  // before the switch happens.
  Error SetPowerMode(const std::string& mode);
  // "", "low" or "normal".
  std::string Mode();
  // Cancels a pending wake-up for good (the orchestrator is going away).
  void Stop();

 private:
  void applyLowLocked();
  void wakeUp(uint64_t seq);

  async::RankedMutex mu_;
  PowerModeTargets& targets_;
  async::Clock& clock_;
  const std::chrono::nanoseconds debounce_;
  Spawn spawn_;
  const PowerModeTiming timing_;

  // Under mu_.
  std::string current_;
  std::shared_ptr<async::Timer> wakeUpTimer_;
  uint64_t wakeSeq_ = 0;
  std::atomic<bool> stopped_{false};                   // also read by the timer's expiry without the lock
  std::weak_ptr<tunnel::ControlSignaler> lowChannel_;  // the channel low power disconnected
};

}  // namespace tavren::client
