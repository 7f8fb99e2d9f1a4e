// The restricted HTTP proxy through which the web interface reaches the control server's web API.
//
// Only HTTP and HTTPS requests to API paths ("/api", "/api/...", "/healthz", after removing dot
// segments) are proxied. A target whose host is the local machine (by its text, or because any
// address it resolves to is loopback, unspecified or link-local, IPv4-mapped forms included) passes
// only on the origin of the configured gateway, and never on the ports 3004, 5432, 6379 and 10001.
// The host is resolved once; every resolved address is checked and the connection goes to exactly
// those addresses, so a second resolution cannot change the target. Redirects are checked the same
// way before they are followed (at most 4).
//
// The method must be an HTTP token (RFC 9110 tchar): anything else could end the request line and
// carry a path or headers of the page's own, so it is refused before any connection is made.
//
// The configured gateway is the one from the application's stored settings (`configured_gateway`);
// the page's own "gatewayUrl" must name the same origin for the local exception to apply.
//
// Errors: every refusal returns the rule's message (shown unchanged by the page); transport failures
// return the HTTP client's message. An HTTP error status is not a failure: it is in the answer.
//
// Threading: each call is independent and may run on any thread; nothing survives a call. Shutdown
// (the application quits) ends every exchange in flight at once with an error and fails later calls.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/context.h"
#include "platform/base/error.h"

namespace tavren::desktop {

struct HttpProxyOptions {
  // The gateway URL from the application's stored settings ("" when none).
  std::function<std::string()> configured_gateway;
  // Resolves a host name to IP address texts; null: the system resolver (getaddrinfo).
  std::function<Result<std::vector<std::string>>(const std::string& host)> resolve;
  // Extra trusted CA bundle (tests with their own certificate); "" for the system's roots only.
  std::string ca_file;
  std::chrono::milliseconds timeout{12000};  // the whole exchange, redirects included
  int max_redirects = 4;
  size_t max_body_bytes = 32u << 20;
  // Product version for the default User-Agent; "" : getProductVersion().
  std::string product_version;
};

class HttpProxy {
 public:
  HttpProxy();
  explicit HttpProxy(HttpProxyOptions options);

  // request: {"method", "url", "gatewayUrl", "headers", "data"}; answer: {"status", "statusText", "data"}.
  Result<nlohmann::json> HttpRequest(const nlohmann::json& request) const;

  // Ends every exchange in flight and fails later ones ("context canceled"). Any thread; idempotent.
  void Shutdown();

 private:
  HttpProxyOptions options_;
  async::Context life_ = async::Context::Background();  // done once Shutdown was called
  async::CancelFunc endLife_;
};

// The target rules on the URL text (scheme, host, normalised API path, local ports and gateway origin).
// Returns the parsed target with its path normalised.
Result<boost::urls::url> validateProxyTargetURL(std::string_view target, std::string_view gateway);
// "", "localhost", "*.localhost", and IP literals that are loopback, unspecified or link-local
// (IPv4-mapped and the shorthand IPv4 forms like "127.1" included). Names are not resolved here.
bool isLoopbackOrUnspecifiedHost(std::string_view host);
// True for an IP address text that reaches the machine itself or its link: loopback, unspecified,
// link-local (and their IPv4-mapped forms). False for anything that is not an address.
bool IsLocalAddress(std::string_view ip);
// The port written in the URL, else "443" for https, else "80".
std::string effectivePort(const boost::urls::url_view& u);
bool sameGatewayOrigin(const boost::urls::url_view* a, const boost::urls::url_view* b);

}  // namespace tavren::desktop
