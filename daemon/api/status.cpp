// The status model: setters, GetStatus and the JSON forms of the status and the requests.
#include <ctime>

#include "daemon/api/api.h"
#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/base/json.h"
#include "platform/base/redact.h"

namespace tavren::api {

using nlohmann::json;
using nlohmann::ordered_json;

std::string FormatTime(const std::optional<WallTime>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  return logger::FormatRFC3339Nano(*t);
}

namespace {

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

ordered_json ToJSON(const PeerStatus& p) {
  ordered_json j;
  j["siteId"] = p.SiteID;
  j["name"] = p.Name;
  j["connected"] = p.Connected;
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
  auto b = [](const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "<nil>"; };
  // The secret and the user token never appear in a printed request.
  return base::Sprintf(
      "{ID:%s Secret:%s Endpoint:%s UserToken:%s MTU:%d DNS:%s DNSProxyIP:%s UpstreamDNS:%v InterfaceName:%s "
      "Holepunch:%t ForceRelay:%t OverrideDNS:%s SplitTunnel:%s BypassLan:%s PingInterval:%s PingTimeout:%s "
      "MatchDomains:%v Fingerprint:%s Postures:%s}",
      ID, base::RedactedIfSet(Secret), Endpoint, base::RedactedIfSet(UserToken), MTU, DNS, DNSProxyIP, UpstreamDNS,
      InterfaceName, Holepunch, ForceRelay, b(OverrideDNS), b(SplitTunnel), b(BypassLan), PingInterval, PingTimeout, MatchDomains,
      MapText(Fingerprint), MapText(Postures));
}

std::string MetadataChangeRequest::String() const {
  return "{Fingerprint:" + MapText(Fingerprint) + " Postures:" + MapText(Postures) + "}";
}

// --- decoding -------------------------------------------------------------------------------------

namespace {

const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

Error Mismatch(const json& v, const char* field, const char* want) {
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s", TypeName(v), field, want);
}

// End of the first JSON value in text (which starts at a non-blank), or npos when it never closes.
size_t FirstValueEnd(std::string_view t) {
  if (t.empty()) return std::string_view::npos;
  if (t[0] != '{' && t[0] != '[' && t[0] != '"') {
    size_t i = 0;
    while (i < t.size() && t[i] != ' ' && t[i] != '\n' && t[i] != '\r' && t[i] != '\t' && t[i] != '{' &&
           t[i] != '[')
      i++;
    return i;
  }
  int depth = 0;
  bool in_str = false, esc = false;
  for (size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    if (in_str) {
      if (esc)
        esc = false;
      else if (c == '\\')
        esc = true;
      else if (c == '"') {
        in_str = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"')
      in_str = true;
    else if (c == '{' || c == '[')
      depth++;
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
  if (i == body.size()) return Error::New("EOF");
  std::string_view rest = body.substr(i);
  size_t end = FirstValueEnd(rest);
  if (end == std::string_view::npos) return Error::New("unexpected EOF");
  return base::ParseJSON(rest.substr(0, end));
}

struct Fields {
  const json& obj;
  Error err;

  template <typename Setter>
  void Str(const char* key, Setter set) {
    if (err || !obj.contains(key) || obj[key].is_null()) return;
    if (!obj[key].is_string()) {
      err = Mismatch(obj[key], key, "string");
      return;
    }
    set(obj[key].get<std::string>());
  }
  void Str(const char* key, std::string& out) {
    Str(key, [&](std::string v) { out = std::move(v); });
  }
  // A 64-bit integer (a float with no fraction counts); anything else, or a number beyond 64 bits,
  // is a mismatch. The caller checks the range it needs on the full number.
  void Int(const char* key, int64_t& out) {
    if (err || !obj.contains(key) || obj[key].is_null()) return;
    const json& v = obj[key];
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
      out = int64_t(v.get<uint64_t>());
    } else if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
    } else if (v.is_number_float() && v.get<double>() >= -kLimit && v.get<double>() < kLimit &&
               v.get<double>() == double(int64_t(v.get<double>()))) {
      out = int64_t(v.get<double>());
    } else {
      err = Mismatch(v, key, "int");
    }
  }
  void Bool(const char* key, bool& out) {
    if (err || !obj.contains(key) || obj[key].is_null()) return;
    if (!obj[key].is_boolean()) {
      err = Mismatch(obj[key], key, "bool");
      return;
    }
    out = obj[key].get<bool>();
  }
  void OptBool(const char* key, std::optional<bool>& out) {
    if (err || !obj.contains(key) || obj[key].is_null()) return;
    if (!obj[key].is_boolean()) {
      err = Mismatch(obj[key], key, "bool");
      return;
    }
    out = obj[key].get<bool>();
  }
  void StrList(const char* key, std::vector<std::string>& out) {
    if (err || !obj.contains(key) || obj[key].is_null()) return;
    if (!obj[key].is_array()) {
      err = Mismatch(obj[key], key, "[]string");
      return;
    }
    for (const auto& e : obj[key]) {
      if (!e.is_string()) {
        err = Mismatch(e, key, "string");
        return;
      }
      out.push_back(e.get<std::string>());
    }
  }
  void Map(const char* key, json& out) {
    if (err || !obj.contains(key) || obj[key].is_null()) return;
    if (!obj[key].is_object()) {
      err = Mismatch(obj[key], key, "map[string]interface {}");
      return;
    }
    out = obj[key];
  }
};

Result<json> ParseObject(std::string_view body) {
  auto j = ParseBody(body);
  if (!j.ok()) return j.error();
  if (j->is_null()) return json::object();
  if (!j->is_object()) return base::Errorf("json: cannot unmarshal %s into a request object", TypeName(*j));
  return j;
}

}  // namespace

Result<ConnectionRequest> DecodeConnectionRequest(std::string_view body) {
  auto j = ParseObject(body);
  if (!j.ok()) return j.error();
  ConnectionRequest r;
  Fields f{*j, {}};
  f.Str("id", r.ID);
  f.Str("secret", r.Secret);
  f.Str("endpoint", r.Endpoint);
  f.Str("userToken", r.UserToken);
  f.Int("mtu", r.MTU);
  f.Str("dns", r.DNS);
  f.Str("dnsProxyIP", r.DNSProxyIP);
  f.StrList("upstreamDNS", r.UpstreamDNS);
  f.Str("interfaceName", r.InterfaceName);
  f.Bool("holepunch", r.Holepunch);
  f.Bool("forceRelay", r.ForceRelay);
  f.OptBool("overrideDNS", r.OverrideDNS);
  f.OptBool("splitTunnel", r.SplitTunnel);
  f.OptBool("bypassLan", r.BypassLan);
  f.Str("pingInterval", r.PingInterval);
  f.Str("pingTimeout", r.PingTimeout);
  f.StrList("matchDomains", r.MatchDomains);
  f.Map("fingerprint", r.Fingerprint);
  f.Map("postures", r.Postures);
  if (f.err) return f.err;
  return r;
}

Result<MetadataChangeRequest> DecodeMetadataChangeRequest(std::string_view body) {
  auto j = ParseObject(body);
  if (!j.ok()) return j.error();
  MetadataChangeRequest r;
  Fields f{*j, {}};
  f.Map("fingerprint", r.Fingerprint);
  f.Map("postures", r.Postures);
  if (f.err) return f.err;
  return r;
}

Result<JITConnectionRequest> DecodeJITConnectionRequest(std::string_view body) {
  auto j = ParseObject(body);
  if (!j.ok()) return j.error();
  JITConnectionRequest r;
  Fields f{*j, {}};
  f.Str("site", r.Site);
  f.Str("resource", r.Resource);
  if (f.err) return f.err;
  return r;
}

Result<std::string> DecodeUserTokenRequest(std::string_view body) {
  auto j = ParseObject(body);
  if (!j.ok()) return j.error();
  std::string token;
  Fields f{*j, {}};
  f.Str("userToken", token);
  if (f.err) return f.err;
  return token;
}

Result<PowerModeRequest> DecodePowerModeRequest(std::string_view body) {
  auto j = ParseObject(body);
  if (!j.ok()) return j.error();
  PowerModeRequest r;
  Fields f{*j, {}};
  f.Str("mode", r.Mode);
  if (f.err) return f.err;
  return r;
}

// --- setters --------------------------------------------------------------------------------------

PeerStatus& API::entry(int64_t siteId) {
  auto it = peerStatuses_.find(siteId);
  if (it == peerStatuses_.end()) {
    PeerStatus p;
    p.SiteID = siteId;
    it = peerStatuses_.emplace(siteId, p).first;
  }
  return it->second;
}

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
  if (rtt.count() > 0 || !connected) p.RTT = rtt;
  p.LastSeen = clock_.WallNow();
  p.Endpoint = endpoint;
  p.IsRelay = relayed;
  p.IsLocal = onLAN;
}

void API::RemovePeerStatus(int64_t siteId) {
  std::unique_lock lk(statusMu_);
  peerStatuses_.erase(siteId);
}

void API::UpdatePeerLocalStatus(int64_t siteId, const std::string& endpoint, bool onLAN) {
  std::unique_lock lk(statusMu_);
  auto& p = entry(siteId);
  p.Endpoint = endpoint;
  p.IsLocal = onLAN;
  if (onLAN) p.IsRelay = false;
}

void API::UpdatePeerRelayStatus(int64_t siteId, const std::string& endpoint, bool isRelay) {
  std::unique_lock lk(statusMu_);
  auto& p = entry(siteId);
  p.Endpoint = endpoint;
  p.IsRelay = isRelay;
  if (isRelay) p.IsLocal = false;
}

void API::UpdatePeerHolepunchStatus(int64_t siteId, bool holepunchUp) {
  std::unique_lock lk(statusMu_);
  entry(siteId).HolepunchConnected = holepunchUp;
}

void API::SetRelayStatus(bool connected, Duration rtt, const std::string& endpoint) {
  std::unique_lock lk(statusMu_);
  relayStatus_ = RelayStatus{connected, rtt, clock_.WallNow(), endpoint};
}

void API::ClearRelayStatus() {
  std::unique_lock lk(statusMu_);
  relayStatus_.reset();
}

void API::SetConnectionStatus(bool connected) {
  std::unique_lock lk(statusMu_);
  isConnected_ = connected;
}

void API::SetRegistered(bool registered) {
  std::unique_lock lk(statusMu_);
  isRegistered_ = registered;
  if (registered) clientError_.reset();
}

void API::SetClientError(const std::string& code, const std::string& message, bool terminal) {
  std::unique_lock lk(statusMu_);
  clientError_ = ClientError{code, message, terminal};
}

void API::ClearClientError() {
  std::unique_lock lk(statusMu_);
  clientError_.reset();
}

void API::SetTerminated(bool terminated) {
  std::unique_lock lk(statusMu_);
  isTerminated_ = terminated;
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
    auto [rx, tx] = cb_.onTrafficStats();
    s.RxBytes = rx;
    s.TxBytes = tx;
  }
  if (cb_.onNetworkSettings) s.NetworkSettings = cb_.onNetworkSettings();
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
