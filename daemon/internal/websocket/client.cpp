/*
 * Keeps one WebSocket connection to a server up until Disconnect or Close. A retry task gets a
 * token over HTTP, dials, installs the connection and starts a read pump for it; when the pump or
 * a ping finds the connection broken, reconnect() drops it and starts the retry task again. Both
 * meet at conn_ under connMux_, so just one of them acts on a given loss. Waiting tasks share the
 * mutex and condition variable in hub_, through which stops and wakes reach them at once. Connect
 * works again after Disconnect, but not after Close.
 */
#include "daemon/internal/websocket/client.h"

#include <boost/url/parse.hpp>

#include "daemon/internal/logger/logger.h"
#include "platform/base/redact.h"
#include "daemon/internal/websocket/gzip.h"
#include "daemon/internal/websocket/http_post.h"
#include "platform/base/format.h"
#include "platform/base/guard.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"

namespace tavren::websocket {

namespace log = tavren::logger;
using nlohmann::json;

namespace {

// The read pump logs these codes as an ordinary end, at debug level; another code, such as 1008,
// is logged as an error. 1006 is not sent on the wire but stands for a connection that ended
// without a close frame.
constexpr int kCloseNormal = 1000;
constexpr int kCloseGoingAway = 1001;
constexpr int kCloseAbnormal = 1006;

struct ParsedEndpoint {
  std::string text;    // the endpoint as written
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string hostAndPort;
  bool hasPort = false;
  uint16_t port = 0;
};

Result<ParsedEndpoint> ParseEndpoint(const std::string& endpoint) {
  auto u = boost::urls::parse_uri(endpoint);
  if (!u) return base::KindErrorf(ErrorKind::kInvalid, "parse %q: %s", endpoint, u.error().message());
  ParsedEndpoint p;
  p.text = std::string(u->buffer());
  p.scheme = base::ToLower(std::string(u->scheme()));
  p.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address()) : std::string(u->host());
  p.hostAndPort = std::string(u->encoded_host_and_port());
  p.hasPort = u->has_port();
  if (p.hasPort) p.port = u->port_number();
  return p;
}

// Only the exact text "true" counts; "TRUE" or "1" leave verification on.
bool SkipTLSVerify(const http::Getenv& getenv) {
  auto v = getenv("SKIP_TLS_VERIFY");
  return v && *v == "true";
}

}  // namespace

// Escapes byte by byte as a form-encoded query value: "a b/" becomes "a+b%2F". A literal '+'
// becomes %2B, so it cannot be mistaken for a space.
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // unsigned char matters here: a negative char would be undefined for isalnum and a bad index
  // into hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// ---- signals ----

bool Client::Signal::Close() {
  {
    // The flag changes under the hub mutex, which waiters hold while testing their condition, so a
    // waiter cannot miss the change between its test and its sleep. Just the first call returns
    // true; Client::Close relies on that to run once.
    std::lock_guard g(hub_->mu);
    if (*closed_) return false;
    *closed_ = true;
  }
  hub_->cv.notify_all();
  return true;
}

bool Client::Signal::Closed() const {
  std::lock_guard g(hub_->mu);
  return *closed_;
}

// ---- construction ----

Option WithPingDataProvider(PingDataProvider provider) {
  return [p = std::move(provider)](Client& c) { c.getPingData_ = p; };
}
Option WithTiming(Timing timing) {
  return [timing](Client& c) { c.timing_ = timing; };
}
Option WithClock(async::Clock& clock) {
  return [&clock](Client& c) { c.clock_ = &clock; };
}
Option WithCSRFToken(std::string token) {
  return [token = std::move(token)](Client& c) { c.config_.CSRFToken = token; };
}
Option WithGetenv(http::Getenv getenv) {
  return [g = std::move(getenv)](Client& c) { c.getenv_ = g; };
}

Client::Client(Config config, Duration pingInterval)
    : config_(std::move(config)),
      baseURL_(config_.Endpoint),
      pingInterval_(pingInterval),
      pongWait_(pingInterval),
      work_(boost::asio::make_work_guard(io_)) {
  done_ = std::make_shared<Signal>(hub_);
  pingDone_ = std::make_shared<Signal>(hub_);
}

