// The CONNECT exchange with an HTTP proxy, shared by the daemon's HTTP client and its WebSocket dial:
// over a connection already open to the proxy, ask for a tunnel to host:port and read the proxy's
// answer head. A 2xx answer opens the tunnel; the caller then speaks TLS (or anything) through it.
//
// Threading: a coroutine on the stream's executor; the caller owns the stream and bounds the exchange
// (a deadline on the stream, or closing the socket) as it bounds its other reads and writes.
// Errors: a failed write or read comes back as the error code in the answer, a refusal as the
// proxy's status and reason; each caller words and classifies these as its own errors.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/http/proxy.h"
#include "platform/netaddr/hostport.h"

namespace tavren::http {

struct TunnelAnswer {
  boost::system::error_code ec;  // writing the request or reading the answer failed
  int status = 0;                // the proxy's answer, when ec is clear
  std::string reason;

  bool Opened() const { return !ec && status >= 200 && status <= 299; }
  // "proxy refused connection: 403 Forbidden", for an answer that came but did not open the tunnel.
  Error Refusal(ErrorKind kind) const {
    return base::KindErrorf(kind, "proxy refused connection: %d %s", status, reason);
  }
};

// headLimit bounds the proxy's answer head (its status line and fields), in bytes.
template <class Stream>
boost::asio::awaitable<TunnelAnswer> OpenProxyTunnel(Stream& stream, const ProxyURL& proxy, const std::string& host,
                                                     uint16_t port, uint32_t headLimit) {
  namespace bhttp = boost::beast::http;
  TunnelAnswer answer;
  const std::string authority = netaddr::JoinHostPort(host, port);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, authority, 11};
  req.set(bhttp::field::host, authority);
  if (!proxy.username.empty()) req.set(bhttp::field::proxy_authorization, BasicProxyAuthorization(proxy));
  co_await bhttp::async_write(stream, req, boost::asio::redirect_error(boost::asio::use_awaitable, answer.ec));
  if (answer.ec) co_return answer;
  // Nothing follows the proxy's answer until the client speaks, so this buffer reads no further.
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  parser.header_limit(headLimit);
  co_await bhttp::async_read_header(stream, buf, parser,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, answer.ec));
  if (answer.ec) co_return answer;
  answer.status = parser.get().result_int();
  answer.reason = std::string(parser.get().reason());
  co_return answer;
}

}  // namespace tavren::http
