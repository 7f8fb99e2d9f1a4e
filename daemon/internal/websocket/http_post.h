// The one HTTP request of the control channel (the token request), through the daemon's HTTP client.
#pragma once

#include <optional>
#include <stop_token>

#include "platform/http/proxy.h"
#include "platform/base/error.h"
#include "platform/http/request.h"

namespace tavren::websocket {

// POSTs req (its url, headers, body, timeout, verifyTLS and maxBody) through `proxy`, or directly
// whatever the environment says when there is none. Errors: "request canceled" (kCanceled) when
// `cancel` stops it, "reply body exceeds N bytes", otherwise "Post <url>: <why>" (kTimeout or kIO).
Result<http::Response> PostRequest(http::Request req, const std::optional<http::ProxyURL>& proxy,
                                   std::stop_token cancel);

}  // namespace tavren::websocket