std::shared_ptr<Client> Client::NewClient(const std::string& id, const std::string& secret,
                                          const std::string& userToken, const std::string& endpoint,
                                          Duration pingInterval, std::vector<Option> options) {
  Config cfg;
  cfg.ID = id;
  cfg.Secret = secret;
  cfg.Endpoint = endpoint;
  cfg.UserToken = userToken;
  base::RememberSecretValue(secret);
  base::RememberSecretValue(userToken);
  std::shared_ptr<Client> c(new Client(std::move(cfg), pingInterval));
  for (auto& opt : options) opt(*c);
  // Computed after the options, since WithTiming may replace minPongWait. A ping interval of 30 s
  // gives 60 s here, or minPongWait if that is longer, so a single missing pong does not end the
  // connection.
  c->pongWait_ = std::max<Duration>(2 * pingInterval, c->timing_.minPongWait);
  // run() rethrows what a handler threw; the loop goes on with the next handler.
  c->ioThread_ = std::thread([io = &c->io_] {
    while (!base::Guard("websocket io", [io] { io->run(); })) {
    }
  });
  return c;
}

Client::~Client() {
  (void)Close();  // destructor: the channel goes either way
  // Tasks may still be dialling through io_, so its thread has to keep running until Wait returns.
  // Only then is the work guard released and the loop stopped.
  tasks_.Stop();
  tasks_.Wait();
  work_.reset();
  io_.stop();
  if (ioThread_.joinable()) ioThread_.join();
}

void Client::OnConnect(std::function<Error()> cb) { onConnect_ = std::move(cb); }
void Client::OnTokenUpdate(std::function<void(const std::string&, const std::vector<Relay>&)> cb) {
  onTokenUpdate_ = std::move(cb);
}
void Client::OnAuthError(std::function<void(int, const std::string&)> cb) { onAuthError_ = std::move(cb); }

void Client::SetUserToken(const std::string& userToken) {
  std::unique_lock lk(tokenMux_);
  config_.UserToken = userToken;
  base::RememberSecretValue(userToken);
  // The cached token was issued for the previous user token, so the next establishConnection must
  // request another. The present connection is left as it is.
  forceNewToken_ = true;
}

std::string Client::getUserToken() {
  std::shared_lock lk(tokenMux_);
  return config_.UserToken;
}

bool Client::isDisconnectedState() {
  std::shared_lock lk(reconnectMux_);
  return isDisconnected_;
}

void Client::setDisconnected(bool value) {
  std::unique_lock lk(reconnectMux_);
  isDisconnected_ = value;
}

std::shared_ptr<Conn> Client::getConn() {
  std::lock_guard g(connMux_);
  return conn_;
}

std::shared_ptr<Client::Signal> Client::getConnClosed() {
  std::lock_guard g(connMux_);
  return connClosed_;
}

bool Client::setConn(const std::shared_ptr<Conn>& conn) {
  std::shared_ptr<Conn> old;
  {
    std::lock_guard g(connMux_);
    // A Disconnect or Close marks the client first and then looks for the connection under this lock:
    // checked here, a connection is either found by it or never installed.
    if (isDisconnectedState() || isDone()) return false;
    if (connClosed_) connClosed_->Close();
    old = std::move(conn_);
    conn_ = conn;
    connClosed_ = std::make_shared<Signal>(hub_);
  }
  // Closed after connMux_ is released, so a slow close does not hold up getConn().
  if (old && old != conn) (void)old->Close();  // the replaced connection is dropped; its close error changes nothing
  return true;
}

// Returns true to the one caller that removes this very connection. A late failure of an older
// connection finds a different conn_ and leaves the newer one alone.
bool Client::clearConnIfCurrent(const std::shared_ptr<Conn>& conn) {
  std::lock_guard g(connMux_);
  if (!conn_ || conn_ != conn) return false;
  conn_.reset();
  if (connClosed_) connClosed_->Close();
  connClosed_.reset();
  return true;
}

bool Client::Connected() { return getConn() != nullptr; }

// ---- token and dial ----

