// A scripted stream server for tests that need the bytes on the wire under control, in both
// directions: it records every request exactly as the client sent it, and the test's handler writes
// whatever it likes back (nothing, garbage, half an answer, one byte at a time) or holds the
// connection open. Listens on 127.0.0.1 (plain TCP) or on a unix socket path.
//
// Connections are served one at a time on the server's own thread; the connection closes when the
// handler returns. A handler that waits must use Conn::WaitUntilClosed or Conn::Sleep, which end early
// when the server is being destroyed, so the destructor never waits on a stuck client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavren::testsupport {

class RawStreamServer {
 public:
  class Conn {
   public:
    // The request as received: the head up to its blank line and a Content-Length body, or whatever
    // arrived before the client stopped sending for a moment.
    const std::string& request() const { return request_; }
    // Writes raw bytes; false once the client has gone.
    bool Write(std::string_view data);
    // Waits until the client closes its side (or the server stops); true when the client closed.
    bool WaitUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Sleeps, ending early when the server stops; false when it stopped.
    bool Sleep(std::chrono::milliseconds d);

   private:
    friend class RawStreamServer;
    Conn(int fd, std::string request, const std::atomic<bool>& stopping)
        : fd_(fd), request_(std::move(request)), stopping_(stopping) {}
    int fd_;
    std::string request_;
    const std::atomic<bool>& stopping_;
  };
  using Handler = std::function<void(Conn&)>;

  // Listens on 127.0.0.1 with a free port.
  static std::unique_ptr<RawStreamServer> Tcp(Handler handler);
  // Listens on the unix socket path (an old socket file there is removed first).
  static std::unique_ptr<RawStreamServer> Unix(const std::string& path, Handler handler);
  ~RawStreamServer();
  RawStreamServer(const RawStreamServer&) = delete;
  RawStreamServer& operator=(const RawStreamServer&) = delete;

  uint16_t Port() const { return port_; }
  // Every request received so far, in order.
  std::vector<std::string> Requests() const;

 private:
  RawStreamServer(int listen_fd, std::string unix_path, uint16_t port, Handler handler);
  void Loop();

  int listenFd_;
  std::string unixPath_;
  uint16_t port_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// "HTTP/1.1 <status> X" with Content-Length and Connection: close, then the body.
std::string RawReply(int status, std::string_view body);

}  // namespace tavren::testsupport
