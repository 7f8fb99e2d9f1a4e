#include "daemon/internal/bind/udp_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/netaddr/addr.h"

namespace tavren::bind {

using wireguard::conn::ErrNetClosing;

namespace {

Error ErrnoError(std::string_view op, int err) {
  ErrorKind kind = ErrorKind::kIO;
  if (err == EADDRINUSE) kind = ErrorKind::kExists;
  if (err == EACCES || err == EPERM) kind = ErrorKind::kPermission;
  if (err == EBADF) kind = ErrorKind::kClosed;
  return base::KindErrorf(kind, "%s: %s", op, std::strerror(err));
}

}  // namespace

UDPConn::UDPConn(int fd, int close_fd, int family, uint16_t port, sys::udp::Support offload)
    : fd_(fd),
      close_fd_(close_fd),
      family_(family),
      port_(port),
      sender_(offload.gso, [](const std::string& line) { logger::Warn("%s", line); }),
      reader_(offload.gro) {}

UDPConn::~UDPConn() {
  (void)Close();  // destructor: the descriptor is released below either way
  ::close(close_fd_);
}

Result<std::shared_ptr<UDPConn>> UDPConn::Listen(std::string_view network, std::string_view host, uint16_t port) {
  if (network != "udp" && network != "udp4") {
    return base::KindErrorf(ErrorKind::kInvalid, "listen udp: unknown network %q", network);
  }
  std::string h(host);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  in_addr a4{};
  in6_addr a6{};
  bool any = h.empty() || h == "::";
  auto addr = any ? Result<netaddr::Addr>(netaddr::Addr()) : netaddr::Addr::Parse(h);
  if (!any && !addr.ok()) return base::KindErrorf(ErrorKind::kInvalid, "listen udp: invalid address %q", host);
  if (addr->Is4()) std::memcpy(&a4, addr->Bytes().data(), 4);
  if (addr->Is6()) std::memcpy(&a6, addr->Bytes().data(), 16);
  bool want_v6 = network == "udp" && (any || addr->Is6());
  int fd = -1;
  if (want_v6) {
    fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      sin6->sin6_addr = (h.empty() || h == "::") ? in6addr_any : a6;
      len = sizeof *sin6;
      family = AF_INET6;
    } else if (!h.empty() && h != "::") {
      return ErrnoError("listen udp: socket", errno);
    }
  }
  if (fd < 0) {
    if (!any && !addr->Is4()) {
      return base::KindErrorf(ErrorKind::kInvalid, "listen udp: invalid address %q", host);
    }
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoError("listen udp: socket", errno);
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr = (h.empty() || h == "::") ? in_addr{htonl(INADDR_ANY)} : a4;
    len = sizeof *sin;
    family = AF_INET;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return ErrnoError(base::Sprintf("listen udp %s:%d", h, port), e);
  }
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  uint16_t bound = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&local), llen).Port();
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    int e = errno;
    ::close(fd);
    return ErrnoError("listen udp: eventfd", e);
  }
  const sys::udp::Support offload = sys::udp::EnableOffloads(fd);
  return std::shared_ptr<UDPConn>(new UDPConn(fd, efd, family, bound, offload));
}

bool UDPConn::Enter() {
  inflight_.fetch_add(1);
  if (closed_.load()) {
    Leave();
    return false;
  }
  return true;
}

void UDPConn::Leave() {
  if (inflight_.fetch_sub(1) == 1 && closed_.load()) {
    inflight_.notify_all();
  }
}

Result<size_t> UDPConn::ReadFrom(std::span<uint8_t> buf, Endpoint* from, int wake_fd) {
  // Through the batch reader: with GRO on, one read may hold several datagrams.
  const std::span<uint8_t> bufs[1] = {buf};
  size_t size = 0;
  Endpoint src;
  auto n = ReadBatch(bufs, std::span(&size, 1), std::span(&src, 1), wake_fd);
  if (!n.ok()) return n.error();
  if (from) *from = src;
  return size;
}

Result<size_t> UDPConn::ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  std::span<Endpoint> froms, int wake_fd) {
  const size_t n = std::min({bufs.size(), sizes.size(), froms.size(), kMaxReadBatch});
  if (n == 0) return size_t(0);
  if (!Enter()) return ErrNetClosing();
  struct Guard {
    UDPConn* c;
    ~Guard() { c->Leave(); }
  } guard{this};
  for (;;) {
    ssize_t got;
    {
      std::lock_guard lock(read_mu_);
      got = reader_.Read(fd_, bufs.first(n), sizes.first(n), std::span(srcs_.data(), n));
      if (got > 0) {
        if (closed_.load()) return ErrNetClosing();
        for (size_t i = 0; i < size_t(got); i++) froms[i] = Endpoint::FromSockaddr(srcs_[i].sa, srcs_[i].len);
        return size_t(got);
      }
    }
    if (Error err = awaitReadable(got < 0 ? int(-got) : EAGAIN, wake_fd)) return err;
  }
}

