// One WebSocket connection to the control server, over TLS or plain TCP, optionally through an HTTP
// CONNECT proxy. The socket lives on the owner's io_context thread; every call below blocks the
// calling task until the io thread has carried it out, so callers never run on that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/io_context.hpp>

#include "platform/http/proxy.h"
#include "platform/base/error.h"

namespace tavren::websocket {

using Duration = std::chrono::nanoseconds;

class Conn {
 public:
  struct ReadResult {
    bool binary = false;
    std::string payload;
    Error err;           // nil: a data frame was read
    int closeCode = -1;  // the status of a close frame received from the peer; -1: none
  };

  virtual ~Conn() = default;
  // Reads the next data frame; answers pings and runs the pong handler meanwhile. One reader only.
  virtual ReadResult Read() = 0;
  // Writers are serialised by the caller.
  virtual Error WriteText(std::string_view text, Duration timeout) = 0;
  virtual Error WritePing(Duration timeout) = 0;
  // Sends a close frame; waits at most `wait` for the peer's answer.
  virtual Error WriteClose(uint16_t code, Duration wait) = 0;
  // Closes the socket; pending and later operations fail. Safe to call more than once.
  virtual Error Close() = 0;
  // A read still pending (or the next one) fails once d has passed from now.
  virtual void SetReadDeadline(Duration d) = 0;
  // Runs on the io thread for every pong received; keep it short. Set before the first Read.
  virtual void SetPongHandler(std::function<void()> fn) = 0;
};

struct DialTarget {
  bool secure = true;  // wss: TLS on top of TCP
  std::string host;    // name or IP literal, without brackets
  uint16_t port = 0;
  std::string hostHeader;   // host[:port] as written in the URL
  std::string target;       // path and query
  bool skipVerify = false;  // no certificate check at all
  std::optional<http::ProxyURL> proxy;
  Duration handshakeTimeout = std::chrono::seconds(45);
  size_t readMessageMax = 64 << 20;
};

struct DialResult {
  std::shared_ptr<Conn> conn;  // set on success
  Error err;
  int status = 0;  // HTTP status of a refused upgrade, 0 when there was no reply
};

// Dials and performs the opening handshake; a stop request aborts it.
DialResult Dial(boost::asio::io_context& io, const DialTarget& target, std::stop_token stop = {});

}  // namespace tavren::websocket
