/*
 * Splits an absolute http or https URL into the parts a request needs. ParseRequestURL screens the
 * raw bytes first, lets Boost.URL parse the text, then checks scheme, host and port before it
 * assembles the Host value, target and absolute form.
 */
#include "platform/http/url.h"

#include <boost/url/parse.hpp>

#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::http {

namespace {

Error Invalid(const std::string& url, const std::string& why) {
  return base::KindErrorf(ErrorKind::kInvalid, "invalid URL %q: %s", url, why);
}

}  // namespace

Result<RequestURL> ParseRequestURL(const std::string& url) {
  // The URL's parts end up in the request head: a line break there would add lines of its own.
  for (unsigned char c : url) {
    if (c < 0x21 || c == 0x7f) return Invalid(url, "control character or space");
  }
  auto u = boost::urls::parse_uri(url);
  if (!u) return Invalid(url, u.error().message());
  const std::string scheme = base::ToLower(std::string(u->scheme()));
  if (scheme != "http" && scheme != "https") return Invalid(url, "unsupported protocol scheme " + scheme);
  if (u->has_userinfo()) return Invalid(url, "user information is not supported");
  RequestURL r;
  r.secure = scheme == "https";
  r.host =
      u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address()) : std::string(u->encoded_host());
  if (r.host.empty()) return Invalid(url, "no host");
  if (r.host.find('%') != std::string::npos) return Invalid(url, "escaped characters in the host");
  r.port = r.secure ? 443 : 80;
  if (u->has_port() && !u->port().empty()) {
    const std::string p(u->port());
    // The order matters: at most five digits, and digits only, means std::stoul can neither throw
    // nor overflow. For example, 65536 passes both tests and fails the range check.
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos || std::stoul(p) == 0 ||
        std::stoul(p) > 65535)
      return Invalid(url, "invalid port " + p);
    r.port = static_cast<uint16_t>(std::stoul(p));
  }
  r.hostHeader = std::string(u->encoded_host_and_port());
  if (!r.hostHeader.empty() && r.hostHeader.back() == ':') r.hostHeader.pop_back();  // "h:" means no port
  // The path stays percent-encoded and the fragment is left out: /x?b=%20#frag gives /x?b=%20.
  r.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (r.target.front() != '/') return Invalid(url, "path is not absolute");
  if (u->has_query()) r.target += "?" + std::string(u->encoded_query());
  r.absolute = scheme + "://" + r.hostHeader + r.target;
  return r;
}

}  // namespace tavren::http
