// Placeholder bodies until the implementations land; every operation answers "not ready".
#include "desktop/core/daemon_client.h"
#include "desktop/core/daemon_starter.h"
#include "desktop/core/desktop_tools_linux.h"
#include "desktop/core/device_facts.h"
#include "desktop/core/http_proxy.h"

namespace tavren::desktop {
namespace {
Error NotReady() { return Error::New("not ready"); }
}  // namespace

struct DaemonClient::Attempt {};
DaemonClient::DaemonClient() = default;
DaemonClient::DaemonClient(DaemonClientOptions options) : options_(std::move(options)) {}
DaemonClient::~DaemonClient() = default;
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
nlohmann::json DaemonClient::EnsureDaemon() { return {{"success", false}, {"message", "not ready"}}; }
Result<nlohmann::json> DaemonClient::GetDiagnostics() { return NotReady(); }
Result<nlohmann::json> DaemonClient::GetRoutingRules() { return NotReady(); }
Result<nlohmann::json> DaemonClient::GetLogs() { return nlohmann::json::array(); }
Result<bool> DaemonClient::ClearLogs() { return NotReady(); }
bool DaemonClient::waitDaemonReady(std::chrono::milliseconds) { return false; }
void DaemonClient::StartStatusPolling() {}
void DaemonClient::StopStatusPolling() {}
void DaemonClient::statusPollingLoop(std::stop_token) {}
void DaemonClient::PollStatusOnce() {}
std::string DaemonClient::ActiveSocketPath() const { return options_.socket_path; }

HttpProxy::HttpProxy() = default;
HttpProxy::HttpProxy(HttpProxyOptions options) : options_(std::move(options)) {}
Result<nlohmann::json> HttpProxy::HttpRequest(const nlohmann::json&) const { return NotReady(); }
Result<boost::urls::url> validateProxyTargetURL(std::string_view, std::string_view) { return NotReady(); }
bool isLoopbackOrUnspecifiedHost(std::string_view) { return true; }
bool IsLocalAddress(std::string_view) { return true; }
std::string effectivePort(const boost::urls::url_view&) { return ""; }
bool sameGatewayOrigin(const boost::urls::url_view*, const boost::urls::url_view*) { return false; }

}  // namespace tavren::desktop
