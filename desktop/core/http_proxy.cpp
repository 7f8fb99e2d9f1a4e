#include "desktop/core/http_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <boost/url/parse.hpp>

#include "desktop/core/device_facts.h"
#include "platform/base/format.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/http/curl.h"
#include "platform/netaddr/addr.h"
#include "platform/netaddr/hostport.h"

namespace tavren::desktop {

using Json = nlohmann::json;
namespace urls = boost::urls;

namespace {

constexpr std::array<const char*, 4> kSensitivePorts = {"3004", "5432", "6379", "10001"};

bool IsLocalV4(const netaddr::Addr& a) {
  const auto b = a.As4();
  return b[0] == 127 || b[0] == 0 ||    // loopback, "this network" (0.0.0.0 reaches the host)
         (b[0] == 169 && b[1] == 254);  // 169.254.0.0/16 link-local
}

bool IsLocal(const netaddr::Addr& a) {
  if (a.Is4()) return IsLocalV4(a);
  if (a.IsUnspecified() || a.IsLoopback() || a.IsLinkLocal()) return true;
  // The IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) forms reach the IPv4 address.
  const auto b = a.Bytes();
  const bool mapped = a.Is4In6();
  const bool compatible = std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; });
  return (mapped || compatible) && IsLocalV4(netaddr::Addr::From4(b.subspan(12)));
}

// The host without brackets, lower-cased, percent-decoded; "" when it holds characters no host has.
std::string HostName(const urls::url_view& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv4: return u.host_ipv4_address().to_string();
    case urls::host_type::ipv6: return u.host_ipv6_address().to_string();
    case urls::host_type::name: {
      std::string h = base::ToLower(u.host_name());
      for (unsigned char c : h) {
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return "";
      }
      return h;
    }
    default: return "";
  }
}

// RFC 3986 5.2.4 on a decoded path, so "/api/%2e%2e/x" and "/api%2F..%2Fx" are judged as a server
// that decodes them would see them.
std::string RemoveDotSegments(std::string_view in) {
  std::vector<std::string> out;
  auto parts = base::Split(in, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    const bool last = i + 1 == parts.size();
    if (p == ".") {
      if (last) out.emplace_back();
    } else if (p == "..") {
      if (out.size() > 1) out.pop_back();
      if (last) out.emplace_back();
    } else {
      out.push_back(p);
    }
  }
  std::string joined = base::Join(out, "/");
  return joined;
}

bool IsApiPath(const std::string& path) {
  const std::string p = path.empty() ? "/" : path;
  return p == "/api" || base::HasPrefix(p, "/api/") || p == "/healthz";
}

std::optional<urls::url> ParseGateway(std::string_view gateway) {
  const std::string text = base::TrimSpace(gateway);  // the parsed view points into it
  auto r = urls::parse_uri(text);
  if (!r) return std::nullopt;
  std::string scheme = base::ToLower(r->scheme());
  if ((scheme != "http" && scheme != "https") || HostName(*r).empty()) return std::nullopt;
  return urls::url(*r);
}

// RFC 9110 tchar: the characters of a token (a method, a header name).
bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// A non-empty run of tchar: nothing that could end the request line or a header on the wire.
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return IsTokenChar(c); });
}

// Go's http.CanonicalHeaderKey: "content-type" -> "Content-Type"; names with other characters stay.
std::string CanonicalHeaderKey(const std::string& key) {
  if (!IsToken(key)) return key;
  std::string out = key;
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string HeaderText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return base::EncodeJSON(v);
}

// Go's url.Error operation name: "Get", "Post", ...
std::string OpName(const std::string& method) {
  if (method.empty()) return method;
  return std::string(1, method[0]) + base::ToLower(method.substr(1));
}

