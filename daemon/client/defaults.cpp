/*
 * Fills a Deps with the daemon's working components. Most are lambdas that the orchestrator calls
 * later, when a run needs a channel, a port or an engine; the diagnostics settings are read from
 * the environment at once, during the call.
 */
#include "daemon/client/defaults.h"

#include "daemon/client/engine.h"
#include "daemon/internal/device/wireguard_driver.h"
#include "daemon/internal/posture/posture.h"
#include "daemon/internal/util/util.h"

namespace tavren::client {

Deps DefaultDeps(std::vector<websocket::Option> channelOptions) {
  Deps d;
  d.newControlChannel =
      [channelOptions](const ControlChannelOptions& o) -> Result<std::shared_ptr<tunnel::ControlSignaler>> {
    // Each channel starts from a fresh copy, because its ping data provider belongs to it alone;
    // the captured list stays as it was for the next channel.
    std::vector<websocket::Option> opts = channelOptions;
    opts.push_back(websocket::WithPingDataProvider(o.PingData));
    return std::shared_ptr<tunnel::ControlSignaler>(
        websocket::Client::NewClient(o.ID, o.Secret, o.UserToken, o.Endpoint, o.PingInterval, opts));
  };
  d.checkNativeInterfacePermissions = [] { return device::CheckNativeInterfacePermissions(); };
  d.findAvailableUDPPort = [](uint16_t min, uint16_t max) { return util::FindAvailableUDPPort(min, max); };
  d.newTunnelEngine = [](uint16_t port) { return NewRunEngine(port, DefaultEngineDeps()); };
  d.mergePostures = [](const AnyMap& postures) { return posture::MergeInto(postures); };
  d.diagnosticsNet = NewRealDiagnosticsNet();
  d.diagnostics = DiagnosticsSettingsFromEnv();
  // pingRelays stays empty: the orchestrator then measures with relayping::PingRelays itself.
  return d;
}

}  // namespace tavren::client
