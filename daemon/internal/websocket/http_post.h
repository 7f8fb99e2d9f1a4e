// The one HTTP request of the control channel (the token request), through libcurl.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/internal/websocket/proxy.h"
#include "platform/base/error.h"

namespace tavren::websocket {

struct HTTPPost {
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::nanoseconds timeout = std::chrono::seconds(15);  // the whole request
  bool skipVerify = false;
  std::optional<ProxyURL> proxy;  // none: a direct connection, whatever the environment says
  std::function<bool()> canceled;  // polled while the request runs; true aborts it
  size_t maxBody = 1 << 20;
};

struct HTTPReply {
  int status = 0;
  std::string body;
};

Result<HTTPReply> PostRequest(const HTTPPost& req);

}  // namespace tavren::websocket
