/*
 * Judges site texts by scanning them and reports a fault as an Error, an empty Error meaning
 * accepted. CheckEndpoint splits host from port, passes the parts to CheckHost and CheckPort and
 * wraps their complaint with the quoted text; CheckAliasName runs the same label scan with
 * wildcards let through. CheckSiteValues applies both to one site: a bad endpoint returns before
 * the lists are touched, while bad list items are erased from the caller's site in place. Nothing
 * is kept between calls.
 */
#include "daemon/client/site_values.h"

#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/netaddr/addr.h"

namespace tavren::client {

namespace {

constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool NameChar(char c, bool wildcards) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '-' || c == '_') return true;
  return wildcards && (c == '*' || c == '?');
}

// Labels separated by single dots, one trailing dot allowed.
Error CheckName(std::string_view name, bool wildcards) {
  if (name.empty()) return Error::New("empty name", ErrorKind::kInvalid);
  if (name.size() > kMaxNameLength) return Error::New("name longer than 253 characters", ErrorKind::kInvalid);
  // One dot is cut, after the length check, so it still counts towards the 253. "a.." keeps a dot
  // and fails on an empty label, and so does ".".
  if (name.back() == '.') name.remove_suffix(1);
  size_t label = 0;
  // Runs one step past the end so that the last label is closed by the same branch as the others;
  // "a..b" closes a label of length 0.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0) return Error::New("empty label", ErrorKind::kInvalid);
      label = 0;
      continue;
    }
    if (!NameChar(name[i], wildcards))
      return base::KindErrorf(ErrorKind::kInvalid, "character %q not allowed", std::string(1, name[i]));
    if (++label > kMaxLabelLength) return Error::New("label longer than 63 characters", ErrorKind::kInvalid);
  }
  return {};
}

Error CheckHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos) {
    // Only an IPv6 address holds colons.
    if (auto a = netaddr::Addr::Parse(host); a.ok()) return {};
    return Error::New("not an address", ErrorKind::kInvalid);
  }
  if (netaddr::Addr::Parse(host).ok()) return {};
  return CheckName(host, false);
}

Error CheckPort(std::string_view port) {
  // Five digits at most keep v at 99999 or below, so the sum cannot overflow before the range
  // check.
  if (port.empty() || port.size() > 5) return Error::New("invalid port", ErrorKind::kInvalid);
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Error::New("invalid port", ErrorKind::kInvalid);
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535 || (port.size() > 1 && port[0] == '0'))
    return Error::New("invalid port", ErrorKind::kInvalid);
  return {};
}

}  // namespace

Error CheckEndpoint(std::string_view endpoint) {
  if (endpoint.empty()) return Error::New("empty endpoint", ErrorKind::kInvalid);
  Error err;
  if (endpoint.front() == '[') {
    auto close = endpoint.find(']');
    // The bounds test comes before the read of close + 1. In "[::1]:80" close is 4, the address is
    // characters 1 to 3 and the port starts at 6; "[::1]" without a port is refused.
    if (close == std::string_view::npos || close + 1 >= endpoint.size() || endpoint[close + 1] != ':') {
      err = Error::New("malformed bracketed address", ErrorKind::kInvalid);
    } else if (!netaddr::Addr::Parse(endpoint.substr(1, close - 1)).ok()) {
      err = Error::New("not an address", ErrorKind::kInvalid);
    } else {
      err = CheckPort(endpoint.substr(close + 2));
    }
  } else if (auto colon = endpoint.find(':');
             colon != std::string_view::npos && endpoint.find(':', colon + 1) == std::string_view::npos) {
    err = CheckHost(endpoint.substr(0, colon));
    if (!err) err = CheckPort(endpoint.substr(colon + 1));
  } else {
    err = CheckHost(endpoint);  // a bare host, or a bare IPv6 address
  }
  if (err) return base::KindErrorf(ErrorKind::kInvalid, "invalid endpoint %q: %v", std::string(endpoint), err);
  return {};
}

Error CheckAliasName(std::string_view name) {
  if (Error err = CheckName(name, true)) {
    return base::KindErrorf(ErrorKind::kInvalid, "invalid alias name %q: %v", std::string(name), err);
  }
  return {};
}

Error CheckSiteValues(peers::SiteConfig& site) {
  if (!site.Endpoint.empty()) {
    if (Error err = CheckEndpoint(site.Endpoint)) {
      logger::Error("Refusing site %d: field endpoint: %v", site.SiteId, err);
      return base::Errorf("endpoint: %w", err);
    }
  }
  if (!site.RelayEndpoint.empty()) {
    if (Error err = CheckEndpoint(site.RelayEndpoint)) {
      logger::Error("Refusing site %d: field relayEndpoint: %v", site.SiteId, err);
      return base::Errorf("relayEndpoint: %w", err);
    }
  }
  // The predicate logs and then turns the Error into "erase", so the site can come back shorter
  // although the result is success.
  std::erase_if(site.LocalEndpoints, [&](const std::string& e) {
    Error err = CheckEndpoint(e);
    if (err) logger::Error("Refusing LAN endpoint of site %d: field localEndpoints: %v", site.SiteId, err);
    return static_cast<bool>(err);
  });
  std::erase_if(site.Aliases, [&](const peers::Alias& a) {
    Error err = CheckAliasName(a.Alias);
    if (err) logger::Error("Refusing alias of site %d: field alias: %v", site.SiteId, err);
    return static_cast<bool>(err);
  });
  return {};
}

}  // namespace tavren::client
