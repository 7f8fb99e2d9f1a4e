// Placeholder bodies until the implementations land; every operation answers "not ready".
#include "desktop/core/daemon_client.h"
#include "desktop/core/daemon_starter.h"
#include "desktop/core/desktop_tools_linux.h"
#include "desktop/core/device_facts.h"
#include "desktop/core/http_proxy.h"

namespace tavren::desktop {
namespace {
// An Error converts to a failed Result of any value type, so this one helper serves the functions
// below that return text, JSON, bool or a URL.
Error NotReady() { return Error::New("not ready"); }
}  // namespace

// A const array at namespace scope has internal linkage unless it was declared extern before;
// without such a declaration in a header, other files could not link to it.
const char kStartDaemonScript[] = "";
const char kStopDaemonStep[] = "";

DaemonStarter::DaemonStarter() = default;
DaemonStarter::DaemonStarter(DaemonStarterOptions options) : options_(std::move(options)) {}
// A plain string has no room for an error, so "" is the answer here, while
// validatePrivilegedDaemonBinary can return a failed Result.
std::string DaemonStarter::findDaemonBinary() const { return ""; }
std::vector<std::string> DaemonStarter::Candidates() const { return {}; }
Result<std::string> DaemonStarter::validatePrivilegedDaemonBinary(const std::string&) const { return NotReady(); }
// The optional is filled, not nullopt: the caller gets an answer object whose "success" is false.
std::optional<nlohmann::json> DaemonStarter::startDaemonDarwin(const std::string&, const std::string&) const {
  return nlohmann::json{{"success", false}, {"message", "not ready"}};
}
std::string DaemonStarter::buildStartDiagnostics(const std::string&) { return ""; }
std::vector<std::string> DaemonStarter::OsascriptArgv(const std::string&, const std::string&, const std::string&) {
  return {};
}

DeviceFacts::DeviceFacts() = default;
DeviceFacts::DeviceFacts(DeviceFactsOptions options) : options_(std::move(options)) {}
// An explicit empty object, since a default-constructed json is null and value() throws on null.
// The Result is a success, unlike the failed ones from NotReady().
Result<nlohmann::json> DeviceFacts::GetDeviceInfo() const { return nlohmann::json::object(); }
nlohmann::json DeviceFacts::getDeviceFingerprintMap() const { return nlohmann::json::object(); }
nlohmann::json DeviceFacts::getPosturesMap() const { return nlohmann::json::object(); }
std::string DeviceFacts::getPlatformMachineId() const { return ""; }
std::string DeviceFacts::getProductVersion() const { return "0.0.0"; }
std::string ParseIoregPlatformUUID(std::string_view) { return ""; }
std::string ProductVersionFromBuildInfo(std::string_view) { return "0.0.0"; }
std::string EmbeddedBuildInfo() { return "{}"; }
// Gives the same text as the member of that name. Inside DeviceFacts the member hides this
// function, so a call to this one from there needs its namespace.
std::string getProductVersion() { return "0.0.0"; }
std::string DeviceFingerprint(const std::string&, const std::string&) { return ""; }

// Completes the nested type ahead of the constructors and destructor, which need the full type if
// a member owns an Attempt through a smart pointer.
struct DaemonClient::Attempt {};
DaemonClient::DaemonClient() = default;
DaemonClient::DaemonClient(DaemonClientOptions options) : options_(std::move(options)) {}
DaemonClient::~DaemonClient() = default;
// A later call replaces the earlier sink.
void DaemonClient::SetEventSink(EventSink sink) { event_sink_ = std::move(sink); }
void DaemonClient::SetTraySink(TraySink sink) { tray_sink_ = std::move(sink); }
Result<std::string> DaemonClient::requestDaemon(std::string_view, std::string_view, const std::optional<Json>&,
                                                std::chrono::milliseconds) {
  return NotReady();
}
Result<nlohmann::json> DaemonClient::getStatusWithTimeout(std::chrono::milliseconds) { return NotReady(); }
Result<nlohmann::json> DaemonClient::GetStatus() { return NotReady(); }
Result<nlohmann::json> DaemonClient::ProbeStatus() { return NotReady(); }
Result<nlohmann::json> DaemonClient::StartTunnel(const Json&) { return NotReady(); }
Result<nlohmann::json> DaemonClient::UpdateMetadata(const Json&, const Json&) { return NotReady(); }
Result<nlohmann::json> DaemonClient::StopTunnel() { return NotReady(); }
Result<nlohmann::json> DaemonClient::UpdateUserToken(const std::string&) { return NotReady(); }
// Reports failure inside the JSON, as the return type is no Result; callers must look at
// "success".
nlohmann::json DaemonClient::EnsureDaemon() { return {{"success", false}, {"message", "not ready"}}; }
Result<nlohmann::json> DaemonClient::GetDiagnostics() { return NotReady(); }
Result<nlohmann::json> DaemonClient::GetRoutingRules() { return NotReady(); }
// An empty array and a success: a caller sees no log entries, not an error.
Result<nlohmann::json> DaemonClient::GetLogs() { return nlohmann::json::array(); }
Result<bool> DaemonClient::ClearLogs() { return NotReady(); }
// Returns at once, without waiting for the given time.
bool DaemonClient::waitDaemonReady(std::chrono::milliseconds) { return false; }
void DaemonClient::StartStatusPolling() {}
void DaemonClient::StopStatusPolling() {}
void DaemonClient::statusPollingLoop(std::stop_token) {}
void DaemonClient::PollStatusOnce() {}
std::string DaemonClient::ActiveSocketPath() const { return options_.socket_path; }

HttpProxy::HttpProxy() = default;
HttpProxy::HttpProxy(HttpProxyOptions options) : options_(std::move(options)) {}
// Fails without looking at the request, so nothing is resolved or connected.
Result<nlohmann::json> HttpProxy::HttpRequest(const nlohmann::json&) const { return NotReady(); }
Result<boost::urls::url> validateProxyTargetURL(std::string_view, std::string_view) { return NotReady(); }
bool isLoopbackOrUnspecifiedHost(std::string_view) { return true; }
bool IsLocalAddress(std::string_view) { return true; }
std::string effectivePort(const boost::urls::url_view&) { return ""; }
bool sameGatewayOrigin(const boost::urls::url_view*, const boost::urls::url_view*) { return false; }

// Hands back the caller's own runner, the same object and not a wrapper; a null pointer comes back
// as null.
std::shared_ptr<sys::CommandRunner> NewDesktopToolRunner(std::shared_ptr<sys::CommandRunner> fallback,
                                                         DesktopToolOptions) {
  return fallback;
}
std::shared_ptr<sys::CommandRunner> NewDesktopRunner() { return sys::NewProcessRunner(); }

}  // namespace tavren::desktop
