/*
 * Turns asynchronous Beast WebSocket operations into blocking calls: a caller posts work to the
 * io_context and waits on a promise that the completion handler fulfils. Dial picks a plain or TLS
 * stream, and a coroutine then resolves, connects, tunnels through a proxy if one is set, does TLS
 * and upgrades to WebSocket. The same object then serves reads and writes. Callers and the io
 * thread share closed_; Close, Abort and both timers set it and close the socket, which is how
 * pending operations are ended. Another thread must be running the io_context, or the waits never
 * return.
 */
#include "daemon/internal/websocket/conn.h"

#include <arpa/inet.h>

#include <atomic>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/http/proxy_tunnel.h"
#include "platform/http/tls.h"

namespace tavren::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Expects a failed code: a zero ec would still come out as a kIO error. An aborted operation and a
// bad descriptor both mean that the socket was closed on this side.
Error FromErrorCode(const error_code& ec) {
  if (ec == beast::error::timeout) return Error::New("i/o timeout", ErrorKind::kTimeout);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return Error::New("use of closed network connection", ErrorKind::kClosed);
  if (ec == ws::error::closed) return Error::New("websocket: close sent", ErrorKind::kClosed);
  return Error::New(ec.message(), ErrorKind::kIO);
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Completion handlers capture a shared_ptr to the connection, so it outlives its pending
// operations. It must already be owned by a shared_ptr when a method is called.
template <class NextLayer>
class ConnImpl : public Conn, public std::enable_shared_from_this<ConnImpl<NextLayer>> {
 public:
  // The TLS context must outlive the stream, so it is built first.
  ConnImpl(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> tls)
      : ex_(ex), tls_(std::move(tls)), ws_(MakeStream(ex, tls_.get())), readTimer_(ex), writeTimer_(ex) {}

  ws::stream<NextLayer>& stream() { return ws_; }
  asio::any_io_executor executor() { return ex_; }

  ReadResult Read() override {
    struct Out {
      error_code ec;
      bool binary = false;
      int closeCode = -1;
      std::string closeReason;
    };
    auto buf = std::make_shared<beast::flat_buffer>();
    auto out = std::make_shared<Out>();
    auto self = this->shared_from_this();
    Await([self, buf, out](std::function<void()> done) {
      self->ws_.async_read(*buf, [self, buf, out, done](error_code ec, size_t) {
        out->ec = ec;
        out->binary = self->ws_.got_binary();
        // The stream's close reason is only meaningful after this error. Otherwise closeCode stays
        // -1, which is how the code below tells that no close frame came.
        if (ec == ws::error::closed) {
          out->closeCode = self->ws_.reason().code;
          const auto& why = self->ws_.reason().reason;
          out->closeReason.assign(why.data(), why.size());
        }
        done();
      });
    });
    ReadResult r;
    if (out->ec) {
      r.closeCode = out->closeCode;
      if (out->closeCode >= 0) {
        // Code 1000 with reason "bye" gives "websocket: close 1000: bye"; without a reason it
        // gives "websocket: close 1000".
        r.err = out->closeReason.empty()
                    ? base::KindErrorf(ErrorKind::kClosed, "websocket: close %d", out->closeCode)
                    : base::KindErrorf(ErrorKind::kClosed, "websocket: close %d: %s", out->closeCode, out->closeReason);
      } else if (out->ec == beast::error::timeout || (closed_.load() && deadlinePassed_.load())) {
        // An expired read deadline closes the socket, so the read itself fails with some other
        // code. Testing the flags before the EOF branch keeps that from being reported as closure
        // 1006.
        r.err = Error::New("i/o timeout", ErrorKind::kTimeout);
      } else if (out->ec == asio::error::eof || out->ec == asio::ssl::error::stream_truncated ||
                 out->ec == asio::error::connection_reset) {
        // The peer went away without a close frame: an abnormal closure.
        r.closeCode = 1006;
        r.err = Error::New("websocket: close 1006 (abnormal closure): unexpected EOF", ErrorKind::kClosed);
      } else {
        r.err = FromErrorCode(out->ec);
      }
      return r;
    }
    r.binary = out->binary;
    r.payload = beast::buffers_to_string(buf->data());
    return r;
  }

  Error WriteText(std::string_view text, Duration timeout) override {
    // asio::buffer does not own its bytes, so the copy is kept alive by the completion handler
    // until the write ends.
    auto data = std::make_shared<std::string>(text);
    return WriteOp(timeout, [data](std::shared_ptr<ConnImpl> self, std::function<void(error_code)> done) {
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(*data), [data, done](error_code ec, size_t) { done(ec); });
    });
  }

  // Success means that the ping was sent, not that it was answered; the pong reaches the handler
  // while a Read is running.
  Error WritePing(Duration timeout) override {
    return WriteOp(timeout, [](std::shared_ptr<ConnImpl> self, std::function<void(error_code)> done) {
      self->ws_.async_ping({}, [done](error_code ec) { done(ec); });
    });
  }

  // The wait covers both sending the close frame and receiving the peer's. Running out of time is
  // not reported as an error.
  Error WriteClose(uint16_t code, Duration wait) override {
    auto p = std::make_shared<std::promise<error_code>>();
    auto fut = p->get_future();
    auto self = this->shared_from_this();
    asio::post(ex_, [self, p, code] {
      self->ws_.async_close(ws::close_reason(code), [p](error_code ec) { p->set_value(ec); });
    });
    if (fut.wait_for(wait) != std::future_status::ready) {
      // No answer in time: closing the socket ends the close handshake too.
      (void)Close();  // the handshake already failed; the socket goes either way
      fut.wait();
      return Error();
    }
    error_code ec = fut.get();
    // Both exceptions count as a finished close: the handshake completed, or the peer dropped the
    // connection instead of answering.
    if (ec && ec != ws::error::closed && ec != asio::error::eof) return FromErrorCode(ec);
    return Error();
  }

  Error Close() override {
    // Only the first closer does the work. A later call returns at once, possibly before the
    // socket is actually closed.
    if (closed_.exchange(true)) return Error();
    auto self = this->shared_from_this();
    auto p = std::make_shared<std::promise<void>>();
    auto fut = p->get_future();
    asio::post(ex_, [self, p] {
      self->CloseOnIo();
      p->set_value();
    });
    fut.wait();
    return Error();
  }

  // Returns without waiting. Each call replaces the previous deadline: 60 s set at second 0 and
  // again at second 50 expires at second 110. A successful read does not clear it, and expiry
  // closes the whole connection, so writes fail too.
  void SetReadDeadline(Duration d) override {
    auto self = this->shared_from_this();
    asio::post(ex_, [self, d] {
      if (self->closed_.load()) return;
      self->readTimer_.expires_after(d);
      // A strong pointer here would keep an abandoned connection alive until the timer fired.
      std::weak_ptr<ConnImpl> weak = self;
      self->readTimer_.async_wait([weak](error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) {
          // Set before the socket is closed, so that the read this ends already finds both flags.
          s->deadlinePassed_ = true;
          s->closed_ = true;
          s->CloseOnIo();
        }
      });
    });
  }

  void SetPongHandler(std::function<void()> fn) override {
    auto self = this->shared_from_this();
    auto p = std::make_shared<std::promise<void>>();
    auto fut = p->get_future();
    asio::post(ex_, [self, p, fn = std::move(fn)] {
      // Beast has one callback for ping, pong and close frames, hence the filter. Setting it again
      // replaces the earlier handler, and an empty fn is accepted.
      self->ws_.control_callback([fn](ws::frame_type kind, beast::string_view) {
        if (kind == ws::frame_type::pong && fn) fn();
      });
      p->set_value();
    });
    fut.wait();
  }

  // Runs on the io thread.
  void CloseOnIo() {
    // Takes the shutdown error and ignores it, because the socket may be unconnected or already
    // closed, and the overload without ec would throw. No close frame is sent; pending operations
    // complete with an error.
    error_code ec;
    readTimer_.cancel();
    writeTimer_.cancel();
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  // Marks the connection closed and closes the socket from any thread, without waiting.
  void Abort() {
    closed_ = true;
    auto self = this->shared_from_this();
    asio::post(ex_, [self] { self->CloseOnIo(); });
  }

 private:
  // Static because it runs in the constructor's initializer list. For a plain stream tls is null
  // and is not dereferenced.
  static ws::stream<NextLayer> MakeStream(asio::any_io_executor ex, asio::ssl::context* tls) {
    if constexpr (std::is_same_v<NextLayer, TlsStream>) {
      return ws::stream<NextLayer>(ex, *tls);
    } else {
      return ws::stream<NextLayer>(ex);
    }
  }

  // Runs op on the io thread and waits for its completion.
  void Await(std::function<void(std::function<void()>)> op) {
    // op must call its callback exactly once: without a call the caller waits forever, and a
    // second one makes set_value throw. The promise is shared because std::function needs a
    // copyable callable.
    auto p = std::make_shared<std::promise<void>>();
    auto fut = p->get_future();
    asio::post(ex_, [op, p] { op([p] { p->set_value(); }); });
    fut.wait();
  }

  // Starts op with writeTimer_ as its limit. There is one such timer, so overlapping writes would
  // cancel each other's limit. A write that times out closes the connection for the reader as
  // well.
  template <class Op>
  Error WriteOp(Duration timeout, Op op) {
    if (closed_.load()) return Error::New("use of closed network connection", ErrorKind::kClosed);
    auto ec = std::make_shared<error_code>();
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    auto self = this->shared_from_this();
    Await([self, ec, timedOut, timeout, op](std::function<void()> done) {
      self->writeTimer_.expires_after(timeout);
      std::weak_ptr<ConnImpl> weak = self;
      self->writeTimer_.async_wait([weak, timedOut](error_code e) {
        if (e) return;
        if (auto s = weak.lock()) {
          *timedOut = true;
          s->closed_ = true;
          s->CloseOnIo();
        }
      });
      op(self, [self, ec, done](error_code e) {
        // Left armed, the timer would later close a healthy connection.
        self->writeTimer_.cancel();
        *ec = e;
        done();
      });
    });
    // Checked first, since the write that the timer aborted would otherwise be reported as a
    // closed connection.
    if (*timedOut) return Error::New("i/o timeout", ErrorKind::kTimeout);
    if (*ec) return FromErrorCode(*ec);
    return Error();
  }

  asio::any_io_executor ex_;
  // Members are destroyed in reverse order of declaration, so this must stay above ws_.
  std::shared_ptr<asio::ssl::context> tls_;
  ws::stream<NextLayer> ws_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> deadlinePassed_{false};
};

