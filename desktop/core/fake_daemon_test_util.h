// A scripted stand-in for the daemon's local API on a unix socket, for the daemon client's tests:
// one thread accepts connections, reads one HTTP/1.1 request each (headers and Content-Length body),
// records it and answers with the handler's reply, then closes the connection.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::desktop::testing {

struct DaemonRequest {
  std::string method, target, content_type, body;
};

// The defaults are also the answer when no handler is set.
struct DaemonReply {
  int status = 200;
  std::string body = "{}";
};

// One worker thread serves one connection at a time and runs the handler. The mutex guards
// requests_ and handler_; fd_ needs none, being set before the thread starts and closed after it
// is joined.
class FakeDaemon {
 public:
  using Handler = std::function<DaemonReply(const DaemonRequest&)>;

  // A socket file left at the path would make bind fail, so it is removed first. On failure no
  // thread starts and ok() returns false.
  FakeDaemon(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeDaemon() {
    // The join must come before the close, or the worker could poll a closed descriptor. It may
    // wait for a request still being served.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  // Returns a copy, so a test can walk the list while the worker appends.
  std::vector<DaemonRequest> Requests() {
    std::lock_guard g(mu_);
    return requests_;
  }
  std::vector<std::string> Lines() {  // "METHOD target"
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  void SetHandler(Handler h) {
    std::lock_guard g(mu_);
    handler_ = std::move(h);
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice stop_ when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    std::string in;
    char buf[4096];
    size_t header_end = std::string::npos, need = 0;
    while (true) {
      pollfd p{c, POLLIN, 0};
      // A client silent for two seconds is dropped, and its request is not recorded.
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        // Searches all bytes so far, since the blank line may be split between two reads.
        header_end = in.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        std::string lower = base::ToLower(in.substr(0, header_end));
        auto cl = lower.find("content-length:");
        // Skips the 15 characters of "content-length:"; stoul passes over the space after it.
        if (cl != std::string::npos) need = std::stoul(lower.substr(cl + 15));
      }
      // The 4 is the blank line's CRLF CRLF: headers ending at 100 with a body of 5 need 109
      // bytes.
      if (in.size() >= header_end + 4 + need) break;
    }
    DaemonRequest r;
    auto lines = base::Split(in.substr(0, header_end), "\r\n");
    auto first = base::Split(lines[0], " ");
    r.method = first[0];
    r.target = first.size() > 1 ? first[1] : "";
    for (const auto& l : lines) {
      if (base::HasPrefix(base::ToLower(l), "content-type:")) r.content_type = base::TrimSpace(l.substr(13));
    }
    r.body = in.substr(header_end + 4, need);
    Handler h;
    {
      std::lock_guard g(mu_);
      requests_.push_back(r);
      // The request is recorded before the reply goes out, so a client that has its answer finds
      // it in Requests(). The handler is copied and called outside the lock, so it may itself call
      // Requests() or SetHandler() without deadlock.
      h = handler_;
    }
    DaemonReply reply = h ? h(r) : DaemonReply{};
    std::string out = base::Sprintf("HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n", reply.status,
                                    reply.body.size()) +
                      reply.body;
    // The client may have gone (a request cut short): no SIGPIPE for that.
    (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  std::string path_;
  Handler handler_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<DaemonRequest> requests_;
};

}  // namespace tavren::desktop::testing
