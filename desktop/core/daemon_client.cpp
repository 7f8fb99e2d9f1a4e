/*
 * Turns each operation into an HTTP request over a unix socket and reduces the reply to JSON or an
 * error. Requests funnel through requestDaemon, which tries the active socket, then the fallback
 * paths, and remembers the one that answered with success. Starting a tunnel and bringing up the
 * daemon are sequences of such requests, while the polling task turns status replies into tray and
 * event callbacks. Requests run under one life context, so Shutdown can end it to cut short
 * whatever is in flight before it waits for the polling task.
 */
#include "desktop/core/daemon_client.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/base/format.h"
#include "platform/base/json.h"
#include "platform/base/redact.h"
#include "platform/base/strings.h"
#include "platform/http/curl.h"

namespace tavren::desktop {

using Json = nlohmann::json;
using Ms = std::chrono::milliseconds;

namespace {

// JSON text of a value, with invalid UTF-8 replaced rather than failing.
std::string Encode(const Json& value) { return base::EncodeJSON(value); }

// A missing key and a value of another type both count as false, so the text "true" does not pass
// for a connection. The type is tested before get, which would throw on a mismatch.
bool IsTrue(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::string TextOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A value that is not a string counts as blank, so StartTunnel may call get_ref on a token that
// passed this test.
bool IsBlank(const Json& v) { return !v.is_string() || base::TrimSpace(v.get_ref<const std::string&>()).empty(); }

// The comparison is exact, so the caller has to pass the code already trimmed and in upper case.
template <size_t N>
bool OneOf(const std::string& code, const std::array<const char*, N>& set) {
  return std::any_of(set.begin(), set.end(), [&](const char* c) { return code == c; });
}

// HandleStatus reports these as terminal even when the daemon sent no terminal flag.
constexpr std::array<const char*, 5> kTerminalCodes = {"DEVICE_BLOCKED", "DEVICE_REMOVED", "INVALID_PUBLIC_KEY",
                                                       "INVALID_DEVICE_FINGERPRINT", "DEVICE_QUOTA_EXCEEDED"};
// These raise the same event with terminal set to false.
constexpr std::array<const char*, 5> kAuthCodes = {"AUTH_EXPIRED", "UNAUTHORIZED", "TOKEN_EXPIRED", "INVALID_TOKEN",
                                                   "FORBIDDEN"};

}  // namespace

// The flag separates "no whole reply", after which the next socket is tried, from an HTTP error
// status, which is a reply. The other two fields carry meaning only when it is true.
struct DaemonClient::Attempt {
  bool replied = false;  // a whole reply arrived
  long status = 0;
  std::string body;
};

DaemonClient::DaemonClient() : DaemonClient(DaemonClientOptions{}) {}

// A starter or device facts left null are filled in here, so the other methods use them without a
// test. The clock may stay null and is resolved in clock().
DaemonClient::DaemonClient(DaemonClientOptions options) : options_(std::move(options)) {
  http::InitCurl();
  auto [life, endLife] = async::WithCancel(async::Context::Background());
  life_ = life;
  endLife_ = endLife;
  if (!options_.starter) options_.starter = std::make_shared<DaemonStarter>();
  if (!options_.device_facts) options_.device_facts = std::make_shared<DeviceFacts>();
  activeSocketPath_ = options_.socket_path;
}

DaemonClient::~DaemonClient() { Shutdown(); }

// The context is ended first because StopStatusPolling waits for the task: a poll stuck in a
// request would otherwise hold up that wait until its time-out.
void DaemonClient::Shutdown() {
  endLife_();
  StopStatusPolling();
}

async::Clock& DaemonClient::clock() const { return options_.clock ? *options_.clock : async::RealClock(); }

void DaemonClient::SetEventSink(EventSink sink) { eventSink_ = std::move(sink); }
void DaemonClient::SetTraySink(TraySink sink) { traySink_ = std::move(sink); }

std::string DaemonClient::ActiveSocketPath() const {
  std::lock_guard g(mu_);
  return activeSocketPath_;
}

DaemonClient::Attempt DaemonClient::RequestOn(const std::string& socket_path, std::string_view method,
                                              std::string_view path, const std::string* body, Ms timeout) {
  Attempt a;
  http::Request req;
  req.method = std::string(method);
  // The connection goes to the unix socket, so the host part only completes the URL.
  req.url = "http://localhost" + std::string(path);
  req.unixSocket = socket_path;
  req.protocols = "http";
  req.headers = {{"Content-Type", "application/json"}};
  if (body != nullptr) req.body = *body;
  req.timeout = timeout;
  req.maxBody = options_.max_reply_bytes;
  // Not reported: a request that got no whole reply tries the next socket.
  auto reply = http::CurlPerform(req, life_.token());
  if (!reply.ok()) return a;
  a.replied = true;
  a.status = reply->status;
  a.body = std::move(reply->body);
  return a;
}

// An HTTP error from the active socket is final, since a daemon did answer. From a fallback it is
// only kept while the remaining candidates are tried, and the last one kept is returned if none
// succeeds. The time-out applies to each attempt: with the default 3000 ms and one other path, two
// hanging sockets take about 6000 ms.
Result<std::string> DaemonClient::requestDaemon(std::string_view method, std::string_view path,
                                                const std::optional<Json>& body, Ms timeout) {
  std::optional<std::string> encoded;
  if (body) encoded = Encode(*body);
  if (timeout.count() <= 0) timeout = options_.timing.request_timeout;
  const std::string* body_ptr = encoded ? &*encoded : nullptr;
  auto status_error = [](const Attempt& a) {
    return base::Errorf("daemon request failed with status %d: %s", a.status, a.body);
  };

  // Copied once, so the loop below skips the path really tried even if another thread switches the
  // active one meanwhile.
  const std::string active = ActiveSocketPath();
  Attempt first = RequestOn(active, method, path, body_ptr, timeout);
  if (first.replied) {
    if (first.status >= 200 && first.status <= 299) return std::move(first.body);
    return status_error(first);
  }
  Error last;
  for (const auto& candidate : options_.fallback_paths) {
    if (candidate == active) continue;
    Attempt a = RequestOn(candidate, method, path, body_ptr, timeout);
    if (!a.replied) continue;
    if (a.status >= 200 && a.status <= 299) {
      // Only a 2xx reply moves the active path; a fallback that answers 500 leaves it as it was.
      std::lock_guard g(mu_);
      activeSocketPath_ = candidate;
      return std::move(a.body);
    }
    last = status_error(a);
  }
  if (last) return last;
  return Error::New("无法连接到安全网络守护进程");
}

namespace {
// Every reply of the daemon goes through here: malformed or too deeply nested JSON is the decoder's
// error, never a value that could overflow the stack when it is copied or sent on to the page.
Result<Json> DecodeJSON(const std::string& text) {
  auto v = base::ParseJSON(text);
  if (!v.ok()) return base::Errorf("invalid JSON in the daemon's reply: %w", v.error());
  return v;
}

// Arrays, numbers and texts are errors here, so users of a status may look up keys without
// checking its type again.
Result<Json> DecodeObject(const std::string& text) {
  auto decoded = DecodeJSON(text);
  if (!decoded.ok()) return decoded.error();
  Json& v = *decoded;
  if (v.is_null()) return Json::object();  // "null" decodes to an empty map
  if (!v.is_object()) return base::Errorf("the daemon's reply is not a JSON object");
  return v;
}
}  // namespace

Result<Json> DaemonClient::RequestJson(std::string_view method, std::string_view path, const std::optional<Json>& body,
                                       Ms timeout) {
  auto reply = requestDaemon(method, path, body, timeout);
  if (!reply.ok()) return reply.error();
  return DecodeObject(*reply);
}

Result<Json> DaemonClient::getStatusWithTimeout(Ms timeout) {
  return RequestJson("GET", "/status", std::nullopt, timeout);
}

Result<Json> DaemonClient::GetStatus() { return getStatusWithTimeout(options_.timing.request_timeout); }

Result<Json> DaemonClient::ProbeStatus() {
  return RequestJson("GET", "/status?probe=true", std::nullopt, options_.timing.probe_timeout);
}

// Only a failed request is an error. A 2xx reply whose body does not decode to an object gives {},
// because the daemon has accepted the facts by then.
Result<Json> DaemonClient::UpdateMetadata(const Json& fingerprint, const Json& postures) {
  Json body = {{"fingerprint", fingerprint.is_null() ? options_.device_facts->getDeviceFingerprintMap() : fingerprint},
               {"postures", postures.is_null() ? options_.device_facts->getPosturesMap() : postures}};
  auto reply = requestDaemon("PUT", "/metadata", body, Ms(0));
  if (!reply.ok()) return reply.error();
  auto decoded = DecodeObject(*reply);
  return decoded.ok() ? *decoded : Json::object();
}

Result<Json> DaemonClient::StopTunnel() { return RequestJson("POST", "/disconnect", std::nullopt, Ms(0)); }

Result<Json> DaemonClient::UpdateUserToken(const std::string& token) {
  base::RememberSecretValue(token);  // masked wherever it shows up in the application's log
  return RequestJson("POST", "/user-token", Json{{"userToken", token}}, Ms(0));
}

// Makes sure a daemon answers, sends it the device facts, drops a connection that is still up and
// then connects, with one retry on a conflict. Failures of the preparing steps are not returned;
// the error the caller sees is that of the last connect. A 2xx reply that is no JSON object gives
// {}.
Result<Json> DaemonClient::StartTunnel(const Json& options) {
  Json opts = options.is_object() ? options : Json::object();
  if (!getStatusWithTimeout(Ms(0)).ok()) (void)EnsureDaemon();  // its result is not consulted

  Json fingerprint = options_.device_facts->getDeviceFingerprintMap();
  Json postures = options_.device_facts->getPosturesMap();
  // The daemon keeps the facts even when the connect below fails; the result is not consulted.
  (void)requestDaemon("PUT", "/metadata", Json{{"fingerprint", fingerprint}, {"postures", postures}}, Ms(0));
  opts["fingerprint"] = fingerprint;
  opts["postures"] = postures;
  // A missing or blank secret is taken from the user token, trimmed: with userToken "  tok  " and
  // no secret, the daemon gets the secret "tok" and the userToken unchanged.
  auto secret = opts.find("secret");
  auto token = opts.find("userToken");
  if ((secret == opts.end() || IsBlank(*secret)) && token != opts.end() && !IsBlank(*token)) {
    opts["secret"] = base::TrimSpace(token->get_ref<const std::string&>());
  }
  // The credentials are masked wherever they show up in the application's log.
  for (const char* key : {"secret", "userToken"}) {
    if (auto v = opts.find(key); v != opts.end() && v->is_string()) base::RememberSecretValue(v->get<std::string>());
  }

  // The status is read again because the daemon may have been started since the first check. If it
  // cannot be read, the disconnect is skipped and the connect below reports the trouble.
  if (auto status = getStatusWithTimeout(Ms(0)); status.ok() && IsTrue(*status, "connected")) {
    (void)requestDaemon("POST", "/disconnect", std::nullopt, Ms(0));  // best effort before reconnecting
    clock().Sleep(options_.timing.disconnect_settle);
  }
  auto reply = requestDaemon("POST", "/connect", opts, Ms(0));
  // The match works because requestDaemon copies the reply's body into the message: "daemon
  // request failed with status 409: Already connected". There is a single retry, and its outcome
  // replaces the first.
  if (!reply.ok() && base::Contains(reply.error().message(), "Already connected")) {
    (void)requestDaemon("POST", "/disconnect", std::nullopt, Ms(0));  // the retry below reports
    clock().Sleep(options_.timing.conflict_retry_pause);
    reply = requestDaemon("POST", "/connect", opts, Ms(0));
  }
  if (!reply.ok()) return reply.error();
  auto decoded = DecodeObject(*reply);
  return decoded.ok() ? *decoded : Json::object();
}

// Goes through the cheap answers first: a daemon already running, the application quitting,
// another start under way. Only then does it look for the binary, launch it and wait for its
// status. A second caller is turned away at once rather than made to wait for the first.
Json DaemonClient::EnsureDaemon() {
  auto result = [](bool ok, std::string message) { return Json{{"success", ok}, {"message", std::move(message)}}; };
  if (getStatusWithTimeout(Ms(0)).ok()) return result(true, "安全核心服务已在运行中");
  // Quitting: the request above was cut short, which says nothing about the daemon; start nothing.
  if (life_.Done()) return result(false, "无法连接到安全网络守护进程");
  {
    std::lock_guard g(mu_);
    if (isStarting_) return result(false, "安全核心服务正在拉起中，请稍候...");
    isStarting_ = true;
  }
  // Created only after this call has set the flag, so each later return clears it, as does an
  // exception. A caller refused above never gets here and cannot clear the flag of the start under
  // way.
  struct ClearStarting {
    DaemonClient* self;
    ~ClearStarting() {
      std::lock_guard g(self->mu_);
      self->isStarting_ = false;
    }
  } clear{this};

  const std::string binary = options_.starter->findDaemonBinary();
  if (binary.empty()) return result(false, "未找到安全网络守护二进制程序，请检查安装完整性");
  // A value here is the launcher's own outcome and is passed on unchanged; without one, the start
  // went ahead and readiness is worth waiting for.
  if (auto failed = options_.starter->startDaemonDarwin(binary, options_.log_file)) return *failed;
  if (waitDaemonReady(options_.timing.ready_limit)) return result(true, "安全核心服务已就绪");
  return result(false, DaemonStarter::buildStartDiagnostics(options_.log_file));
}

// Each request gets half of the time left, within the two bounds, so one hanging request cannot
// use up the whole limit. With the defaults, 8000 ms left gives 4000, cut to 500; 600 left gives
// 300; 150 left gives 75, raised to 100; below 100 it gives up.
bool DaemonClient::waitDaemonReady(Ms limit) {
  const auto& t = options_.timing;
  const auto deadline = clock().Now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<Ms>(deadline - clock().Now());
    if (left < t.ready_min_left) return false;
    Ms timeout = std::clamp(left / 2, t.ready_request_min, t.ready_request_max);
    if (getStatusWithTimeout(timeout).ok()) return true;
    // The pause listens to the life context, so Shutdown ends the wait instead of letting it run
    // to the limit.
    if (!clock().Sleep(t.ready_pause, life_.token())) return false;
  }
}

namespace {
// A report of the daemon as any JSON value.
Result<Json> DecodeAny(const Result<std::string>& reply) {
  if (!reply.ok()) return reply.error();
  return DecodeJSON(*reply);
}
}  // namespace

Result<Json> DaemonClient::GetDiagnostics() {
  return DecodeAny(requestDaemon("GET", "/diagnose", std::nullopt, options_.timing.diagnostics_timeout));
}

Result<Json> DaemonClient::GetRoutingRules() {
  return DecodeAny(requestDaemon("GET", "/routing/rules", std::nullopt, Ms(0)));
}

Result<Json> DaemonClient::GetLogs() {
  auto reply = requestDaemon("GET", "/logs", std::nullopt, Ms(0));
  if (!reply.ok()) return Json::array();
  auto v = DecodeJSON(*reply);
  return v.ok() && v->is_array() ? *v : Json::array();
}

Result<bool> DaemonClient::ClearLogs() {
  auto reply = requestDaemon("DELETE", "/logs", std::nullopt, Ms(0));
  if (!reply.ok()) return reply.error();
  return true;
}

void DaemonClient::StartStatusPolling() {
  std::lock_guard g(pollingMu_);
  if (pollingRunning_) return;
  pollingRunning_ = true;
  polling_.Go([this](std::stop_token stop) { statusPollingLoop(stop); });
}

// Waiting under the mutex keeps a start on another thread from slipping in before the flag is
// cleared. The loop itself does not take this mutex, but a callback that called this method would
// wait for its own task.
void DaemonClient::StopStatusPolling() {
  std::lock_guard g(pollingMu_);
  polling_.Stop();
  polling_.Wait();
  pollingRunning_ = false;
}

// The first poll comes one interval after the start. Deadlines advance by whole intervals, so the
// time a poll takes does not push back the next one.
void DaemonClient::statusPollingLoop(std::stop_token stop) {
  const Ms interval = options_.timing.poll_interval;
  auto next = clock().Now() + interval;
  while (!stop.stop_requested()) {
    auto wait = next - clock().Now();
    if (wait > async::Duration::zero() && !clock().Sleep(wait, stop)) return;
    if (stop.stop_requested()) return;
    try {
      PollStatusOnce();
    } catch (const std::exception&) {
      // A sink that throws must not end the polling task; the next tick reports again.
    }
    // Like a ticker: ticks missed while a poll ran are dropped, not made up.
    next += interval;
    // With an interval of 1000 ms, a tick at 1000 whose poll ends at 1300 leaves the next at 2000.
    // If it ends at 3500, the deadline 2000 has passed and becomes 3500: one poll follows at once,
    // and the one after is due at 4500.
    if (next < clock().Now()) next = clock().Now();
  }
}

void DaemonClient::PollStatusOnce() {
  auto status = getStatusWithTimeout(Ms(0));
  if (!status.ok()) {
    // Equality makes this fire once per outage: with the default of 3, the third failure in a row
    // reports and later ones stay silent until a success resets the count.
    if (++failures_ == options_.timing.offline_after_failures) {
      if (traySink_) traySink_("Disconnected", "");
      if (eventSink_) {
        eventSink_("event:daemon-status-updated",
                   Json{{"status", nullptr}, {"online", false}, {"socketPath", ActiveSocketPath()}});
      }
    }
    return;
  }
  HandleStatus(*status);
  failures_ = 0;
}

// Makes two independent reports from one status: an auth-expired event, sent first and throttled,
// and then the tray state with the status event, sent for each reply.
void DaemonClient::HandleStatus(const Json& s) {
  const bool connected = IsTrue(s, "connected");
  const bool registered = IsTrue(s, "registered");
  const bool terminated = IsTrue(s, "terminated");
  auto err = s.find("error");
  std::string code, message;
  bool terminal_flag = false;
  if (err != s.end() && err->is_object()) {
    code = TextOf(*err, "code");
    message = TextOf(*err, "message");
    terminal_flag = IsTrue(*err, "terminal");
  }
  // Only this copy is normalised: " device_blocked " matches DEVICE_BLOCKED, while the event
  // carries the code as the daemon sent it. The unsigned char keeps non-ASCII bytes within the
  // range toupper accepts.
  std::string norm = base::TrimSpace(code);
  std::transform(norm.begin(), norm.end(), norm.begin(), [](unsigned char c) { return std::toupper(c); });

  bool problem = false, terminal = false;
  // The daemon's own terminal flag outranks the code. A termination without a known code is a
  // problem only when the device is neither connected nor registered, and then the default texts
  // fill just what the daemon left empty.
  if (terminal_flag || OneOf(norm, kTerminalCodes)) {
    problem = terminal = true;
  } else if (OneOf(norm, kAuthCodes)) {
    problem = true;
  } else if (terminated && !connected && !registered) {
    problem = true;
    if (message.empty()) message = "安全网关拒绝接入或会话已终止";
    if (code.empty()) code = "AUTH_EXPIRED";
  }
  if (problem) {
    bool emit = false;
    {
      std::lock_guard g(mu_);
      auto now = clock().Now();
      // One time stamp serves all codes, and the comparison is strict: at exactly 15000 ms after
      // the last event the next is still held back. The decision is made under the lock and the
      // sink called after its release, so the sink may use ActiveSocketPath.
      if (!lastAuthExpiredEmit_ || now - *lastAuthExpiredEmit_ > options_.timing.auth_expired_throttle) {
        lastAuthExpiredEmit_ = now;
        emit = true;
      }
    }
    if (emit && eventSink_) {
      eventSink_("event:auth-expired", Json{{"reason", message}, {"code", code}, {"terminal", terminal}});
    }
  }

  std::string tray;
  if (!connected) {
    // Any error that is not null counts here, even a plain text that gave no code above.
    tray = ((err != s.end() && !err->is_null()) || terminated) ? "Error" : "Disconnected";
  } else {
    tray = registered ? "Connected" : "Registering";
  }
  std::string address;
  // The first IPv4 entry is preferred. An empty list or a first entry that is not text falls back
  // to tunnel_remote_address, and without that the address stays empty.
  if (auto ns = s.find("networkSettings"); ns != s.end() && ns->is_object()) {
    auto v4 = ns->find("ipv4_addresses");
    if (v4 != ns->end() && v4->is_array() && !v4->empty() && v4->front().is_string()) {
      address = v4->front().get<std::string>();
    } else {
      address = TextOf(*ns, "tunnel_remote_address");
    }
  }
  if (traySink_) traySink_(tray, address);
  if (eventSink_) {
    eventSink_("event:daemon-status-updated",
               Json{{"status", s}, {"online", true}, {"socketPath", ActiveSocketPath()}});
  }
}

}  // namespace tavren::desktop
