// The peer monitor: watches how every site of a tunnel run can be reached and reports it. One per
// run, created and owned by the peer manager, which registers each site, starts the monitor once the
// connect message's sites are in, and closes it with the run.
//
// Per site it runs a link tester (client.h) that sends small test datagrams through the WireGuard
// tunnel to the site's server, with an ICMP echo as fallback, from the monitor's own probe stack
// (probe_stack.h) attached to the middle TUN device. Each cycle's result goes through the link-status
// handling: the state is stored (GetConnectionQuality reads it), a change is logged, every result goes
// to the status model (PeerStatusReporter) and to the status-change callback.
//
// Seams to the peer manager (written against this header, installed by it):
//   - the status-change callback (SetStatusChangeCallback): called with the site id after every link
//     report, on a tester's loop task or a probe task; it must return at once (the route optimizer
//     only signals its own task);
//   - the LAN switch and LAN fallback callbacks (SetLocalConnectionCallbacks): the manager's
//     `LocalPeer` (site, endpoint) and `UnLocalPeer` (site), called by the path checks;
//   - the relayed mark (MarkPeerRelayed / IsPeerRelayed), set only by the manager.
// The monitor calls every callback, the reporter and the signaler only after releasing its own lock,
// so the manager may hold its lock while it calls into the monitor.
//
// Extension points for the path checks over the shared UDP socket (public and LAN endpoints), the
// relay reachability loop and the repeated path-change messages: `startHolepunchMonitor`,
// `stopHolepunchMonitor`, `checkLocalEndpoints`, `checkHolepunchEndpoints`, `cancelAllSenders` and the
// relay fields below. Their per-site tables and settings already live here and are kept by AddPeer,
// RemovePeer and MarkPeerRelayed.
//
// Lock order: the peer manager's lock, `probeCheckMu`, `mutex`, a tester's `monitorLock`, its
// `connLock`, the probe stack's `portsLock`. `relayMu`, `relaySendMu` and `localSendMu` are never held
// together with `mutex`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/internal/bind/shared_bind.h"
#include "daemon/internal/device/middle_device.h"
#include "daemon/internal/holepunch/holepunch_tester.h"
#include "daemon/internal/peers/monitor/client.h"
#include "daemon/internal/peers/monitor/probe_stack.h"
#include "daemon/internal/tunnel/contracts.h"
#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/async/tasks.h"
#include "platform/base/error.h"
#include "platform/netstack/stack.h"

namespace tavren::peers::monitor {

struct MonitorTiming {
  ClientTiming client;                                      // every link tester's
  Duration probeTimeout = std::chrono::seconds(2);          // one site's on-demand probe
  Duration relayProbeBudget = std::chrono::milliseconds(1500);  // the on-demand relay echo
  Duration senderStopWait = std::chrono::seconds(2);        // Close's wait for the packet sender
  // Path checks.
  Duration holepunchTimeout = std::chrono::seconds(2);
  int holepunchMaxAttempts = 3;
  Duration localTestTimeout = std::chrono::milliseconds(300);
  Duration rapidTestInterval = std::chrono::milliseconds(200);
  Duration rapidTestTimeout = std::chrono::milliseconds(400);
  int rapidTestMaxAttempts = 5;
  Duration holepunchMinInterval = std::chrono::seconds(2);
  Duration holepunchMaxInterval = std::chrono::seconds(30);
  double holepunchBackoffMultiplier = 1.5;
};

// The probe stack's link: MTU and outbound queue.
inline constexpr int kProbeStackMTU = 1420;
inline constexpr size_t kProbeStackQueue = 256;

struct ConnectionQuality {
  bool Connected = false;
  bool Relayed = false;
  Duration RTT{0};
};

using StatusChangeCallback = std::function<void(int64_t siteId)>;
using LocalSwitchCallback = std::function<void(int64_t siteId, const std::string& endpoint)>;
using LocalFallbackCallback = std::function<void(int64_t siteId)>;

class PeerMonitor : public std::enable_shared_from_this<PeerMonitor> {
 public:
  // Never fails: a probe-stack error is logged and the monitor works without the stack (its link
  // tests and pings then fail). Any collaborator may be null.
  static std::shared_ptr<PeerMonitor> NewPeerMonitor(std::shared_ptr<tunnel::Signaler> wsClient,
                                                     std::shared_ptr<device::MiddleDevice> middleDev,
                                                     std::string localIP,
                                                     std::shared_ptr<bind::SharedBind> sharedBind,
                                                     std::shared_ptr<tunnel::PeerStatusReporter> apiServer,
                                                     std::vector<std::string> publicDNS,
                                                     async::Clock& clock = async::RealClock(),
                                                     MonitorTiming timing = {});
  ~PeerMonitor();
  PeerMonitor(const PeerMonitor&) = delete;
  PeerMonitor& operator=(const PeerMonitor&) = delete;

