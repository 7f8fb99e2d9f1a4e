/*
 * Performs one HTTP/1.1 request over a fresh connection and blocks the calling thread until it
 * ends. The request is checked, its proxy chosen and the host to dial resolved first; then a
 * coroutine on a private io_context connects, opens a proxy tunnel and TLS where needed, writes
 * the request and reads the reply. These steps share one Call object, which holds the sockets, the
 * timers and the outcome. A timer or the stop ends the exchange by closing the socket, and a flag
 * set just before tells BeastPerform which of them did it.
 */
#include "platform/http/beast.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/http/proxy.h"
#include "platform/http/proxy_tunnel.h"
#include "platform/http/resolve.h"
#include "platform/http/tls.h"
#include "platform/http/url.h"
#include "platform/netaddr/hostport.h"

namespace tavren::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// 65536 bytes, applied both to the proxy's answer to CONNECT and to each reply head.
constexpr uint32_t kHeadLimit = 64 << 10;
// ReadHead therefore reads up to nine heads: eight may be interim, and a ninth that still is one
// fails the call.
constexpr int kMaxInterimReplies = 8;  // 1xx answers skipped before the real one
constexpr size_t kReadChunk = 16 << 10;

// Used for methods and header names. An empty string fails, and so do spaces, colons and line
// breaks, which would change how the request line or header is read: "GE T" is refused. The
// unsigned char parameter matters, as isalnum must not get a negative value.
bool IsToken(std::string_view s) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Keeps CR and LF out, since a value such as "1\r\nX-B: 2" would otherwise begin a header line of
// its own. Tab, bytes from 0x80 up and an empty value pass.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

long long Millis(std::chrono::milliseconds d) { return d.count(); }

Error Incomplete(const std::string& why) { return Error::Wrapped(why, ErrIncomplete(), ErrorKind::kIO); }

// What this client does not do; the daemon never asks for it.
Error Unsupported(const Request& req) {
  // Stays null when nothing unsupported is set; with several set, the first in this chain is the
  // one reported.
  const char* what = nullptr;
  if (!req.unixSocket.empty()) what = "a unix socket";
  else if (!req.connectTo.empty()) what = "a connect-to address";
  else if (req.followRedirects) what = "following redirects";
  else if (!req.caFile.empty()) what = "a CA file";
  else if (req.decodeContent) what = "content decoding";
  else if (req.receiveBuffer != 0) what = "a receive buffer size";
  if (!what) return Error();
  return base::KindErrorf(ErrorKind::kInvalid, "HTTP client: %s is not supported", std::string(what));
}

// Compares each trimmed entry of the comma-separated list exactly; a list that names neither
// scheme refuses the request.
bool SchemeAllowed(const Request& req, bool secure) {
  for (const auto& p : base::Split(req.protocols, ","))
    if (base::TrimSpace(p) == (secure ? "https" : "http")) return true;
  return false;
}

// One request in flight: its sockets, timers and how it ended. Lives on the caller's stack; every
// handler runs on the caller's thread inside io.run(), except the stop callback, which only posts.
struct Call {
  // The three references point at objects of BeastPerform and its caller, which must outlive the
  // Call.
  const Request& req;
  const RequestURL& url;
  const std::optional<ProxyURL>& proxy;
  // Declared before the sockets and timers because members are destroyed in reverse order, and
  // those must go before the context they are registered with.
  asio::io_context io{1};
  std::shared_ptr<ssl::context> tlsContext;
  // The constructor fills exactly one of plain and tls, by the URL's scheme; Socket() relies on
  // that when it dereferences plain.
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  asio::steady_timer totalTimer{io};
  asio::steady_timer connectTimer{io};
  // The three outcome flags are needed because a closed socket makes the pending operation fail as
  // well, which would otherwise be reported as a plain I/O error.
  bool totalExpired = false;
  bool connectExpired = false;
  bool canceled = false;
  bool connected = false;
  Error failure;  // why the exchange failed, when it failed for a reason of its own
  Response response;

