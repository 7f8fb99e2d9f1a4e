// App's methods that reach the daemon, the device facts, the control server and the updater. Until
// their native side is wired in, each answers with an error the page shows as it stands.
#include "desktop/app.h"

namespace tavren::desktop {
namespace {
Result<Json> NotAvailable(const std::string& name) {
  return Error::New(name + " is not available in this build", ErrorKind::kUnavailable);
}
}  // namespace

void App::RegisterDaemonMethods() {
  for (const char* name :
       {"GetStatus", "ProbeStatus", "StartTunnel", "StopTunnel", "UpdateMetadata", "UpdateUserToken",
        "EnsureDaemon", "GetDiagnostics", "GetRoutingRules", "GetLogs", "ClearLogs", "GetDeviceInfo",
        "HttpRequest", "StartAppUpdate", "CancelAppUpdate", "InstallDownloadedUpdate"}) {
    std::string n = name;
    Register(n, Where::kWorker, [n](const Json&) { return NotAvailable(n); });
  }
}

void App::StopTunnelFromTray() {}

}  // namespace tavren::desktop
