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
// Beside the link tests, the path checks (path_loop.cpp, path_check.cpp) test each site's public
// (hole-punched) endpoint and its LAN endpoints over the shared UDP socket with the path tester, take a
// LAN endpoint into use or leave it (through the manager's callbacks), and ask the control server to
// relay a site or to stop relaying it. Every site is checked on a schedule of its own (2 s after a
// change, growing by 1.5 up to 30 s while nothing changes), so one site's failover never waits for the
// checks of the others. Path changes reach the server as repeated messages (path_signals.cpp) that
// the server's answers cancel by chain identifier; at most one sender per site and kind is live at a
// time, and ended senders leave their tables.
//
// Threads: nothing here holds a thread while it waits for an answer. Link tests, path tests, rapid
// tests and on-demand probes are chains of short steps on an executor (the process's shared one by
// default), moved on by timers, readable notifications of the probe stack and the path tester's
// callbacks. The steps enter the monitor through a gate that Close shuts and waits on, so none runs
// once Close has returned. No operation of the manager (adding, updating, removing a site) waits for a
// test in flight.
//
// Lock order: the peer manager's lock, `probeCheckMu` (the path-check schedule), `mutex`, a tester's
// `monitorLock`, its test lock, its `connLock`, the probe stack's `portsLock`. `relayMu`,
// `relaySendMu` and `localSendMu` are never held together with `mutex`. No lock is held while a test
// is in flight.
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
#include "daemon/internal/peers/monitor/client.h"
#include "daemon/internal/peers/monitor/probe_stack.h"
#include "daemon/internal/peers/monitor/relay_watch.h"
#include "daemon/internal/tunnel/contracts.h"
#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/async/executor.h"
#include "platform/async/gate.h"
#include "platform/async/tasks.h"
#include "platform/base/error.h"
#include "platform/netstack/stack.h"

namespace tavren::peers::monitor {

struct MonitorTiming {
  ClientTiming client;                                          // every link tester's
  Duration probeTimeout = std::chrono::seconds(2);              // one site's on-demand probe
  Duration relayProbeBudget = std::chrono::milliseconds(1500);  // the on-demand relay echo
  Duration senderStopWait = std::chrono::seconds(2);            // Close's wait for the packet sender
  RelayWatchTiming relay;                                       // the relay gateway's checks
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
  static std::shared_ptr<PeerMonitor> NewPeerMonitor(
      std::shared_ptr<tunnel::Signaler> wsClient, std::shared_ptr<device::MiddleDevice> middleDev, std::string localIP,
      std::shared_ptr<bind::SharedBind> sharedBind, std::shared_ptr<tunnel::PeerStatusReporter> apiServer,
      std::vector<std::string> publicDNS, async::Clock& clock = async::RealClock(), MonitorTiming timing = {},
      std::shared_ptr<holepunch::PathTester> pathTester = nullptr, async::Executor* executor = nullptr);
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
  // Stops and closes the site's tester and its path checks and forgets its tables, except its last link
  // state and RTT. Returns at once: a test in flight is abandoned, and its late result is dropped.
  void RemovePeer(int64_t siteId);
  void Start();
  // Ends the path checks, the relay loop, every repeated send, every tester and the probe stack, and
  // waits for the steps in progress. The monitor is not started again.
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
  // Tests every site once now (each within 2 s of the caller's context), the paths of every site whose
  // path check is not already in flight, and the relay when one is monitored; reports the results and
  // returns when all are in, or when the context ends (later results are dropped). Always nil.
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

