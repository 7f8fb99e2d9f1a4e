// The daemon's HTTP client, on Boost.Beast over OpenSSL (libraries the daemon links anyway for its
// control channel), for its few requests to servers: the token request, the relay ping, the
// diagnostics' reachability check.
//
// One call is one request on a fresh connection, closed afterwards. The call blocks its thread until
// the reply, an error, the time-out or the stop; its I/O runs on the calling thread (name resolution
// excepted, see resolve.h) and it keeps nothing between calls, so any number of threads may call it.
//
// Of http::Request it carries out: method, url (http/https, IPv6 in brackets), headers, body,
// timeout (the whole exchange, resolution included), connectTimeout (resolution, TCP, the proxy's
// tunnel and the TLS handshake), verifyTLS (the default trust store, the host name or address checked,
// SNI for names; false: no check), proxy with proxyUser/proxyPassword (none: the environment's rules
// of proxy.h; "": direct), maxBody, onBody. Redirects are returned, never followed (redirectURL holds
// the Location). Anything else set (a unix socket, a connect-to address, other protocols, followed
// redirects, a CA file, content decoding, a receive buffer size) is refused with kInvalid.
//
// Errors carry the reason only (callers add the method and URL). A reply that did not end properly (a
// head cut short, a body shorter than its Content-Length, an unfinished chunked body) wraps
// ErrIncomplete; a refused certificate wraps ErrTLSVerify; a body over maxBody wraps ErrBodyTooLarge.
// A body that runs until the connection closes ends at that close. Time-outs are kTimeout, a stop is
// "context canceled" (kCanceled), everything else on the way kIO.
#pragma once

#include <stop_token>

#include "platform/base/error.h"
#include "platform/http/request.h"

namespace tavren::http {

Result<Response> BeastPerform(const Request& req, std::stop_token cancel = {});

}  // namespace tavren::http
