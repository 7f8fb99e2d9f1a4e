#include "platform/wireguard/std_bind.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/base/format.h"
#include "platform/sys/udp_offload.h"

namespace tavren::wireguard::conn {

struct StdNetBind::Sockets {
  int v4 = -1;
  int v6 = -1;
  sys::udp::Support offload4, offload6;
  std::unique_ptr<sys::udp::GsoSender> send4, send6;
  int wake = -1;
  uint16_t port = 0;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // receive calls in progress

  ~Sockets() {
    for (int fd : {v4, v6, wake})
      if (fd >= 0) ::close(fd);
  }
  bool Enter() {
    std::lock_guard g(mu);
    if (closed) return false;
    active++;
    return true;
  }
  void Exit() {
    std::lock_guard g(mu);
    if (--active == 0) cv.notify_all();
  }
  void CloseAndWait() {
    std::unique_lock g(mu);
    closed = true;
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    cv.wait(g, [&] { return active == 0; });
    // Release the port now, not when the last copy of a receive function goes away.
    for (int* fd : {&v4, &v6}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};

namespace {

Result<int> OpenSocket(int family, uint16_t port, uint16_t* bound) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::KindErrorf(ErrorKind::kIO, "socket: %s", std::strerror(errno));
  int one = 1;
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return base::KindErrorf(e == EADDRINUSE ? ErrorKind::kExists : ErrorKind::kIO, "bind: %s", std::strerror(e));
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *bound = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

ReceiveFunc MakeReceive(std::shared_ptr<StdNetBind::Sockets> s, int fd, bool gro) {
  // One receive function is called by one thread at a time: its reader (and the coalesced reads it
  // keeps for the next call) belongs to it.
  auto reader = std::make_shared<sys::udp::GroReader>(gro);
  auto srcs = std::make_shared<std::vector<sys::udp::Source>>();
  return [s, fd, reader, srcs](std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                               std::span<Endpoint> eps) -> Result<int> {
    if (!s->Enter()) return ErrNetClosing();
    struct Guard {
      StdNetBind::Sockets* s;
      ~Guard() { s->Exit(); }
    } guard{s.get()};
    size_t n = std::min({packets.size(), sizes.size(), eps.size()});
    if (n == 0) return 0;
    if (srcs->size() < n) srcs->resize(n);
    for (;;) {
      if (s->closed) return ErrNetClosing();
      ssize_t r = reader->Read(fd, packets.first(n), sizes.first(n), std::span(srcs->data(), n));
      if (r > 0) {
        for (ssize_t i = 0; i < r; i++) eps[i] = Endpoint::FromSockaddr((*srcs)[i].sa, (*srcs)[i].len);
        return int(r);
      }
      const int e = int(-r);
      if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
        if (s->closed) return ErrNetClosing();
        return base::KindErrorf(ErrorKind::kIO, "recvmmsg: %s", std::strerror(e));
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
      int pr = ::poll(p, 2, -1);
      if (pr < 0 && errno != EINTR) return base::KindErrorf(ErrorKind::kIO, "poll: %s", std::strerror(errno));
      if (p[1].revents & POLLIN) return ErrNetClosing();
    }
  };
}

}  // namespace

StdNetBind::~StdNetBind() { (void)Close(); }  // destructor: the sockets go either way

Result<OpenResult> StdNetBind::Open(uint16_t port) {
  std::unique_lock g(mu_);
  if (socks_) return Error::New("bind already open", ErrorKind::kExists);
  auto s = std::make_shared<Sockets>();
  for (int attempt = 0; attempt < 10; attempt++) {
    uint16_t bound = 0;
    auto v4 = OpenSocket(AF_INET, port, &bound);
    if (!v4.ok()) return v4.error();
    uint16_t bound6 = 0;
    auto v6 = OpenSocket(AF_INET6, bound, &bound6);
    if (!v6.ok()) {
      if (v6.error().Is(ErrorKind::kExists) && port == 0) {
        ::close(*v4);
        continue;
      }
      // No IPv6 here: run on IPv4 alone.
      s->v4 = *v4;
    } else {
      s->v4 = *v4;
      s->v6 = *v6;
    }
    s->port = bound;
    break;
  }
  if (s->v4 < 0) return Error::New("failed to open UDP sockets", ErrorKind::kIO);
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  s->offload4 = sys::udp::EnableOffloads(s->v4);
  s->send4 = std::make_unique<sys::udp::GsoSender>(s->offload4.gso, log);
  if (s->v6 >= 0) {
    s->offload6 = sys::udp::EnableOffloads(s->v6);
    s->send6 = std::make_unique<sys::udp::GsoSender>(s->offload6.gso, log);
  }
  OpenResult r;
  r.port = s->port;
  r.fns.push_back(MakeReceive(s, s->v4, s->offload4.gro));
  if (s->v6 >= 0) r.fns.push_back(MakeReceive(s, s->v6, s->offload6.gro));
  socks_ = s;
  return r;
}

Error StdNetBind::Close() {
  std::shared_ptr<Sockets> s;
  {
    std::unique_lock g(mu_);
    s = std::move(socks_);
  }
  if (s) s->CloseAndWait();
  return Error();
}

Error StdNetBind::SetMark(uint32_t mark) {
  std::shared_lock g(mu_);
  if (!socks_) return Error();
  for (int fd : {socks_->v4, socks_->v6}) {
    if (fd < 0) continue;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return base::KindErrorf(ErrorKind::kPermission, "SO_MARK: %s", std::strerror(errno));
  }
  return Error();
}

Error StdNetBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  std::shared_lock g(mu_);
  if (!socks_) return ErrNetClosing();
  const bool v4 = ep.IsV4();
  int fd = v4 ? socks_->v4 : socks_->v6;
  if (fd < 0) return Error::New("no socket for the endpoint's address family", ErrorKind::kUnavailable);
  sys::udp::GsoSender& sender = v4 ? *socks_->send4 : *socks_->send6;
  size_t done = 0;
  while (done < bufs.size()) {
    ssize_t r = sender.Send(fd, bufs.subspan(done), ep.sa(), ep.sa_len(), 0);
    if (r < 0) {
      const int e = int(-r);
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return base::KindErrorf(ErrorKind::kIO, "sendmmsg: %s", std::strerror(e));
    }
    done += size_t(r);
  }
  return Error();
}

Result<Endpoint> StdNetBind::ParseEndpoint(std::string_view text) { return Endpoint::Parse(text); }

}  // namespace tavren::wireguard::conn
