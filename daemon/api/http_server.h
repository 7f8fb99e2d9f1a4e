// The HTTP/1.1 server behind the local API, built to stay up under a hostile local user: one I/O
// thread serves every connection asynchronously (Boost.Asio and Beast), a fixed pool of handler
// threads runs the requests, the number of open connections is capped (the least recently active
// connection that is not in a handler makes room for a new one), every connection has an idle and a
// read time-out, and accept errors from descriptor or memory exhaustion back off instead of spinning.
// Nothing it serves creates a thread or an io_context, so no number of clients can exhaust them.
//
// Ownership and threads: the server owns its listening descriptor from the constructor on, its I/O
// thread and its handler threads. The handler runs on a handler thread, concurrently with other
// requests; it must not throw (an exception is answered 500 all the same). Stop closes the listener
// and every connection and waits at most `stopGrace` for handlers in progress; the destructor waits
// for them to the end (they may still hold references into the handler's owner).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/clock.h"
#include "platform/base/error.h"

namespace tavren::api {

struct ServerLimits {
  size_t maxConnections = 64;     // open connections; a new one evicts the least recently active idle one
  int handlerThreads = 4;         // requests handled at the same time
  size_t maxQueuedRequests = 64;  // complete requests waiting for a handler; more are answered 503
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(30);          // no byte of a next request
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(10);          // a request from its first byte to its end
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);         // one answer
  std::chrono::nanoseconds acceptBackoff = std::chrono::milliseconds(100);  // first wait after EMFILE/ENFILE
  std::chrono::nanoseconds maxAcceptBackoff = std::chrono::seconds(1);
  std::chrono::nanoseconds stopGrace = std::chrono::milliseconds(500);  // Stop's wait for handlers
  size_t maxHeaderBytes = 16 << 10;
  size_t maxBodyBytes = 1 << 20;
};

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Decides on a freshly accepted descriptor before anything is read from it (the unix peer check).
  using Admit = std::function<bool(int fd)>;

  // Takes the listening descriptor (already bound and listening). Failures to start threads are
  // reported by Start.
  HttpServer(int listenFd, Handler handler, Admit admit, ServerLimits limits, async::Clock& clock);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  Error Start();
  // Closes the listener and every connection; waits at most limits.stopGrace for handlers in progress.
  void Stop();

  // Open connections (tests and the limits).
  size_t OpenConnections();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavren::api
