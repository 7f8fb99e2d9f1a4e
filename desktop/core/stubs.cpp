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

HttpProxy::HttpProxy() = default;
HttpProxy::HttpProxy(HttpProxyOptions options) : options_(std::move(options)) {}
Result<nlohmann::json> HttpProxy::HttpRequest(const nlohmann::json&) const { return NotReady(); }
Result<boost::urls::url> validateProxyTargetURL(std::string_view, std::string_view) { return NotReady(); }
bool isLoopbackOrUnspecifiedHost(std::string_view) { return true; }
bool IsLocalAddress(std::string_view) { return true; }
std::string effectivePort(const boost::urls::url_view&) { return ""; }
bool sameGatewayOrigin(const boost::urls::url_view*, const boost::urls::url_view*) { return false; }

}  // namespace tavren::desktop
