// The relay gateway as the orchestrator drives it: the run's components handed to the connection
// (relay_connection.h), the three "client/wg/relay/..." handlers and the sync of "client/sync". The
// handlers run on the control channel's read task and act only for the run they were registered for.
#include "daemon/client/client.h"
#include "daemon/internal/logger/logger.h"
#include "daemon/internal/util/util.h"
#include "platform/base/guard.h"
#include "platform/base/json.h"

namespace tavren::client {

// Hands the connection callbacks instead of values, so that it reads the client's state at the
// moment of each call and sees a new engine, key or peer manager without being rebuilt. The
// callbacks capture this, so the client must outlive their use.
RelayConnection::Env Client::relayEnv() {
  RelayConnection::Env env;
  env.tunnelRunning = [this] { return tunnelRunning_.load(); };
  // By lock_ranks.h the locks taken in these callbacks rank above kRelayMu (27): tunnel 30,
  // configuration 50, DNS proxy 67, key 90. They may therefore be taken while the connection holds
  // its own lock; one of a lower rank would break the order.
  env.engine = [this] {
    std::lock_guard t(tunnelMu_);
    return tunnelEngine_;
  };
  // Both fields are read under one lock, so the pair comes from the same state of the
  // configuration.
  env.interfaceAndDNS = [this] {
    std::shared_lock r(tunnelConfigMu_);
    return std::make_pair(tunnelConfig_.InterfaceName, tunnelConfig_.PublicDNS);
  };
  // A resolver set in deps_ takes precedence; without one, the lookup goes to
  // util::ResolveDomainUpstream.
  env.resolve = [this](const std::string& endpoint, const std::vector<std::string>& servers) {
    return deps_.resolve ? deps_.resolve(endpoint, servers) : util::ResolveDomainUpstream(endpoint, servers);
  };
  // Taken once when the Env is built, unlike the callbacks, so routeManager_ has to be set before
  // this runs.
  env.routeManager = routeManager_;
  env.dnsRegistry = [this]() -> std::shared_ptr<tunnel::DNSRegistry> {
    std::lock_guard d(dnsProxyMu_);
    return dnsProxy_;
  };
  env.primaryTunnelIP = [this] {
    std::lock_guard t(tunnelMu_);
    return primaryTunnelAddr_;
  };
  env.privateKey = [this] {
    std::lock_guard k(keyMu_);
    return privateKey_;
  };
  // Without a peer manager the answer is 0, which in WireGuard means no keep-alive.
  env.keepalive = [this] {
    auto pm = getPeerManager();
    return pm ? pm->PersistentKeepalive() : 0;
  };
  env.watchRelay = [this](const std::string& server, const std::string& tunnelIP) {
    if (auto pm = getPeerManager()) pm->SetRelay(server, tunnelIP);
  };
  env.unwatchRelay = [this] {
    if (auto pm = getPeerManager()) pm->ClearRelay();
  };
  return env;
}

Error Client::connectRelay(const RelayConfig& relay) { return relay_->connectRelay(relay); }

Error Client::disconnectRelay() { return relay_->disconnectRelay(); }

// A missing relay and one with Connect false both mean "disconnect", so a sync that no longer
// names a relay takes the gateway down. A failed connect is only logged and not passed to the
// caller.
void Client::syncRelayConnection(const std::optional<RelayConfig>& relay) {
  if (!tunnelRunning_.load()) {
    logger::Debug("Tunnel stopped, ignoring relay sync");
    return;
  }
  if (relay && relay->Connect) {
    if (Error err = connectRelay(*relay)) logger::Error("Sync: Failed to connect to relay: %v", err);
    return;
  }
  (void)disconnectRelay();  // always succeeds; what it removes logs its own failures
}

// Each handler holds its own reference to the run it was registered for. That keeps the Run object
// alive as long as the handler exists and lets runActive turn away a message that belongs to an
// earlier run.
void Client::registerRelayGatewayHandlers(tunnel::ControlSignaler& ws, const std::shared_ptr<Run>& run) {
  ws.RegisterHandler("client/wg/relay/connect", [this, run](const websocket::WSMessage& m) {
    base::Guard("client/wg/relay/connect", [&] { handleRelayConnect(m, run); });
  });
  ws.RegisterHandler("client/wg/relay/disconnect", [this, run](const websocket::WSMessage& m) {
    base::Guard("client/wg/relay/disconnect", [&] { handleRelayDisconnect(m, run); });
  });
  ws.RegisterHandler("client/wg/relay/data/update", [this, run](const websocket::WSMessage& m) {
    base::Guard("client/wg/relay/data/update", [&] { handleRelayUpdateData(m, run); });
  });
}

void Client::handleRelayConnect(const websocket::WSMessage& msg, const std::shared_ptr<Run>& run) {
  logger::Debug("Received relay connect message: %v", base::EncodeJSON(msg.Data));
  if (!runActive(run)) {
    logger::Debug("Tunnel stopped, ignoring relay connect message");
    return;
  }
  // Only connecting asks for registration; disconnect and update do not, so a gateway can be taken
  // down whatever the registration state.
  if (!registered_.load()) {
    logger::Debug("Not yet registered, ignoring relay connect message");
    return;
  }
  auto [relay, err] = websocket::DecodeWSData<RelayConfig>(msg);
  if (err) {
    logger::Error("Error unmarshaling relay connect data: %v", err);
    return;
  }
  if (!relay.Connect) {
    logger::Debug("Relay connect message has connect=false, disconnecting instead");
    (void)disconnectRelay();  // always succeeds; what it removes logs its own failures
    return;
  }
  if (Error e = connectRelay(relay)) logger::Error("Failed to connect to relay: %v", e);
}

// The payload is logged but never decoded, so malformed data cannot keep the gateway from being
// disconnected.
void Client::handleRelayDisconnect(const websocket::WSMessage& msg, const std::shared_ptr<Run>& run) {
  logger::Debug("Received relay disconnect message: %v", base::EncodeJSON(msg.Data));
  if (!runActive(run)) {
    logger::Debug("Tunnel stopped, ignoring relay disconnect message");
    return;
  }
  (void)disconnectRelay();  // always succeeds; what it removes logs its own failures
}

// Does not ask whether a relay is connected; the decoded data goes straight to updateRelayData.
void Client::handleRelayUpdateData(const websocket::WSMessage& msg, const std::shared_ptr<Run>& run) {
  logger::Debug("Received relay update data message: %v", base::EncodeJSON(msg.Data));
  if (!runActive(run)) {
    logger::Debug("Tunnel stopped, ignoring relay update data message");
    return;
  }
  auto [data, err] = websocket::DecodeWSData<RelayUpdateData>(msg);
  if (err) {
    logger::Error("Error unmarshaling relay update data: %v", err);
    return;
  }
  relay_->updateRelayData(data);
}

}  // namespace tavren::client
