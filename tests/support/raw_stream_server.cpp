/*
 * Serves plain stream sockets, TCP on loopback or Unix, one connection at a time on a single
 * thread. Loop accepts a client, reads its request, records it and hands a Conn to the handler,
 * which writes raw bytes and may wait or sleep. The waits in Loop and Conn are cut into short
 * slices that recheck stopping_, so the destructor can set the flag and join without a wake-up
 * connection.
 */
#include "tests/support/raw_stream_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace tavren::testsupport {
namespace {

// Tested between reads, so a request may exceed it by less than one 4096-byte buffer.
constexpr size_t kMaxRequestBytes = 1 << 20;
constexpr int kIdleMs = 300;  // a client that stops sending before a whole request

// Content-Length of a request head (0 when absent or unreadable).
size_t ContentLength(const std::string& head) {
  // Header names are case-insensitive, hence the lowered copy. The leading line break in the
  // search keeps "X-Content-Length" from matching, and the searched text is 17 characters, which
  // is where the value starts.
  std::string lower(head);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // stoul skips leading spaces and throws when there are no digits or the number is too large.
  try {
    return std::stoul(lower.substr(at + 17));
  } catch (const std::exception&) {
    return 0;
  }
}

// Returns what has arrived, possibly partial or empty, if the client closes, goes idle or the
// server stops.
std::string ReadRequest(int fd, const std::atomic<bool>& stopping) {
  std::string in;
  char buf[4096];
  while (!stopping && in.size() < kMaxRequestBytes) {
    // With the blank line at offset 100 and a Content-Length of 5, the request is whole at 100 + 4
    // + 5 = 109 bytes.
    if (auto end = in.find("\r\n\r\n");
        end != std::string::npos && in.size() >= end + 4 + ContentLength(in.substr(0, end)))
      break;
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each wait, so a slow client that keeps sending is not cut off.
    if (::poll(&p, 1, kIdleMs) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

}  // namespace

bool RawStreamServer::Conn::Write(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client
    // into an error return instead of a SIGPIPE that would kill the test.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawStreamServer::Conn::WaitUntilClosed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[512];
  while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    // Data from the client is read and dropped; end of stream or an error counts as closed.
    // Running out of time or a server stop gives false.
    if (::read(fd_, buf, sizeof buf) <= 0) return true;
  }
  return false;
}

// False means the server is stopping and the handler should return.
bool RawStreamServer::Conn::Sleep(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stopping_;
}

std::unique_ptr<RawStreamServer> RawStreamServer::Tcp(Handler handler) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still 0 at bind, so the system picks one and getsockname writes it back into
  // a. The checks stop at the first failure, leaving at most the descriptor to close.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("raw stream server: cannot listen on 127.0.0.1");
  }
  return std::unique_ptr<RawStreamServer>(new RawStreamServer(fd, "", ntohs(a.sin_port), std::move(handler)));
}

// A socket file left at the path would make bind fail, so it is removed first.
std::unique_ptr<RawStreamServer> RawStreamServer::Unix(const std::string& path, Handler handler) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // A path too long for sun_path is refused before bind, which would otherwise use the truncated
  // name.
  if (fd < 0 || path.size() >= sizeof a.sun_path || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("raw stream server: cannot listen on " + path);
  }
  return std::unique_ptr<RawStreamServer>(new RawStreamServer(fd, path, 0, std::move(handler)));
}

RawStreamServer::RawStreamServer(int listen_fd, std::string unix_path, uint16_t port, Handler handler)
    : listenFd_(listen_fd), unixPath_(std::move(unix_path)), port_(port), handler_(std::move(handler)) {
  thread_ = std::thread([this] { Loop(); });
}

RawStreamServer::~RawStreamServer() {
  stopping_ = true;
  // The thread must end before the listening descriptor is closed, or Loop could poll a number
  // already reused elsewhere.
  thread_.join();
  ::close(listenFd_);
  if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
}

std::vector<std::string> RawStreamServer::Requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

void RawStreamServer::Loop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    Conn conn(c, ReadRequest(c, stopping_), stopping_);
    {
      // Recorded before the handler runs, even if incomplete. The lock is released first, so
      // Requests can be called during a handler.
      std::lock_guard g(mu_);
      requests_.push_back(conn.request());
    }
    try {
      if (handler_) handler_(conn);
    } catch (...) {
      // A failing handler only ends its connection; the test sees what the client received.
    }
    ::close(c);
  }
}

// The length is counted in bytes, so "ok" gives Content-Length: 2.
std::string RawReply(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace tavren::testsupport
