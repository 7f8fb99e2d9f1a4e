// Proxy selection from the environment, the same rules for every request of the daemon (the token
// request, the WebSocket dial, the relay ping):
// HTTPS_PROXY / https_proxy for https and wss targets, HTTP_PROXY / http_proxy for http and
// ws targets (upper case first), NO_PROXY / no_proxy to exempt hosts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/error.h"

namespace tavren::http {

struct ProxyURL {
  std::string scheme = "http";  // only HTTP proxies (CONNECT) are supported
  std::string host;             // without brackets
  uint16_t port = 0;
  std::string username;
  std::string password;

  std::string HostPort() const;  // brackets around an IPv6 host
  std::string String() const;    // scheme://host:port, without credentials (safe to log)
};

// The Proxy-Authorization value for a proxy with credentials: "Basic " + base64(user:password).
std::string BasicProxyAuthorization(const ProxyURL& proxy);

using Getenv = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> OSGetenv(const char* name);

// The proxy for a request to scheme://host:port, or none. host is a name or an IP literal without
// brackets. An unparseable proxy setting is an error.
Result<std::optional<ProxyURL>> ProxyForTarget(const std::string& scheme, const std::string& host, uint16_t port,
                                               const Getenv& getenv = OSGetenv);

// Whether NO_PROXY-style text exempts host:port: "*" exempts everything; each comma-separated entry
// is an IP, a CIDR range, a host name (which also covers its subdomains), ".name" or "*.name"
// (subdomains only), each optionally with ":port".
// A proxy setting ("host:port", "http://user:pw@host:port"); only http proxies are known.
Result<ProxyURL> ParseProxyURL(const std::string& setting);

bool NoProxyMatches(const std::string& noProxy, const std::string& host, uint16_t port);

}  // namespace tavren::http
