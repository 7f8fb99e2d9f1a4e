// One HTTP exchange as a value: what to send (`Request`) and what came back (`Response`), the same two
// types for every outgoing HTTP request of the daemon and the desktop, whatever library carries them.
//
// A request either gets a whole reply or an error; a reply cut short (head not ended, body shorter
// than its Content-Length, chunked body not finished) is an error, never a reply with less in it.
// Errors carry a kind (kCanceled, kTimeout, kIO) and, where callers tell them apart, wrap one of the
// sentinels below (test with `err.Is(http::ErrTLSVerify())`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace tavren::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The head of the reply a body piece belongs to (after any redirects followed).
struct Head {
  int status = 0;
  int64_t contentLength = -1;  // -1: not announced
};

struct Request {
  std::string method = "GET";  // "HEAD" asks for no body
  std::string url;             // http:// or https://; IPv6 hosts in brackets
  Headers headers;
  std::optional<std::string> body;       // sent as is; POST and PUT without one send an empty body
  std::string unixSocket;                // non-empty: the connection goes to this socket, not the URL's host
  std::string connectTo;                 // "host:port" (IPv6 in brackets) the connection goes to instead of the URL's
  std::string protocols = "http,https";  // schemes the URL may have
  bool followRedirects = false;
  std::string redirectProtocols = "https";  // schemes a followed redirect may go to
  int maxRedirects = 10;
  // The proxy: none means the environment's proxy variables decide (http_proxy, no_proxy, ...); an empty
  // text means a direct connection whatever the environment says.
  std::optional<std::string> proxy;
  std::string proxyUser;
  std::string proxyPassword;
  bool verifyTLS = true;                        // the peer's certificate chain and its host name
  std::string caFile;                           // empty: the system's CA store
  bool decodeContent = false;                   // ask for and undo every content encoding the library knows
  std::chrono::milliseconds connectTimeout{0};  // 0: only the total time-out bounds the connect
  std::chrono::milliseconds timeout{0};         // the whole exchange; 0: none
  size_t maxBody = 1 << 20;                     // a longer body fails with ErrBodyTooLarge (collected bodies only)
  size_t receiveBuffer = 0;                     // 0: the library's default size of a body piece
  // When set, body pieces go here instead of into Response::body (maxBody does not apply); returning
  // false stops the transfer, which then fails.
  std::function<bool(const Head& head, std::string_view piece)> onBody;
};

struct Response {
  int status = 0;
  std::string statusLine;   // "HTTP/1.1 200 OK" of the last reply
  Headers headers;          // of the last reply, in order, names as sent
  std::string body;         // empty when onBody took it
  std::string redirectURL;  // the Location a redirect that was not followed points to
  int64_t contentLength = -1;

  // The first header of that name (ASCII case-insensitive), or none.
  std::optional<std::string> Header(std::string_view name) const;
};

// The peer's certificate or host name did not verify.
const base::Error& ErrTLSVerify();
// The reply's body is longer than Request::maxBody.
const base::Error& ErrBodyTooLarge();
// The connection ended before the reply did.
const base::Error& ErrIncomplete();

}  // namespace tavren::http
