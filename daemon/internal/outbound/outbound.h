// The daemon's outgoing HTTP requests (the token request, the relay ping, the diagnostics check) all
// go through `Send`; its implementation (outbound_beast.cpp) is the one place that knows which HTTP
// library carries them, so replacing that library means replacing that file and its link line.
//
// The fields of http::Request the daemon sets, and so all a replacement must carry out:
//   method       "GET", "HEAD" or "POST"
//   url          http:// or https://, IPv6 hosts in brackets
//   headers, body
//   timeout, connectTimeout   the whole exchange / the connection (0: only the whole exchange)
//   verifyTLS    the chain against the system's CA store and the host name (SNI for names); false:
//                no check at all
//   proxy        a proxy URL with proxyUser/proxyPassword; "" for a direct connection; none for the
//                environment's proxy variables (platform/http/proxy.h)
//   maxBody      a longer body fails with http::ErrBodyTooLarge()
//   onBody       only to drop the body unread into memory (the relay ping)
// Redirects are never followed (a 3xx is returned like any other reply); the daemon sets no unix
// socket, CA file, connect-to address or content decoding.
//
// Threading: blocks the caller until the exchange ends; callable from any number of threads at once.
// A stop requested on `cancel` ends it at once with "context canceled" (kCanceled).
// Errors: kTimeout for a passed time-out, kIO otherwise; wraps http::ErrTLSVerify() when the
// certificate or host name did not verify and http::ErrIncomplete() for a reply cut short (a head
// not ended, a body shorter than its Content-Length, an unfinished chunked body).
#pragma once

#include <stop_token>

#include "platform/base/error.h"
#include "platform/http/request.h"

namespace tavren::outbound {

Result<http::Response> Send(const http::Request& req, std::stop_token cancel = {});

}  // namespace tavren::outbound
