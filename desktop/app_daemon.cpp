// App's methods that reach the daemon, the device facts and the control server (through the
// restricted proxy), and the tray's link to the status polling. The updater's methods answer with an
// error until the updater is wired in.
#include <QMetaObject>

#include <future>

#include "desktop/app.h"
#include "desktop/app_args.h"

namespace tavren::desktop {
namespace {

using arg::FromBool;
using arg::MaxArity;

constexpr auto kStoredGatewayWait = std::chrono::seconds(1);

}  // namespace

// Every entry here runs on the worker pool, since these calls wait on the daemon, the network or
// the device facts and would freeze the window on the UI thread. The lambdas hold a plain this and
// read daemon_, facts_, proxy_ and updater_ only when called.
void App::RegisterDaemonMethods() {
  const Where worker = Where::kWorker;
  // Adapts a function without arguments to the table's signature. Any argument is refused before
  // fn runs: [1] gives "invalid arguments: want at most 0, got 1".
  auto none = [this](std::function<Result<Json>()> fn) {
    return [fn = std::move(fn)](const Json& args) -> Result<Json> {
      if (auto err = MaxArity(args, 0)) return err;
      return fn();
    };
  };
  Register("GetStatus", worker, none([this] { return daemon_->GetStatus(); }));
  Register("ProbeStatus", worker, none([this] { return daemon_->ProbeStatus(); }));
  Register("StopTunnel", worker, none([this] { return daemon_->StopTunnel(); }));
  Register("EnsureDaemon", worker, none([this]() -> Result<Json> { return daemon_->EnsureDaemon(); }));
  Register("GetDiagnostics", worker, none([this] { return daemon_->GetDiagnostics(); }));
  Register("GetRoutingRules", worker, none([this] { return daemon_->GetRoutingRules(); }));
  Register("GetLogs", worker, none([this] { return daemon_->GetLogs(); }));
  // FromBool turns the Result<bool> into a Result<Json> and passes an error through unchanged.
  Register("ClearLogs", worker, none([this] { return FromBool(daemon_->ClearLogs()); }));
  Register("GetDeviceInfo", worker, none([this] { return facts_->GetDeviceInfo(); }));
  Register("StartTunnel", worker, [this](const Json& args) -> Result<Json> {
    if (auto err = MaxArity(args, 1)) return err;
    // A missing argument and an explicit null both become a null Json, so StartTunnel has to cope
    // with null as well as with an object.
    auto options = arg::ObjectOrNull(args, 0);
    if (!options.ok()) return options.error();
    return daemon_->StartTunnel(*options);
  });
  // Either part may be left out: [null, {...}] sends only postures, and [] passes null for both.
  Register("UpdateMetadata", worker, [this](const Json& args) -> Result<Json> {
    if (auto err = MaxArity(args, 2)) return err;
    auto fingerprint = arg::ObjectOrNull(args, 0);
    if (!fingerprint.ok()) return fingerprint.error();
    auto postures = arg::ObjectOrNull(args, 1);
    if (!postures.ok()) return postures.error();
    return daemon_->UpdateMetadata(*fingerprint, *postures);
  });
  Register("UpdateUserToken", worker, [this](const Json& args) -> Result<Json> {
    // Count and type share one check, so [], [42] and ["a", "b"] all get the same message.
    if (args.size() != 1 || !args[0].is_string()) return arg::Bad("argument 1 must be a string");
    return daemon_->UpdateUserToken(args[0].get<std::string>());
  });
  Register("HttpRequest", worker, [this](const Json& args) -> Result<Json> {
    if (args.size() != 1 || !args[0].is_object()) return arg::Bad("argument 1 must be an object");
    return proxy_->HttpRequest(args[0]);
  });
  Register("StartAppUpdate", worker, [this](const Json& args) -> Result<Json> {
    if (auto err = arg::Arity(args, 2)) return err;
    auto url = arg::String(args, 0);
    if (!url.ok()) return url.error();
    auto sha = arg::String(args, 1);
    if (!sha.ok()) return sha.error();
    return FromBool(updater_->StartAppUpdate(*url, *sha));
  });
  Register("CancelAppUpdate", worker, none([this] { return Json(updater_->CancelAppUpdate()); }));
  Register("InstallDownloadedUpdate", worker, [this](const Json& args) -> Result<Json> {
    // The path is optional: none (or null) means the recorded package.
    if (auto err = MaxArity(args, 1)) return err;
    // Stays empty for [] and [null], which makes them equal to passing [""]. A number such as [7]
    // is still an error.
    std::string path;
    if (!args.empty() && !args[0].is_null()) {
      auto p = arg::String(args, 0);
      if (!p.ok()) return p.error();
      path = *p;
    }
    return FromBool(updater_->InstallDownloadedUpdate(path));
  });
}

// No page call is waiting for this answer, so a failure ends up in the log. The daemon's text goes
// in as a %s argument, never as the format, because it may contain percent signs.
void App::StopTunnelFromTray() {
  auto r = daemon_->StopTunnel();
  if (!r.ok()) qWarning("disconnect from the tray failed: %s", r.error().message().c_str());
}

// lastTrayLog_ is read and written here without a lock, so this must be called from the polling
// task alone.
void App::OnTrayStatus(const std::string& status, const std::string& address) {
  tray_->UpdateStatusWithIP(status, address);
  // One line per change, not per poll: what the tray shows is what an operator asks about.
  const std::string line = address.empty() ? status : status + " (" + address + ")";
  // The address is part of the comparison: a new address under the same status logs a line, while
  // an identical poll logs nothing.
  if (line != lastTrayLog_) {
    lastTrayLog_ = line;
    qInfo("tray status: %s", line.c_str());
  }
}

void App::SetStoredGatewayReader(std::function<std::string()> reader) {
  std::lock_guard lock(mu_);
  storedGatewayReader_ = std::move(reader);
}

std::string App::StoredGateway() {
  // The reader is copied under mu_ and called after the lock is released. It may block, and a
  // reader that came back into a method taking mu_ would deadlock, as the mutex is not recursive.
  std::function<std::string()> reader;
  {
    std::lock_guard lock(mu_);
    reader = storedGatewayReader_;
  }
  // Calling an empty std::function would throw, so an unset reader yields "".
  return reader ? reader() : std::string();
}

}  // namespace tavren::desktop
