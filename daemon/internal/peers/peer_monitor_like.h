// What the peer manager needs of its peer monitor, as an interface, so that the manager is tested
// with a recording fake and built against the real monitor through a thin adapter
// (NewMonitorAdapter).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/internal/tunnel/contracts.h"
#include "platform/async/context.h"
#include "platform/base/error.h"

namespace tavren::peers::monitor {
class PeerMonitor;
}

namespace tavren::bind {
class SharedBind;
}

namespace tavren::device {
class MiddleDevice;
}

namespace tavren::peers {

class PeerMonitorLike {
 public:
  virtual ~PeerMonitorLike() = default;

  virtual Error AddPeer(int64_t siteId, const std::string& serverAddr, const std::string& holepunchEndpoint,
                        const std::vector<std::string>& localEndpoints, const std::vector<std::string>& tunnelIPs) = 0;
  virtual void UpdatePeerEndpoint(int64_t siteId, const std::string& serverAddr,
                                  const std::vector<std::string>& tunnelIPs) = 0;
  virtual void UpdateHolepunchEndpoint(int64_t siteId, const std::string& endpoint) = 0;
  virtual void UpdateLocalEndpoints(int64_t siteId, const std::vector<std::string>& endpoints) = 0;
  virtual void RemovePeer(int64_t siteId) = 0;
  virtual bool IsPeerRelayed(int64_t siteId) = 0;
  virtual void SetForceRelay(bool forceRelay) = 0;
  virtual void Start() = 0;
  virtual void Close() = 0;
  virtual void SetRelay(const std::string& relayServerIP, const std::string& relayTunnelIP) = 0;
  virtual void ClearRelay() = 0;
  virtual void SetPublicDNS(std::vector<std::string> servers) = 0;
  virtual Error TriggerProbe(const async::Context& ctx) = 0;

  // Path switching and the choice among claimants of a shared range.
  virtual void MarkPeerRelayed(int64_t siteId, bool relayed) = 0;
  virtual void SetLocalConnectionCallbacks(std::function<void(int64_t siteId, const std::string& endpoint)> onSwitch,
                                           std::function<void(int64_t siteId)> onFallback) = 0;
  virtual void SetStatusChangeCallback(std::function<void(int64_t siteId)> callback) = 0;
  struct Quality {
    bool Connected = false;
    bool Relayed = false;
    tunnel::Duration RTT{0};
  };
  virtual Quality GetConnectionQuality(int64_t siteId) = 0;

  // The first reachability test of an added site: the repeated relay request, and quick tests of its
  // LAN endpoints and its public endpoint side by side (an empty list or endpoint is not tested). The
  // tests hold no thread: `done` gets the first LAN endpoint that answered ("" when none) and whether
  // the public endpoint answered, once, on the monitor's executor (or at once), and must not wait.
  virtual Error RequestRelay(int64_t siteId) = 0;
  virtual void RapidTestPaths(const async::Context& ctx, int64_t siteId, const std::string& endpoint,
                              const std::vector<std::string>& localEndpoints,
                              std::function<void(std::string lan, bool direct)> done) = 0;

  // The real monitor behind this interface, for the orchestrator's own calls (power-mode
  // intervals, diagnostics, cancelling repeated sends); null for a fake.
  virtual std::shared_ptr<monitor::PeerMonitor> Monitor() = 0;
};

// What NewPeerMonitor is given; the manager fills it from its configuration.
struct MonitorParams {
  std::shared_ptr<tunnel::Signaler> Signaler;
  std::shared_ptr<device::MiddleDevice> MiddleDevice;
  std::string LocalIP;
  std::shared_ptr<bind::SharedBind> SharedBind;
  std::shared_ptr<tunnel::PeerStatusReporter> StatusReporter;
  std::vector<std::string> PublicDNS;
};

using MonitorFactory = std::function<std::shared_ptr<PeerMonitorLike>(const MonitorParams&)>;

// Builds the real peer monitor (NewPeerMonitor) behind the interface.
std::shared_ptr<PeerMonitorLike> NewMonitorAdapter(const MonitorParams& params);
// Puts a monitor built elsewhere (with its own clock, tester and executor) behind the interface.
std::shared_ptr<PeerMonitorLike> NewMonitorAdapter(std::shared_ptr<monitor::PeerMonitor> monitor);

}  // namespace tavren::peers
