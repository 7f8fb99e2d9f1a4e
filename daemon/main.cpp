// tavren-client: one executable, three roles. The daemon proper (settings, instance lock, the
// orchestrator and its local API, a tunnel run when credentials are configured); the sub-command
// "watchdog" (the DNS watchdog the daemon spawns); the sub-command "reset-dns". "--daemon" first
// starts a detached copy of the process and ends this one.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/api/api.h"
#include "daemon/client/client.h"
#include "daemon/client/defaults.h"
#include "daemon/client/system_dns.h"
#include "daemon/config.h"
#include "daemon/internal/network/manager.h"
#include "platform/sys/command_runner.h"
#include "daemon/dns_commands.h"
#include "daemon/internal/logger/logger.h"
#include "daemon/lock_unix.h"
#include "daemon/service_unix.h"
#include "platform/async/context.h"
#include "platform/async/tasks.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

#ifndef TAVREN_BUILD_VERSION
#define TAVREN_BUILD_VERSION "0.0.0"
#endif

namespace tavren::daemon {
namespace {

constexpr const char* buildVersion = TAVREN_BUILD_VERSION;
constexpr const char* kAgent = "Tavren ZTNA Client";

// Runs the daemon on the merged settings until a shutdown signal or an exit request; returns the
// process exit status. The entry has already taken the instance lock (when the API is enabled) and
// saved the settings.
int runDaemon(const Config& cfg, const async::Context& ctx, const async::CancelFunc& cancel, SignalQueue& signals) {
  // Accepted for compatibility; this build offers no runtime profiling service.
  const std::string pprof_addr = ProcessEnv()("PPROF_ADDR");
  if (!pprof_addr.empty()) logger::Debug("PPROF_ADDR=%s ignored: no profiling service in this build", pprof_addr);

  client::ClientConfig cc;
  cc.LogLevel = cfg.LogLevel;
  cc.LogFilePath = cfg.LogFilePath;
  cc.LogMaxSize = cfg.LogMaxSize;
  cc.LogMaxBackups = cfg.LogMaxBackups;
  cc.LogMaxAge = cfg.LogMaxAge;
  cc.LogCompress = cfg.LogCompress;
  cc.EnableAPI = cfg.EnableAPI;
  cc.HTTPAddr = cfg.HTTPAddr;
  cc.SocketPath = cfg.SocketPath;
  cc.Version = buildVersion;
  cc.Agent = kAgent;
  cc.PprofAddr = pprof_addr;
  if (cfg.EnableAPI) {
    cc.OnTerminated = [] {
      logger::Warn("Tunnel session terminated, maintaining API service for subsequent connections");
    };
  } else {
    cc.OnTerminated = cancel;
  }
  cc.OnExit = cancel;
  cc.WatchdogSubcommand = {"watchdog"};

  client::Deps deps = client::DefaultDeps();
  deps.routeManager = network::Manager::NewManager(sys::NewPlatformRunner());
  client::UseSystemDNS(deps);
  // The API listens on the TCP address when one is set, else on the unix socket.
  deps.localAPI = std::make_shared<api::API>(cfg.HTTPAddr, cfg.HTTPAddr.empty() ? cfg.SocketPath : std::string());

  auto initialized = client::Client::Init(ctx, cc, deps);
  if (!initialized.ok()) logger::Fatal("Failed to initialize client: %v", initialized.error());
  std::shared_ptr<client::Client> tavren = *initialized;
  if (Error err = tavren->StartApi()) logger::Fatal("Failed to start API server: %v", err);

  async::TaskGroup runs;
  if (cfg.Endpoint.empty() || cfg.ID.empty() || cfg.Secret.empty()) {
    logger::Info("Incomplete tunnel configuration, waiting for API connection trigger");
  } else {
    client::TunnelConfig tc;
    tc.Endpoint = cfg.Endpoint;
    tc.ID = cfg.ID;
    tc.Secret = cfg.Secret;
    tc.UserToken = cfg.UserToken;
    tc.MTU = cfg.MTU;
    tc.DNS = cfg.DNS;
    tc.UpstreamDNS = cfg.UpstreamDNS;
    tc.MatchDomains = cfg.MatchDomains;
    tc.InterfaceName = cfg.InterfaceName;
    tc.Holepunch = !cfg.DisableHolepunch;
    tc.ForceRelay = false;
    tc.PingIntervalDuration = cfg.PingIntervalDuration;
    tc.PingTimeoutDuration = cfg.PingTimeoutDuration;
    tc.OverrideDNS = cfg.OverrideDNS;
    tc.DisableRelay = cfg.DisableRelay;
    tc.PreferLocalRoutes = cfg.PreferLocalRoutes;
    tc.EnableUAPI = true;
    runs.Go([tavren, tc](std::stop_token) { tavren->StartTunnel(tc); });
  }

  std::optional<int> sig = signals.Wait(ctx.token());
  if (sig) {
    logger::Info("Shutdown signal received: %v (%s), cleaning up...", base::SignalText(*sig), SignalName(*sig));
  } else {
    logger::Info("Shutdown requested via API, cleaning up...");
  }
  // Cancelling the daemon context first ends a run whose task begins only after the stop below found
  // nothing to stop (a signal during start-up).
  cancel();
  // The daemon exits whatever the outcome; no one is left to act on a failure to stop.
  (void)tavren->StopTunnel();
  runs.Wait();
  if (Error err = tavren->StopApi()) logger::Error("%v", err);
  logger::Info("Shutdown complete");
  return 0;
}

// The daemon road: settings, show-config / version, instance lock, saving the settings, the run.
int runClientMainWithArgs(const async::Context& ctx, const async::CancelFunc& cancel, SignalQueue& signals,
                          const std::vector<std::string>& args) {
  logger::Init();
  auto loaded = LoadConfig(args);
  if (!loaded.ok()) {
    PrintStdout(base::Sprintf("Failed to load configuration: %v\n", loaded.error()));
    return 0;
  }
  Config cfg = std::move(loaded->config);
  if (loaded->show_config) {
    cfg.ShowConfig();
    return 0;
  }
  if (loaded->version) {
    PrintStdout(base::Sprintf("Tavren ZTNA Client version %s\n", buildVersion));
    return 0;
  }

  logger::Info("Tavren ZTNA Client version %s", buildVersion);

  // The lock comes before the settings are written back: a second daemon that finds the lock held
  // must leave the running daemon's config file alone.
  std::function<void()> release;
  if (cfg.EnableAPI) {
    const std::string lock_path = instanceLockPath(cfg.SocketPath);
    auto lock = acquireInstanceLock(lock_path);
    if (!lock.ok()) {
      logger::Warn("Another tavren-client daemon is already active and holding lock (%s): %v. Exiting.", lock_path,
                   lock.error());
      return 0;
    }
    release = std::move(*lock);
  }

  cfg.Version = buildVersion;
  if (Error err = SaveConfig(cfg)) {
    logger::Error("Failed to save client config: %v", err);
  } else {
    logger::Debug("Saved client config");
  }

  int status = runDaemon(cfg, ctx, cancel, signals);
  if (release) release();
  return status;
}

// Runs a sub-command with a context that SIGINT or SIGTERM cancels.
template <typename Fn>
int runSubcommand(const char* failure_format, Fn&& fn) {
  SignalQueue signals({SIGINT, SIGTERM});
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  async::CancelFunc cancel_on_signal = cancel;
  std::jthread watch([&signals, cancel_on_signal](std::stop_token st) {
    if (signals.Wait(st)) cancel_on_signal();
  });
  Error err = fn(ctx);
  watch.request_stop();
  watch.join();
  signals.Stop();
  cancel();
  if (err) {
    PrintStderr(base::Sprintf(failure_format, err));
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tavren::daemon

int main(int argc, char** argv) {
  using namespace tavren;
  using namespace tavren::daemon;
#if defined(__GLIBC__)
  // Every tunnel run starts threads of its own (channel, pumps, monitors); glibc gives a new thread a
  // new malloc arena whenever the others are busy, up to eight per core, and an arena once made stays
  // resident for good: each connect/disconnect cycle left some more memory behind. The daemon allocates
  // little and seldom at once, so two arenas serve it.
  mallopt(M_ARENA_MAX, 2);
#endif
  std::vector<std::string> args(argv, argv + argc);
  daemonizeIfNeeded(args);

  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (!rest.empty() && (rest[0] == "watchdog" || rest[0] == "reset-dns")) {
    std::vector<std::string> sub_args(rest.begin() + 1, rest.end());
    if (rest[0] == "watchdog") {
      return runSubcommand("watchdog failed: %v\n",
                           [&](const async::Context& ctx) { return runDNSWatchdogCommand(ctx, sub_args); });
    }
    return runSubcommand("reset-dns failed: %v\n", [&](const async::Context&) { return runResetDNSCommand(sub_args); });
  }

  std::signal(SIGHUP, SIG_IGN);
  SignalQueue signals({SIGINT, SIGTERM});
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  int status = runClientMainWithArgs(ctx, cancel, signals, rest);
  cancel();
  return status;
}