  Call(const Request& r, const RequestURL& u, const std::optional<ProxyURL>& p) : req(r), url(u), proxy(p) {
    if (u.secure) {
      tlsContext = NewClientTlsContext(!r.verifyTLS);
      tls.emplace(io, *tlsContext);
    } else {
      plain.emplace(io);
    }
  }

  tcp::socket& Socket() { return tls ? tls->next_layer() : *plain; }

  // Closing the socket ends every pending operation with operation_aborted.
  void Abort() {
    // The error_code overload keeps close from throwing. Abort may run more than once:
    // BeastPerform calls it again after a timer or a stop has.
    error_code ec;
    Socket().close(ec);
  }

  void Fail(Error why) {
    // The first reason is kept, so a later consequence cannot hide the cause.
    if (!failure) failure = std::move(why);
  }
  void Fail(const std::string& why) { Fail(Error::New(why, ErrorKind::kIO)); }
};

// Asks the proxy for a tunnel to the target; a 2xx answer opens it.
asio::awaitable<bool> OpenTunnel(Call& c) {
  // Runs on the bare TCP socket, before TLS begins. There are two ways to fail: an error on the
  // way, or a complete answer that refuses.
  const TunnelAnswer answer = co_await OpenProxyTunnel(c.Socket(), *c.proxy, c.url.host, c.url.port, kHeadLimit);
  if (answer.ec) {
    c.Fail("proxyconnect tcp: " + answer.ec.message());
    co_return false;
  }
  if (!answer.Opened()) {
    c.Fail(answer.Refusal(ErrorKind::kIO));
    co_return false;
  }
  co_return true;
}

// The order is fixed: TCP to the proxy or the target, then the tunnel, then TLS through it with
// the target. Each failure is recorded in the Call before false is returned.
asio::awaitable<bool> Connect(Call& c, const std::vector<tcp::endpoint>& endpoints) {
  error_code ec;
  // Tries the endpoints in turn until one accepts. redirect_error puts the failure in ec; without
  // it, use_awaitable would throw.
  co_await asio::async_connect(c.Socket(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // Names the address that was dialled, so it is the proxy's when there is one.
    const std::string where =
        c.proxy ? netaddr::JoinHostPort(c.proxy->host, c.proxy->port) : netaddr::JoinHostPort(c.url.host, c.url.port);
    c.Fail(base::Sprintf("dial tcp %s: %s", where, ec.message()));
    co_return false;
  }
  // Plain http through a proxy needs no tunnel; BuildRequest puts the absolute URL in the request
  // instead.
  if (c.proxy && c.url.secure) {
    const bool tunnel = co_await OpenTunnel(c);
    if (!tunnel) co_return false;
  }
  if (c.tls) {
    // Must come before the handshake, and takes the target's host even behind a proxy, as the
    // certificate at the tunnel's far end is the target's.
    PrepareClientTls(c.tls->native_handle(), c.url.host, !c.req.verifyTLS);
    co_await c.tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Empty when the handshake failed for a reason other than the certificate; only a refused
      // certificate may wrap ErrTLSVerify.
      const std::string refused = VerifyFailure(c.tls->native_handle());
      if (!refused.empty()) c.Fail(Error::Wrapped(refused, ErrTLSVerify(), ErrorKind::kIO));
      else c.Fail("tls: " + ec.message());
      co_return false;
    }
  }
  co_return true;
}