const char* StatusText(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  std::vector<std::string> out;
  for (auto* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (p->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return base::Errorf("lookup %s: no such host", host);
  return out;
}

}  // namespace

bool IsLocalAddress(std::string_view ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  auto addr = netaddr::Addr::Parse(ip);
  return addr.ok() && IsLocal(*addr);
}

bool isLoopbackOrUnspecifiedHost(std::string_view host) {
  std::string h = base::ToLower(base::TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();  // "localhost." is localhost
  if (h.empty() || h == "localhost" || base::HasSuffix(h, ".localhost")) return true;
  if (IsLocalAddress(h)) return true;
  // The shorthand IPv4 forms the system resolver accepts ("127.1", "0x7f.1", "2130706433") lead
  // to the machine as surely as the dotted quad, so they are recognised here although no value of
  // the program is ever parsed that way.
  auto legacy = netaddr::ParseLegacyIPv4(h);
  return legacy.ok() && IsLocalV4(*legacy);
}

std::string effectivePort(const urls::url_view& u) {
  if (u.has_port() && !u.port().empty()) return std::string(u.port());
  return base::EqualFold(u.scheme(), "https") ? "443" : "80";
}

bool sameGatewayOrigin(const urls::url_view* a, const urls::url_view* b) {
  if (a == nullptr || b == nullptr) return false;
  return base::EqualFold(a->scheme(), b->scheme()) && base::EqualFold(HostName(*a), HostName(*b)) &&
         !HostName(*a).empty() && effectivePort(*a) == effectivePort(*b);
}

namespace {
// Rules 6 and 7 for a target known to be on the local machine.
Error CheckLocalTarget(const urls::url_view& target, std::string_view gateway) {
  const std::string port = effectivePort(target);
  for (const char* p : kSensitivePorts) {
    if (port == p) return base::Errorf("安全策略阻止访问本机敏感内部服务端口 (%s)", port);
  }
  auto gw = ParseGateway(gateway);
  urls::url_view gw_view = gw ? urls::url_view(*gw) : urls::url_view();
  if (!gw || !sameGatewayOrigin(&target, &gw_view)) {
    return base::Errorf("安全策略阻止访问非当前配置网关的本机回环端口 (%s)", port);
  }
  return {};
}
}  // namespace

Result<urls::url> validateProxyTargetURL(std::string_view target, std::string_view gateway) {
  const std::string trimmed = base::TrimSpace(target);
  auto parsed = urls::parse_uri_reference(trimmed);
  if (!parsed) return base::Errorf("非法的请求 URL: %w", Error::New(parsed.error().message()));
  urls::url u(*parsed);
  const std::string scheme = base::ToLower(u.scheme());
  if (scheme != "http" && scheme != "https") return Error::New("仅允许代理 http:// 或 https:// 请求");
  if (HostName(u).empty()) return Error::New("请求 URL 缺少有效主机名");
  u.normalize_path();
  const std::string path = u.path();
  if (!IsApiPath(path) || !IsApiPath(RemoveDotSegments(path))) {
    return Error::New("HttpRequest 仅允许访问网关 API 端点 (/api/*)");
  }
  if (!isLoopbackOrUnspecifiedHost(HostName(u))) return u;
  if (Error err = CheckLocalTarget(u, gateway)) return err;
  return u;
}

HttpProxy::HttpProxy() : HttpProxy(HttpProxyOptions{}) {}

HttpProxy::HttpProxy(HttpProxyOptions options) : options_(std::move(options)) {
  http::InitCurl();
  if (!options_.resolve) options_.resolve = SystemResolve;
  if (options_.product_version.empty()) options_.product_version = getProductVersion();
  auto [life, endLife] = async::WithCancel(async::Context::Background());
  life_ = life;
  endLife_ = endLife;
}

void HttpProxy::Shutdown() { endLife_(); }

namespace {

// "200 OK" from "HTTP/1.1 200 OK"; the standard text when the server gave none (HTTP/2).
std::string StatusTextOf(const std::string& line, long code) {
  auto parts = base::Split(line, " ");
  std::string reason;
  if (parts.size() >= 3) {
    auto first_space = line.find(' ');
    auto second_space = line.find(' ', first_space + 1);
    reason = base::TrimSpace(line.substr(second_space + 1));
  }
  if (reason.empty()) reason = StatusText(code);
  return reason.empty() ? std::to_string(code) : std::to_string(code) + " " + reason;
}

}  // namespace

Result<Json> HttpProxy::HttpRequest(const Json& request) const {
  auto get_text = [&](const char* key) {
    auto it = request.find(key);
    return request.is_object() && it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string url_text = get_text("url");
  if (url_text.empty()) return Error::New("url不能为空");
  std::string method = get_text("method");
  if (method.empty()) method = "GET";

  // Local targets pass only on the gateway of the application's stored settings, and only when the
  // page names that same gateway.
  std::string gateway;
  const std::string stored = options_.configured_gateway ? options_.configured_gateway() : std::string();
  if (auto s = ParseGateway(stored), p = ParseGateway(get_text("gatewayUrl")); s && p) {
    urls::url_view sv(*s), pv(*p);
    if (sameGatewayOrigin(&sv, &pv)) gateway = stored;
  }

  auto target = validateProxyTargetURL(url_text, gateway);
  if (!target.ok()) return target.error();
  // The method goes onto the request line as written: anything but a token would let the page end
  // that line and write its own path and headers.
  if (!IsToken(method)) return base::Errorf("net/http: invalid method %q", method);

  // Headers: Content-Type first, then the page's own (canonical names), then the default User-Agent.
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  auto set_header = [&](const std::string& k, const std::string& v) {
    for (auto& h : headers) {
      if (h.first == k) {
        h.second = v;
        return;
      }
    }
    headers.emplace_back(k, v);
  };
  const std::string op = OpName(method);
  if (auto it = request.find("headers"); it != request.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      if (!IsToken(key)) {
        return base::Errorf("%s %q: net/http: invalid header field name %q", op, url_text, key);
      }
      std::string v = HeaderText(value);
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return base::Errorf("%s %q: net/http: invalid header field value for %q", op, url_text, key);
      }
      std::string name = CanonicalHeaderKey(key);
      // The transport writes these itself; a page must not choose the virtual host or the framing.
      if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") continue;
      set_header(name, v);
    }
  }
  if (std::none_of(headers.begin(), headers.end(), [](auto& h) { return h.first == "User-Agent"; })) {
    headers.emplace_back("User-Agent",
                         base::Sprintf("tavren-desktop/%s (%s; %s)", options_.product_version, "darwin", "amd64"));
  }

  std::optional<std::string> body;
  if (auto it = request.find("data"); it != request.end() && !it->is_null()) {
    body = it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  urls::url current = *target;
  int requests_made = 0;
  for (;;) {
    // Resolve once, check every address, and pin the connection to the checked address.
    const std::string host = HostName(current);
    const std::string port = effectivePort(current);
    std::vector<std::string> addresses;
    if (current.host_type() == urls::host_type::ipv4 || current.host_type() == urls::host_type::ipv6) {
      addresses = {host};
    } else {
      auto resolved = options_.resolve(host);
      if (!resolved.ok()) return base::Errorf("%s %q: dial tcp: %s", op, current.buffer(), resolved.error().message());
      addresses = *resolved;
      if (addresses.empty())
        return base::Errorf("%s %q: dial tcp: lookup %s: no such host", op, current.buffer(), host);
    }
    if (std::any_of(addresses.begin(), addresses.end(), [](const std::string& a) { return IsLocalAddress(a); })) {
      if (Error err = CheckLocalTarget(current, gateway)) {
        if (requests_made == 0) return err;
        return base::Errorf("%s %q: %s", op, current.buffer(), err.message());
      }
    }
    const std::string& pinned = addresses.front();

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Errorf("%s %q: context deadline exceeded (Client.Timeout exceeded while awaiting headers)", op,
                          current.buffer());
    }

    http::Request req;
    req.method = method;
    req.url = std::string(current.buffer());
    const std::string& url = req.url;
    req.body = body;
    req.headers = headers;
    // The checked address is where the request goes, never a proxy.
    req.connectTo = netaddr::JoinHostPort(pinned, port);
    req.proxy = "";
    req.decodeContent = true;
    req.timeout = left;
    req.maxBody = options_.max_body_bytes;
    req.caFile = options_.ca_file;
    auto reply = http::CurlPerform(req, life_.token());
    ++requests_made;
    if (!reply.ok()) {
      if (reply.error().Is(http::ErrBodyTooLarge()))
        return base::Errorf("%s %q: response body larger than %d bytes", op, url, options_.max_body_bytes);
      return base::Errorf("%s %q: %s", op, url, reply.error().message());
    }
    const long status = reply->status;
    const std::string& redirect = reply->redirectURL;

    const bool follows = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!follows || redirect.empty()) {
      // A body that is not JSON, or nested deeper than any answer of the API, is passed on as text.
      auto parsed = base::ParseJSON(reply->body);
      Json data = parsed.ok() ? std::move(*parsed) : Json(reply->body);
      return Json{
          {"status", status}, {"statusText", StatusTextOf(reply->statusLine, status)}, {"data", std::move(data)}};
    }
    if (requests_made >= options_.max_redirects + 1) {
      return base::Errorf("%s %q: 重定向次数过多", op, redirect);
    }
    auto next = validateProxyTargetURL(redirect, gateway);
    if (!next.ok()) return base::Errorf("%s %q: %s", op, redirect, next.error().message());
    // 301/302/303 turn into a GET without a body (HEAD stays HEAD); 307/308 repeat the request.
    if (status != 307 && status != 308) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.reset();
    }
    if (!base::EqualFold(HostName(*next), HostName(current))) {
      // Credentials for one host are not handed to another.
      std::erase_if(headers, [](auto& h) {
        return h.first == "Authorization" || h.first == "Www-Authenticate" || h.first == "Cookie" ||
               h.first == "Cookie2";
      });
    }
    current = *next;
  }
}

}  // namespace tavren::desktop
