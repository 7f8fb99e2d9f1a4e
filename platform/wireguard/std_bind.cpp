/*
 * Opens UDP sockets for IPv4 and, where possible, IPv6 on one port, and sends and receives
 * datagrams through them. Open builds a Sockets object and gives one receive function per socket;
 * the bind and those functions share its ownership. Send picks a socket by destination under a
 * shared lock, while Close takes the object away under the exclusive lock, so no send is in
 * progress when the descriptors close. Receivers run outside that lock: they are counted by Enter
 * and Exit, woken through an eventfd and waited for.
 */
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
#include <functional>
#include <string_view>
#include <vector>

#include "platform/base/format.h"
#include "platform/sys/udp_offload.h"

namespace tavren::wireguard::conn {

namespace {
// The sockets of one address family: a reuseport group on the bind's port (see std_bind.h).
struct Family {
  // The three vectors run in parallel: index i is the same socket in each.
  std::vector<int> fds;
  std::vector<sys::udp::Support> offload;
  std::vector<std::unique_ptr<sys::udp::GsoSender>> send;
};
}  // namespace

struct StdNetBind::Sockets {
  Family v4, v6;
  // An eventfd polled beside each socket; it is never read, so one write wakes every receiver.
  int wake = -1;
  uint16_t port = 0;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // receive calls in progress

  ~Sockets() {
    CloseFds();
    if (wake >= 0) ::close(wake);
  }
  void CloseFds() {
    for (Family* f : {&v4, &v6}) {
      for (int& fd : f->fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    }
  }
  bool Enter() {
    std::lock_guard g(mu);
    // The flag is set and the count raised under the same lock, so no receiver can enter once
    // CloseAndWait has begun to wait.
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
    // An eventfd write fails only when its counter is full, and then it is readable already.
    (void)!::write(wake, &one, sizeof one);
    // Closing earlier would let the system reuse a descriptor number that a receiver is still
    // reading from.
    cv.wait(g, [&] { return active == 0; });
    // Release the port now, not when the last copy of a receive function goes away.
    CloseFds();
  }
};

namespace {

Result<int> OpenSocket(int family, uint16_t port, bool reuse, uint16_t* bound) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::KindErrorf(ErrorKind::kIO, "socket: %s", std::strerror(errno));
  int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // 4 MiB. The plain options are capped by the system's limits; the FORCE ones pass them but need
  // privilege. All are best effort: a refusal is ignored.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_storage ss{};
  socklen_t len;
  // Only the port is set, so the socket binds to the wildcard address. IPV6_V6ONLY keeps the IPv6
  // socket from claiming IPv4 too, which would clash with the IPv4 socket on the same port.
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
    // Saved first, as close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::KindErrorf(e == EADDRINUSE ? ErrorKind::kExists : ErrorKind::kIO, "bind: %s", std::strerror(e));
  }
  // With port 0 the system chose the port; this asks which, so that the rest of the group and IPv6
  // can follow.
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
      // A negative result is an errno value. The socket is non-blocking, so an empty one gives
      // EAGAIN and the waiting is left to poll.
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

namespace {

// The rest of a family's group on the port its first socket got; false when one could not join.
bool JoinGroup(Family& f, int family, uint16_t port, size_t count) {
  // Sockets joined before a failure stay in f.fds for the caller to close.
  while (f.fds.size() < count) {
    uint16_t bound = 0;
    auto fd = OpenSocket(family, port, true, &bound);
    if (!fd.ok()) return false;
    f.fds.push_back(*fd);
  }
  return true;
}

void CloseFamily(Family& f) {
  for (int fd : f.fds) ::close(fd);
  // An emptied list keeps ~Sockets from closing the numbers again and tells Send that the family
  // is absent.
  f.fds.clear();
}

}  // namespace

Result<OpenResult> StdNetBind::Open(uint16_t port) {
  std::unique_lock g(mu_);
  if (socks_) return Error::New("bind already open", ErrorKind::kExists);
  auto s = std::make_shared<Sockets>();
  const bool reuse = sockets_ > 1;
  // Only port 0 leads to another attempt: a port free for IPv4 may be taken for IPv6, for example,
  // and then a new one is drawn. A fixed port fails at once or runs without IPv6.
  for (int attempt = 0; attempt < 10; attempt++) {
    uint16_t bound = 0;
    auto v4 = OpenSocket(AF_INET, port, reuse, &bound);
    if (!v4.ok()) return v4.error();
    s->v4.fds = {*v4};
    if (!JoinGroup(s->v4, AF_INET, bound, sockets_)) {
      CloseFamily(s->v4);
      if (port == 0) continue;  // pick another port
      return Error::New("failed to open the UDP socket group", ErrorKind::kIO);
    }
    uint16_t bound6 = 0;
    auto v6 = OpenSocket(AF_INET6, bound, reuse, &bound6);
    if (!v6.ok()) {
      if (v6.error().Is(ErrorKind::kExists) && port == 0) {
        CloseFamily(s->v4);
        continue;
      }
      // No IPv6 here: run on IPv4 alone.
    } else {
      s->v6.fds = {*v6};
      if (!JoinGroup(s->v6, AF_INET6, bound, sockets_)) CloseFamily(s->v6);  // IPv4 alone, as without IPv6
    }
    s->port = bound;
    break;
  }
  // Ten failed attempts leave the list empty, since each gave its sockets back.
  if (s->v4.fds.empty()) return Error::New("failed to open UDP sockets", ErrorKind::kIO);
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  OpenResult r;
  r.port = s->port;
  for (Family* f : {&s->v4, &s->v6}) {
    for (int fd : f->fds) {
      f->offload.push_back(sys::udp::EnableOffloads(fd));
      f->send.push_back(std::make_unique<sys::udp::GsoSender>(f->offload.back().gso, log));
      r.fns.push_back(MakeReceive(s, fd, f->offload.back().gro));
    }
  }
  // Published last: an Open that fails leaves the bind closed, and dropping s closes what it
  // opened.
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
  // The mark is kept by the sockets alone: with none open this succeeds and nothing is stored.
  if (!socks_) return Error();
  for (Family* f : {&socks_->v4, &socks_->v6}) {
    for (int fd : f->fds) {
      if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return base::KindErrorf(ErrorKind::kPermission, "SO_MARK: %s", std::strerror(errno));
    }
  }
  return Error();
}

Error StdNetBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  std::shared_lock g(mu_);
  if (!socks_) return ErrNetClosing();
  Family& f = ep.IsV4() ? socks_->v4 : socks_->v6;
  if (f.fds.empty()) return Error::New("no socket for the endpoint's address family", ErrorKind::kUnavailable);
  // One destination, one socket: its datagrams leave in the order sent.
  const size_t i =
      f.fds.size() == 1
          ? 0
          : std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(ep.sa()), ep.sa_len())) %
                f.fds.size();
  const int fd = f.fds[i];
  sys::udp::GsoSender& sender = *f.send[i];
  size_t done = 0;
  // One call may take only part: with 10 datagrams and r = 6, the next round starts at the
  // seventh.
  while (done < bufs.size()) {
    ssize_t r = sender.Send(fd, bufs.subspan(done), ep.sa(), ep.sa_len(), 0);
    if (r < 0) {
      const int e = int(-r);
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // Waits up to 100 ms for room in the send buffer; the result does not matter, as the loop
        // tries again either way.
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