bhttp::request<bhttp::string_body> BuildRequest(const Call& c) {
  // An http target through a proxy is asked for by its absolute URL.
  const bool absolute = c.proxy && !c.url.secure;
  bhttp::request<bhttp::string_body> r;
  r.method_string(c.req.method);
  r.target(absolute ? c.url.absolute : c.url.target);
  r.version(11);
  r.set(bhttp::field::host, c.url.hostHeader);
  r.set(bhttp::field::accept, "*/*");
  // An https request travels inside the tunnel to the target, which must not receive the proxy's
  // credentials, so they are added for plain http only.
  if (absolute && !c.proxy->username.empty())
    r.set(bhttp::field::proxy_authorization, BasicProxyAuthorization(*c.proxy));
  // set replaces a field of the same name, so the caller can override Host and Accept, and a name
  // given twice keeps its last value.
  for (const auto& [k, v] : c.req.headers) r.set(k, v);
  if (c.req.body) r.body() = *c.req.body;
  // Adds Content-Length, after the caller's headers so that the real size wins: 7 for the body
  // {"a":1}. A POST or PUT without a body gets a length of 0.
  if (c.req.body || c.req.method == "POST" || c.req.method == "PUT") r.prepare_payload();
  return r;
}

// The ways a connection's end shows up: between messages, on the raw socket, in TLS without a
// closing alert, or in the middle of a message.
bool IsEnd(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == bhttp::error::partial_message;
}

// Why a read ended before a whole reply had arrived.
Error ReadFailure(const error_code& ec, bool gotSome) {
  // A reset before the first byte counts as no reply; a reset later on falls through to the
  // general read error.
  if (!gotSome && (IsEnd(ec) || ec == asio::error::connection_reset))
    return Incomplete("EOF: the server closed the connection without a reply");
  if (IsEnd(ec)) return Incomplete("unexpected EOF: the reply was cut short");
  if (ec == bhttp::error::header_limit) return Error::New("reply head too large", ErrorKind::kIO);
  // Compares the category, not the code: bad_version merely picks out the HTTP parser's errors.
  // The end and header_limit tests must come first, because some of their codes belong to the same
  // category.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category())
    return Error::New("malformed HTTP response: " + ec.message(), ErrorKind::kIO);
  return Error::New("read: " + ec.message(), ErrorKind::kIO);
}

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// Reads heads until one that is not an interim (1xx) answer; false when the call failed.
asio::awaitable<bool> ReadHead(Call& c, auto& stream, beast::flat_buffer& buf, std::optional<Parser>& parser) {
  error_code ec;
  for (int interim = 0; interim <= kMaxInterimReplies; ++interim) {
    // A parser handles a single message, so each head needs a new one; buf is kept, as it may
    // already hold the start of the next head.
    parser.emplace();
    parser->header_limit(kHeadLimit);
    parser->body_limit(boost::none);  // the limit is counted below, where the body is kept
    // A reply to HEAD may announce a Content-Length yet carries no body; without this the parser
    // would wait for bytes that never come.
    if (c.req.method == "HEAD") parser->skip(true);
    co_await bhttp::async_read_header(stream, buf, *parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // An interim answer already counts as a reply begun, so a close right after it is reported
      // as cut short, not as no reply.
      c.Fail(ReadFailure(ec, parser->got_some() || interim > 0));
      co_return false;
    }
    const int status = parser->get().result_int();
    // 101 ends the search as well: after it the connection changes protocol and no further HTTP
    // reply follows.
    if (status < 100 || status >= 200 || status == 101) co_return true;
  }
  c.Fail("too many interim replies");
  co_return false;
}

// The body, piece by piece, to the caller's onBody or into the response up to maxBody.
asio::awaitable<void> ReadBody(Call& c, auto& stream, beast::flat_buffer& buf, Parser& parser, const Head& head) {
  std::array<char, kReadChunk> chunk;
  error_code ec;
  while (!parser.is_done()) {
    // The parser moves data and lowers size as it writes, so both are set again before each read.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    co_await bhttp::async_read_some(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    // Says that the chunk is full, not that the read failed.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == ssl::error::stream_truncated && parser.need_eof()) {
      // A body that runs until the close, closed without TLS's own close: the end of the body all
      // the same (as over plain TCP); a body with a length or chunks still has to complete.
      parser.put_eof(ec);
    }
    // size now holds the unused room: 16384 - 16381 gives 3 bytes read. It can be 0 when a read
    // brought framing but no body. The bytes are handled before ec is looked at, so those that
    // arrive together with an error still count.
    const size_t n = chunk.size() - parser.get().body().size;
    if (n > 0) {
      const std::string_view piece(chunk.data(), n);
      // With a reader, nothing is kept and maxBody does not apply. Otherwise the limit is tested
      // before appending: with maxBody 20 a 20-byte body passes, with 19 it fails.
      if (c.req.onBody) {
        if (!c.req.onBody(head, piece)) {
          c.Fail("the body was refused by its reader");
          co_return;
        }
      } else if (c.response.body.size() + n > c.req.maxBody) {
        c.Fail(Error::Wrapped(base::Sprintf("reply body exceeds %d bytes", c.req.maxBody), ErrBodyTooLarge(),
                              ErrorKind::kIO));
        co_return;
      } else {
        c.response.body.append(piece);
      }
    }
    if (ec) {
      c.Fail(ReadFailure(ec, true));
      co_return;
    }
  }
}