  // Path checks (path_loop.cpp). The interval setters reschedule every site's next check to one
  // minimum interval later (a site whose check is in flight: after that check).
  void SetPeerHolepunchInterval(Duration minInterval, Duration maxInterval);
  void ResetPeerHolepunchInterval();
  void UpdateHolepunchEndpoint(int64_t siteId, const std::string& endpoint);
  // The LAN endpoint in use stays in use even when the new list no longer holds it.
  void UpdateLocalEndpoints(int64_t siteId, const std::vector<std::string>& endpoints);
  // Rapid tests (rapid_tests.cpp), asynchronous: `done` runs once on the executor. A context that ends
  // stops them at their next step with a failure.
  // Up to five quick tests of a public endpoint; true when one answered.
  void RapidTestPeerAsync(const async::Context& ctx, int64_t siteId, const std::string& endpoint,
                          std::function<void(bool)> done);
  // The first LAN endpoint that answers (taken into use and reported to the server), or "".
  void RapidTestLocalEndpointsAsync(const async::Context& ctx, int64_t siteId,
                                    const std::vector<std::string>& endpoints, std::function<void(std::string)> done);
  // Both side by side: the LAN endpoints (none: not tested) and the public endpoint ("": not tested);
  // `done` gets the LAN endpoint that answered ("" when none) and whether the public one did.
  void RapidTestPaths(const async::Context& ctx, int64_t siteId, const std::string& endpoint,
                      const std::vector<std::string>& localEndpoints,
                      std::function<void(std::string lan, bool direct)> done);
  // The same, waiting for the result.
  bool RapidTestPeer(const async::Context& ctx, int64_t siteId, const std::string& endpoint);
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
  // A site's path-check interval now, and when its next check is due (nothing while one is in flight
  // or the checks are not running).
  std::optional<Duration> PathCheckInterval(int64_t siteId);
  std::optional<async::TimePoint> NextPathCheckAt(int64_t siteId);
  std::string LocalActiveEndpoint(int64_t siteId);
  int64_t HolepunchFailures(int64_t siteId);
  std::optional<bool> HolepunchStatus(int64_t siteId);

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
  // One site's path schedule, guarded by probeCheckMu.
  struct pathSchedule {
    Duration interval{0};
    std::shared_ptr<async::Timer> timer;
    uint64_t gen = 0;  // the timer in force
    std::optional<async::TimePoint> nextAt;
    bool checking = false;  // a check of the site (scheduled or on demand) is in flight
    bool due = false;       // the timer fired during an on-demand check: check when it ends
    bool reset = false;     // an interval change came during a check
  };
  struct siteCheck;  // one check of one site in flight (path_check.cpp)

  PeerMonitor(std::shared_ptr<tunnel::Signaler> wsClient, std::shared_ptr<device::MiddleDevice> middleDev,
              std::string localIP, std::shared_ptr<bind::SharedBind> sharedBind,
              std::shared_ptr<tunnel::PeerStatusReporter> apiServer, std::vector<std::string> publicDNS,
              async::Clock& clock, MonitorTiming timing, async::Executor& executor);

  // Runs fn on the executor while the monitor is open; onExecutor wraps a callback the same way.
  void post(std::function<void()> fn);
  template <typename T>
  std::function<void(T)> onExecutor(std::function<void(T)> fn) {
    return [&executor = executor_, gate = gate_, fn = std::move(fn)](T value) {
      executor.Post([gate, fn, value = std::move(value)] {
        async::Gate::Pass pass(*gate);
        if (pass) fn(value);
      });
    };
  }

  // Probe stack set-up and its packet sender (probe_stack.cpp).
  Error initNetstack();
  void runPacketSender(std::shared_ptr<netstack::Stack> stack);

  // The link-status handling of one result.
  void handleLinkStatus(int64_t siteId, ConnectionStatus status);
  // Routes a tester's reports to the link-status handling while it is the site's tester.
  MonitorCallback callbackFor(int64_t siteId, const std::shared_ptr<Client>& client);
  // Installs the ICMP fallback toward the host part of tunnelIP; returns that host ("" installs none).
  std::string setICMPFallbackLocked(Client& client, const std::string& tunnelIP);