Result<std::pair<std::string, std::vector<Relay>>> Client::getToken() {
  auto ep = ParseEndpoint(baseURL_);
  if (!ep.ok()) return Errorf("failed to parse base URL: %w", ep.error());
  std::string url = ep->text;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/api/client/token";

  nlohmann::ordered_json body;
  body["clientId"] = config_.ID;
  body["secret"] = config_.Secret;
  body["userToken"] = config_.UserToken;
  http::Request req;
  req.url = url;
  // Invalid UTF-8 in a configured value is sent replaced rather than failing every token request.
  req.body = base::EncodeJSON(body);
  req.headers = {{"Content-Type", "application/json"}, {"X-CSRF-Token", config_.CSRFToken}};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timing_.tokenRequestTimeout);
  log::Debug("websocket: Requesting token from %s (clientId=%s)", url, config_.ID);

  std::optional<http::ProxyURL> proxy;
  if (SkipTLSVerify(getenv_)) {
    log::Debug("websocket: TLS certificate verification disabled via SKIP_TLS_VERIFY environment variable");
    req.verifyTLS = false;
  } else {
    uint16_t port = ep->hasPort ? ep->port : (ep->scheme == "https" ? 443 : 80);
    auto found = http::ProxyForTarget(ep->scheme, ep->host, port, getenv_);
    if (!found.ok()) return Errorf("failed to request new token: %w", found.error());
    proxy = *found;
  }

  auto reply = PostRequest(std::move(req), proxy, doneSource_.get_token());
  if (!reply.ok()) return Errorf("failed to request new token: %w", reply.error());
  // Status 200 is not yet success: the body must parse, its Code must be 0 and the token must not
  // be empty.
  if (reply->status == 200) {
    TokenResponse tr;
    Error decodeErr;
    if (auto doc = base::ParseJSON(reply->body); !doc.ok()) {
      decodeErr = doc.error();
    } else {
      decodeErr = base::DecodeJSONInto(*doc, tr, "token response");
    }
    if (decodeErr) {
      log::Error("websocket: Failed to decode token response.");
      return Errorf("failed to decode token response: %w", decodeErr);
    }
    if (tr.Code != 0) return Errorf("failed to get token: %s", tr.Message);
    if (tr.Data.Token.empty()) return Error::New("received empty token from server", ErrorKind::kInvalid);
    log::Debug("websocket: Received token: [REDACTED] (relays=%d)", tr.Data.Relays.size());
    return std::make_pair(tr.Data.Token, tr.Data.Relays);
  }
  log::Error("websocket: Failed to get token with status code: %d, body: %s", reply->status, reply->body);
  // As an AuthError this reaches onAuthError_ through the retry loop; other statuses are only
  // logged there and retried.
  if (reply->status == 401 || reply->status == 403) return AuthError{reply->status, reply->body}.ToError();
  return Errorf("failed to get token with status code: %d, body: %s", reply->status, reply->body);
}

