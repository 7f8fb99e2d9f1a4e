/*
 * Drives one tunnel run at a time from start to release. StartTunnel claims the run under
 * lifecycleMu_, builds its control channel, keys and engine, connects, and then blocks its task
 * until the run's context is cancelled. A stop clears the running flag, cancels that context,
 * waits on tunnelWg_ for the task to leave and then frees the components through Close. The
 * generation number ties callbacks to the run they were made for, so a late one cannot act on its
 * successor. lifecycleMu_ is taken before tunnelMu_, and tunnelMu_ must be free whenever a task is
 * waited for or Close is called.
 */
#include "daemon/client/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/tunnel/defaults.h"
#include "daemon/internal/util/util.h"
#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::client {

namespace {

// Runs fn on every way out of a scope, early returns included. The test for an empty fn matters
// because calling an empty std::function throws, and a throw from a destructor ends the process.
struct ScopeExit {
  std::function<void()> fn;
  ~ScopeExit() {
    if (fn) fn();
  }
};

Error EnsureSodium() {
  // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
  // failure, so only a negative result is an error and calling this once per run is fine.
  if (sodium_init() < 0) return Error::New("libsodium could not be initialised");
  return Error();
}

Result<tunnel::Key> GeneratePrivateKey() {
  if (auto err = EnsureSodium()) return err;
  tunnel::Key k;
  randombytes_buf(k.data(), k.size());
  // Curve25519 clamping, as every WireGuard private key is stored.
  k[0] &= 248;
  // Clears the top bit and sets the one below it: 0xFF becomes 0x7F and 0x80 becomes 0x40.
  // Together with the cleared low three bits of the first byte, this makes the scalar a multiple
  // of 8 of fixed bit length.
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  return k;
}

std::shared_ptr<logfile::RotatingFile> OpenLogFile(const ClientConfig& config) {
  logfile::Options o;
  o.filename = config.LogFilePath;
  // Zero and negative limits mean "use the default", so a limit cannot be switched off with 0: a
  // LogMaxSize of 0 gives 10, while 25 stays 25.
  o.max_size_mb = config.LogMaxSize > 0 ? config.LogMaxSize : 10;
  o.max_backups = config.LogMaxBackups > 0 ? config.LogMaxBackups : 3;
  o.max_age_days = config.LogMaxAge > 0 ? config.LogMaxAge : 7;
  o.compress = config.LogCompress;
  return std::make_shared<logfile::RotatingFile>(o);
}

// The local API as the orchestrator's status sink.
class apiStatusAdapter : public APIStatus {
 public:
  explicit apiStatusAdapter(std::shared_ptr<api::API> api) : api_(std::move(api)) {}
  void ClearClientError() override { api_->ClearClientError(); }
  void ClearPeerStatuses() override { api_->ClearPeerStatuses(); }
  void SetClientError(const std::string& code, const std::string& message, bool terminal) override {
    api_->SetClientError(code, message, terminal);
  }
  void SetConnectionStatus(bool connected) override { api_->SetConnectionStatus(connected); }
  void SetRegistered(bool registered) override { api_->SetRegistered(registered); }
  void SetTerminated(bool terminated) override { api_->SetTerminated(terminated); }

 private:
  std::shared_ptr<api::API> api_;
};

}  // namespace