Error UDPConn::awaitReadable(int e, int wake_fd) {
  if (e == EINTR) return Error();
  if (e != EAGAIN && e != EWOULDBLOCK) {
    if (closed_.load()) return ErrNetClosing();
    // Errors from ICMP (port unreachable of an earlier send) are reported like Go's read errors.
    return ErrnoError("read udp", e);
  }
  pollfd fds[3] = {{fd_, POLLIN, 0}, {close_fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int nfds = wake_fd >= 0 ? 3 : 2;
  int r = ::poll(fds, nfds, -1);
  if (r < 0 && errno != EINTR) return ErrnoError("read udp: poll", errno);
  if (fds[1].revents != 0 || (nfds == 3 && fds[2].revents != 0)) return ErrNetClosing();
  return Error();
}

namespace {

// The destination as the socket wants it: an IPv4 address becomes IPv4-mapped on a dual-stack socket.
struct Dest {
  sockaddr_in6 mapped{};
  const sockaddr* sa;
  socklen_t len;
  Dest(const Endpoint& to, int family) : sa(to.sa()), len(to.sa_len()) {
    if (family == AF_INET6 && to.IsV4()) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(to.sa());
      mapped.sin6_family = AF_INET6;
      mapped.sin6_port = sin->sin_port;
      mapped.sin6_addr.s6_addr[10] = 0xff;
      mapped.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(mapped.sin6_addr.s6_addr + 12, &sin->sin_addr, 4);
      sa = reinterpret_cast<const sockaddr*>(&mapped);
      len = sizeof mapped;
    }
  }
};

}  // namespace

// Send buffer full: waits for room; false when Close began (or poll failed, with err set).
bool UDPConn::WaitWritable(Error& err) {
  pollfd fds[2] = {{fd_, POLLOUT, 0}, {close_fd_, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
    err = ErrnoError("write udp: poll", errno);
    return false;
  }
  if (fds[1].revents != 0) {
    err = ErrNetClosing();
    return false;
  }
  return true;
}

Result<size_t> UDPConn::WriteTo(std::span<const uint8_t> buf, const Endpoint& to) {
  if (!to.valid()) return base::KindErrorf(ErrorKind::kInvalid, "write udp: invalid destination");
  if (!Enter()) return ErrNetClosing();
  struct Guard {
    UDPConn* c;
    ~Guard() { c->Leave(); }
  } guard{this};
  const Dest dst(to, family_);
  for (;;) {
    ssize_t n = ::sendto(fd_, buf.data(), buf.size(), MSG_NOSIGNAL, dst.sa, dst.len);
    if (n >= 0) return size_t(n);
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      Error err;
      if (!WaitWritable(err)) return err;
      continue;
    }
    if (closed_.load()) return ErrNetClosing();
    return ErrnoError("write udp", e);
  }
}

Error UDPConn::WriteBatch(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to) {
  if (bufs.empty()) return {};
  if (!to.valid()) return base::KindErrorf(ErrorKind::kInvalid, "write udp: invalid destination");
  if (!Enter()) return ErrNetClosing();
  struct Guard {
    UDPConn* c;
    ~Guard() { c->Leave(); }
  } guard{this};
  const Dest dst(to, family_);
  size_t done = 0;
  while (done < bufs.size()) {
    const ssize_t r = sender_.Send(fd_, bufs.subspan(done), dst.sa, dst.len, MSG_NOSIGNAL);
    if (r > 0) {
      done += size_t(r);  // a failure after the first entry shows on the next call
      continue;
    }
    const int e = r < 0 ? int(-r) : EAGAIN;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      Error err;
      if (!WaitWritable(err)) return err;
      continue;
    }
    if (closed_.load()) return ErrNetClosing();
    return ErrnoError("write udp", e);
  }
  return {};
}

Error UDPConn::Close() {
  if (closed_.exchange(true)) return {};
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(close_fd_, &one, sizeof one);
  // Wait for readers and writers to leave the descriptor before it is closed and its number reused.
  for (int n = inflight_.load(); n != 0; n = inflight_.load()) {
    inflight_.wait(n);
  }
  if (::close(fd_) != 0) return ErrnoError("close udp", errno);
  return {};
}

std::optional<SendQueueLevel> UDPConn::SendQueue() {
  if (!Enter()) return std::nullopt;
  int queued = 0;
  int capacity = 0;
  socklen_t len = sizeof capacity;
  bool ok = ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &capacity, &len) == 0;
  Leave();
  if (!ok || queued < 0 || capacity <= 0) return std::nullopt;
  return SendQueueLevel{size_t(queued), size_t(capacity)};
}

}  // namespace tavren::bind
