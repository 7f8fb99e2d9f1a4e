// The fifteen routes of the local API and the request filter in front of them.
#include <arpa/inet.h>

#include <charconv>
#include <ctime>

#include "daemon/api/api.h"
#include "daemon/api/logs.h"
#include "daemon/internal/logger/logger.h"
#include "daemon/internal/tunnel/defaults.h"
#include "platform/base/format.h"
#include "platform/base/guard.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/netaddr/addr.h"
#include "platform/netaddr/hostport.h"

namespace tavren::api {

using nlohmann::json;

namespace {

API::Response Text(int status, const std::string& message) {
  API::Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = message + "\n";
  return r;
}

// A template so that an ordered_json reaches the encoder as it is: converting it to plain json
// would sort its keys and lose the order handleLogs builds.
template <typename J>
API::Response JSON(int status, const J& body) {
  API::Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = base::EncodeJSON(body) + "\n";
  return r;
}

API::Response StatusJSON(int status, const std::string& text) { return JSON(status, json{{"status", text}}); }

API::Response MethodNotAllowed() { return Text(405, "Method not allowed"); }

// The lookup is by exact key, so callers pass lower-case names, the form in which ToRequest stores
// them. A missing header and an empty one look the same to the caller.
std::string Header(const API::Request& req, const std::string& name) {
  auto it = req.headers.find(name);
  return it == req.headers.end() ? std::string() : it->second;
}

// The first match wins and the value is returned as written, with no percent-decoding. For
// "limit=5&limit=9" the key "limit" gives "5"; a key without '=' gives an empty string, just like
// an absent one.
std::string QueryValue(const std::string& query, const std::string& key) {
  for (const auto& part : base::Split(query, "&")) {
    auto eq = part.find('=');
    std::string k = part.substr(0, eq);
    if (k == key) return eq == std::string::npos ? std::string() : part.substr(eq + 1);
  }
  return {};
}

bool IsLoopbackIP(const std::string& s) {
  auto addr = netaddr::Addr::Parse(s);
  // An IPv4-mapped loopback address is loopback too; a mapped non-loopback address is not.
  return addr.ok() && addr->Unmap().IsLoopback();
}

}  // namespace

bool isAllowedLoopbackHost(const std::string& raw) {
  std::string host = base::TrimSpace(raw);
  if (host.empty()) return false;
  // Split host and port the way a URL host does: "[::1]:80", "localhost:80"; a host alone ("[::1]",
  // "localhost", a bare IPv6 address) has no port.
  std::string h = host;
  if (auto hp = netaddr::SplitHostPort(host); hp.ok()) h = std::move(hp->host);
  while (!h.empty() && h.front() == '[') h.erase(h.begin());
  while (!h.empty() && h.back() == ']') h.pop_back();
  if (base::EqualFold(h, "localhost")) return true;
  return IsLoopbackIP(h);
}

API::Response API::Handle(const Request& req) {
  // No exception from a route or a callback reaches the connection's thread: the caller gets a 500.
  Response resp;
  // resp is assigned only when securityMiddleware has returned, so an exception leaves no
  // half-built answer to send.
  if (!base::Guard("local API " + req.method + " " + req.target, [&] { resp = securityMiddleware(req); }))
    return Text(500, "Internal Server Error");
  return resp;
}

// Splits the target, applies the checks and only then routes, so no handler runs for a refused
// request. "/logs?limit=5" becomes path "/logs" and query "limit=5"; route compares the path
// alone.
API::Response API::securityMiddleware(const Request& req) {
  std::string target = req.target;
  std::string path = target, query;
  if (auto q = target.find('?'); q != std::string::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  std::string origin = Header(req, "origin"), fetchSite = Header(req, "sec-fetch-site");
  // The presence of either header is enough, whatever its value: even "Origin: null" or a
  // same-origin fetch is refused. Browsers add Sec-Fetch-Site themselves and page scripts cannot
  // remove it. This check applies to unix socket and TCP alike.
  if (!origin.empty() || !fetchSite.empty()) {
    logger::Warn("Rejected browser/WebView IPC request (%s %s, Origin=%q, Sec-Fetch-Site=%q)", req.method, path, origin,
                 fetchSite);
    return Text(403, "Forbidden: browser requests are not allowed");
  }
  // The Host check is for TCP only, which is in use when there is no socket path. A request
  // without a Host header gives an empty string here and is refused.
  if (socketPath_.empty()) {
    std::string host = Header(req, "host");
    if (!isAllowedLoopbackHost(host)) {
      logger::Warn("Rejected TCP API request with untrusted Host header %q (%s %s)", host, req.method, path);
      return Text(403, "Forbidden: invalid Host header");
    }
  }
  return route(req, path, query);
}

// Paths match exactly, so "/status/" is a 404. Methods are left to the handlers, which lets a
// known path with a wrong method answer 405 instead of 404.
API::Response API::route(const Request& req, const std::string& path, const std::string& query) {
  if (path == "/connect") return handleConnect(req);
  if (path == "/status") return handleStatus(req, query, false);
  if (path == "/probe") return handleStatus(req, query, true);
  if (path == "/user-token") return handleUserToken(req);
  if (path == "/metadata") return handleMetadata(req);
  if (path == "/disconnect") return handleDisconnect(req);
  if (path == "/exit") return handleExit(req);
  if (path == "/health") return handleHealth(req);
  if (path == "/rebind") return handleRebind(req);
  if (path == "/power-mode") return handlePowerMode(req);
  if (path == "/jit-connect") return handleJITConnect(req);
  if (path == "/diagnose") return handleDiagnose(req);
  if (path == "/logs" || path == "/logs/export") return handleLogs(req, path, query);
  if (path == "/routing/rules") return handleRoutingRules(req);
  return Text(404, "404 page not found");
}

namespace {

// Values of a connect request that end up in a command line or a device: refused here with a clear
// message rather than failing later inside the tunnel setup.
Error ValidateConnectValues(const ConnectionRequest& r) {
  // An empty name and an MTU of 0 count as not given and pass. A name of 15 characters passes and
  // one of 16 fails; "wg0.1" is accepted, "wg 0" is not because of the space.
  if (!r.InterfaceName.empty()) {
    bool ok = r.InterfaceName.size() <= 15;
    for (char c : r.InterfaceName)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) ok = false;
    if (!ok) return base::Errorf("invalid interface name %q", r.InterfaceName);
  }
  // The bounds are written out in the message, so a change to kMinMTU or kMaxMTU has to be made
  // there as well.
  if (r.MTU != 0 && (r.MTU < tunnel::kMinMTU || r.MTU > tunnel::kMaxMTU))
    return base::Errorf("invalid MTU %d: must be between 576 and 9000", r.MTU);
  return {};
}

}  // namespace

// Checks run from cheap to costly: method, current state, decoding, required fields, values.
// onConnect therefore sees only a request that passed them all. The 202 says that the request was
// taken, not that a connection is up; isConnected_ is not set here.
API::Response API::handleConnect(const Request& req) {
  if (req.method != "POST") return MethodNotAllowed();
  {
    // The lock covers only the reading of the two flags and is released before onConnect runs, so
    // a slow connect does not hold up writers of the status.
    std::shared_lock lk(statusMu_);
    // A terminated session does not block a new one: with both flags true the condition is false
    // and the connect goes on without a disconnect first.
    if (isConnected_ && !isTerminated_)
      return Text(409, "Already connected to a server. Disconnect first before connecting again.");
  }
  auto r = DecodeConnectionRequest(req.body);
  if (!r.ok()) return Text(400, base::Sprintf("Invalid request: %v", r.error()));
  if (r->ID.empty() || r->Secret.empty() || r->Endpoint.empty())
    return Text(400, "Missing required fields: id, secret, and endpoint must be provided");
  if (Error e = ValidateConnectValues(*r)) return Text(400, base::Sprintf("Invalid request: %v", e));
  if (cb_.onConnect) {
    if (Error e = cb_.onConnect(*r)) return Text(500, base::Sprintf("Connection failed: %v", e));
  }
  return StatusJSON(202, "connection request accepted");
}

// The callback is copied under the lock and run outside it, so a long probe does not block
// handleDisconnect, which needs the lock exclusively. A missing or failing probe is not an error
// for the caller, who still gets the status.
void API::probePeers() {
  std::function<Error(const async::Context&)> probe;
  {
    std::shared_lock lk(statusMu_);
    probe = onProbe_;
  }
  if (!probe) return;
  // The time limit works only through ctx: a probe that ignores ctx keeps this handler thread
  // until it returns. The limit runs on clock_, so a test clock can drive it.
  auto [ctx, cancel] = async::WithTimeout(serverCtx_, timing_.probeTimeout, clock_);
  if (Error e = probe(ctx)) logger::Warn("Active peer probe failed: %v", e);
  cancel();
}

API::Response API::writeStatus() {
  // Status text comes from outside (a server's error message, a site's name): encoded with invalid
  // UTF-8 replaced, the answer is always a document.
  std::string body = base::EncodeJSON(ToJSON(GetStatus()));
  Response r;
  r.status = 200;
  r.content_type = "application/json";
  // The size must be read before the move below, which leaves body in an unspecified state.
  // HttpServer's writeResponse skips a header with exactly this spelling and lets prepare_payload
  // set the length.
  r.headers.emplace_back("Content-Length", std::to_string(body.size()));
  r.body = std::move(body);
  return r;
}

// Serves /status and /probe. The probe finishes before writeStatus takes its snapshot, so the
// answer can include what the probe found. On /status only the exact value "true" asks for a
// probe; "probe=1" does not.
API::Response API::handleStatus(const Request& req, const std::string& query, bool alwaysProbe) {
  if (alwaysProbe) {
    if (req.method != "GET" && req.method != "POST") return MethodNotAllowed();
    probePeers();
    return writeStatus();
  }
  if (req.method != "GET") return MethodNotAllowed();
  if (QueryValue(query, "probe") == "true" || QueryValue(query, "refresh") == "true") probePeers();
  return writeStatus();
}

API::Response API::handleUserToken(const Request& req) {
  if (req.method != "POST") return MethodNotAllowed();
  auto j = DecodeUserTokenRequest(req.body);
  if (!j.ok()) return Text(400, base::Sprintf("Invalid request: %v", j.error()));
  // Trimming serves the test alone: a token of nothing but spaces is refused, while any other
  // token goes to the callback with its surrounding spaces intact.
  if (base::TrimSpace(*j).empty()) return Text(400, "userToken is required");
  if (!cb_.onUserTokenChange) return Text(503, "handler not registered");
  if (Error e = cb_.onUserTokenChange(*j)) return Text(500, e.message());
  return StatusJSON(200, "user token updated");
}

// The request is decoded before the callback is looked at, so a malformed body is a 400 whether or
// not onMetadataChange is set.
API::Response API::handleMetadata(const Request& req) {
  if (req.method != "PUT") return MethodNotAllowed();
  auto r = DecodeMetadataChangeRequest(req.body);
  if (!r.ok()) return Text(400, base::Sprintf("Invalid request: %v", r.error()));
  logger::Info("Received metadata change request via API: %v", *r);
  // A failed update must not be reported as done: the desktop would believe the server has the facts.
  if (cb_.onMetadataChange) {
    if (Error e = cb_.onMetadataChange(*r)) return Text(500, base::Sprintf("Metadata update failed: %v", e));
  }
  return StatusJSON(200, "metadata updated");
}

// The state is cleared only after onDisconnect has succeeded. On failure the flags stay as they
// were, and a handleConnect that was answered 409 before still is.
API::Response API::handleDisconnect(const Request& req) {
  if (req.method != "POST") return MethodNotAllowed();
  logger::Info("Received disconnect request via API");
  if (cb_.onDisconnect) {
    if (Error e = cb_.onDisconnect()) return Text(500, base::Sprintf("Disconnect failed: %v", e));
  }
  {
    // Taken after the callback, not around it. The four fields change under one exclusive lock, so
    // a reader holding the shared lock never sees a mix of old and new values.
    std::unique_lock lk(statusMu_);
    isConnected_ = false;
    isRegistered_ = false;
    isTerminated_ = false;
    clientError_.reset();
  }
  return StatusJSON(200, "disconnect initiated");
}

API::Response API::handleExit(const Request& req) {
  if (req.method != "POST") return MethodNotAllowed();
  logger::Info("Received exit request via API");
  // The callback is copied into the task, but clock_ and timing_ are reached through this, so the
  // API object must outlive the task. The answer does not wait for onExit, whose failure can
  // therefore only be logged.
  if (cb_.onExit) {
    // The pause lets the answer reach the caller before the daemon stops.
    exitTasks_.Go([this, onExit = cb_.onExit] {
      clock_.Sleep(timing_.exitDelay);
      if (Error e = onExit()) logger::Error("Exit handler failed: %v", e);
    });
  }
  return StatusJSON(200, "shutdown initiated");
}

// Takes no lock and calls no callback, so a busy connection state cannot delay the answer once a
// handler thread has picked it up.
API::Response API::handleHealth(const Request& req) {
  if (req.method != "GET") return MethodNotAllowed();
  return StatusJSON(200, "ok");
}

API::Response API::handleRebind(const Request& req) {
  if (req.method != "POST") return MethodNotAllowed();
  logger::Info("Received rebind request via API");
  // Unlike connect, metadata and disconnect, which answer success without a callback, a rebind
  // with nothing to carry it out is reported as 501.
  if (!cb_.onRebind) return Text(501, "Rebind handler not configured");
  if (Error e = cb_.onRebind()) return Text(500, base::Sprintf("Rebind failed: %v", e));
  return StatusJSON(200, "socket rebound successfully");
}

API::Response API::handlePowerMode(const Request& req) {
  if (req.method != "POST") return MethodNotAllowed();
  auto r = DecodePowerModeRequest(req.body);
  if (!r.ok()) return Text(400, base::Sprintf("Invalid request body: %v", r.error()));
  // The comparison is exact, so "Low" is refused. Past this line Mode is one of two known words,
  // which is why the log line and the answer can repeat it unchanged.
  if (r->Mode != "normal" && r->Mode != "low") return Text(400, "Invalid power mode: must be 'normal' or 'low'");
  logger::Info("Received power mode change request via API: mode=%s", r->Mode);
  if (!cb_.onPowerMode) return Text(501, "Power mode handler not configured");
  if (Error e = cb_.onPowerMode(*r)) return Text(500, base::Sprintf("Power mode change failed: %v", e));
  return StatusJSON(200, base::Sprintf("power mode changed to %s successfully", r->Mode));
}

// Exactly one of site and resource must be set: none is a 400 and both are a 400. The callback can
// thus tell the kind of request by which field is not empty.
API::Response API::handleJITConnect(const Request& req) {
  if (req.method != "POST") return MethodNotAllowed();
  auto r = DecodeJITConnectionRequest(req.body);
  if (!r.ok()) return Text(400, base::Sprintf("Invalid request body: %v", r.error()));
  if (r->Site.empty() && r->Resource.empty())
    return Text(400, "Missing required field: either site or resource must be provided");
  if (!r->Site.empty() && !r->Resource.empty())
    return Text(400, "Ambiguous request: provide either site or resource, not both");
  if (!r->Site.empty()) logger::Info("Received JIT connection request via API: site=%s", r->Site);
  else logger::Info("Received JIT connection request via API: resource=%s", r->Resource);
  if (!cb_.onJITConnect) return Text(501, "JIT connect handler not configured");
  if (Error e = cb_.onJITConnect(*r)) return Text(500, base::Sprintf("JIT connection failed: %v", e));
  return StatusJSON(202, "JIT connection request accepted");
}

API::Response API::handleDiagnose(const Request& req) {
  if (req.method != "GET" && req.method != "POST") return MethodNotAllowed();
  if (!cb_.onDiagnose) return Text(501, "Diagnose handler not configured");
  // The callback gets the server's own context with no time limit added here, unlike a probe, and
  // it runs on the calling thread until it returns.
  auto r = cb_.onDiagnose(serverCtx_);
  if (!r.ok()) return Text(500, base::Sprintf("Diagnosis failed: %v", r.error()));
  return JSON(200, *r);
}

API::Response API::handleRoutingRules(const Request& req) {
  if (req.method != "GET") return MethodNotAllowed();
  if (!cb_.onRoutingRules) return Text(501, "Routing rules handler not configured");
  return JSON(200, cb_.onRoutingRules());
}

// GET reads the log, as a text file for the export path or "export=true" and as a JSON array
// otherwise; POST and DELETE clear it on either path. Both readers redact each message on its way
// out, and a new one must do the same.
API::Response API::handleLogs(const Request& req, const std::string& path, const std::string& query) {
  if (req.method == "GET") {
    if (base::HasSuffix(path, "/export") || QueryValue(query, "export") == "true") {
      std::string body;
      // The export asks for up to 1000 entries and does not look at the query's limit or level,
      // which apply to the JSON list only.
      for (const auto& e : RecentLogs(1000, "")) {
        std::time_t t = std::chrono::system_clock::to_time_t(e.timestamp);
        std::tm tm{};
        // The reentrant form is needed because handlers run concurrently and localtime shares one
        // static result. Times in the export are in the daemon's local time zone.
        localtime_r(&t, &tm);
        char ts[32];
        std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tm);
        std::string level = e.level;
        for (auto& c : level) c = char(std::toupper(static_cast<unsigned char>(c)));
        body += base::Sprintf("[%s] [%s] %s\n", std::string(ts), level, RedactLogText(e.message));
      }
      Response r;
      r.status = 200;
      r.content_type = "text/plain; charset=utf-8";
      r.headers.emplace_back("Content-Disposition", "attachment; filename=tavren-client.log");
      r.body = std::move(body);
      return r;
    }
    int limit = 200;
    std::string ls = QueryValue(query, "limit");
    if (!ls.empty()) {
      int v = 0;
      auto [p, ec] = std::from_chars(ls.data(), ls.data() + ls.size(), v);
      // The whole text must be a positive number that fits an int. "50" is taken; "50x", "0",
      // "-5", "+5" and an overflowing value all leave the limit at 200 instead of failing the
      // request.
      if (ec == std::errc() && p == ls.data() + ls.size() && v > 0) limit = v;
    }
    std::string level = QueryValue(query, "level");
    // Starting from an explicit array makes an empty log answer "[]" rather than "null". The
    // ordered type keeps the keys as inserted: id, timestamp, level, message.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : RecentLogs(limit, level)) {
      nlohmann::ordered_json j;
      j["id"] = e.id;
      j["timestamp"] = FormatTime(e.timestamp);
      j["level"] = e.level;
      j["message"] = RedactLogText(e.message);
      list.push_back(j);
    }
    return JSON(200, list);
  }
  if (req.method == "POST" || req.method == "DELETE") {
    ClearRecentLogs();
    return StatusJSON(200, "logs cleared");
  }
  return MethodNotAllowed();
}

}  // namespace tavren::api