Result<std::shared_ptr<Client>> Client::Init(const async::Context& ctx, const ClientConfig& config, Deps deps) {
  logger::Init();
  logger::SetLevel(util::ParseLogLevel(config.LogLevel));
  std::shared_ptr<logfile::RotatingFile> logFile;
  if (!config.LogFilePath.empty()) {
    logFile = OpenLogFile(config);
    // The lambda holds its own reference to the file, so the logger can write to it for as long as
    // this output is installed, whatever happens to logFile_.
    logger::SetOutput(logger::TeeOutput(
        logger::StdoutOutput(), logger::FuncOutput([f = logFile](std::string_view line) { return f->Write(line); })));
  }
  if (!config.PprofAddr.empty()) {
    logger::Warn("Profiling service is not available in this build; ignoring %s", config.PprofAddr);
  }
  if (!config.SkipPermissionCheck && deps.checkNativeInterfacePermissions) {
    logger::Debug("Checking permissions for native interface");
    if (Error err = deps.checkNativeInterfacePermissions()) {
      logger::Fatal("Insufficient permissions to create native TUN interface: %v", err);
    }
  }
  if (deps.localAPI) {
    // A status sink or peer reporter that the caller supplied wins; the local API fills only the
    // places left empty.
    if (!deps.api) deps.api = std::make_shared<apiStatusAdapter>(deps.localAPI);
    if (!deps.peerStatus) deps.peerStatus = deps.localAPI;
    deps.localAPI->SetVersion(config.Version);
    deps.localAPI->SetAgent(config.Agent);
    if (deps.routeManager) {
      // Held weakly so that the API's callback does not keep the route manager alive. Once the
      // manager is gone, the callback answers with empty settings.
      std::weak_ptr<tunnel::RouteManager> rm = deps.routeManager;
      deps.localAPI->callbacks().onNetworkSettings = [rm]() {
        auto m = rm.lock();
        return m ? m->GetSettings() : network::NetworkSettings{};
      };
    }
  }
  // The constructor is private, which rules out make_shared. The log file and the API callbacks
  // are attached afterwards, when the object is complete.
  auto c = std::shared_ptr<Client>(new Client(ctx, config, std::move(deps)));
  c->logFile_ = std::move(logFile);
  c->registerAPICallbacks();
  return c;
}

void Client::CloseLogFile() {
  if (!logFile_) return;
  // The output is switched before the file closes, so later lines, including the warning below, do
  // not go to a closed file. A second call finds logFile_ empty and returns.
  logger::SetOutput(logger::StdoutOutput());
  if (Error err = logFile_->Close()) logger::Warn("Failed to close log file: %v", err);
  logFile_.reset();
}

// Members are initialised in the order the class declares them, not the order written here. deps_
// must stay declared before clock_, registration_ and the others that read it, and chains_ before
// siteHandlers_, which is given a reference to it.
Client::Client(const async::Context& ctx, const ClientConfig& config, Deps deps)
    : ctx_(ctx),
      clientConfig_(config),
      deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : async::RealClock()),
      routeManager_(deps_.routeManager),
      apiServer_(deps_.api),
      localAPI_(deps_.localAPI),
      peerStatus_(deps_.peerStatus),
      registration_(rank::kRegisterMu, registrationEnv()),
      chains_(rank::kPeerSendMu, clock_, deps_.timing.PeerSendInterval, deps_.timing.PeerSendMaxCount),
      systemDns_(systemDnsEnv()),
      siteHandlers_(siteHandlersEnv(), chains_) {
  // A configured debounce of zero means that none was chosen, so it selects the default and cannot
  // turn the debounce off.
  wakeUpDebounce_ =
      clientConfig_.WakeUpDebounce.count() == 0 ? deps_.timing.DefaultWakeUpDebounce : clientConfig_.WakeUpDebounce;
  relay_ = std::make_unique<RelayConnection>(rank::kRelayMu, relayEnv());
}

Client::~Client() {
  // A pending wake-up must not start a task while the tasks are being waited for.
  powerMode().Stop();
  {
    // No run may begin once the destructor has started, or the task that starts it would block forever.
    std::lock_guard life(lifecycleMu_);
    closing_ = true;
    stopTunnelLocked();
  }
  // Waits after lifecycleMu_ is released: a task from RestartTunnel may be blocked on that lock in
  // beginTunnelSession and needs it to see closing_ and return.
  tasks_.Wait();
}

Registration::Env Client::registrationEnv() {
  Registration::Env env;
  env.pingRequestInterval = deps_.timing.PingRequestInterval;
  env.pingRequestMaxCount = deps_.timing.PingRequestMaxCount;
  env.registerInterval = deps_.timing.RegisterInterval;
  env.registerMaxCount = deps_.timing.RegisterMaxCount;
  env.registered = [this] { return registered_.load(); };
  env.message = [this](bool relay) { return registrationMessage(relay); };
  return env;
}

