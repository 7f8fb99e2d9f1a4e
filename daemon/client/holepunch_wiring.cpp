// The run's hole-punch manager: created with the run's shared UDP socket, client id and public key,
// started by the control token's relays, punched again after a socket rebind, stopped with the run.
#include "daemon/client/client.h"
#include "daemon/client/engine.h"
#include "daemon/internal/logger/logger.h"

namespace tavren::client {

void Client::createHolePunchManager(const std::string& clientId) {
  std::vector<std::string> publicDNS;
  {
    std::shared_lock r(tunnelConfigMu_);
    publicDNS = tunnelConfig_.PublicDNS;
  }
  std::shared_ptr<bind::SharedBind> sharedBind;
  {
    std::lock_guard t(tunnelMu_);
    if (auto provider = std::dynamic_pointer_cast<engineDeviceProvider>(tunnelEngine_)) {
      sharedBind = provider->SharedBind();
    }
  }
  auto manager = holepunch::Manager::NewManager(std::move(sharedBind), clientId, publicKeyBase64(),
                                                std::move(publicDNS), clock_, deps_.resolve);
  std::shared_ptr<holepunch::Manager> old;
  {
    std::lock_guard h(holePunchMu_);
    old = std::exchange(holePunchManager_, std::move(manager));
  }
  if (old) old->Stop();
}

std::shared_ptr<holepunch::Manager> Client::getHolePunchManager() {
  std::lock_guard h(holePunchMu_);
  return holePunchManager_;
}

void Client::stopHolePunchManager() {
  std::shared_ptr<holepunch::Manager> manager;
  {
    std::lock_guard h(holePunchMu_);
    manager = std::move(holePunchManager_);
  }
  // The last reference may be a task's; Stop ends the punch task either way.
  if (manager) manager->Stop();
}

void Client::handleWSTokenUpdate(const std::string& token, const std::vector<websocket::Relay>& relays) {
  auto manager = getHolePunchManager();
  if (!tunnelRunning_.load() || !manager) {
    logger::Debug("Tunnel stopped or hole punch manager nil, ignoring token update");
    return;
  }
  manager->SetToken(token);
  logger::Debug("Got relays for hole punching: %v", relays);
  std::vector<holepunch::Relay> list;
  list.reserve(relays.size());
  for (const auto& r : relays) {
    list.push_back(holepunch::Relay{r.Endpoint, r.RelayPort == 0 ? holepunch::kDefaultRelayPort : r.RelayPort,
                                    r.PublicKey, std::vector<int64_t>(r.SiteIds.begin(), r.SiteIds.end())});
  }
  logger::Debug("Updated hole punch relays: %v", relays);
  logger::Info("Starting hole punch for %d relays", list.size());
  if (auto err = manager->StartMultipleRelays(list)) logger::Warn("Failed to start hole punch: %v", err);
}

void Client::triggerHolePunchAfterRebind() {
  auto manager = getHolePunchManager();
  if (!manager) return;
  (void)manager->TriggerHolePunch();  // no relay yet, or none reachable: the punch task keeps trying
  manager->ResetServerHolepunchInterval();
  logger::Info("Triggered hole punch after socket rebind");
}

}  // namespace tavren::client