Error Client::establishConnection() {
  std::string token;
  {
    // Held through the whole token request, so SetUserToken waits and cannot have its
    // forceNewToken_ cleared by a request made with the old value. The scope has to end before
    // getUserToken() below, which takes the same mutex.
    std::unique_lock lk(tokenMux_);
    if (token_.empty() || forceNewToken_) {
      auto r = getToken();
      if (!r.ok()) return Errorf("failed to get token: %w", r.error());
      token_ = r->first;
      base::RememberSecretValue(token_);
      forceNewToken_ = false;
      // Runs with tokenMux_ held: a callback that calls SetUserToken on this client would
      // deadlock.
      if (onTokenUpdate_) onTokenUpdate_(token_, r->second);
    }
    token = token_;
  }

  auto ep = ParseEndpoint(baseURL_);
  if (!ep.ok()) return Errorf("failed to parse base URL: %w", ep.error());
  DialTarget target;
  // Every scheme but "http" dials with TLS. Without an explicit port, that means 443, and 80 for
  // "http".
  target.secure = ep->scheme != "http";
  target.host = ep->host;
  target.port = ep->hasPort ? ep->port : (target.secure ? 443 : 80);
  target.hostHeader = ep->hostAndPort;
  if (target.host.empty())
    return Errorf("failed to parse WebSocket URL: %w", Error::New("missing host", ErrorKind::kInvalid));
  std::string query = "clientType=" + QueryEscape(clientType_) + "&token=" + QueryEscape(token);
  if (std::string userToken = getUserToken(); !userToken.empty()) query += "&userToken=" + QueryEscape(userToken);
  target.target = "/api/ws?" + query;
  target.handshakeTimeout = timing_.handshakeTimeout;
  target.readMessageMax = timing_.maxMessage;
  if (SkipTLSVerify(getenv_)) {
    log::Debug("websocket: WebSocket TLS certificate verification disabled via SKIP_TLS_VERIFY environment variable");
    target.skipVerify = true;
  }
  auto proxy = http::ProxyForTarget(target.secure ? "wss" : "ws", target.host, target.port, getenv_);
  if (!proxy.ok()) return Errorf("failed to connect to WebSocket: %w", proxy.error());
  target.proxy = *proxy;

  DialResult dr = Dial(io_, target, doneSource_.get_token());
  if (dr.err) {
    if (dr.status == 401) {
      log::Error("websocket: WebSocket connection rejected with 401 Unauthorized");
      {
        std::unique_lock lk(tokenMux_);
        // The cached token was refused, so dialling with it again would fail the same way; the
        // next attempt fetches a new one.
        forceNewToken_ = true;
      }
      return AuthError{401, "WebSocket connection unauthorized"}.ToError();
    }
    return Errorf("failed to connect to WebSocket: %w", dr.err);
  }

  auto conn = dr.conn;
  if (!setConn(conn)) {
    // A Disconnect or Close that came while this dial was under way wins: the new connection must not
    // outlive it.
    (void)conn->Close();  // abandoned dial: only the cancellation is reported
    return Error::New("client was disconnected while dialling", ErrorKind::kCanceled);
  }
  // The first deadline runs from here, before any pong. Pongs and incoming frames then push it
  // forward, so a silent peer makes Read fail and leads to a reconnect.
  conn->SetReadDeadline(pongWait_);
  Conn* raw = conn.get();  // the handler lives inside the connection
  Duration pongWait = pongWait_;
  conn->SetPongHandler([raw, pongWait] { raw->SetReadDeadline(pongWait); });
  // The pump holds its own shared_ptr, so the connection stays valid for a blocked Read even after
  // conn_ has been replaced or cleared.
  tasks_.Go([this, conn] { readPumpWithDisconnectDetection(conn); });
  // The connection is installed and being read by now, so the callback can already send messages.
  // Its failure is only logged; the connection stays.
  if (onConnect_) {
    if (Error err = onConnect_()) log::Error("websocket: OnConnect callback failed: %v", err);
  }
  return Error();
}

// The caller holds retryMu_, which guards retryRunning_ and keeps the retry task single. If one is
// already running, it is woken from its wait instead, so that it dials at once.
void Client::startConnectTask() {
  if (!retryRunning_) {
    retryRunning_ = true;
    tasks_.Go([this] { connectWithRetry(); });
    return;
  }
  {
    std::lock_guard g(hub_->mu);
    retryWake_ = true;
  }
  hub_->cv.notify_all();
}

void Client::connectWithRetry() {
  for (;;) {
    {
      // The decision to end and the clearing of retryRunning_ share one lock. A Connect arriving
      // at the same time therefore either finds the task running and wakes it, or finds it ended
      // and starts another.
      std::lock_guard g(retryMu_);
      if (isDone() || isDisconnectedState() || getConn()) {
        retryRunning_ = false;
        return;
      }
      std::lock_guard h(hub_->mu);
      // Cleared before the dial, not after: a wake that comes during the attempt then still cuts
      // short the wait that follows it.
      retryWake_ = false;
    }
    Error err = establishConnection();
    if (!err) continue;  // the check above ends the task while the connection stands
    // An attempt cut off by Disconnect or Close is no failure; the check at the top of the loop
    // ends the task without logging an error.
    if (err.Is(ErrorKind::kCanceled) && (isDone() || isDisconnectedState())) continue;
    if (auto authErr = AsAuthError(err)) {
      log::Error("Authentication failed: %v. Terminating tunnel and retrying...", authErr->String());
      if (onAuthError_) onAuthError_(authErr->StatusCode, authErr->Message);
    } else {
      log::Error("websocket: Failed to connect: %v. Retrying in %v...", err, timing_.reconnectInterval);
    }
    std::unique_lock lk(hub_->mu);
    // Authentication failures wait here too, so they are retried at the same interval as network
    // errors.
    clock_->WaitFor(lk, hub_->cv, timing_.reconnectInterval, [this] { return done_->ClosedLocked() || retryWake_; });
  }
}