void Client::goTask(std::function<void()> fn) { tasks_.Go(std::move(fn)); }

// Both tests are needed. The generation is not reset when a run stops, so the flag covers a
// stopped run without a successor; the number covers a replaced one: with run 5 active, a handler
// of run 4 compares 5 with 4 and gets false.
bool Client::runActive(const std::shared_ptr<Run>& run) const {
  return tunnelRunning_.load() && run && generation_.load() == run->generation;
}

// --- run life cycle -------------------------------------------------------------------------------

void Client::StartTunnel(const TunnelConfig& config) {
  // Null means the start was refused. No count was then added to tunnelWg_, so the return must
  // come before the guard that calls Done.
  std::shared_ptr<Run> run = beginTunnelSession(config);
  if (!run) return;
  bool setUp = false;
  ScopeExit onExit{[&] {
    // The abort comes before Done, so a stop waiting on tunnelWg_ continues only when this task
    // has finished touching the run's state.
    if (!setUp) abortTunnelSetup();
    tunnelWg_.Done();
  }};

  if (routeManager_) routeManager_->SetPreferLocalRoutes(config.PreferLocalRoutes || config.IsBypassLan());
  systemDns_.StartMonitor(run->ctx, config.UpstreamDNS);
  fillDNSDefaults();
  if (apiServer_) apiServer_->SetTerminated(false);
  initInitialMetadata(config);

  // A stop only cancels the context and does not interrupt a set-up step, so it is looked for
  // between steps. Every return before setUp becomes true goes through abortTunnelSetup.
  if (run->ctx.Done()) {
    logger::Info("StartTunnel cancelled during early setup, aborting");
    return;
  }
  if (Error err = initControlWebSocket(config)) {
    logger::Error("Failed to create client: %v", err);
    return;
  }
  if (Error err = initTunnelInfo(config.ID)) {
    logger::Error("%v", err);
    return;
  }
  // The handlers must be in place before Connect, or messages that arrive right after the
  // connection opens would find none.
  registerWSHandlers(config, run);
  if (run->ctx.Done()) {
    logger::Info("StartTunnel cancelled before websocket connect, aborting");
    return;
  }
  auto ws = getWebsocket();
  if (!ws) return;  // freed by a concurrent Close
  if (Error err = ws->Connect()) {
    logger::Error("Failed to connect to server: %v", err);
    return;
  }

  // From here on the exit guard no longer resets the run; freeing its remaining components is left
  // to the stop.
  setUp = true;
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // Nobody notifies this variable and the predicate stays false, so only a stop request on the
    // token ends the wait. If the request came earlier, the wait returns at once.
    cv.wait(lk, run->ctx.token(), [] { return false; });
  }
  logger::Info("Tunnel process context cancelled, cleaning up");
  // The run's own way out: notice and channel first, so a stop never waits on a busy channel.
  closeControlChannel();
}

std::shared_ptr<Client::Run> Client::beginTunnelSession(const TunnelConfig& config) {
  std::unique_lock life(lifecycleMu_);
  if (closing_) return nullptr;
  if (ctx_.Done()) {
    // The daemon is shutting down: a run that begins now would outlive the stop that already passed.
    logger::Info("Daemon is shutting down; not starting the tunnel");
    return nullptr;
  }
  {
    std::lock_guard t(tunnelMu_);
    if (tunnelRunning_.load()) {
      logger::Info("Tunnel already running");
      return nullptr;
    }
  }
  // Frees what an earlier run may have left when its failed set-up could not get lifecycleMu_. It
  // runs before tunnelMu_ is taken below because Close locks that mutex itself.
  Close();
  if (apiServer_) {
    apiServer_->ClearClientError();
    apiServer_->SetTerminated(false);
  }
  logger::Debug("Starting tunnel with config: %+v", config.Redacted());

  std::lock_guard t(tunnelMu_);
  tunnelRunning_ = true;
  {
    std::unique_lock w(tunnelConfigMu_);
    tunnelConfig_ = config.Clone();
  }
  // Counted under the same tunnelMu_ section that sets the running flag, so a stop that sees the
  // flag also finds a task to wait for.
  tunnelWg_.Add(1);
  auto [runCtx, cancel] = async::WithCancel(ctx_);
  tunnelCancel_ = cancel;
  auto run = std::make_shared<Run>();
  // Numbers start at 1 for the first run, since generation_ begins at 0. The shared number is
  // published only once the Run is filled in.
  run->generation = generation_.load() + 1;
  run->ctx = runCtx;
  run_ = run;
  generation_ = run->generation;
  return run;
}