  void SetPublicDNS(std::vector<std::string> servers);
  void SetForceRelay(bool forceRelay);

  // Registers a site: its link-test address ("server IP:server port + 1"), public endpoint, LAN
  // endpoints and tunnel addresses (the first is the ICMP fallback's target). A site already
  // registered is left as it is. While running, the tester starts at once and its start error is
  // returned (the site stays registered, its tester stopped).
  Error AddPeer(int64_t siteId, const std::string& serverAddr, const std::string& holepunchEndpoint,
                const std::vector<std::string>& localEndpoints, const std::vector<std::string>& tunnelIPs = {});
  void UpdatePeerEndpoint(int64_t siteId, const std::string& serverAddr,
                          const std::vector<std::string>& tunnelIPs = {});
  // Stops and closes the site's tester and forgets its tables, except its last link state and RTT.
  void RemovePeer(int64_t siteId);
  void Start();
  // Ends the path checks, the relay loop, every repeated send, every tester and the probe stack.
  // The monitor is not started again.
  void Close();

  void MarkPeerRelayed(int64_t siteId, bool relayed);
  bool IsPeerRelayed(int64_t siteId);
  void SetStatusChangeCallback(StatusChangeCallback callback);
  void SetLocalConnectionCallbacks(LocalSwitchCallback onSwitch, LocalFallbackCallback onFallback);
  // The last reported link state, the relayed mark and the last measured RTT.
  ConnectionQuality GetConnectionQuality(int64_t siteId);

  // Interval bounds of every existing tester (power modes); sites added later use the defaults.
  void SetPeerInterval(Duration minInterval, Duration maxInterval);
  void ResetPeerInterval();
  // Tests every site once now (each within 2 s of the caller's context), the paths when no other
  // check is running, and the relay when one is monitored; reports the results. Always nil.
  Error TriggerProbe(const async::Context& ctx);

  // One ICMP echo from the local tunnel address.
  Result<Duration> PingTunnelIP(const async::Context& ctx, const std::string& tunnelIP, Duration timeout);
  Result<Duration> pingRelay(const async::Context& ctx, const std::string& destination, const std::string& source,
                             Duration timeout) {
    return probe_->pingRelay(ctx, destination, source, timeout);
  }
  // The probe stack's filter handler (installed on the middle device for the tunnel address).
  bool handlePacket(std::span<uint8_t> packet) { return probe_->handlePacket(packet); }
  // The link testers' dialer.
  Result<std::shared_ptr<Conn>> dial(const std::string& network, const std::string& address) {
    return probe_->dial(network, address);
  }

  bool Running();
  bool HasNetstack();
  bool HasPeer(int64_t siteId);
  // A site's tester interval bounds; nothing for an unknown site.
  std::optional<std::pair<Duration, Duration>> PeerInterval(int64_t siteId);
  std::shared_ptr<probeStack> ProbeStack() const { return probe_; }