asio::awaitable<void> Exchange(Call& c, auto& stream) {
  error_code ec;
  auto request = BuildRequest(c);
  co_await bhttp::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    c.Fail("write: " + ec.message());
    co_return;
  }
  // Bytes of the body may arrive in the same read as the head and wait here, so head and body must
  // be read through the same buffer.
  beast::flat_buffer buf;
  std::optional<Parser> parser;
  const bool head = co_await ReadHead(c, stream, buf, parser);
  if (!head) co_return;
  const auto& msg = parser->get();
  Response& r = c.response;
  r.status = msg.result_int();
  // version() is 11 for HTTP/1.1, hence the division and the remainder.
  r.statusLine =
      base::Sprintf("HTTP/%d.%d %d %s", msg.version() / 10, msg.version() % 10, r.status, std::string(msg.reason()));
  for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // Chunked replies and those that run until the close have no length, and contentLength then
  // keeps its initial value.
  if (auto len = parser->content_length()) r.contentLength = static_cast<int64_t>(*len);
  // The Location as sent, not resolved against the request's URL; empty when the header is absent.
  if (r.status >= 300 && r.status < 400) r.redirectURL = std::string(msg[bhttp::field::location]);
  co_await ReadBody(c, stream, buf, *parser, Head{r.status, r.contentLength});
}

asio::awaitable<void> Run(Call& c, const std::vector<tcp::endpoint>& endpoints) {
  const bool connected = co_await Connect(c, endpoints);
  if (!connected) co_return;
  // Set before the cancel, because a timer that has just expired may have its handler queued
  // already, out of reach of cancel; the handler checks this flag.
  c.connected = true;
  c.connectTimer.cancel();
  if (c.tls) {
    co_await Exchange(c, *c.tls);
  } else {
    co_await Exchange(c, *c.plain);
  }
}

// The request's own checks, before anything goes out.
Error CheckRequest(const Request& req, const RequestURL& url) {
  if (auto e = Unsupported(req)) return e;
  if (!SchemeAllowed(req, url.secure))
    return base::KindErrorf(ErrorKind::kInvalid, "protocol not allowed: %q", req.url);
  if (!IsToken(req.method)) return base::KindErrorf(ErrorKind::kInvalid, "invalid method %q", req.method);
  for (const auto& [k, v] : req.headers)
    if (!IsToken(k) || !IsFieldValue(v)) return base::KindErrorf(ErrorKind::kInvalid, "invalid header %q", k);
  return Error();
}

// An unset proxy leaves the choice to the environment, an empty one means a direct connection, and
// anything else is parsed.
Result<std::optional<ProxyURL>> ProxyFor(const Request& req, const RequestURL& url) {
  if (!req.proxy) return ProxyForTarget(url.secure ? "https" : "http", url.host, url.port);
  if (req.proxy->empty()) return std::optional<ProxyURL>();
  auto p = ParseProxyURL(*req.proxy);
  if (!p.ok()) return p.error();
  // Both are replaced together: giving just a user also clears a password that stood in the URL.
  if (!req.proxyUser.empty() || !req.proxyPassword.empty()) {
    p->username = req.proxyUser;
    p->password = req.proxyPassword;
  }
  return std::optional<ProxyURL>(*p);
}

}  // namespace