void Client::abortTunnelSetup() {
  logger::Warn("StartTunnel aborted or encountered error during initialization, resetting tunnel state");
  {
    std::lock_guard t(tunnelMu_);
    tunnelRunning_ = false;
    registered_ = false;
  }
  // This must not block: a stop holds lifecycleMu_ while it waits for this very task to call Done,
  // and a plain lock here would leave both waiting forever.
  std::unique_lock life(lifecycleMu_, std::try_to_lock);
  if (!life.owns_lock()) {
    logger::Warn(
        "Lifecycle lock is held by another task (stop or restart in progress); leaving cleanup to its holder or "
        "the next tunnel start");
    return;
  }
  Close();
  if (apiServer_) {
    apiServer_->SetConnectionStatus(false);
    apiServer_->SetRegistered(false);
    apiServer_->ClearPeerStatuses();
  }
  if (routeManager_) routeManager_->ClearNetworkSettings();
}

Error Client::RestartTunnel(const TunnelConfig& config) {
  std::lock_guard life(lifecycleMu_);
  if (tunnelRunning_.load()) {
    logger::Info("Stopping existing tunnel before applying new credentials");
    stopTunnelLocked();
  }
  TunnelConfig copy = config.Clone();
  // StartTunnel needs lifecycleMu_, which is held here, and returns only when the run ends, so it
  // gets its own task. The clone is captured because the caller's config may be gone before that
  // task starts.
  goTask([this, copy] { StartTunnel(copy); });
  return Error();
}

Error Client::StopTunnel() {
  std::lock_guard life(lifecycleMu_);
  stopTunnelLocked();
  return Error();
}

void Client::stopTunnelForRun(uint64_t generation) {
  std::lock_guard life(lifecycleMu_);
  // Compared under lifecycleMu_, which a new run also needs in order to begin, so the run cannot
  // be replaced between the test and the stop. A request from run 3 that arrives during run 4 does
  // nothing.
  if (generation_.load() != generation) {
    logger::Debug("Tunnel run %d already ended; not stopping the current run", generation);
    return;
  }
  stopTunnelLocked();
}

// Looks for the two components a failed set-up can leave behind, the channel and the engine. The
// locks are taken one after the other, not nested.
bool Client::hasRunComponents() {
  {
    std::lock_guard g(websocketMu_);
    if (websocket_) return true;
  }
  std::lock_guard t(tunnelMu_);
  return tunnelEngine_ != nullptr;
}

// The caller holds lifecycleMu_ and must not be the run's own task, which would wait for its own
// Done. On return no run is active and the local API shows the tunnel as disconnected and
// unregistered.
void Client::stopTunnelLocked() {
  logger::Info("Stopping tunnel process");
  std::unique_lock t(tunnelMu_);
  if (tunnelRunning_.load()) {
    registered_ = false;
    tunnelRunning_ = false;
    async::CancelFunc cancel = std::move(tunnelCancel_);
    tunnelCancel_ = nullptr;
    // tunnelMu_ is released before cancelling and waiting because a set-up that aborts takes it
    // before it calls Done; holding it across the wait would deadlock.
    t.unlock();
    if (cancel) {
      logger::Debug("Cancelling tunnel context");
      cancel();
    }
    logger::Debug("Waiting for tunnel process to finish");
    tunnelWg_.Wait();
    logger::Debug("Tunnel process finished");
    Close();
    if (apiServer_) {
      apiServer_->SetConnectionStatus(false);
      apiServer_->SetRegistered(false);
      apiServer_->ClearPeerStatuses();
    }
    if (routeManager_) routeManager_->ClearNetworkSettings();
    logger::Info("Tunnel process stopped");
    return;
  }
  async::CancelFunc cancel = std::move(tunnelCancel_);
  tunnelCancel_ = nullptr;
  t.unlock();
  logger::Debug("Tunnel not running, nothing to stop");
  // A run whose set-up failed while this lock was held left its components to us: wait for its task
  // and free them, so the socket does not stay open until the next run.
  if (cancel) cancel();
  tunnelWg_.Wait();
  if (hasRunComponents()) {
    Close();
    if (apiServer_) apiServer_->ClearPeerStatuses();
    if (routeManager_) routeManager_->ClearNetworkSettings();
  }
  if (apiServer_) {
    apiServer_->SetConnectionStatus(false);
    apiServer_->SetRegistered(false);
  }
}

