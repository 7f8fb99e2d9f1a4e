// The parts of an http:// or https:// URL that a request needs: where to connect, what to send as
// Host and as the request target. One strict parser, so the connection goes where the text says.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"

namespace tavren::http {

struct RequestURL {
  bool secure = false;     // https
  std::string host;        // name or IP literal, without brackets
  uint16_t port = 0;       // the written port, else 80 or 443
  std::string hostHeader;  // host[:port] as written (IPv6 in brackets)
  std::string target;      // path and query; "/" when the URL has no path
  std::string absolute;    // scheme://host[:port]target, the form a proxy is asked for
};

// Refuses (kInvalid) anything but http and https, a missing host, user information, a port outside
// 1..65535, and any control character or space anywhere in the text.
Result<RequestURL> ParseRequestURL(const std::string& url);

}  // namespace tavren::http
