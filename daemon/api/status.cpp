// The status model: setters, GetStatus and the JSON forms of the status and the requests.
#include <ctime>

#include "daemon/api/api.h"
#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/base/json.h"
#include "platform/base/json_fields.h"
#include "platform/base/redact.h"

namespace tavren::api {

using nlohmann::json;
using nlohmann::ordered_json;

// Holds the state that the API reports and turns it, and the request bodies, to and from JSON.
// Setters change the peer, relay, error and flag fields under an exclusive statusMu_; GetStatus
// copies them under a shared lock into a StatusResponse, which ToJSON renders. In the other
// direction, ParseBody cuts the first JSON value out of a body, DecodeRequest builds the request
// from it, and the DecodeFields overloads tie the JSON keys to its fields. A time that was never
// set is written as the first instant of year 1, so the time keys are present either way.
std::string FormatTime(const std::optional<WallTime>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  return logger::FormatRFC3339Nano(*t);
}

namespace {

// Renders {"a":1,"b":"x"} as map[a:1 b:x]: strings lose their quotes, other values are encoded as
// JSON. Anything but an object, null included, gives map[].
std::string MapText(const json& m) {
  if (!m.is_object()) return "map[]";
  std::string out = "map[";
  bool first = true;
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (!first) out += " ";
    first = false;
    out += it.key() + ":" + (it->is_string() ? it->get<std::string>() : base::EncodeJSON(*it));
  }
  return out + "]";
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output. Empty addresses are left out, while the flags are written even when false.
ordered_json ToJSON(const PeerStatus& p) {
  ordered_json j;
  j["siteId"] = p.SiteID;
  j["name"] = p.Name;
  j["connected"] = p.Connected;
  // The raw tick count of Duration, so the number a client reads depends on that type's unit.
  j["rtt"] = int64_t(p.RTT.count());
  j["lastSeen"] = FormatTime(p.LastSeen);
  if (!p.Endpoint.empty()) j["endpoint"] = p.Endpoint;
  j["isRelay"] = p.IsRelay;
  j["isLocal"] = p.IsLocal;
  if (!p.PeerIP.empty()) j["peerAddress"] = p.PeerIP;
  j["holepunchConnected"] = p.HolepunchConnected;
  return j;
}

ordered_json ToJSON(const StatusResponse& s) {
  ordered_json j;
  j["connected"] = s.Connected;
  j["registered"] = s.Registered;
  j["terminated"] = s.Terminated;
  // Both the error object and its terminal key appear only when they apply; a client has to read a
  // missing terminal as false.
  if (s.Error) {
    ordered_json e;
    e["code"] = s.Error->Code;
    e["message"] = s.Error->Message;
    if (s.Error->Terminal) e["terminal"] = true;
    j["error"] = e;
  }
  if (!s.Version.empty()) j["version"] = s.Version;
  if (!s.Agent.empty()) j["agent"] = s.Agent;
  if (s.PeerStatuses && !s.PeerStatuses->empty()) {
    ordered_json peers = ordered_json::object();
    // JSON object names are strings, so site 7 is filed under "7".
    for (const auto& [id, p] : *s.PeerStatuses) peers[std::to_string(id)] = ToJSON(p);
    j["peers"] = peers;
  }
  j["networkSettings"] = network::ToJSON(s.NetworkSettings);
  if (s.Relay) {
    ordered_json r;
    r["connected"] = s.Relay->Connected;
    r["rtt"] = int64_t(s.Relay->RTT.count());
    r["lastSeen"] = FormatTime(s.Relay->LastSeen);
    if (!s.Relay->Endpoint.empty()) r["endpoint"] = s.Relay->Endpoint;
    j["relay"] = r;
  }
  j["txBytes"] = s.TxBytes;
  j["rxBytes"] = s.RxBytes;
  return j;
}

std::string ConnectionRequest::String() const {
  // Three outcomes, because an option left out of the request is not the same as false: it prints
  // as <nil>, and whoever uses the request chooses the default.
  auto b = [](const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "<nil>"; };
  // The secret and the user token never appear in a printed request.
  return base::Sprintf(
      "{ID:%s Secret:%s Endpoint:%s UserToken:%s MTU:%d DNS:%s DNSProxyIP:%s UpstreamDNS:%v InterfaceName:%s "
      "Holepunch:%t ForceRelay:%t OverrideDNS:%s SplitTunnel:%s BypassLan:%s PingInterval:%s PingTimeout:%s "
      "MatchDomains:%v Fingerprint:%s Postures:%s}",
      ID, base::RedactedIfSet(Secret), Endpoint, base::RedactedIfSet(UserToken), MTU, DNS, DNSProxyIP, UpstreamDNS,
      InterfaceName, Holepunch, ForceRelay, b(OverrideDNS), b(SplitTunnel), b(BypassLan), PingInterval, PingTimeout,
      MatchDomains, MapText(Fingerprint), MapText(Postures));
}

std::string MetadataChangeRequest::String() const {
  return "{Fingerprint:" + MapText(Fingerprint) + " Postures:" + MapText(Postures) + "}";
}

// --- decoding -------------------------------------------------------------------------------------

namespace {

// End of the first JSON value in text (which starts at a non-blank), or npos when it never closes.
size_t FirstValueEnd(std::string_view t) {
  if (t.empty()) return std::string_view::npos;
  // A bare scalar ends at a blank or an opening bracket, or else at the end of the text, so it
  // never counts as unfinished: "true {" gives 4. Malformed words such as "nullx" are passed on
  // whole for the parser to judge.
  if (t[0] != '{' && t[0] != '[' && t[0] != '"') {
    size_t i = 0;
    while (i < t.size() && t[i] != ' ' && t[i] != '\n' && t[i] != '\r' && t[i] != '\t' && t[i] != '{' && t[i] != '[')
      i++;
    return i;
  }
  // Both bracket kinds share one counter, since only the end is sought here; a mismatch such as {]
  // is left to the parser. Brackets inside strings do not count: for {"a":"}"} x the brace at
  // index 6 is skipped, the one at index 8 closes the value, and the result is 9.
  int depth = 0;
  bool in_str = false, esc = false;
  for (size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    if (in_str) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') {
        in_str = false;
        // At depth 0 the string is itself the whole value.
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '{' || c == '[') depth++;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// One JSON value from the body, as a streaming decoder reads it: an empty body is "EOF", and data
// after the first complete value is not read.
Result<json> ParseBody(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\r' || body[i] == '\t')) i++;
  // Two different errors: "EOF" for a body that is empty or blank, "unexpected EOF" for a value
  // that starts but never closes, such as {"a":1.
  if (i == body.size()) return Error::New("EOF");
  std::string_view rest = body.substr(i);
  size_t end = FirstValueEnd(rest);
  if (end == std::string_view::npos) return Error::New("unexpected EOF");
  return base::ParseJSON(rest.substr(0, end));
}

// The body's request, decoded by the field reader's rules (platform/base/json_fields.h); "null" is
// a request with nothing set.
template <typename T>
Result<T> DecodeRequest(std::string_view body) {
  auto j = ParseBody(body);
  if (!j.ok()) return j.error();
  // Handled before the field reader, so a null body produces a default-constructed request and not
  // a decoding error.
  if (j->is_null()) return T{};
  return base::DecodeJSON<T>(*j, "request");
}

}  // namespace

// The strings are the key names clients send, so changing one breaks them. Fingerprint and
// Postures are kept as JSON values and not split into typed fields.
void DecodeFields(base::JSONFields& f, ConnectionRequest& r) {
  f.Read("id", r.ID)
      .Read("secret", r.Secret)
      .Read("endpoint", r.Endpoint)
      .Read("userToken", r.UserToken)
      .Read("mtu", r.MTU)
      .Read("dns", r.DNS)
      .Read("dnsProxyIP", r.DNSProxyIP)
      .Read("upstreamDNS", r.UpstreamDNS)
      .Read("interfaceName", r.InterfaceName)
      .Read("holepunch", r.Holepunch)
      .Read("forceRelay", r.ForceRelay)
      .Read("overrideDNS", r.OverrideDNS)
      .Read("splitTunnel", r.SplitTunnel)
      .Read("bypassLan", r.BypassLan)
      .Read("pingInterval", r.PingInterval)
      .Read("pingTimeout", r.PingTimeout)
      .Read("matchDomains", r.MatchDomains)
      .Object("fingerprint", r.Fingerprint)
      .Object("postures", r.Postures);
}

void DecodeFields(base::JSONFields& f, MetadataChangeRequest& r) {
  f.Object("fingerprint", r.Fingerprint).Object("postures", r.Postures);
}

void DecodeFields(base::JSONFields& f, JITConnectionRequest& r) { f.Read("site", r.Site).Read("resource", r.Resource); }

void DecodeFields(base::JSONFields& f, PowerModeRequest& r) { f.Read("mode", r.Mode); }

Result<ConnectionRequest> DecodeConnectionRequest(std::string_view body) {
  return DecodeRequest<ConnectionRequest>(body);
}

Result<MetadataChangeRequest> DecodeMetadataChangeRequest(std::string_view body) {
  return DecodeRequest<MetadataChangeRequest>(body);
}

Result<JITConnectionRequest> DecodeJITConnectionRequest(std::string_view body) {
  return DecodeRequest<JITConnectionRequest>(body);
}

namespace {
// {"userToken"} of "/user-token".
struct UserTokenRequest {
  std::string UserToken;
};
void DecodeFields(base::JSONFields& f, UserTokenRequest& r) { f.Read("userToken", r.UserToken); }
}  // namespace

Result<std::string> DecodeUserTokenRequest(std::string_view body) {
  // The wrapper struct lets the token go through the same decoding as the larger requests; a null
  // body yields an empty token.
  auto r = DecodeRequest<UserTokenRequest>(body);
  if (!r.ok()) return r.error();
  return r->UserToken;
}

Result<PowerModeRequest> DecodePowerModeRequest(std::string_view body) { return DecodeRequest<PowerModeRequest>(body); }

// --- setters --------------------------------------------------------------------------------------

PeerStatus& API::entry(int64_t siteId) {
  // May insert, so the caller must hold statusMu_ exclusively and finish with the reference before
  // releasing it. An update for an unknown site therefore creates a peer with an empty name.
  auto it = peerStatuses_.find(siteId);
  if (it == peerStatuses_.end()) {
    PeerStatus p;
    p.SiteID = siteId;
    it = peerStatuses_.emplace(siteId, p).first;
  }
  return it->second;
}

// Also overwrites a peer that is already listed, but leaves its HolepunchConnected and PeerIP as
// they were.
void API::AddPeerStatus(int64_t siteId, const std::string& name, bool connected, Duration rtt,
                        const std::string& endpoint, bool relayed, bool onLAN) {
  std::unique_lock lk(statusMu_);
  auto& p = entry(siteId);
  p.Name = name;
  p.Connected = connected;
  p.RTT = rtt;
  p.LastSeen = clock_.WallNow();
  p.Endpoint = endpoint;
  p.IsRelay = relayed;
  p.IsLocal = onLAN;
}

void API::UpdatePeerStatus(int64_t siteId, bool connected, Duration rtt, const std::string& endpoint, bool relayed,
                           bool onLAN) {
  std::unique_lock lk(statusMu_);
  auto& p = entry(siteId);
  p.Connected = connected;
  // A zero round trip on a live peer keeps the last measured value: 20 ms followed by 0 stays 20
  // ms. Once the peer is disconnected, the given value is stored even if it is 0.
  if (rtt.count() > 0 || !connected) p.RTT = rtt;
  p.LastSeen = clock_.WallNow();
  p.Endpoint = endpoint;
  p.IsRelay = relayed;
  p.IsLocal = onLAN;
}

void API::RemovePeerStatus(int64_t siteId) {
  std::unique_lock lk(statusMu_);
  // An unknown site is no error. An update that arrives after the removal lists the peer again
  // through entry, so updates should have ended by then.
  peerStatuses_.erase(siteId);
}

void API::UpdatePeerLocalStatus(int64_t siteId, const std::string& endpoint, bool onLAN) {
  std::unique_lock lk(statusMu_);
  auto& p = entry(siteId);
  p.Endpoint = endpoint;
  p.IsLocal = onLAN;
  // A peer on the LAN cannot be relayed as well. Leaving the LAN does not imply a relay, so false
  // keeps IsRelay unchanged; Connected and LastSeen are not touched either.
  if (onLAN) p.IsRelay = false;
}

void API::UpdatePeerRelayStatus(int64_t siteId, const std::string& endpoint, bool isRelay) {
  std::unique_lock lk(statusMu_);
  auto& p = entry(siteId);
  p.Endpoint = endpoint;
  p.IsRelay = isRelay;
  // The mirror of UpdatePeerLocalStatus: turning the relay on clears IsLocal, turning it off
  // leaves it alone.
  if (isRelay) p.IsLocal = false;
}

void API::UpdatePeerHolepunchStatus(int64_t siteId, bool holepunchUp) {
  std::unique_lock lk(statusMu_);
  entry(siteId).HolepunchConnected = holepunchUp;
}

void API::SetRelayStatus(bool connected, Duration rtt, const std::string& endpoint) {
  std::unique_lock lk(statusMu_);
  // Replaced as a whole, so no endpoint or round trip of an earlier relay survives.
  relayStatus_ = RelayStatus{connected, rtt, clock_.WallNow(), endpoint};
}

void API::ClearRelayStatus() {
  std::unique_lock lk(statusMu_);
  // An empty optional makes ToJSON drop the relay key altogether, which differs from a relay
  // reported as not connected.
  relayStatus_.reset();
}

void API::SetConnectionStatus(bool connected) {
  std::unique_lock lk(statusMu_);
  isConnected_ = connected;
}

void API::SetRegistered(bool registered) {
  std::unique_lock lk(statusMu_);
  isRegistered_ = registered;
  // A successful registration makes the earlier error obsolete. Losing registration keeps it, so
  // the cause can still be read.
  if (registered) clientError_.reset();
}

void API::SetClientError(const std::string& code, const std::string& message, bool terminal) {
  std::unique_lock lk(statusMu_);
  // Only the latest error is held; a new one replaces it.
  clientError_ = ClientError{code, message, terminal};
}

void API::ClearClientError() {
  std::unique_lock lk(statusMu_);
  clientError_.reset();
}

void API::SetTerminated(bool terminated) {
  std::unique_lock lk(statusMu_);
  isTerminated_ = terminated;
  // A terminated client can be neither connected nor registered, so both flags fall under the same
  // lock. Passing false does not bring them back; their own setters must.
  if (terminated) {
    isConnected_ = false;
    isRegistered_ = false;
  }
}

void API::ClearPeerStatuses() {
  std::unique_lock lk(statusMu_);
  peerStatuses_.clear();
}

void API::SetVersion(const std::string& v) {
  std::unique_lock lk(statusMu_);
  version_ = v;
}

void API::SetAgent(const std::string& a) {
  std::unique_lock lk(statusMu_);
  agent_ = a;
}

void API::SetProbeHandler(std::function<Error(const async::Context&)> handler) {
  std::unique_lock lk(statusMu_);
  onProbe_ = std::move(handler);
}

StatusResponse API::GetStatus() {
  StatusResponse s;
  // The callbacks run before the status lock so that their own locks never nest inside it.
  if (cb_.onTrafficStats) {
    // The pair is received first, then sent; a callback that swaps them would swap the reported
    // counters.
    auto [rx, tx] = cb_.onTrafficStats();
    s.RxBytes = rx;
    s.TxBytes = tx;
  }
  if (cb_.onNetworkSettings) s.NetworkSettings = cb_.onNetworkSettings();
  // One shared lock spans all the copies, so the flags, error and peers belong to the same moment,
  // and several readers can run at once. The traffic counters were read slightly earlier.
  std::shared_lock lk(statusMu_);
  if (!peerStatuses_.empty()) s.PeerStatuses = peerStatuses_;
  s.Error = clientError_;
  s.Relay = relayStatus_;
  s.Connected = isConnected_;
  s.Registered = isRegistered_;
  s.Terminated = isTerminated_;
  s.Version = version_;
  s.Agent = agent_;
  return s;
}

}  // namespace tavren::api
