// The orchestrator's side of the power modes: the current run's channel, peer mesh and hole punching.
#include "daemon/client/client.h"
#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"

namespace tavren::client {

class Client::PowerTargets : public PowerModeTargets {
 public:
  explicit PowerTargets(Client& c) : c_(c) {}
  bool TunnelRunning() override { return c_.tunnelRunning_.load(); }
  void SetConnectionStatus(bool connected) override {
    if (c_.apiServer_) c_.apiServer_->SetConnectionStatus(connected);
  }
  std::shared_ptr<tunnel::ControlSignaler> Channel() override { return c_.getWebsocket(); }

  void EnterLowPower(std::chrono::nanoseconds interval) override {
    if (auto pm = c_.getPeerManager()) {
      if (auto monitor = pm->GetPeerMonitor()) {
        monitor->SetPeerInterval(interval, interval);
        monitor->SetPeerHolepunchInterval(interval, interval);
        logger::Info("Set monitoring intervals to 10 minutes for low power mode");
      }
      // A peer whose keep-alive could not be set keeps its old one until it is next configured, which
      // takes the value stored here.
      (void)pm->UpdateAllPeersPersistentKeepalive(0);
    }
    if (auto hp = c_.getHolePunchManager()) hp->SetServerHolepunchInterval(interval, interval);
  }

  void LeaveLowPower(int keepaliveSeconds) override {
    if (auto pm = c_.getPeerManager()) {
      if (auto monitor = pm->GetPeerMonitor()) {
        monitor->ResetPeerHolepunchInterval();
        monitor->ResetPeerInterval();
      }
      // A peer whose keep-alive could not be set keeps its old one until it is next configured, which
      // takes the value stored here.
      (void)pm->UpdateAllPeersPersistentKeepalive(keepaliveSeconds);
    }
    if (auto hp = c_.getHolePunchManager()) hp->ResetServerHolepunchInterval();
  }

 private:
  Client& c_;
};

PowerMode& Client::powerMode() {
  std::call_once(powerModeOnce_, [this] {
    powerTargets_ = std::make_unique<PowerTargets>(*this);
    powerMode_ = std::make_unique<PowerMode>(rank::kPowerModeMu, *powerTargets_, clock_, wakeUpDebounce_,
                                             [this](std::function<void()> fn) { goTask(std::move(fn)); });
  });
  return *powerMode_;
}

Error Client::SetPowerMode(const std::string& mode) { return powerMode().SetPowerMode(mode); }

std::string Client::CurrentPowerMode() { return powerMode().Mode(); }

}  // namespace tavren::client