std::shared_ptr<tunnel::ControlSignaler> Client::getWebsocket() {
  std::lock_guard g(websocketMu_);
  return websocket_;
}

std::shared_ptr<tunnel::ControlSignaler> Client::takeWebsocket() {
  std::lock_guard g(websocketMu_);
  // Moving from a shared_ptr leaves it null, so of two concurrent takers exactly one gets the
  // channel and the other gets null.
  return std::move(websocket_);
}

void Client::closeControlChannel() {
  // Taken out first, so that the run's task and Close never both send the notice or close twice.
  auto ws = takeWebsocket();
  if (!ws) return;
  // A courtesy to the server: the channel closes next whether or not the notice went out.
  (void)ws->SendMessage("client/disconnecting", nlohmann::json::object());
  if (Error err = ws->Close()) logger::Warn("Failed to close websocket: %v", err);
}

// Callers in the run's life cycle hold lifecycleMu_ but not setupMu_ or tunnelMu_, which are
// locked here and are not recursive.
void Client::Close() {
  {
    // Every caller marked the run stopped before; a tunnel set-up in progress sees that at its next
    // step and undoes its work. Wait for it, so nothing below is freed under a step of it.
    std::lock_guard setup(setupMu_);
  }
  registration_.Stop();
  chains_.StopAll();
  closeControlChannel();
  // The flag is copied out so that the config lock is free again before the DNS override is
  // restored. With natively managed DNS the restore is skipped.
  const bool nativeDNSManaged = [&] {
    std::shared_lock r(tunnelConfigMu_);
    return tunnelConfig_.NativeDNSManaged;
  }();
  if (!nativeDNSManaged) {
    if (Error err = systemDns_.RestoreOverride()) logger::Error("Failed to restore DNS: %v", err);
  }
  stopHolePunchManager();
  systemDns_.StopMonitor();
  // The gateway goes before the peer manager and the engine it uses. The wake-up timer is not part
  // of this build.
  if (Error err = disconnectRelay()) logger::Warn("Failed to disconnect relay during Close: %v", err);
  releasePeerMesh();
  std::shared_ptr<tunnel::TunnelEngine> engine;
  {
    std::lock_guard t(tunnelMu_);
    // Detached under the lock and released after it: other tasks see a null engine at once and are
    // not held up by the release.
    engine = std::move(tunnelEngine_);
    currentTunnelIP_.clear();
    currentUtilitySubnet_.clear();
    // Reports after the run name no tunnel address, and the next run's relay never translates to
    // this one's.
    primaryTunnelAddr_ = netaddr::Addr();
  }
  if (engine) {
    if (Error err = engine->Release()) logger::Warn("Failed to release tunnel engine: %v", err);
  }
  logger::Info("Tavren client service stopped");
}

// --- run set-up -------------------------------------------------------------------------------------

