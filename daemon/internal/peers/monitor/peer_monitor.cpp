/*
 * Watches the WireGuard link of each site and passes on what it learns. AddPeer gives a site a
 * Client that dials through the shared probe stack, and Start sets the clients going. Their
 * reports come through callbackFor into handleLinkStatus, which updates the tables under mutex_
 * and then, with the lock released, tells the status reporter and the registered callback.
 * TriggerProbe sends an on-demand round down the same path and waits for it. The gate lets
 * asynchronous steps in until Close shuts it, after which the monitor cannot be started again.
 */
#include "daemon/internal/peers/monitor/peer_monitor.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "daemon/internal/logger/logger.h"

namespace tavren::peers::monitor {

namespace {

// Text that does not parse gives a default address instead of an error, so the constructor can use
// the result directly.
netstack::IPAddr ParseLocalIP(const std::string& text) {
  auto ip = netstack::IPAddr::Parse(text);
  return ip.ok() ? ip->Unmap() : netstack::IPAddr();
}

}  // namespace

// A netstack that fails to start is only logged, and the caller still gets a monitor.
std::shared_ptr<PeerMonitor> PeerMonitor::NewPeerMonitor(
    std::shared_ptr<tunnel::Signaler> wsClient, std::shared_ptr<device::MiddleDevice> middleDev, std::string localIP,
    std::shared_ptr<bind::SharedBind> sharedBind, std::shared_ptr<tunnel::PeerStatusReporter> apiServer,
    std::vector<std::string> publicDNS, async::Clock& clock, MonitorTiming timing,
    std::shared_ptr<holepunch::PathTester> pathTester, async::Executor* executor) {
  std::shared_ptr<PeerMonitor> pm(new PeerMonitor(std::move(wsClient), std::move(middleDev), std::move(localIP),
                                                  std::move(sharedBind), std::move(apiServer), std::move(publicDNS),
                                                  clock, timing, executor ? *executor : async::SharedExecutor()));
  if (auto err = pm->initNetstack()) {
    logger::Error("Failed to initialize netstack for peer monitor: %v", err);
  }
  // A tester passed in wins over one built on the shared bind. With neither, holepunchTester_
  // stays unset.
  if (pathTester) {
    pm->holepunchTester_ = std::move(pathTester);
  } else if (pm->sharedBind_) {
    pm->holepunchTester_ = holepunch::HolepunchTester::NewHolepunchTester(pm->sharedBind_, pm->publicDNS_, clock);
  }
  return pm;
}

// probe_ parses localIPText_, not the parameter, which has been moved from by then. Members are
// initialized in the order the class declares them, so localIPText_ must be declared before
// probe_.
PeerMonitor::PeerMonitor(std::shared_ptr<tunnel::Signaler> wsClient, std::shared_ptr<device::MiddleDevice> middleDev,
                         std::string localIP, std::shared_ptr<bind::SharedBind> sharedBind,
                         std::shared_ptr<tunnel::PeerStatusReporter> apiServer, std::vector<std::string> publicDNS,
                         async::Clock& clock, MonitorTiming timing, async::Executor& executor)
    : clock_(clock),
      timing_(timing),
      executor_(executor),
      wsClient_(std::move(wsClient)),
      apiServer_(std::move(apiServer)),
      middleDev_(std::move(middleDev)),
      sharedBind_(std::move(sharedBind)),
      localIPText_(std::move(localIP)),
      probe_(std::make_shared<probeStack>(clock, ParseLocalIP(localIPText_), &executor)),
      holepunchTimeout_(timing.holepunchTimeout),
      holepunchMaxAttempts_(timing.holepunchMaxAttempts),
      localTestTimeout_(timing.localTestTimeout),
      rapidTestInterval_(timing.rapidTestInterval),
      rapidTestTimeout_(timing.rapidTestTimeout),
      rapidTestMaxAttempts_(timing.rapidTestMaxAttempts),
      defaultHolepunchMinInterval_(timing.holepunchMinInterval),
      holepunchMinInterval_(timing.holepunchMinInterval),
      defaultHolepunchMaxInterval_(timing.holepunchMaxInterval),
      holepunchMaxInterval_(timing.holepunchMaxInterval),
      holepunchBackoffMultiplier_(timing.holepunchBackoffMultiplier),
      publicDNS_(std::move(publicDNS)),
      nsCtx_(async::Context::Background()) {
  // Replaces the plain background context from the initializer list with one that Close can end
  // through nsCancel_.
  std::tie(nsCtx_, nsCancel_) = async::WithCancel(async::Context::Background());
}

// Close limits its wait for the netstack tasks and may give up on them. These waits have no limit,
// so no counted task still runs when the members are destroyed.
PeerMonitor::~PeerMonitor() {
  Close();
  relayTasks_.Wait();
  nsTasks_.Wait();
}

// The step holds its own reference to the gate, so it can ask whether the monitor is still open
// without touching the monitor. The pass is held while fn runs, which makes Close wait for it;
// once the gate is closed, fn is dropped.
void PeerMonitor::post(std::function<void()> fn) {
  executor_.Post([gate = gate_, fn = std::move(fn)] {
    async::Gate::Pass pass(*gate);
    if (pass) fn();
  });
}

void PeerMonitor::SetPublicDNS(std::vector<std::string> servers) {
  std::shared_ptr<holepunch::PathTester> tester;
  {
    std::lock_guard g(mutex_);
    publicDNS_ = servers;
    // Copying the pointer keeps the tester alive for the call below, which is made without mutex_.
    tester = holepunchTester_;
  }
  if (tester) tester->SetPublicDNS(std::move(servers));
}

void PeerMonitor::SetForceRelay(bool forceRelay) {
  {
    std::lock_guard g(mutex_);
    forceRelay_ = forceRelay;
  }
  if (forceRelay) logger::Info("PeerMonitor configured with ForceRelay=true: direct P2P holepunch disabled");
}

MonitorCallback PeerMonitor::callbackFor(int64_t siteId, const std::shared_ptr<Client>& client) {
  // The report enters through the gate (Close waits for it), and counts only while the tester is still
  // the site's: a test that outlived its site's removal reports nothing.
  return [this, gate = gate_, siteId, weak = std::weak_ptr<Client>(client)](ConnectionStatus status) {
    async::Gate::Pass pass(*gate);
    if (!pass) return;
    {
      std::lock_guard g(mutex_);
      auto it = monitors_.find(siteId);
      // Compares the client itself, not just the site id: a site removed and added again has a new
      // Client, and a late report from the old one must not count for it. The weak pointer keeps
      // the callback from owning the client it is given to.
      if (it == monitors_.end() || it->second != weak.lock()) return;
    }
    handleLinkStatus(siteId, status);
  };
}

// The caller must hold mutex_. A tunnel IP written as host/32 is cut to host, and one without a
// slash is used whole. An empty host leaves any earlier fallback in place.
std::string PeerMonitor::setICMPFallbackLocked(Client& client, const std::string& tunnelIP) {
  std::string host = tunnelIP.substr(0, tunnelIP.find('/'));
  if (host.empty()) return "";
  client.SetICMPFallback([probe = probe_, host](Duration budget, std::function<void(bool, Duration)> done) {
    return probe->startPingTunnelIP(host, budget, [done = std::move(done)](Result<Duration> rtt) {
      // A failed ping is passed on as false with a zero duration, so the duration means something
      // only on success.
      done(rtt.ok(), rtt.ok() ? *rtt : Duration(0));
    });
  });
  return host;
}

Error PeerMonitor::AddPeer(int64_t siteId, const std::string& serverAddr, const std::string& holepunchEndpoint,
                           const std::vector<std::string>& localEndpoints, const std::vector<std::string>& tunnelIPs) {
  Error err;
  {
    std::lock_guard g(mutex_);
    // Adding a known site succeeds but ignores the new arguments; UpdatePeerEndpoint is the way to
    // change its server address.
    if (monitors_.count(siteId)) return {};
    auto client = Client::NewClient(
        serverAddr,
        [probe = probe_](const std::string& network, const std::string& address) {
          return probe->dial(network, address);
        },
        clock_, timing_.client, &executor_);
    // Only the first tunnel IP is used for the fallback.
    if (!tunnelIPs.empty()) setICMPFallbackLocked(*client, tunnelIPs.front());
    monitors_[siteId] = client;
    holepunchEndpoints_[siteId] = holepunchEndpoint;
    holepunchStatus_[siteId] = false;
    localEndpoints_[siteId] = localEndpoints;
    localActiveEndpoint_[siteId] = "";
    localFailures_[siteId] = 0;
    // Before Start the site is only stored; Start then sets its client going along with the rest.
    if (!running_) return {};
    // A failure here does not undo the addition: the site stays in the tables, its path check is
    // still scheduled, and the error is returned at the end.
    err = client->StartMonitor(callbackFor(siteId, client));
  }
  // A site that arrives while the checks run gets its first path check at once.
  schedulePathChecks({siteId});
  return err;
}

// Changes only the address the client tests and its ping fallback. The holepunch and local
// endpoints given to AddPeer stay as they were.
void PeerMonitor::UpdatePeerEndpoint(int64_t siteId, const std::string& serverAddr,
                                     const std::vector<std::string>& tunnelIPs) {
  std::lock_guard g(mutex_);
  auto it = monitors_.find(siteId);
  if (it == monitors_.end()) {
    logger::Warn("Cannot update endpoint: peer %d not found in monitor", siteId);
    return;
  }
  it->second->UpdateServerAddr(serverAddr);
  std::string host;
  if (!tunnelIPs.empty() && !tunnelIPs.front().empty()) host = setICMPFallbackLocked(*it->second, tunnelIPs.front());
  logger::Info("Updated monitor endpoint for site %d to %s (tunnelIP: %s)", siteId, serverAddr, host);
}

void PeerMonitor::RemovePeer(int64_t siteId) {
  // Nothing here waits for a test in flight: stopping a tester cancels its timers and its test, and
  // a check of the site's paths finds the site gone at its next step.
  std::shared_ptr<async::Timer> pathTimer;
  std::shared_ptr<Client> removed;  // destroyed after the locks are released
  // probeCheckMu_ is taken before mutex_, and code that needs both must keep this order or risk a
  // deadlock. Both guards are declared after removed, so they are released before it is destroyed.
  std::lock_guard check(probeCheckMu_);
  if (auto it = pathSchedules_.find(siteId); it != pathSchedules_.end()) {
    // The timer is moved out first because erasing the schedule would drop it before it could be
    // stopped.
    pathTimer = std::move(it->second.timer);
    pathSchedules_.erase(it);
  }
  if (pathTimer) pathTimer->Stop();
  std::lock_guard g(mutex_);
  holepunchEndpoints_.erase(siteId);
  holepunchStatus_.erase(siteId);
  holepunchChecked_.erase(siteId);
  relayedPeers_.erase(siteId);
  holepunchFailures_.erase(siteId);
  localEndpoints_.erase(siteId);
  localActiveEndpoint_.erase(siteId);
  localFailures_.erase(siteId);
  auto it = monitors_.find(siteId);
  if (it != monitors_.end()) {
    removed = it->second;
    removed->StopMonitor();
    removed->Close();
    monitors_.erase(it);
  }
}

void PeerMonitor::Start() {
  std::optional<async::Context> pathCtx;
  std::vector<int64_t> sites;
  {
    std::lock_guard g(mutex_);
    // A second call while running does nothing, and neither does a call after Close, because
    // closed_ is never reset here.
    if (running_ || closed_) return;
    running_ = true;
    for (auto& [siteId, client] : monitors_) {
      // Listed before StartMonitor is tried, so a site whose link monitor fails to start still
      // gets path checks.
      sites.push_back(siteId);
      if (auto err = client->StartMonitor(callbackFor(siteId, client))) {
        logger::Error("Failed to start monitoring peer %d: %v\n", siteId, err);
      } else {
        logger::Info("Started monitoring peer %d\n", siteId);
      }
    }
    // Without a path tester there are no path checks; the error says why and is not the caller's.
    if (auto ctx = startHolepunchMonitor(); ctx.ok()) pathCtx = *ctx;
  }
  // Runs after mutex_ is released, since RemovePeer's lock order puts the schedules' lock,
  // probeCheckMu_, ahead of mutex_.
  if (pathCtx) beginPathChecks(*pathCtx, sites);
}

// The steps before the closed_ test run on every call, including the one from the destructor, so
// they must bear repeating. The rest runs once: clients first, then the netstack, and the gate
// last.
void PeerMonitor::Close() {
  stopHolepunchMonitor();
  {
    std::lock_guard g(relayMu_);
    if (relayCancel_) {
      relayCancel_();
      // Cleared so that a repeated Close does not cancel twice.
      relayCancel_ = nullptr;
    }
  }
  cancelAllSenders();

  std::map<int64_t, std::shared_ptr<Client>> retired;  // destroyed after the lock is released
  std::unique_lock g(mutex_);
  if (closed_) return;
  closed_ = true;
  logger::Debug("PeerMonitor: Starting cleanup");
  for (auto& [siteId, client] : monitors_) {
    logger::Debug("PeerMonitor: Stopping client for site %d", siteId);
    client->StopMonitor();
    client->Close();
  }
  retired.swap(monitors_);
  running_ = false;

  // The context is cancelled and the link closed before the wait, so that background tasks have a
  // reason to end. The wait is limited by senderStopWait on the monitor's clock; if it runs out,
  // waiting for nsTasks_ is left to the destructor.
  nsCancel_();
  if (stack_) {
    stack_->CloseLink();
    if (nsWg_.WaitFor(timing_.senderStopWait, clock_)) {
      logger::Debug("PeerMonitor: background tasks finished cleanly");
      nsTasks_.Wait();
    } else {
      logger::Warn("PeerMonitor: timed out waiting for background tasks; continuing cleanup");
    }
    // The clients' dial and ping functions share probe_ and can outlive the stack, so probe_ must
    // let go of it before it is closed.
    probe_->setStack(nullptr);
    stack_->Close();
    stack_.reset();
  }
  // The lock must be released before waiting on the gate: a report already inside it needs mutex_
  // in handleLinkStatus, and holding the lock here would leave both waiting for good.
  g.unlock();
  // Steps in progress (reports, path-check steps) finish; none starts from here on.
  gate_->CloseAndWait();
  logger::Debug("PeerMonitor: Cleanup complete");
}

void PeerMonitor::MarkPeerRelayed(int64_t siteId, bool relayed) {
  std::lock_guard g(mutex_);
  relayedPeers_[siteId] = relayed;
  // Going to relay starts the holepunch failure count afresh, while leaving relay keeps the count
  // as it is.
  if (relayed) holepunchFailures_[siteId] = 0;
}

bool PeerMonitor::IsPeerRelayed(int64_t siteId) {
  std::lock_guard g(mutex_);
  auto it = relayedPeers_.find(siteId);
  return it != relayedPeers_.end() && it->second;
}

// A report in progress works with the copy it took earlier, so the old callback may still be
// called once after this returns.
void PeerMonitor::SetStatusChangeCallback(StatusChangeCallback callback) {
  std::lock_guard g(mutex_);
  statusChangeCallback_ = std::move(callback);
}

void PeerMonitor::SetLocalConnectionCallbacks(LocalSwitchCallback onSwitch, LocalFallbackCallback onFallback) {
  std::lock_guard g(mutex_);
  localSwitchCallback_ = std::move(onSwitch);
  localFallbackCallback_ = std::move(onFallback);
}

// A field with no entry keeps its default. RTT is the last one measured, so it can be set while
// Connected is false.
ConnectionQuality PeerMonitor::GetConnectionQuality(int64_t siteId) {
  std::lock_guard g(mutex_);
  ConnectionQuality q;
  if (auto it = wgConnectionStatus_.find(siteId); it != wgConnectionStatus_.end()) q.Connected = it->second;
  if (auto it = relayedPeers_.find(siteId); it != relayedPeers_.end()) q.Relayed = it->second;
  if (auto it = wgConnectionRTT_.find(siteId); it != wgConnectionRTT_.end()) q.RTT = it->second;
  return q;
}

// Reaches only the clients present now; a site added later starts with the intervals from
// timing_.client.
void PeerMonitor::SetPeerInterval(Duration minInterval, Duration maxInterval) {
  std::lock_guard g(mutex_);
  for (auto& [siteId, client] : monitors_) client->SetPacketInterval(minInterval, maxInterval);
  logger::Info("Set peer monitor interval to min: %s, max: %s", minInterval, maxInterval);
}

void PeerMonitor::ResetPeerInterval() {
  std::lock_guard g(mutex_);
  for (auto& [siteId, client] : monitors_) client->ResetPacketInterval();
}

// Collects everything it needs under mutex_ and acts on the copies afterwards, so neither the
// reporter nor the callback runs with the lock held.
void PeerMonitor::handleLinkStatus(int64_t siteId, ConnectionStatus status) {
  bool had = false, previous = false, relayed = false;
  std::string localActive, publicEndpoint;
  StatusChangeCallback onChange;
  {
    std::lock_guard g(mutex_);
    if (auto it = wgConnectionStatus_.find(siteId); it != wgConnectionStatus_.end()) {
      had = true;
      previous = it->second;
    }
    wgConnectionStatus_[siteId] = status.Connected;
    // A failed cycle never erases the last measured RTT.
    if (status.Connected && status.RTT > Duration(0)) wgConnectionRTT_[siteId] = status.RTT;
    if (auto it = relayedPeers_.find(siteId); it != relayedPeers_.end()) relayed = it->second;
    if (auto it = localActiveEndpoint_.find(siteId); it != localActiveEndpoint_.end()) localActive = it->second;
    if (auto it = holepunchEndpoints_.find(siteId); it != holepunchEndpoints_.end()) publicEndpoint = it->second;
    onChange = statusChangeCallback_;
  }
  // Only the log is limited to the first report and to changes. The status reporter and the
  // callback below are called for every report.
  if (!had || previous != status.Connected) {
    if (status.Connected) {
      logger::Info("WireGuard connection to site %d is CONNECTED (RTT: %v)", siteId, status.RTT);
    } else {
      logger::Warn("WireGuard connection to site %d is DISCONNECTED", siteId);
    }
  }
  if (apiServer_) {
    const int64_t id = siteId;
    // An active local endpoint takes precedence: a site also marked as relayed is then reported
    // with the local endpoint and relayed as false.
    if (!localActive.empty()) {
      apiServer_->UpdatePeerStatus(id, status.Connected, status.RTT, localActive, false, true);
    } else {
      apiServer_->UpdatePeerStatus(id, status.Connected, status.RTT, publicEndpoint, relayed, false);
    }
  }
  // Since mutex_ is free here, the callback may call back into methods such as
  // GetConnectionQuality.
  if (onChange) onChange(siteId);
}

// Blocks the caller until every part has come in or ctx ends. No error is returned either way: the
// results go out through handleLinkStatus, the path checks and SetRelayStatus.
Error PeerMonitor::TriggerProbe(const async::Context& ctx) {
  std::map<int64_t, std::shared_ptr<Client>> testers;
  {
    std::lock_guard g(mutex_);
    if (!running_) return {};
    // The copied pointers keep the clients alive during the probe even if RemovePeer drops a site
    // meanwhile.
    testers = monitors_;
  }
  std::string relayServer, relayTunnel;
  {
    std::lock_guard g(relayMu_);
    relayServer = relayServerIP_;
    relayTunnel = relayTunnelIP_;
  }
  // Everything below runs as steps on the executor; this thread only waits for them to come in.
  struct join {
    std::mutex mu;
    // The _any variant is needed because the wait below also takes a stop token.
    std::condition_variable_any cv;
    size_t left = 0;
    void arrive() {
      std::lock_guard g(mu);
      if (--left == 0) cv.notify_all();
    }
  };
  // Shared with the callbacks, because one that arrives after the caller has given up still uses
  // it when this function has already returned.
  auto j = std::make_shared<join>();
  std::vector<async::CancelFunc> cancels;

  // The paths of every site whose check is not already in flight; those in flight report on their own.
  std::vector<std::shared_ptr<siteCheck>> checks;
  size_t skipped = 0;
  {
    std::lock_guard check(probeCheckMu_);
    for (auto& [site, s] : pathSchedules_) {
      if (s.checking) {
        skipped++;
        continue;
      }
      // Set under probeCheckMu_, so a second TriggerProbe running at the same time skips this site
      // instead of checking it twice.
      s.checking = true;
      checks.push_back(newCheck(site, false, ctx, [j] { j->arrive(); }));
    }
  }
  if (skipped > 0) logger::Debug("On-demand probe: peer link checks already in flight, skipping link refresh");
  const bool pingRelay = !relayServer.empty() && !relayTunnel.empty();
  {
    std::lock_guard g(j->mu);
    // The full count is set before anything starts, since a part may finish at once. Three
    // testers, two checks and a relay ping give 6; counting up as they start could touch zero
    // early and release the caller too soon.
    j->left = testers.size() + checks.size() + (pingRelay ? 1 : 0);
  }

  for (auto& [siteId, client] : testers) {
    auto deadline = clock_.Now() + timing_.probeTimeout;
    // The probe ends at the earlier of its own time-out and the caller's deadline.
    if (auto dl = ctx.Deadline()) deadline = std::min(deadline, *dl);
    cancels.push_back(client->StartProbe(deadline, [this, gate = gate_, ctx, j, siteId = siteId](ConnectionStatus r) {
      {
        async::Gate::Pass pass(*gate);
        // The caller has gone (its deadline may pass a moment before its context says so): its answer
        // would only be stale.
        const auto dl = ctx.Deadline();
        const bool gone = ctx.Done() || (dl && clock_.Now() >= *dl);
        if (pass && !gone) handleLinkStatus(siteId, r);
      }
      // Arrives even when the result was dropped, otherwise the caller would wait until its
      // context ends. It comes after the gate's pass is given up and uses only j, not the monitor.
      j->arrive();
    }));
  }
  for (auto& chk : checks) post([this, chk] { runPathCheck(chk); });
  if (pingRelay) {
    Duration budget = timing_.relayProbeBudget;
    // With a budget of 5 s and 2 s left to the caller, the ping gets 2 s. If the deadline has
    // passed, the result is zero or negative and no ping is started.
    if (auto dl = ctx.Deadline()) budget = std::min(budget, std::chrono::duration_cast<Duration>(*dl - clock_.Now()));
    if (budget <= Duration(0) || !apiServer_) {
      // The ping was already counted in left, so skipping it must still count as an arrival.
      j->arrive();
    } else {
      cancels.push_back(
          probe_->startPing(relayServer, relayTunnel, budget, [api = apiServer_, j, relayServer](Result<Duration> rtt) {
            api->SetRelayStatus(rtt.ok(), rtt.ok() ? *rtt : Duration(0), relayServer);
            j->arrive();
          }));
    }
  }
  {
    std::unique_lock lk(j->mu);
    // Returns when left reaches zero or when the context's token is triggered. With nothing to
    // wait for, left is 0 from the start and this does not block.
    j->cv.wait(lk, ctx.token(), [&] { return j->left == 0; });
  }
  // Whatever is still out when the caller's context ends is abandoned: its result is dropped.
  for (auto& cancel : cancels) {
    if (cancel) cancel();
  }
  return {};
}

// Goes straight to the probe stack and does not check whether the monitor is running.
Result<Duration> PeerMonitor::PingTunnelIP(const async::Context& ctx, const std::string& tunnelIP, Duration timeout) {
  return probe_->PingTunnelIP(ctx, tunnelIP, timeout);
}

bool PeerMonitor::Running() {
  std::lock_guard g(mutex_);
  return running_;
}

// Close resets stack_, so this is false afterwards.
bool PeerMonitor::HasNetstack() {
  std::lock_guard g(mutex_);
  return stack_ != nullptr;
}

bool PeerMonitor::HasPeer(int64_t siteId) {
  std::lock_guard g(mutex_);
  return monitors_.count(siteId) != 0;
}

// An unknown site gives nullopt, which keeps it apart from a site with any real interval.
std::optional<std::pair<Duration, Duration>> PeerMonitor::PeerInterval(int64_t siteId) {
  std::lock_guard g(mutex_);
  auto it = monitors_.find(siteId);
  if (it == monitors_.end()) return std::nullopt;
  return it->second->PacketInterval();
}

}  // namespace tavren::peers::monitor
