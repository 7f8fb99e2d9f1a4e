/*
 * Copies, masks and prints the settings of one tunnel run. Clone makes an independent copy;
 * Redacted builds on it and masks the two credentials there, so the original keeps its real
 * values. PlusV formats the whole struct as one line of text, and String returns the same text.
 */
#include "daemon/client/tunnel_config.h"

#include "platform/base/format.h"
#include "platform/base/redact.h"

namespace tavren::client {

// An absent map stays absent instead of becoming an empty object, so a clone still tells the two
// apart.
AnyMap cloneMap(const AnyMap& m) {
  if (!m) return std::nullopt;
  // nlohmann::json owns its nested objects and arrays, so a copy is a deep copy.
  return nlohmann::json(*m);
}

// The memberwise copy would share the target of any pointer-like field, so a new field of that
// kind needs its own copy step here.
TunnelConfig TunnelConfig::Clone() const {
  TunnelConfig c = *this;  // texts, numbers and flags are values already
  c.UpstreamDNS = std::vector<std::string>(UpstreamDNS.begin(), UpstreamDNS.end());
  c.PublicDNS = std::vector<std::string>(PublicDNS.begin(), PublicDNS.end());
  c.MatchDomains = std::vector<std::string>(MatchDomains.begin(), MatchDomains.end());
  c.InitialFingerprint = cloneMap(InitialFingerprint);
  c.InitialPostures = cloneMap(InitialPostures);
  return c;
}

TunnelConfig TunnelConfig::Redacted() const {
  TunnelConfig c = Clone();
  c.Secret = base::RedactedIfSet(c.Secret);
  c.UserToken = base::RedactedIfSet(c.UserToken);
  return c;
}

namespace {
// Unset must not print as "false": IsSplitTunnel and IsBypassLan read an unset flag as true.
std::string OptBool(const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "<nil>"; }
// An absent map prints "map[]", while a present but empty object prints "{}".
std::string Map(const AnyMap& m) { return m ? m->dump() : "map[]"; }
}  // namespace

std::string TunnelConfig::PlusV() const {
  // Printing never shows the credentials, whichever copy is printed.
  const std::string secret = base::RedactedIfSet(Secret);
  const std::string userToken = base::RedactedIfSet(UserToken);
  // Verbs and arguments pair up by position, so a new field goes into both lists at the same
  // place.
  return base::Sprintf(
      "{Endpoint:%s ID:%s Secret:%s UserToken:%s MTU:%d DNS:%s UpstreamDNS:%v PublicDNS:%v InterfaceName:%s "
      "MatchDomains:%v Holepunch:%t ForceRelay:%t PingIntervalDuration:%v PingTimeoutDuration:%v "
      "FileDescriptorTun:%d FileDescriptorUAPI:%d EnableUAPI:%t OverrideDNS:%t TunnelDNS:%t SplitTunnel:%s "
      "BypassLan:%s NativeDNSManaged:%t InitialFingerprint:%s InitialPostures:%s DisableRelay:%t "
      "PreferLocalRoutes:%t}",
      Endpoint, ID, secret, userToken, MTU, DNS, UpstreamDNS, PublicDNS, InterfaceName, MatchDomains, Holepunch,
      ForceRelay, PingIntervalDuration, PingTimeoutDuration, FileDescriptorTun, FileDescriptorUAPI, EnableUAPI,
      OverrideDNS, TunnelDNS, OptBool(SplitTunnel), OptBool(BypassLan), NativeDNSManaged, Map(InitialFingerprint),
      Map(InitialPostures), DisableRelay, PreferLocalRoutes);
}

std::string TunnelConfig::String() const { return PlusV(); }

}  // namespace tavren::client