  // Path checks (path_loop.cpp, path_check.cpp).
  // Starts the path tester (mutex held); the context ends the scheduled checks.
  Result<async::Context> startHolepunchMonitor();
  // After startHolepunchMonitor, with mutex released: the schedule runs, every site checked at once.
  void beginPathChecks(const async::Context& ctx, const std::vector<int64_t>& sites);
  void stopHolepunchMonitor();
  // Schedules the first check of each site, at once; sites already scheduled are left alone.
  void schedulePathChecks(const std::vector<int64_t>& sites);
  void armPathCheckLocked(int64_t siteId, pathSchedule& s, Duration d);  // probeCheckMu held
  void onPathTimer(int64_t siteId, uint64_t gen);
  void signalHolepunchUpdate(Duration minInterval);
  // `done`: an on-demand probe's, called when the check ends.
  std::shared_ptr<siteCheck> newCheck(int64_t siteId, bool scheduled, const async::Context& ctx,
                                      std::function<void()> done = nullptr);
  void runPathCheck(const std::shared_ptr<siteCheck>& chk);
  void testPath(const std::shared_ptr<holepunch::PathTester>& tester, const std::string& endpoint, Duration timeout,
                std::function<void(holepunch::TestResult)> next);
  void localInUseResult(const std::shared_ptr<siteCheck>& chk, const std::string& inUse,
                        const holepunch::TestResult& r);
  void localCandidateResult(const std::shared_ptr<siteCheck>& chk, const holepunch::TestResult& r);
  void checkPublic(const std::shared_ptr<siteCheck>& chk);
  void publicResult(const std::shared_ptr<siteCheck>& chk, const std::string& endpoint, const holepunch::TestResult& r);
  void endPathCheck(const std::shared_ptr<siteCheck>& chk);
  void activateLocalEndpoint(int64_t siteId, const std::string& endpoint);
  void deactivateLocalEndpoint(int64_t siteId);
  // Rapid tests (rapid_tests.cpp).
  struct rapidPeer;
  struct rapidLocal;
  void rapidPeerAttempt(const std::shared_ptr<rapidPeer>& r);
  void rapidPeerResult(const std::shared_ptr<rapidPeer>& r, const holepunch::TestResult& t);
  void rapidLocalAttempt(const std::shared_ptr<rapidLocal>& r);
  void rapidLocalResult(const std::shared_ptr<rapidLocal>& r, const holepunch::TestResult& t);
  // The LAN fallback test: at most 10 s, on its own beside the checks.
  void rapidTestOnLocalFallback(int64_t siteId, const std::string& publicEndpoint,
                                const std::vector<std::string>& otherLocal);
  void endLocalFallback(int64_t siteId, const std::string& lan, bool direct);

  // Path-change signals (path_signals.cpp).
  Error startSender(signalKind kind, int64_t siteId, const std::string& endpoint);
  void cancelSend(std::map<std::string, pathSender>& table, async::RankedMutex& mu, const std::string& chainId,
                  bool relay);
  void cancelAllSenders();

  async::Clock& clock_;
  const MonitorTiming timing_;
  async::Executor& executor_;
  const std::shared_ptr<async::Gate> gate_ = std::make_shared<async::Gate>();  // steps enter while open
  const std::shared_ptr<tunnel::Signaler> wsClient_;
  const std::shared_ptr<tunnel::PeerStatusReporter> apiServer_;
  const std::shared_ptr<device::MiddleDevice> middleDev_;
  const std::shared_ptr<bind::SharedBind> sharedBind_;
  const std::string localIPText_;
  std::shared_ptr<holepunch::PathTester> holepunchTester_;
  std::shared_ptr<probeStack> probe_;

  async::RankedMutex probeCheckMu_{kRankProbeCheckMu, "probeCheckMu"};  // guards the path schedule below
  bool pathChecksRunning_ = false;
  async::Context pathCtx_ = async::Context::Background();  // ends the scheduled checks
  std::map<int64_t, pathSchedule> pathSchedules_;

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
  bool running_ = false;
  bool closed_ = false;
  bool forceRelay_ = false;
  std::vector<std::string> publicDNS_;
  LocalSwitchCallback localSwitchCallback_;
  LocalFallbackCallback localFallbackCallback_;
  StatusChangeCallback statusChangeCallback_;
  async::CancelFunc holepunchCancel_;       // set while the path checks run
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

  async::WaitGroup nsWg_;  // the packet sender
  async::TaskGroup nsTasks_;
  async::TaskGroup relayTasks_;  // the relay check loops; last: joined first
};

}  // namespace tavren::peers::monitor
