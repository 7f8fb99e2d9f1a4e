/*
 * Decides from the environment which proxy, if any, a connection goes through. ProxyForTarget
 * picks the variable by scheme, lets NoProxyMatches exclude the target, and only then has
 * ParseProxyURL read the address. Variables are read through the Getenv passed in, so a caller can
 * supply other values than the process's own, which OSGetenv returns.
 */
#include "platform/http/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include <boost/url/parse.hpp>

#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/netaddr/hostport.h"
#include "platform/netaddr/prefix.h"

namespace tavren::http {

namespace {

// An empty value counts as unset, so an empty HTTPS_PROXY still lets https_proxy decide.
std::optional<std::string> EnvAny(const Getenv& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = getenv(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// A NO_PROXY entry: "host:port", "[v6]:port", or a host alone ("host", "[v6]", a bare IPv6 address);
// port 0 when absent.
void SplitEntry(const std::string& entry, std::string& host, uint16_t& port) {
  // Port 0 makes the entry apply to every port.
  port = 0;
  if (auto hp = netaddr::SplitHostPort(entry); hp.ok()) {
    host = std::move(hp->host);
    port = static_cast<uint16_t>(std::atoi(hp->port.c_str()));
    return;
  }
  host = entry;
  // Turns "[::1]" into "::1", the form that is parsed as an address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

}  // namespace

std::optional<std::string> OSGetenv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string ProxyURL::HostPort() const { return netaddr::JoinHostPort(host, port); }

std::string ProxyURL::String() const { return scheme + "://" + HostPort(); }

std::string BasicProxyAuthorization(const ProxyURL& proxy) {
  return "Basic " + base::Base64Encode(proxy.username + ":" + proxy.password);
}

// Host names are compared as text and never resolved, so address and prefix entries match only a
// host that is itself an address.
bool NoProxyMatches(const std::string& noProxy, const std::string& rawHost, uint16_t port) {
  std::string host = base::ToLower(rawHost);
  // "example.com." and "example.com" name the same host.
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  auto parsedHost = netaddr::Addr::Parse(host);
  std::optional<netaddr::Addr> hostIP;
  if (parsedHost.ok()) hostIP = *parsedHost;
  for (const auto& part : base::Split(noProxy, ",")) {
    std::string entry = base::ToLower(base::TrimSpace(part));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = netaddr::Prefix::Parse(entry);
      if (net.ok() && hostIP && net->Contains(*hostIP)) return true;
      // An entry with a slash is only ever a prefix; a malformed one is skipped.
      continue;
    }
    std::string ehost;
    uint16_t eport = 0;
    SplitEntry(entry, ehost, eport);
    if (eport != 0 && eport != port) continue;
    if (auto eip = netaddr::Addr::Parse(ehost); eip.ok()) {
      if (hostIP && *eip == *hostIP) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com" and so follows the rule for a leading dot.
    if (base::HasPrefix(ehost, "*.")) ehost = ehost.substr(1);
    if (ehost.empty()) continue;
    if (ehost.front() == '.') {
      // ".example.com" matches "api.example.com" but not "example.com" itself.
      if (base::HasSuffix(host, ehost)) return true;
      continue;
    }
    // "example.com" matches itself and "api.example.com"; the added dot keeps "myexample.com" out.
    if (host == ehost || base::HasSuffix(host, "." + ehost)) return true;
  }
  return false;
}

// An empty optional means a direct connection and is not an error. Since exclusions are checked
// first, a malformed proxy address causes no error for an excluded host.
Result<std::optional<ProxyURL>> ProxyForTarget(const std::string& scheme, const std::string& host, uint16_t port,
                                               const Getenv& getenv) {
  bool secure = scheme == "https" || scheme == "wss";
  auto setting = secure ? EnvAny(getenv, "HTTPS_PROXY", "https_proxy") : EnvAny(getenv, "HTTP_PROXY", "http_proxy");
  if (!setting) return std::optional<ProxyURL>();
  if (auto no = EnvAny(getenv, "NO_PROXY", "no_proxy"); no && NoProxyMatches(*no, host, port))
    return std::optional<ProxyURL>();

  auto p = ParseProxyURL(*setting);
  if (!p.ok()) return p.error();
  return std::optional<ProxyURL>(*p);
}

Result<ProxyURL> ParseProxyURL(const std::string& setting) {
  std::string text = setting;
  // Without a scheme, "proxy:3128" would be read as a URL whose scheme is "proxy".
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = boost::urls::parse_uri(text);
  if (!u) return base::KindErrorf(ErrorKind::kInvalid, "invalid proxy address %q: %s", setting, u.error().message());
  ProxyURL p;
  p.scheme = base::ToLower(std::string(u->scheme()));
  if (p.scheme != "http") return base::KindErrorf(ErrorKind::kInvalid, "proxy: unknown scheme: %s", p.scheme);
  // For IPv6, host() keeps the square brackets while host_address() leaves them out.
  p.host = std::string(u->host_type() == boost::urls::host_type::ipv6 ? u->host_address() : u->host());
  if (p.host.empty()) return base::KindErrorf(ErrorKind::kInvalid, "invalid proxy address %q: no host", setting);
  p.port = u->has_port() ? u->port_number() : 80;
  if (u->has_userinfo()) {
    // user() and password() undo percent-encoding, so BasicProxyAuthorization encodes the plain
    // text.
    p.username = std::string(u->user());
    p.password = std::string(u->password());
  }
  return p;
}

}  // namespace tavren::http
