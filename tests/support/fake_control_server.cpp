/*
 * Runs a scriptable HTTP and WebSocket server on one background io thread. Each accepted
 * connection is either parked unanswered or carries one request, after a TLS handshake if enabled;
 * Serve routes it to the test's handler, the token reply, a WebSocket session or a 404. Settings
 * and records are shared with test threads under mu, and each new record is followed by a notify
 * that wakes the Wait methods. Live sessions and parked sockets belong to the io thread instead,
 * so test calls that touch them go through RunOnIo and block until it has run their work.
 */
#include "tests/support/fake_control_server.h"
#include "tests/support/asio_redirect.h"
#include "tests/support/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tavren::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using nlohmann::json;

namespace {

// Decodes '+' to a space and "%41" to 'A'. A '%' with fewer than two characters after it is kept
// as it stands: in "a%4" the index is 1 and 1 + 2 is not below 3. The two characters are expected
// to be hex digits, since stoi throws when it finds no number.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

HttpRequestRecord Record(const bhttp::request<bhttp::string_body>& req) {
  HttpRequestRecord r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) {
    std::string_view rest = std::string_view(r.target).substr(q + 1);
    // "a=1&b" gives ("a", "1") and ("b", ""). Names and values are decoded after the split, so an
    // escaped '&' or '=' stays inside its value. A trailing '&' leaves rest empty and adds no
    // pair.
    while (!rest.empty()) {
      auto amp = rest.find('&');
      auto part = rest.substr(0, amp);
      auto eq = part.find('=');
      r.query.emplace_back(Unescape(part.substr(0, eq)),
                           eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Assignment keeps one value per name: when a header is repeated, the last one wins.
    r.headers[name] = std::string(f.value());
  }
  r.body = req.body();
  return r;
}

// A self-signed certificate for 127.0.0.1 and localhost, made fresh for each server; returns its PEM.
std::string UseSelfSignedCertificate(asio::ssl::context& ctx) {
  TestCertificate cert = MakeTestCertificate();
  ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  return cert.cert_pem;
}

}  // namespace

std::string GzipCompress(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
  // ones.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case for this stream, so a single deflate call with Z_FINISH can
  // write everything; the string is then cut to the bytes produced.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Hides the stream type, so that one map and the test-facing send and drop calls handle TLS and
// plain sessions alike.
struct SessionBase {
  virtual ~SessionBase() = default;
  int id = 0;
  // All on the io thread.
  virtual void Enqueue(std::string payload, bool binary) = 0;
  virtual void EnqueueClose(uint16_t code) = 0;
  virtual void Drop() = 0;
};

// mu guards the scripted settings and the records, apart from the members marked as io thread
// only. opts, port and certPem are set before the thread starts and not changed later, so they are
// read without the lock.
struct FakeControlServer::Impl {
  Options opts;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  int tokenStatus = 200;
  std::string tokenBody;
  std::optional<json> tokenReply;
  json relays = json::array();
  int issued = 0;
  // Holds the tokens an upgrade may present under requireIssued; fixed and raw token replies add
  // nothing here.
  std::set<std::string> validTokens;
  std::string lastToken;
  int upgradeStatus = 0;
  bool requireIssued = false;
  bool stall = false;
  std::map<std::string, Reply> replies;
  HttpHandler httpHandler;
  std::vector<HttpRequestRecord> httpRequests;
  std::string certPem;
  std::vector<HttpRequestRecord> tokenRequests;
  std::vector<HttpRequestRecord> upgrades;
  std::vector<WsMessageRecord> received;
  size_t sessionsAccepted = 0;
  size_t pings = 0;
  size_t closeFrames = 0;
  std::vector<int> closeCodes;
  size_t stalledCount = 0;
  std::map<int, std::shared_ptr<SessionBase>> sessions;  // io thread only
  // Mirrors the size of sessions under mu, because test threads may not read the map itself.
  size_t openSessions = 0;
  // Owning the sockets keeps them open; letting them go would close the connection and the peer
  // would no longer see a silent server.
  std::vector<std::shared_ptr<tcp::socket>> stalled;          // io thread only
  std::vector<std::weak_ptr<beast::tcp_stream>> httpStreams;  // io thread only

  // Called after mu is released, so a woken waiter can take it straight away to recheck its
  // condition.
  void Notify() { cv.notify_all(); }

  asio::awaitable<void> Accept() {
    for (;;) {
      error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(Redirect(ec));
      if (ec) co_return;
      // The flag is copied out so that mu is not held across a co_await. It is checked before the
      // TLS handshake, so a stalled TLS client does not get even a handshake answer.
      bool st;
      {
        std::lock_guard g(mu);
        st = stall;
      }
      if (st) {
        stalled.push_back(std::make_shared<tcp::socket>(std::move(sock)));
        {
          std::lock_guard g(mu);
          stalledCount++;
        }
        Notify();
        continue;
      }
      if (opts.tls) {
        asio::co_spawn(io, ServeTls(std::move(sock)), asio::detached);
      } else {
        asio::co_spawn(io, Serve(beast::tcp_stream(std::move(sock))), asio::detached);
      }
    }
  }

  asio::awaitable<void> ServeTls(tcp::socket sock) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), tls);
    error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, Redirect(ec));
    if (ec) co_return;
    co_await Serve(std::move(stream));
  }

  // The caller must hold mu. A fixed reply is returned as it is, leaving token empty and issuing
  // nothing; otherwise the counter goes up first, so the first token is "token-1".
  json TokenReplyBody(std::string& token) {
    if (tokenReply) return *tokenReply;
    token = "token-" + std::to_string(++issued);
    validTokens.insert(token);
    lastToken = token;
    return json{{"code", 0}, {"data", {{"token", token}, {"relays", relays}, {"serverVersion", "test"}}}};
  }

  // Handles a single request, then the connection ends or becomes a WebSocket session. The handler
  // is asked before the built-in routes, but not for upgrades. The token route matches the last 17
  // characters of the path, so "/base/api/client/token" matches from index 5; the length test
  // before it keeps the unsigned subtraction from wrapping.
  template <class Stream>
  asio::awaitable<void> Serve(Stream stream) {
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    error_code ec;
    co_await bhttp::async_read(stream, buf, req, Redirect(ec));
    if (ec) co_return;
    HttpRequestRecord rec = Record(req);

    if (!ws::is_upgrade(req)) {
      HttpHandler handler;
      {
        std::lock_guard g(mu);
        // Copied so it can run without mu: the handler may then call the methods that lock mu, and
        // OnHttp may replace it meanwhile.
        handler = httpHandler;
      }
      std::optional<HttpReplySpec> answer;
      if (handler) answer = handler(rec);
      if (answer) {
        {
          std::lock_guard g(mu);
          // Recorded before the reply is written, so a client that has its answer can already find
          // the request in HttpRequests.
          httpRequests.push_back(rec);
        }
        Notify();
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer->status), req.version()};
        for (const auto& [k, v] : answer->headers) res.set(k, v);
        res.body() = answer->body;
        res.keep_alive(false);
        res.prepare_payload();
        co_await bhttp::async_write(stream, res, Redirect(ec));
        // Closes the TCP socket without a TLS shutdown exchange; the Content-Length from
        // prepare_payload has already told the client where the body ends.
        beast::get_lowest_layer(stream).close();
        co_return;
      }
    }

    // The endpoint may carry a path of its own in front.
    if (rec.path.size() >= 17 && rec.path.compare(rec.path.size() - 17, 17, "/api/client/token") == 0) {
      bhttp::response<bhttp::string_body> res;
      {
        std::lock_guard g(mu);
        tokenRequests.push_back(rec);
        res.result(tokenStatus);
        if (tokenStatus == 200) {
          // A raw body takes precedence over the fixed reply and over issuing a token, so it also
          // leaves LastIssuedToken as it was.
          if (!tokenBody.empty()) {
            res.body() = tokenBody;  // a raw reply, well-formed or not
          } else {
            std::string token;
            res.body() = TokenReplyBody(token).dump();
          }
          res.set(bhttp::field::content_type, "application/json");
        } else {
          res.body() = tokenBody;
        }
      }
      Notify();
      res.keep_alive(false);
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, Redirect(ec));
      beast::get_lowest_layer(stream).close();
      co_return;
    }

    // Unlike the token route this needs the exact path. A plain GET of it, or an upgrade on
    // another path, falls through to the 404.
    if (rec.path == "/api/ws" && ws::is_upgrade(req)) {
      int refuse = 0;
      {
        std::lock_guard g(mu);
        upgrades.push_back(rec);
        refuse = upgradeStatus;
        // A scripted status wins over the token check. If the query repeats "token", the last one
        // counts; a request without it is refused too, as issued tokens all start with "token-".
        if (!refuse && requireIssued) {
          std::string token;
          for (auto& [k, v] : rec.query)
            if (k == "token") token = v;
          if (!validTokens.count(token)) refuse = 401;
        }
      }
      Notify();
      if (refuse) {
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(refuse), req.version()};
        res.body() = "refused";
        res.keep_alive(false);
        res.prepare_payload();
        co_await bhttp::async_write(stream, res, Redirect(ec));
        beast::get_lowest_layer(stream).close();
        co_return;
      }
      co_await RunWebSocket<Stream>(std::move(stream), std::move(req));
      co_return;
    }

    bhttp::response<bhttp::string_body> res{bhttp::status::not_found, req.version()};
    res.body() = "not found";
    res.keep_alive(false);
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, Redirect(ec));
  }

  // One WebSocket connection with its outgoing queue. Beast allows one write at a time on a
  // stream, so replies, pushed frames and close frames go through the queue, and a single Writer
  // sends them in order.
  template <class Stream>
  struct WsSession : SessionBase, std::enable_shared_from_this<WsSession<Stream>> {
    Impl* server;
    ws::stream<Stream> wsock;
    struct Out {
      std::string payload;
      bool binary = false;
      bool close = false;
      uint16_t code = 1000;
    };
    std::deque<Out> queue;
    bool writing = false;
    bool closed = false;

    WsSession(Impl* s, Stream&& stream) : server(s), wsock(std::move(stream)) {}

    void Enqueue(std::string payload, bool binary) override {
      queue.push_back(Out{std::move(payload), binary});
      Pump();
    }
    void EnqueueClose(uint16_t code) override {
      queue.push_back(Out{"", false, true, code});
      Pump();
    }
    // Sets closed first so that no further write starts. The pending read then fails, and
    // RunWebSocket removes the session from the map; Drop leaves the map alone, so callers can
    // loop over it while dropping.
    void Drop() override {
      closed = true;
      error_code ec;
      beast::get_lowest_layer(wsock).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(wsock).close();
    }
    void Pump() {
      if (writing || closed) return;
      // Set here and not in Writer, so that a second Enqueue before Writer first runs cannot start
      // another one.
      writing = true;
      asio::co_spawn(wsock.get_executor(), Writer(this->shared_from_this()), asio::detached);
    }
    // Takes the session by shared pointer because the coroutine can outlast the map entry; the
    // copy in its frame keeps the stream alive across each await.
    static asio::awaitable<void> Writer(std::shared_ptr<WsSession> self) {
      while (!self->queue.empty() && !self->closed) {
        // Moved into the coroutine frame, since async_write needs the payload to stay in place
        // until it completes while the queue may change.
        Out m = std::move(self->queue.front());
        self->queue.pop_front();
        error_code ec;
        if (m.close) {
          co_await self->wsock.async_close(ws::close_reason(m.code), Redirect(ec));
        } else {
          self->wsock.binary(m.binary);
          co_await self->wsock.async_write(asio::buffer(m.payload), Redirect(ec));
        }
        if (ec) break;
      }
      // No await lies between finding the queue empty and this line, so on the single io thread no
      // message can slip in and be left without a writer.
      self->writing = false;
    }
  };

  template <class Stream>
  asio::awaitable<void> RunWebSocket(Stream stream, bhttp::request<bhttp::string_body> req) {
    // Turns off the TCP stream's own timeout, so an idle session is not cut.
    beast::get_lowest_layer(stream).expires_never();
    auto session = std::make_shared<WsSession<Stream>>(this, std::move(stream));
    // Capturing the shared pointer instead would make the session own itself through its callback,
    // and it would not be freed.
    auto* raw = session.get();  // the callback lives inside the session
    // Beast calls this from within a read, so pings and close frames are counted while the loop
    // below is reading. Other control frames just cause a harmless notify.
    session->wsock.control_callback([this, raw](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::ping) {
        std::lock_guard g(mu);
        pings++;
      } else if (kind == ws::frame_type::close) {
        std::lock_guard g(mu);
        closeFrames++;
        closeCodes.push_back(raw->wsock.reason().code);
      }
      Notify();
    });
    error_code ec;
    co_await session->wsock.async_accept(req, Redirect(ec));
    if (ec) co_return;
    {
      std::lock_guard g(mu);
      // Ids start at 1. No await separates the count from the insert below, so a Send posted by a
      // test that has seen the new count finds the session in the map.
      session->id = static_cast<int>(++sessionsAccepted);
      openSessions++;
    }
    sessions[session->id] = session;
    Notify();
    for (;;) {
      beast::flat_buffer buf;
      co_await session->wsock.async_read(buf, Redirect(ec));
      if (ec) break;
      WsMessageRecord rec;
      rec.session = session->id;
      rec.raw = beast::buffers_to_string(buf.data());
      // A payload that is not JSON, such as a compressed binary frame, is still recorded: raw is
      // kept, and the fields not reached before the exception stay at their defaults.
      try {
        json j = json::parse(rec.raw);
        rec.type = j.value("type", "");
        if (j.contains("data")) rec.data = j["data"];
        if (j.contains("configVersion")) {
          rec.hasConfigVersion = true;
          rec.configVersion = j["configVersion"].get<int64_t>();
        }
      } catch (const std::exception&) {
      }
      Reply reply;
      {
        std::lock_guard g(mu);
        received.push_back(rec);
        // The reply is copied out and called without mu, so it may use the methods that lock it.
        // The message is already in received by then, so a test can see it before the answer goes
        // out.
        if (auto it = replies.find(rec.type); it != replies.end()) reply = it->second;
      }
      Notify();
      if (reply) {
        if (auto out = reply(rec)) session->Enqueue(out->dump(), false);
      }
    }
    // Stops a Writer that still has queued messages; it holds its own reference, so erasing the
    // map entry does not destroy the session under it.
    session->closed = true;
    sessions.erase(session->id);
    {
      std::lock_guard g(mu);
      openSessions--;
    }
    Notify();
  }

  // Runs f on the io thread and waits for it, which is why the lambdas may capture by reference.
  // Calling it on the io thread itself, for example from a Reply or HttpHandler that uses Send,
  // would wait forever.
  template <class F>
  void RunOnIo(F f) {
    std::promise<void> p;
    asio::post(io, [&] {
      f();
      p.set_value();
    });
    p.get_future().wait();
  }

  // pred runs with mu held, so it must read the fields directly; a public getter would lock mu a
  // second time. On timeout the result is pred's last value.
  bool Wait(const std::function<bool()>& pred, Ms timeout) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, pred);
  }
};