Error Client::Connect() {
  // Returns without waiting for the dial; failures show up in the log or through onAuthError_, not
  // in the returned Error.
  std::lock_guard g(retryMu_);
  setDisconnected(false);
  if (isDone()) return Error();
  startConnectTask();
  return Error();
}

void Client::reconnect(const std::shared_ptr<Conn>& conn) {
  // The read pump and the ping can both report the same loss; the second finds the connection
  // already cleared and stops here.
  if (!clearConnIfCurrent(conn)) return;
  (void)conn->Close();  // a lost connection: redialling follows, whatever the close said
  if (isDisconnectedState()) {
    log::Debug("websocket: not reconnecting, the client was explicitly disconnected");
    return;
  }
  if (isDone()) return;
  std::lock_guard g(retryMu_);
  // Checked again because a Disconnect or Close may have come while this thread waited for
  // retryMu_.
  if (isDisconnectedState() || isDone()) return;
  startConnectTask();
}

Error Client::closeConnection(bool waitForHandler) {
  // Must come before getConn() below. A dial finishing now either sees the mark in setConn and
  // gives up, or has already installed its connection, which is then found and closed here.
  setDisconnected(true);
  {
    // Lets a waiting connect-with-retry task see the disconnect at once.
    std::lock_guard g(hub_->mu);
    retryWake_ = true;
  }
  hub_->cv.notify_all();
  stopPingMonitor();
  // Disconnect waits on processingWg_, while Close passes false and goes straight on to the
  // connection.
  if (waitForHandler) processingWg_.Wait();
  auto conn = getConn();
  if (!conn) return Error();
  {
    // Takes turns with SendMessage and sendPing, so the close frame does not cut into a message
    // being written.
    std::lock_guard w(writeMux_);
    // The connection ends either way: a close frame that cannot be sent only makes the end abrupt.
    (void)conn->WriteClose(kCloseNormal, timing_.closeReplyWait);
  }
  Error err = conn->Close();
  clearConnIfCurrent(conn);
  return err;
}

Error Client::Disconnect() { return closeConnection(true); }

Error Client::Close() {
  if (!done_->Close()) return Error();
  // Cancels a token request or dial in progress. Disconnect does not do this; it relies on the
  // check in setConn.
  doneSource_.request_stop();
  return closeConnection(false);
}

// ---- messages ----

void Client::RegisterHandler(const std::string& type, MessageHandler handler) {
  std::unique_lock lk(handlersMux_);
  handlers_[type] = std::move(handler);
}

int64_t Client::ConfigVersion() {
  std::shared_lock lk(configVersionMux_);
  return configVersion_;
}

void Client::setConfigVersion(int64_t version) {
  // Zero and negative values leave the stored version alone. A positive one replaces it even when
  // it is lower.
  if (version <= 0) return;
  {
    std::unique_lock lk(configVersionMux_);
    configVersion_ = version;
  }
  log::Debug("websocket: setting config version to %d", version);
}

void Client::readPumpWithDisconnectDetection(std::shared_ptr<Conn> conn) {
  bool readEnded = false;
  while (!isDone()) {
    Conn::ReadResult r = conn->Read();
    if (r.err) {
      readEnded = true;
      if (isDone()) {
        log::Debug("websocket: connection closed during shutdown");
      } else if (isDisconnectedState()) {
        log::Debug("websocket: connection closed, the client was explicitly disconnected");
      } else if (r.closeCode >= 0 && r.closeCode != kCloseNormal && r.closeCode != kCloseGoingAway &&
                 r.closeCode != kCloseAbnormal) {
        log::Error("websocket: read error: %v", r.err);
      } else {
        log::Debug("websocket: connection closed: %v", r.err);
      }
      break;
    }
    // Any frame counts as a sign of life, not only a pong.
    conn->SetReadDeadline(pongWait_);
    const size_t frameBytes = r.payload.size();
    // The next Read waits until this returns, so a slow handler holds back the frames behind it.
    const size_t textBytes = handleFrame(std::move(r));
    // The frame, its inflated text and the parsed message are gone by now; a large one leaves the
    // allocator holding their pages, which go back to the system here.
    if (std::max(frameBytes, textBytes) >= timing_.releaseMemoryAfter && releaseMemory_) releaseMemory_();
  }
  // A pump that stops because the client is closing leaves the connection to Close, which sends the
  // close frame first: closing it here could cut the socket under that frame. The read loop's own end
  // makes the connection done either way.
  if (readEnded || !isDone()) (void)conn->Close();
  if (!isDone()) reconnect(conn);
}

