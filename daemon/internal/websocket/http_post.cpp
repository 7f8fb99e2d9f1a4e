/*
 * Sends a request as a POST through the caller's choice of proxy and sorts a failed send by its
 * cause.
 */
#include "daemon/internal/websocket/http_post.h"

#include "daemon/internal/outbound/outbound.h"
#include "platform/base/format.h"

namespace tavren::websocket {

Result<http::Response> PostRequest(http::Request req, const std::optional<http::ProxyURL>& proxy,
                                   std::stop_token cancel) {
  req.method = "POST";
  if (!req.body) req.body = std::string();
  // The proxy is chosen by the caller; an empty text keeps the environment out of it.
  req.proxy = proxy ? proxy->String() : std::string();
  if (proxy) {
    req.proxyUser = proxy->username;
    req.proxyPassword = proxy->password;
  }
  auto reply = outbound::Send(req, std::move(cancel));
  if (reply.ok()) return reply;
  const Error& err = reply.error();
  // Returned unchanged so that callers can still match it with Is; the wrapping below keeps only
  // the message text.
  if (err.Is(http::ErrBodyTooLarge())) return err;
  if (err.kind() == ErrorKind::kCanceled) return Error::New("request canceled", ErrorKind::kCanceled);
  // A timeout keeps its kind, and the remaining kinds become kIO.
  return base::KindErrorf(err.kind() == ErrorKind::kTimeout ? ErrorKind::kTimeout : ErrorKind::kIO, "Post %q: %s",
                          req.url, err.message());
}

}  // namespace tavren::websocket
