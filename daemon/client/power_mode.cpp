#include "daemon/client/power_mode.h"

#include <mutex>

#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/flag/duration.h"

namespace tavren::client {

PowerMode::PowerMode(int lockRank, PowerModeTargets& targets, async::Clock& clock, std::chrono::nanoseconds debounce,
                     Spawn spawn, PowerModeTiming timing)
    : mu_(lockRank, "powerModeMu"),
      targets_(targets),
      clock_(clock),
      debounce_(debounce),
      spawn_(std::move(spawn)),
      timing_(timing) {}

PowerMode::~PowerMode() { Stop(); }

void PowerMode::Stop() {
  std::lock_guard g(mu_);
  stopped_.store(true);
  if (wakeUpTimer_) wakeUpTimer_->Stop();
  wakeUpTimer_.reset();
}

std::string PowerMode::Mode() {
  std::lock_guard g(mu_);
  return current_;
}

Error PowerMode::SetPowerMode(const std::string& mode) {
  if (mode != "normal" && mode != "low")
    return base::Errorf("invalid power mode: %s (must be 'normal' or 'low')", mode);
  std::lock_guard g(mu_);
  if (mode == current_) {
    // Either request ends a pending wake-up: "normal" is already in effect, and "low" after "normal"
    // within the debounce must keep the daemon in low power.
    if (wakeUpTimer_) {
      if (mode == "low") logger::Debug("Cancelling pending wake-up timer");
      wakeUpTimer_->Stop();
      wakeUpTimer_.reset();
    }
    // A run started since the switch to low keeps the normal intervals: the mode is already low, so
    // nothing is applied to it.
    logger::Debug("Already in %s power mode", mode);
    return Error();
  }
  if (mode == "low") {
    if (wakeUpTimer_) {
      logger::Debug("Cancelling pending wake-up timer");
      wakeUpTimer_->Stop();
      wakeUpTimer_.reset();
    }
    logger::Info("Switching to low power mode");
    applyLowLocked();
    current_ = "low";
    logger::Info("Switched to low power mode");
    return Error();
  }
  if (wakeUpTimer_) {
    logger::Debug("Wake-up already pending, ignoring duplicate request");
    return Error();
  }
  if (stopped_.load()) return Error();
  logger::Info("Wake-up requested, starting %v debounce timer", flag::FormatDuration(debounce_));
  const uint64_t seq = ++wakeSeq_;
  // The expiry only hands the wake-up to a task: it must not wait for the lock on the timer's thread.
  wakeUpTimer_ = clock_.AfterFunc(debounce_, [this, seq] {
    if (stopped_.load()) return;
    spawn_([this, seq] { wakeUp(seq); });
  });
  return Error();
}

void PowerMode::applyLowLocked() {
  targets_.SetConnectionStatus(false);
  if (auto ws = targets_.Channel()) {
    logger::Info("Disconnecting websocket for low power mode");
    if (Error err = ws->Disconnect()) logger::Error("Error disconnecting websocket: %v", err);
    lowChannel_ = ws;
  }
  targets_.EnterLowPower(timing_.LowInterval);
}

void PowerMode::wakeUp(uint64_t seq) {
  std::lock_guard g(mu_);
  // A "low" request in the meantime cancelled this wake-up, even if its timer had already fired.
  if (!wakeUpTimer_ || seq != wakeSeq_ || stopped_.load()) return;
  wakeUpTimer_.reset();
  if (!targets_.TunnelRunning()) return;
  if (current_ == "normal") {
    logger::Debug("Already in normal mode after debounce, skipping wake-up");
    return;
  }
  logger::Info("Debounce complete, switching to normal power mode");
  logger::Info("Reconnecting websocket for normal power mode");
  auto ws = targets_.Channel();
  auto disconnected = lowChannel_.lock();
  if (ws && ws == disconnected) {
    if (Error err = ws->Connect()) {
      logger::Error("Failed to reconnect websocket: %v", err);
      return;
    }
  }
  targets_.LeaveLowPower(timing_.WakeKeepaliveSeconds);
  lowChannel_.reset();
  current_ = "normal";
  logger::Info("Switched to normal power mode");
}

}  // namespace tavren::client