void Client::fillDNSDefaults() {
  // The public DNS servers resolve relay and site names outside the tunnel; the proxy forwards to the
  // upstream servers. Both must be set before anything of the run reads them.
  std::unique_lock w(tunnelConfigMu_);
  // The defaults go into tunnelConfig_, not into the config that StartTunnel was called with, so
  // later readers must use the member. A DNS value gets ":53" appended, while the built-in default
  // is used as it is; a list that already has entries is left alone.
  if (tunnelConfig_.PublicDNS.empty()) {
    tunnelConfig_.PublicDNS = {tunnelConfig_.DNS.empty() ? std::string(tunnel::kDefaultUpstreamDNS)
                                                         : tunnelConfig_.DNS + ":53"};
  }
  if (tunnelConfig_.UpstreamDNS.empty()) tunnelConfig_.UpstreamDNS = {std::string(tunnel::kDefaultUpstreamDNS)};
}

nlohmann::json Client::mergedPostures() {
  // The probes may take seconds: run them outside metaMu and store only if nobody changed the map
  // meanwhile (then merge again; the second probe comes from the cache).
  for (;;) {
    AnyMap before;
    {
      std::lock_guard m(metaMu_);
      before = cloneMap(postures_);
    }
    nlohmann::json merged =
        deps_.mergePostures ? deps_.mergePostures(before) : (before ? *before : nlohmann::json::object());
    std::lock_guard m(metaMu_);
    // Compares contents, since before is a clone. If a setter replaces {a:1} with {a:2} during the
    // probe, the test fails and the next round merges into {a:2}, so the setter's value is not
    // overwritten by a stale result.
    if (postures_ == before) {
      postures_ = merged;
      return merged;
    }
  }
}

void Client::initInitialMetadata(const TunnelConfig& config) {
  if (config.InitialFingerprint) {
    SetFingerprint(*config.InitialFingerprint);
  } else {
    std::lock_guard m(metaMu_);
    // Without an initial fingerprint, one kept from an earlier run or set beforehand stays; the
    // empty object is stored only if there was none.
    if (!fingerprint_) fingerprint_ = nlohmann::json::object();
  }
  if (config.InitialPostures) {
    SetPostures(deps_.mergePostures ? deps_.mergePostures(config.InitialPostures) : *config.InitialPostures);
  } else {
    mergedPostures();
  }
}

nlohmann::json Client::pingData() {
  // Called before metaMu_ is taken, because it locks that mutex itself. The stored postures are
  // read again below, so a change made in between is the one sent.
  nlohmann::json postures = mergedPostures();
  std::lock_guard m(metaMu_);
  return nlohmann::json{{"fingerprint", fingerprint_ ? *fingerprint_ : nlohmann::json::object()},
                        {"postures", postures_ ? *postures_ : postures}};
}

Error Client::initControlWebSocket(const TunnelConfig& config) {
  if (!deps_.newControlChannel) return Error::New("control channel is not available", ErrorKind::kUnavailable);
  ControlChannelOptions opts{
      config.ID, config.Secret, config.UserToken, config.Endpoint, deps_.timing.KeepAliveInterval, [this] {
        return pingData();
      }};
  auto ws = deps_.newControlChannel(opts);
  if (!ws.ok()) return ws.error();
  // The channel is only stored here; StartTunnel connects it after the handlers are registered.
  // Once stored, Close can find and free it if a later step fails.
  std::lock_guard g(websocketMu_);
  websocket_ = *ws;
  return Error();
}

// Creates a fresh key pair for each run, then finds a port and builds the engine on it. An error
// at any step goes back to StartTunnel, whose abort frees what was already stored.
Error Client::initTunnelInfo(const std::string& clientId) {
  auto key = GeneratePrivateKey();
  if (!key.ok()) {
    logger::Error("Failed to generate private key: %v", key.error());
    return key.error();
  }
  std::array<uint8_t, crypto_scalarmult_BYTES> pub{};
  crypto_scalarmult_base(pub.data(), key->data());
  {
    // Both halves change under one lock, so a reader holding keyMu_ cannot pair a new private key
    // with an old public one. The 32 public bytes become 44 Base64 characters.
    std::lock_guard k(keyMu_);
    privateKey_ = *key;
    publicKey_ = base::Base64Encode(std::span<const uint8_t>(pub.data(), pub.size()));
  }

  if (!deps_.findAvailableUDPPort)
    return base::Errorf("failed to find available UDP port: %w", Error::New("no port finder", ErrorKind::kUnavailable));
  auto port = deps_.findAvailableUDPPort(deps_.timing.PortRangeMin, deps_.timing.PortRangeMax);
  if (!port.ok()) return base::Errorf("failed to find available UDP port: %w", port.error());
  if (!deps_.newTunnelEngine) {
    return base::Errorf("failed to create shared bind: %w",
                        Error::New("shared UDP bind is not built", ErrorKind::kUnavailable));
  }
  auto build = deps_.newTunnelEngine(*port);
  if (!build.ok()) return build.error();
  {
    std::lock_guard t(tunnelMu_);
    tunnelEngine_ = build->engine;
  }
  logger::Info("Created shared UDP socket on port %d (refcount: %d)", *port, build->refCount);
  createHolePunchManager(clientId);
  return Error();
}