// Written by the coroutine and read by DialWith once its promise is fulfilled, so it needs no
// lock. A ready-made err takes precedence over ec.
struct DialState {
  error_code ec;
  Error err;
  int status = 0;
};

// Beast's own bound on a response head, which the proxy's answer has always been held to here.
constexpr uint32_t kProxyAnswerHeadLimit = 8 << 10;

// Sends CONNECT host:port to the proxy and checks for a 2xx answer.
asio::awaitable<void> ProxyConnect(beast::tcp_stream& stream, const DialTarget& t, DialState& st) {
  const tavren::http::TunnelAnswer answer =
      co_await tavren::http::OpenProxyTunnel(stream, *t.proxy, t.host, t.port, kProxyAnswerHeadLimit);
  st.ec = answer.ec;
  if (!answer.ec && !answer.Opened()) st.err = answer.Refusal(ErrorKind::kUnavailable);
}

// The parameters are taken by value so that the coroutine frame owns them across suspensions. A
// failed step leaves its cause in st and returns early.
template <class NextLayer>
asio::awaitable<void> DialCoro(std::shared_ptr<ConnImpl<NextLayer>> c, DialTarget t, std::shared_ptr<DialState> st) {
  auto& wsStream = c->stream();
  auto& tcpStream = beast::get_lowest_layer(wsStream);
  // One limit for the whole sequence, which no step here renews: of 45 s, a connect that takes 30
  // s leaves 15 s.
  tcpStream.expires_after(t.handshakeTimeout);

  tcp::resolver resolver(c->executor());
  // With a proxy, only the proxy's name is resolved here; the target's host and port are handed to
  // the proxy in the CONNECT request.
  std::string connectHost = t.proxy ? t.proxy->host : t.host;
  uint16_t connectPort = t.proxy ? t.proxy->port : t.port;
  auto endpoints = co_await resolver.async_resolve(connectHost, std::to_string(connectPort),
                                                   asio::redirect_error(asio::use_awaitable, st->ec));
  if (st->ec) co_return;
  co_await tcpStream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, st->ec));
  if (st->ec) co_return;
  if (t.proxy) {
    co_await ProxyConnect(tcpStream, t, *st);
    if (st->ec || st->err) co_return;
  }

  if constexpr (std::is_same_v<NextLayer, TlsStream>) {
    // Uses the target's host even behind a proxy, because by now the tunnel leads to the target.
    tavren::http::PrepareClientTls(wsStream.next_layer().native_handle(), t.host, t.skipVerify);
    co_await wsStream.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                   asio::redirect_error(asio::use_awaitable, st->ec));
    if (st->ec) co_return;
  }

  wsStream.set_option(ws::stream_base::decorator([](ws::request_type& req) { req.erase(bhttp::field::user_agent); }));
  wsStream.read_message_max(t.readMessageMax);
  ws::response_type res;
  co_await wsStream.async_handshake(res, t.hostHeader, t.target, asio::redirect_error(asio::use_awaitable, st->ec));
  if (st->ec) {
    // Only a declined upgrade has an HTTP status to report; other failures leave it at 0.
    if (st->ec == ws::error::upgrade_declined) st->status = res.result_int();
    co_return;
  }
  // Without this the handshake limit would go on to end reads on the open connection. From here
  // on, readTimer_ and writeTimer_ set the limits.
  tcpStream.expires_never();
}