Result<Response> BeastPerform(const Request& req, std::stop_token cancel) {
  auto url = ParseRequestURL(req.url);
  if (!url.ok()) return url.error();
  if (auto e = CheckRequest(req, *url)) return e;
  auto proxy = ProxyFor(req, *url);
  if (!proxy.ok()) return proxy.error();

  const auto start = std::chrono::steady_clock::now();
  const auto never = std::chrono::steady_clock::time_point::max();
  const auto totalDeadline = req.timeout > std::chrono::milliseconds::zero() ? start + req.timeout : never;
  // True only when the connect limit ends before the total one. With 300 ms and 30 s it gets a
  // timer and message of its own; with 10 s and 300 ms the total limit covers the connection too.
  const bool connectLimitFirst =
      req.connectTimeout > std::chrono::milliseconds::zero() && start + req.connectTimeout < totalDeadline;
  const auto connectDeadline = connectLimitFirst ? start + req.connectTimeout : totalDeadline;
  auto timedOut = [&](bool inConnect) {
    if (inConnect && connectLimitFirst)
      return base::KindErrorf(ErrorKind::kTimeout, "connection timed out after %d ms", Millis(req.connectTimeout));
    return base::KindErrorf(ErrorKind::kTimeout, "request timed out after %d ms", Millis(req.timeout));
  };
  const Error canceled = Error::New("context canceled", ErrorKind::kCanceled);
  if (cancel.stop_requested()) return canceled;

  // Behind a proxy only the proxy's name is resolved here; the target's is left to the proxy.
  const std::string& dialHost = *proxy ? (*proxy)->host : url->host;
  const uint16_t dialPort = *proxy ? (*proxy)->port : url->port;
  auto endpoints = ResolveTCP(dialHost, dialPort, connectDeadline, cancel);
  if (!endpoints.ok()) {
    if (endpoints.error().kind() == ErrorKind::kCanceled) return canceled;
    if (endpoints.error().kind() == ErrorKind::kTimeout) return timedOut(true);
    return Error::New("dial tcp: " + endpoints.error().message(), ErrorKind::kIO);
  }

  Call c(req, *url, *proxy);
  if (totalDeadline != never) {
    c.totalTimer.expires_at(totalDeadline);
    c.totalTimer.async_wait([&c](error_code ec) {
      // An error here means that the timer was cancelled, not that it expired.
      if (ec) return;
      c.totalExpired = true;
      c.Abort();
    });
  }
  if (connectLimitFirst) {
    c.connectTimer.expires_at(connectDeadline);
    c.connectTimer.async_wait([&c](error_code ec) {
      if (ec || c.connected) return;
      c.connectExpired = true;
      c.Abort();
    });
  }
  // May run on another thread, so it posts the abort to the thread that uses the socket. It is
  // declared after c so that it is destroyed first: its destructor waits for a callback in
  // progress, which still needs c.io.
  std::stop_callback onStop(cancel, [&c] {
    asio::post(c.io, [&c] {
      c.canceled = true;
      c.Abort();
    });
  });
  asio::co_spawn(c.io, Run(c, *endpoints), [&c](std::exception_ptr e) {
    // Pending timers would keep run() from returning until their deadline, even with the reply
    // complete.
    c.totalTimer.cancel();
    c.connectTimer.cancel();
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      // Turns an exception that left the coroutine, such as one thrown by onBody, into an ordinary
      // error.
      c.Fail(std::string(ex.what()));
    }
  });
  c.io.run();
  c.Abort();

  // The flags come before failure, because an aborted operation usually leaves an I/O error there
  // as well. A partly filled response is dropped whenever one of these returns.
  if (c.canceled) return canceled;
  if (c.connectExpired) return timedOut(true);
  if (c.totalExpired) return timedOut(!c.connected);
  if (c.failure) return c.failure;
  return std::move(c.response);
}

}  // namespace tavren::http