Error Client::RebindSocket() {
  std::shared_ptr<tunnel::TunnelEngine> engine;
  {
    std::lock_guard t(tunnelMu_);
    // The copied pointer keeps the engine alive through the rebind even if Close detaches it
    // meanwhile, and lets the rebind run without tunnelMu_.
    engine = tunnelEngine_;
  }
  if (!engine) return Error::New("tunnel engine is not initialized");
  auto r = engine->RebindSocket();
  if (!r.ok()) return r.error();
  if (r->changed) {
    logger::Info("RebindSocket: local UDP port changed to %d; triggering hole punch to refresh NAT mappings", r->port);
  }
  // The punch does not depend on whether the port changed, which only decides the log line above.
  // Low power mode skips it and still reports success, because the rebind itself is done.
  if (CurrentPowerMode() == "low") {
    logger::Info("Skipping hole punch trigger due to low power mode");
    return Error();
  }
  triggerHolePunchAfterRebind();
  return Error();
}

std::string Client::publicKeyBase64() {
  std::lock_guard k(keyMu_);
  return publicKey_;
}

std::string Client::getUserToken() {
  std::shared_lock r(tunnelConfigMu_);
  return tunnelConfig_.UserToken;
}

TunnelConfig Client::GetTunnelConfig() {
  std::shared_lock r(tunnelConfigMu_);
  // Returns a clone, so the caller can read it without the lock and does not see later changes.
  return tunnelConfig_.Clone();
}

// --- setters ------------------------------------------------------------------------------------------

void Client::SetFingerprint(const nlohmann::json& fingerprint) {
  // The store happens inside the callback, which returns just the changed field as the update. The
  // callback captures by reference and locks metaMu_, so it has to run before Update returns, and
  // the caller must not hold that mutex.
  registration_.Update([&] {
    std::lock_guard m(metaMu_);
    fingerprint_ = fingerprint;
    return nlohmann::json{{"fingerprint", fingerprint}};
  });
}

void Client::SetPostures(const nlohmann::json& postures) {
  registration_.Update([&] {
    std::lock_guard m(metaMu_);
    postures_ = postures;
    return nlohmann::json{{"postures", postures}};
  });
}

void Client::SetUserToken(const std::string& userToken) {
  registration_.Update([&] {
    std::unique_lock w(tunnelConfigMu_);
    tunnelConfig_.UserToken = userToken;
    return nlohmann::json{{"userToken", userToken}};
  });
  // The open channel received its token when it was created and does not read tunnelConfig_, so it
  // has to be told separately. Between runs there is no channel and only the stored value changes.
  if (auto ws = getWebsocket()) ws->SetUserToken(userToken);
  if (apiServer_) apiServer_->ClearClientError();
  logger::Info("Client user token dynamically updated");
}

void Client::triggerTerminatedOnce(const std::shared_ptr<Run>& run) {
  bool expected = false;
  // The first caller flips the run's flag and later ones leave here, so OnTerminated starts at
  // most once per run; a new Run brings a fresh flag. It gets its own task so that a slow callback
  // does not hold up the caller.
  if (!run->terminated.compare_exchange_strong(expected, true)) return;
  if (clientConfig_.OnTerminated) goTask(clientConfig_.OnTerminated);
}

}  // namespace tavren::client