Error Client::SendMessage(const std::string& type, const json& data) {
  if (isDisconnectedState()) return Error::New("not connected", ErrorKind::kClosed);
  auto conn = getConn();
  if (!conn) return Error::New("not connected", ErrorKind::kClosed);
  log::Debug("websocket: Sending message: %s, data: %+v", type, base::EncodeJSON(redactLogValue(data)));
  // Encoded before the lock is taken, so writeMux_ is held for the write alone. The log line above
  // gets the redacted data, the frame the full data.
  std::string frame = EncodeOutboundFrame(type, data);
  std::lock_guard w(writeMux_);
  return conn->WriteText(frame, timing_.writeTimeout);
}

void Client::StartPingMonitor() {
  std::lock_guard g(pingStartedMux_);
  if (pingStarted_) return;
  pingStarted_ = true;
  // Each start gets a fresh signal, and the task keeps its own copy. After a quick stop and start,
  // the old monitor still sees its closed signal and ends instead of running beside the new one.
  pingDone_ = std::make_shared<Signal>(hub_);
  auto pingDone = pingDone_;
  tasks_.Go([this, pingDone] {
    // The first ping goes out at once; the monitor waits a full interval before the next.
    sendPing();
    pingMonitor(pingDone);
  });
}

void Client::pingMonitor(std::shared_ptr<Signal> pingDone) {
  auto ended = [&] { return pingDone->ClosedLocked() || done_->ClosedLocked(); };
  // Pings follow a fixed schedule, and missed slots are dropped. With a 30 s interval, if the ping
  // due at 30 s blocks until 100 s, one goes out at once and the next is due at 120 s.
  // pingInterval_ must be positive, or the catch-up loop would not end.
  async::TimePoint next = clock_->Now() + pingInterval_;
  for (;;) {
    {
      std::unique_lock lk(hub_->mu);
      while (!ended() && clock_->Now() < next) clock_->WaitFor(lk, hub_->cv, next - clock_->Now(), ended);
      if (ended()) return;
    }
    while (next <= clock_->Now()) next += pingInterval_;
    sendPing();
  }
}

void Client::stopPingMonitor() {
  std::lock_guard g(pingStartedMux_);
  if (!pingStarted_) return;
  pingDone_->Close();
  pingStarted_ = false;
}

void Client::sendPing() {
  if (isDisconnectedState()) return;
  auto conn = getConn();
  if (!conn) return;
  {
    std::shared_lock pl(processingMux_);
    // A ping skipped here is not made up later; the next one comes with the following interval.
    if (processingMessage_) {
      log::Debug("websocket: Skipping ping, message is being processed");
      return;
    }
  }
  int64_t version = ConfigVersion();
  json data = json::object();
  data["timestamp"] = std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count();
  data["userToken"] = getUserToken();
  // Provider entries are merged last, so one named "timestamp" or "userToken" replaces the value
  // set above. A result that is not an object is ignored.
  if (getPingData_) {
    json extra = getPingData_();
    if (extra.is_object())
      for (auto it = extra.begin(); it != extra.end(); ++it) data[it.key()] = it.value();
  }
  log::Debug("websocket: Sending ping (configVersion=%d)", version);
  Error err;
  {
    std::lock_guard w(writeMux_);
    err = conn->WriteText(EncodeOutboundFrame("client/ping", data, version), timing_.writeTimeout);
    // The text ping above is the one the server answers; a connection that fails the control ping
    // fails the next read or write as well, and is handled there.
    if (!err) (void)conn->WritePing(timing_.writeTimeout);
  }
  if (err && !isDone()) {
    log::Error("websocket: Ping failed: %v", err);
    // Called after writeMux_ is released. If the read pump has already reported this connection,
    // the call does nothing.
    reconnect(conn);
  }
}

}  // namespace tavren::websocket