template <class NextLayer>
DialResult DialWith(asio::io_context& io, const DialTarget& t, std::stop_token stop,
                    std::shared_ptr<asio::ssl::context> tls) {
  auto conn = std::make_shared<ConnImpl<NextLayer>>(io.get_executor(), tls);
  auto st = std::make_shared<DialState>();
  auto p = std::make_shared<std::promise<void>>();
  auto fut = p->get_future();
  // If stop was already requested, Abort runs right here. Leaving the function unregisters the
  // callback, so later stop requests do not touch the returned connection.
  std::stop_callback onStop(stop, [conn] { conn->Abort(); });
  asio::co_spawn(io, DialCoro<NextLayer>(conn, t, st), [p, st](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        st->err = base::KindErrorf(ErrorKind::kIO, "%s", ex.what());
      }
    }
    // Must run on failure too, or the wait below never ends.
    p->set_value();
  });
  fut.wait();
  DialResult r;
  r.status = st->status;
  // A stop is tested before ec because aborting surfaces there as a closed connection. It also
  // wins over a dial that has just succeeded, whose socket Abort may already have closed.
  if (st->err) {
    r.err = st->err;
  } else if (stop.stop_requested()) {
    r.err = Error::New("dial canceled", ErrorKind::kCanceled);
  } else if (st->ec) {
    if (st->ec == ws::error::upgrade_declined)
      r.err = base::KindErrorf(ErrorKind::kIO, "websocket: bad handshake (status %d)", st->status);
    else r.err = FromErrorCode(st->ec);
  }
  if (r.err) {
    (void)conn->Close();  // the failed dial is what gets reported
    return r;
  }
  r.conn = conn;
  return r;
}

}  // namespace

DialResult Dial(asio::io_context& io, const DialTarget& target, std::stop_token stop) {
  if (!target.secure) return DialWith<PlainStream>(io, target, stop, nullptr);
  return DialWith<TlsStream>(io, target, stop, tavren::http::NewClientTlsContext(target.skipVerify));
}

}  // namespace tavren::websocket
