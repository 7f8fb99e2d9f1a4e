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
// Beside the link tests, one path loop (path_loop.cpp) tests each site's public (hole-punched)
// endpoint and its LAN endpoints over the shared UDP socket with the path tester, takes a LAN
// endpoint into use or leaves it (through the manager's callbacks), and asks the control server to
// relay a site or to stop relaying it. Path changes reach the server as repeated messages
// (path_signals.cpp) that the server's answers cancel by chain identifier; at most one sender per
// site and kind is live at a time, and ended senders leave their tables.
//
// Lock order: the peer manager's lock, `probeCheckMu`, `mutex`, a tester's `monitorLock`, its
// `connLock`, the probe stack's `portsLock`. `relayMu`, `relaySendMu` and `localSendMu` are never held
// together with `mutex`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "daemon/internal/bind/shared_bind.h"
#include "daemon/internal/device/middle_device.h"
#include "daemon/internal/holepunch/holepunch_tester.h"
#include "daemon/internal/holepunch/loop_waker.h"
#include "daemon/internal/peers/monitor/client.h"
#include "daemon/internal/peers/monitor/probe_stack.h"
#include "daemon/internal/peers/monitor/relay_watch.h"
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
  RelayWatchTiming relay;                                    // the relay gateway's checks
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
  Duration localFallbackBudget = std::chrono::seconds(10);  // one LAN fallback test
  // Path-change messages: every 2 s, at most 10 sends.
  Duration signalInterval = std::chrono::seconds(2);
  int signalMaxCount = 10;
};

// The probe stack's link: MTU and outbound queue.
inline constexpr int kProbeStackMTU = 1420;
inline constexpr size_t kProbeStackQueue = 256;

struct ConnectionQuality {
  bool Connected = false;
  bool Relayed = false;
  Duration RTT{0};
};