FakeControlServer::FakeControlServer() : FakeControlServer(Options{}) {}

FakeControlServer::FakeControlServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = options;
  if (options.tls) impl_->certPem = UseSelfSignedCertificate(impl_->tls);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
  impl_->acceptor.open(ep.protocol());
  // Must precede bind: it lets a test start a server again on a fixed port while old connections
  // still linger there.
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, so that run() finds work and does not return at once.
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakeControlServer::~FakeControlServer() {
  // Sockets are closed on the thread that uses them. The stop then ends run() even if an exchange
  // is unfinished, and the join must come before Impl is freed, since the coroutines use it.
  impl_->RunOnIo([this] {
    error_code ec;
    impl_->acceptor.close(ec);
    for (auto& [id, s] : impl_->sessions) s->Drop();
    for (auto& s : impl_->stalled) s->close(ec);
  });
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t FakeControlServer::Port() const { return impl_->port; }

std::string FakeControlServer::Endpoint(const std::string& path) const {
  return std::string(impl_->opts.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void FakeControlServer::SetTokenStatus(int status, std::string body) {
  std::lock_guard g(impl_->mu);
  impl_->tokenStatus = status;
  impl_->tokenBody = std::move(body);
}
// An empty optional goes back to issuing tokens.
void FakeControlServer::SetTokenReply(std::optional<json> body) {
  std::lock_guard g(impl_->mu);
  impl_->tokenReply = std::move(body);
}
void FakeControlServer::SetRelays(json relays) {
  std::lock_guard g(impl_->mu);
  impl_->relays = std::move(relays);
}
std::string FakeControlServer::LastIssuedToken() {
  std::lock_guard g(impl_->mu);
  return impl_->lastToken;
}
void FakeControlServer::SetUpgradeStatus(int status) {
  std::lock_guard g(impl_->mu);
  impl_->upgradeStatus = status;
}
void FakeControlServer::RequireIssuedToken(bool require) {
  std::lock_guard g(impl_->mu);
  impl_->requireIssued = require;
}
// Affects later upgrades while RequireIssuedToken is on; open sessions stay. The counter is not
// reset, so new tokens differ from the revoked ones.
void FakeControlServer::RevokeTokens() {
  std::lock_guard g(impl_->mu);
  impl_->validTokens.clear();
}
// Turning this off does not revive connections already parked; they stay silent until
// DropConnections or the destructor closes them.
void FakeControlServer::SetStall(bool stall) {
  std::lock_guard g(impl_->mu);
  impl_->stall = stall;
}
// Replaces any earlier reply for the type. The reply runs on the io thread, so it must not block
// or call the sending methods.
void FakeControlServer::OnMessage(const std::string& type, Reply reply) {
  std::lock_guard g(impl_->mu);
  impl_->replies[type] = std::move(reply);
}
// The lambdas outlive this call and so capture by value. A request needs a "data" object, because
// value() throws on other JSON types; inside it a missing siteId counts as 0, and without
// directFor the endpoint is empty.
void FakeControlServer::AnswerRelayRequests(std::string relayEndpoint, uint16_t relayPort,
                                            std::function<std::string(int64_t siteId)> directFor) {
  OnMessage("client/wg/relay", [relayEndpoint, relayPort](const WsMessageRecord& m) -> std::optional<json> {
    return json{{"type", "client/wg/peer/relay"},
                {"data",
                 {{"siteId", m.data.value("siteId", int64_t(0))},
                  {"relayEndpoint", relayEndpoint},
                  {"relayPort", relayPort},
                  {"chainId", m.data.value("chainId", "")}}}};
  });
  OnMessage("client/wg/unrelay", [directFor](const WsMessageRecord& m) -> std::optional<json> {
    int64_t site = m.data.value("siteId", int64_t(0));
    return json{
        {"type", "client/wg/peer/unrelay"},
        {"data",
         {{"siteId", site}, {"endpoint", directFor ? directFor(site) : ""}, {"chainId", m.data.value("chainId", "")}}}};
  });
}

void FakeControlServer::Send(const json& message) { SendRaw(message.dump(), false); }
// Returns once the frame is queued on each open session, not once it is sent. Enqueue takes the
// payload by value, so each session has its own copy.
void FakeControlServer::SendRaw(const std::string& payload, bool binary) {
  impl_->RunOnIo([&] {
    for (auto& [id, s] : impl_->sessions) s->Enqueue(payload, binary);
  });
}
// The close waits its turn behind frames already queued, so messages sent just before it still go
// out first.
void FakeControlServer::SendClose(uint16_t code) {
  impl_->RunOnIo([&] {
    for (auto& [id, s] : impl_->sessions) s->EnqueueClose(code);
  });
}
// OpenSessions drops a little later, when each session's read fails; use WaitForOpenSessions(0) to
// wait for that. StalledConnections is a running total and does not go down.
void FakeControlServer::DropConnections() {
  impl_->RunOnIo([&] {
    for (auto& [id, s] : impl_->sessions) s->Drop();
    error_code ec;
    for (auto& s : impl_->stalled) s->close(ec);
    impl_->stalled.clear();
  });
}

void FakeControlServer::OnHttp(HttpHandler handler) {
  std::lock_guard g(impl_->mu);
  impl_->httpHandler = std::move(handler);
}
std::string FakeControlServer::CertificatePem() const { return impl_->certPem; }
std::vector<HttpRequestRecord> FakeControlServer::HttpRequests() {
  std::lock_guard g(impl_->mu);
  return impl_->httpRequests;
}
std::vector<HttpRequestRecord> FakeControlServer::TokenRequests() {
  std::lock_guard g(impl_->mu);
  return impl_->tokenRequests;
}
std::vector<HttpRequestRecord> FakeControlServer::Upgrades() {
  std::lock_guard g(impl_->mu);
  return impl_->upgrades;
}
std::vector<WsMessageRecord> FakeControlServer::Received() {
  std::lock_guard g(impl_->mu);
  return impl_->received;
}
size_t FakeControlServer::Count(const std::string& type) {
  std::lock_guard g(impl_->mu);
  size_t n = 0;
  for (auto& r : impl_->received)
    if (r.type == type) n++;
  return n;
}
size_t FakeControlServer::SessionsAccepted() {
  std::lock_guard g(impl_->mu);
  return impl_->sessionsAccepted;
}
size_t FakeControlServer::OpenSessions() {
  std::lock_guard g(impl_->mu);
  return impl_->openSessions;
}
size_t FakeControlServer::PingsReceived() {
  std::lock_guard g(impl_->mu);
  return impl_->pings;
}
size_t FakeControlServer::CloseFramesReceived() {
  std::lock_guard g(impl_->mu);
  return impl_->closeFrames;
}

std::vector<int> FakeControlServer::CloseCodes() {
  std::lock_guard g(impl_->mu);
  return impl_->closeCodes;
}
size_t FakeControlServer::StalledConnections() {
  std::lock_guard g(impl_->mu);
  return impl_->stalledCount;
}

// Counts matches from the server's start and over all sessions: with types a, b, a, the second "a"
// is the third record. The match is copied under mu because the vector may grow afterwards. An nth
// of 0 matches nothing and waits out the timeout.
std::optional<WsMessageRecord> FakeControlServer::WaitForMessage(const std::string& type, Ms timeout, size_t nth) {
  std::optional<WsMessageRecord> found;
  impl_->Wait(
      [&] {
        size_t n = 0;
        for (auto& r : impl_->received)
          if (r.type == type && ++n == nth) {
            found = r;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}
bool FakeControlServer::WaitForTokenRequests(size_t n, Ms timeout) {
  return impl_->Wait([&] { return impl_->tokenRequests.size() >= n; }, timeout);
}
bool FakeControlServer::WaitForUpgrades(size_t n, Ms timeout) {
  return impl_->Wait([&] { return impl_->upgrades.size() >= n; }, timeout);
}
bool FakeControlServer::WaitForSessions(size_t n, Ms timeout) {
  return impl_->Wait([&] { return impl_->sessionsAccepted >= n; }, timeout);
}
// Compares for equality, unlike the running totals of the other waits, so that a test can wait for
// the count to fall to 0.
bool FakeControlServer::WaitForOpenSessions(size_t n, Ms timeout) {
  return impl_->Wait([&] { return impl_->openSessions == n; }, timeout);
}
bool FakeControlServer::WaitForCloseFrames(size_t n, Ms timeout) {
  return impl_->Wait([&] { return impl_->closeFrames >= n; }, timeout);
}
// Polls every 5 ms without holding mu, so pred may call the getters or check state outside the
// server, which sends no notify. The last call after the deadline means even a zero timeout checks
// once.
bool FakeControlServer::WaitUntil(const std::function<bool()>& pred, Ms timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(Ms(5));
  }
  return pred();
}

}  // namespace tavren::testsupport