 private:
  PeerMonitor(std::shared_ptr<tunnel::Signaler> wsClient, std::shared_ptr<device::MiddleDevice> middleDev,
              std::string localIP, std::shared_ptr<bind::SharedBind> sharedBind,
              std::shared_ptr<tunnel::PeerStatusReporter> apiServer, std::vector<std::string> publicDNS,
              async::Clock& clock, MonitorTiming timing);

  // Probe stack set-up and its packet sender (probe_stack.cpp).
  Error initNetstack();
  void runPacketSender(std::shared_ptr<netstack::Stack> stack);

  // The link-status handling of one result.
  void handleLinkStatus(int64_t siteId, ConnectionStatus status);
  MonitorCallback callbackFor(int64_t siteId);
  // Installs the ICMP fallback toward the host part of tunnelIP; returns that host ("" installs none).
  std::string setICMPFallbackLocked(Client& client, const std::string& tunnelIP);

  // Path checks, relay loop and repeated sends attach here.
  Error startHolepunchMonitor();
  void stopHolepunchMonitor();
  bool checkLocalEndpoints(const async::Context& ctx);
  bool checkHolepunchEndpoints(const async::Context& ctx);
  void cancelAllSenders();

  async::Clock& clock_;
  const MonitorTiming timing_;
  const std::shared_ptr<tunnel::Signaler> wsClient_;
  const std::shared_ptr<tunnel::PeerStatusReporter> apiServer_;
  const std::shared_ptr<device::MiddleDevice> middleDev_;
  const std::shared_ptr<bind::SharedBind> sharedBind_;
  const std::string localIPText_;
  std::shared_ptr<holepunch::HolepunchTester> holepunchTester_;
  std::shared_ptr<probeStack> probe_;

  async::RankedMutex probeCheckMu_{kRankProbeCheckMu, "probeCheckMu"};  // one path check at a time

  async::RankedMutex mutex_{kRankMutex, "mutex"};  // guards everything down to the relay fields
  std::map<int64_t, std::shared_ptr<Client>> monitors_;
  std::map<int64_t, std::string> holepunchEndpoints_;
  std::map<int64_t, bool> holepunchStatus_;
  std::map<int64_t, int64_t> holepunchFailures_;
  std::map<int64_t, bool> relayedPeers_;
  std::map<int64_t, std::vector<std::string>> localEndpoints_;
  std::map<int64_t, std::string> localActiveEndpoint_;
  std::map<int64_t, int64_t> localFailures_;
  std::map<int64_t, bool> wgConnectionStatus_;
  std::map<int64_t, Duration> wgConnectionRTT_;
  Duration holepunchTimeout_;
  int holepunchMaxAttempts_;
  Duration localTestTimeout_;
  Duration rapidTestInterval_;
  Duration rapidTestTimeout_;
  int rapidTestMaxAttempts_;
  Duration defaultHolepunchMinInterval_, holepunchMinInterval_;
  Duration defaultHolepunchMaxInterval_, holepunchMaxInterval_;
  double holepunchBackoffMultiplier_;
  Duration holepunchCurrentInterval_;
  bool running_ = false;
  bool closed_ = false;
  bool forceRelay_ = false;
  std::vector<std::string> publicDNS_;
  LocalSwitchCallback localSwitchCallback_;
  LocalFallbackCallback localFallbackCallback_;
  StatusChangeCallback statusChangeCallback_;
  std::shared_ptr<netstack::Stack> stack_;  // the probe stack; null without one and after Close
  async::Context nsCtx_;
  async::CancelFunc nsCancel_;

  async::RankedMutex relayMu_{kRankRelayMu, "relayMu"};  // guards the relay fields
  std::string relayServerIP_;
  std::string relayTunnelIP_;
  async::CancelFunc relayCancel_;

  async::WaitGroup nsWg_;     // the packet sender
  async::TaskGroup nsTasks_;  // last: joined first
};

}  // namespace tavren::peers::monitor