// A chain identifier: 16 lower-case hexadecimal characters from 8 bytes of the secure random source.
std::string generateChainId();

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
                                                     MonitorTiming timing = {},
                                                     std::shared_ptr<holepunch::PathTester> pathTester = nullptr);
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

  // The relay gateway watch (relay_monitor.cpp). SetRelay starts checking the gateway's tunnel
  // address from the relay tunnel address (added to the probe stack with its own rule on the middle
  // device), or restarts the checks for a new pair; the same pair again does nothing. ClearRelay ends
  // the checks, takes the relay address away and clears the relay status. The daemon's own tunnel
  // address is never added or removed as a relay address. An IPv6 relay address is refused.
  void SetRelay(const std::string& relayServerIP, const std::string& relayTunnelIP);
  void ClearRelay();
  Error addRelayAddress(const std::string& tunnelIP);
  void removeRelayAddress(const std::string& tunnelIP);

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

  // Path checks (path_loop.cpp). The interval setters wake the path loop, whose next check follows
  // one minimum interval later.
  void SetPeerHolepunchInterval(Duration minInterval, Duration maxInterval);
  void ResetPeerHolepunchInterval();
  void UpdateHolepunchEndpoint(int64_t siteId, const std::string& endpoint);
  // The LAN endpoint in use stays in use even when the new list no longer holds it.
  void UpdateLocalEndpoints(int64_t siteId, const std::vector<std::string>& endpoints);
  // Up to five quick tests of a public endpoint; true when one answered.
  bool RapidTestPeer(const async::Context& ctx, int64_t siteId, const std::string& endpoint);
  // The first LAN endpoint that answers (taken into use and reported to the server), or "".
  std::string RapidTestLocalEndpoints(const async::Context& ctx, int64_t siteId,
                                      const std::vector<std::string>& endpoints);

  // Path-change signals (path_signals.cpp). Without a signaler, relay and unrelay fail with
  // "websocket client is nil"; local and unlocal do nothing.
  Error sendRelay(int64_t siteId);
  Error RequestRelay(int64_t siteId) { return sendRelay(siteId); }
  Error sendUnRelay(int64_t siteId);
  void sendLocal(int64_t siteId, const std::string& endpoint);
  void sendUnLocal(int64_t siteId);
  // Stops and forgets the sender of the chain; an empty chain stops every sender of that table.
  void CancelRelaySend(const std::string& chainId);
  void CancelLocalSend(const std::string& chainId);
  size_t RelaySendCount();
  size_t LocalSendCount();

  bool Running();
  bool HasNetstack();
  bool HasPeer(int64_t siteId);
  // A site's tester interval bounds; nothing for an unknown site.
  std::optional<std::pair<Duration, Duration>> PeerInterval(int64_t siteId);
  std::shared_ptr<probeStack> ProbeStack() const { return probe_; }
  Duration HolepunchCurrentInterval();
  std::string LocalActiveEndpoint(int64_t siteId);
  int64_t HolepunchFailures(int64_t siteId);
  std::optional<bool> HolepunchStatus(int64_t siteId);
  // How often the path loop has armed its timer: after every check and every interval change.
  uint64_t PathLoopArms() const { return holepunchArms_.load(); }

 private:
  // The kinds of path-change message; a relay request and an unrelay request of one site contradict
  // each other, as do local and unlocal.
  enum class signalKind { kRelay, kUnrelay, kLocal, kUnlocal };
  struct pathSender {
    int64_t siteId = 0;
    signalKind kind = signalKind::kRelay;
    std::function<void()> stop;
    std::function<bool()> done;  // from the channel; empty: ended at endsAt
    async::TimePoint endsAt;     // after its last send, when it went out at once and in full
  };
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

  // Path checks (path_loop.cpp).
  Error startHolepunchMonitor();  // mutex held
  void stopHolepunchMonitor();
  void runHolepunchMonitor(async::Context ctx, std::shared_ptr<holepunch::LoopWaker> waker);
  bool checkLocalEndpoints(const async::Context& ctx);
  bool checkHolepunchEndpoints(const async::Context& ctx);
  void activateLocalEndpoint(int64_t siteId, const std::string& endpoint);
  void deactivateLocalEndpoint(int64_t siteId);
  void rapidTestOnLocalFallback(const async::Context& ctx, int64_t siteId, const std::string& publicEndpoint,
                                const std::vector<std::string>& otherLocal);
  void signalHolepunchUpdate();

  // Path-change signals (path_signals.cpp).
  Error startSender(signalKind kind, int64_t siteId, const std::string& endpoint);
  void cancelSend(std::map<std::string, pathSender>& table, async::RankedMutex& mu, const std::string& chainId,
                  bool relay);
  void cancelAllSenders();

  async::Clock& clock_;
  const MonitorTiming timing_;
  const std::shared_ptr<tunnel::Signaler> wsClient_;
  const std::shared_ptr<tunnel::PeerStatusReporter> apiServer_;
  const std::shared_ptr<device::MiddleDevice> middleDev_;
  const std::shared_ptr<bind::SharedBind> sharedBind_;
  const std::string localIPText_;
  std::shared_ptr<holepunch::PathTester> holepunchTester_;
  std::shared_ptr<probeStack> probe_;

  async::RankedMutex probeCheckMu_{kRankProbeCheckMu, "probeCheckMu"};  // one path check at a time

  async::RankedMutex mutex_{kRankMutex, "mutex"};  // guards everything down to the relay fields
  std::map<int64_t, std::shared_ptr<Client>> monitors_;
  std::map<int64_t, std::string> holepunchEndpoints_;
  std::map<int64_t, bool> holepunchStatus_;
  std::set<int64_t> holepunchChecked_;  // sites whose public endpoint has been tested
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
  std::shared_ptr<holepunch::LoopWaker> holepunchStopChan_;  // exists while the path loop runs
  async::CancelFunc holepunchCancel_;
  std::atomic<uint64_t> holepunchArms_{0};
  std::shared_ptr<netstack::Stack> stack_;  // the probe stack; null without one and after Close
  async::Context nsCtx_;
  async::CancelFunc nsCancel_;

  async::RankedMutex relayMu_{kRankRelayMu, "relayMu"};  // guards the relay fields
  std::string relayServerIP_;
  std::string relayTunnelIP_;
  async::CancelFunc relayCancel_;

  async::RankedMutex relaySendMu_{kRankRelaySendMu, "relaySendMu"};
  std::map<std::string, pathSender> relaySends_;
  async::RankedMutex localSendMu_{kRankLocalSendMu, "localSendMu"};
  std::map<std::string, pathSender> localSends_;

  async::WaitGroup nsWg_;     // the packet sender
  async::TaskGroup nsTasks_;
  async::TaskGroup relayTasks_;  // the relay check loops
  async::TaskGroup pathTasks_;  // the path loop and LAN fallback tests; last: joined first
};

}  // namespace tavren::peers::monitor
