/*
 * Opens UDP sockets that share one port and reads and writes datagrams through them until closed.
 * Listen binds the group and hands it to a UDPConn with an eventfd. Reads scan nonblocking sockets
 * and sleep in poll when none has data; sends pick one socket by hashing the destination. Reads,
 * sends and queue queries run between Enter and Leave, and Close sets a flag, signals the eventfd
 * and waits for that count to reach zero before it closes the sockets.
 */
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

// Takes err as an argument so that callers can save errno before a cleanup call overwrites it.
// Codes outside the four groups tested here stay kIO.
Error ErrnoError(std::string_view op, int err) {
  ErrorKind kind = ErrorKind::kIO;
  if (err == EADDRINUSE) kind = ErrorKind::kExists;
  if (err == EACCES || err == EPERM) kind = ErrorKind::kPermission;
  if (err == EBADF) kind = ErrorKind::kClosed;
  return base::KindErrorf(kind, "%s: %s", op, std::strerror(err));
}

}  // namespace

UDPConn::Socket::Socket(int f, sys::udp::Support offload)
    : fd(f), sender(offload.gso, [](const std::string& line) { logger::Warn("%s", line); }), reader(offload.gro) {}

UDPConn::UDPConn(std::vector<std::unique_ptr<Socket>> socks, int close_fd, int family, uint16_t port)
    : socks_(std::move(socks)), closeFd_(close_fd), family_(family), port_(port) {}

// closeFd_ goes last because blocked readers and writers poll it; Close has to see them leave
// first.
UDPConn::~UDPConn() {
  (void)Close();  // destructor: the descriptor is released below either way
  ::close(closeFd_);
}

namespace {

// One socket of the family, bound to ss (whose port the caller set); joins a reuseport group when
// `reuse` is set. Returns the descriptor, or -1 with the errno (and whether socket() itself failed).
int BindSocket(int family, const sockaddr_storage& ss, socklen_t len, bool reuse, int* err, bool* no_socket = nullptr) {
  // Nonblocking, so an idle socket yields EAGAIN and the waiting happens in poll, where the close
  // eventfd can interrupt it.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (no_socket) *no_socket = fd < 0;
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  // Clearing IPV6_V6ONLY lets an IPv6 wildcard socket carry IPv4 traffic too, as IPv4-mapped
  // addresses.
  int off = 0, on = 1;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // SO_REUSEPORT has to be set before bind, and on every member of the group, the first included;
  // otherwise later binds to the port fail with EADDRINUSE. errno is saved before close can change
  // it.
  if ((reuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Picks the family from network and host. "udp" with an empty host or "::" tries dual-stack IPv6
// first, "udp" with an IPv4 literal binds IPv4 only, and "udp4" with an IPv6 literal is refused,
// though "udp4" with "::" means the IPv4 wildcard. A port of 0 lets the kernel choose.
Result<std::shared_ptr<UDPConn>> UDPConn::Listen(std::string_view network, std::string_view host, uint16_t port,
                                                 int sockets) {
  if (network != "udp" && network != "udp4") {
    return base::KindErrorf(ErrorKind::kInvalid, "listen udp: unknown network %q", network);
  }
  // Out-of-range counts are clamped, not rejected: 0 or -3 gives one socket.
  const size_t count = size_t(std::clamp(sockets, 1, int(kMaxSockets)));
  const bool reuse = count > 1;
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
  int err = 0;
  if (want_v6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = (h.empty() || h == "::") ? in6addr_any : a6;
    len = sizeof *sin6;
    family = AF_INET6;
    bool no_socket = false;
    fd = BindSocket(family, ss, len, reuse, &err, &no_socket);
    // No IPv6 socket on this host: the wildcard falls back to IPv4 below.
    if (fd < 0 && !no_socket) return ErrnoError(base::Sprintf("listen udp %s:%d", h, port), err);
    // An explicit IPv6 address has no IPv4 equivalent to fall back to, so only the wildcard
    // continues.
    if (fd < 0 && !any) return ErrnoError("listen udp: socket", err);
  }
  if (fd < 0) {
    if (!any && !addr->Is4()) {
      return base::KindErrorf(ErrorKind::kInvalid, "listen udp: invalid address %q", host);
    }
    // A failed IPv6 attempt has already written its fields into ss, so it is cleared before reuse
    // as sockaddr_in.
    ss = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr = (h.empty() || h == "::") ? in_addr{htonl(INADDR_ANY)} : a4;
    len = sizeof *sin;
    family = AF_INET;
    bool no_socket = false;
    fd = BindSocket(family, ss, len, reuse, &err, &no_socket);
    if (fd < 0)
      return ErrnoError(no_socket ? std::string("listen udp: socket") : base::Sprintf("listen udp %s:%d", h, port),
                        err);
  }
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  // Read back from the kernel since port may be 0; the other sockets must bind the number actually
  // assigned, not ask for a fresh one each.
  uint16_t bound = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&local), llen).Port();
  std::vector<int> fds{fd};
  // Until the UDPConn exists these descriptors are plain ints without an owner, so each failure
  // below must close them by hand.
  auto closeAll = [&fds] {
    for (int f : fds) ::close(f);
  };
  // The rest of the group joins on the port the first one got.
  if (family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(bound);
  } else {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(bound);
  }
  while (fds.size() < count) {
    int more = BindSocket(family, ss, len, true, &err);
    if (more < 0) {
      closeAll();
      // fds holds only the sockets already bound, so a failure right after the first one reports
      // socket 2.
      return ErrnoError(base::Sprintf("listen udp %s:%d (socket %d of the group)", h, bound, fds.size() + 1), err);
    }
    fds.push_back(more);
  }
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    int e = errno;
    closeAll();
    return ErrnoError("listen udp: eventfd", e);
  }
  std::vector<std::unique_ptr<Socket>> socks;
  for (int f : fds) socks.push_back(std::make_unique<Socket>(f, sys::udp::EnableOffloads(f)));
  return std::shared_ptr<UDPConn>(new UDPConn(std::move(socks), efd, family, bound));
}

// Counts the caller in before testing closed_. With the opposite order, Close could see zero and
// close the sockets between the test and the increment. On false the count is already undone, so
// the caller must not call Leave.
bool UDPConn::Enter() {
  inflight_.fetch_add(1);
  if (closed_.load()) {
    Leave();
    return false;
  }
  return true;
}

// Only the call that drops the count to zero after closing began needs to wake Close; ordinary
// traffic skips the notify.
void UDPConn::Leave() {
  if (inflight_.fetch_sub(1) == 1 && closed_.load()) {
    inflight_.notify_all();
  }
}

// Wraps the single buffer in one-element spans, so size and src hold the one datagram returned.
// from may be null.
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
  return ReadSockets(0, 1, bufs, sizes, froms, wake_fd);
}

// Reads from sockets first, first + stride, and so on, letting readers split the group: with four
// sockets, first 1 and stride 2 covers 1 and 3. Returns the first nonempty batch found, otherwise
// waits and scans again.
Result<size_t> UDPConn::ReadSockets(size_t first, size_t stride, std::span<const std::span<uint8_t>> bufs,
                                    std::span<size_t> sizes, std::span<Endpoint> froms, int wake_fd) {
  const size_t n = std::min({bufs.size(), sizes.size(), froms.size(), kMaxReadBatch});
  if (n == 0) return size_t(0);
  // A stride of 0 would keep the scan on the same socket forever.
  stride = std::max<size_t>(stride, 1);
  if (!Enter()) return ErrNetClosing();
  struct Guard {
    UDPConn* c;
    ~Guard() { c->Leave(); }
  } guard{this};
  for (;;) {
    int e = EAGAIN;
    for (size_t i = first; i < socks_.size(); i += stride) {
      Socket& s = *socks_[i];
      // Covers the reader and srcs, which belong to the socket and not to the call; it is held
      // until the sources are copied to froms, and released before the wait below.
      std::lock_guard lock(s.read_mu);
      const ssize_t got = s.reader.Read(s.fd, bufs.first(n), sizes.first(n), std::span(s.srcs.data(), n));
      if (got > 0) {
        // Data that arrives as Close begins is dropped, so callers see the closed error.
        if (closed_.load()) return ErrNetClosing();
        for (size_t j = 0; j < size_t(got); j++) froms[j] = Endpoint::FromSockaddr(s.srcs[j].sa, s.srcs[j].len);
        return size_t(got);
      }
      // Read reports failure as a negated errno. A real error ends the scan and goes to
      // awaitReadable; an empty socket just moves on to the next.
      if (got < 0 && int(-got) != EAGAIN && int(-got) != EWOULDBLOCK) {
        e = int(-got);
        break;
      }
    }
    if (Error err = awaitReadable(e, wake_fd, first, stride)) return err;
  }
}

// An empty Error means "scan again", which covers EINTR as well as readiness. Any other result
// ends the read.
Error UDPConn::awaitReadable(int e, int wake_fd, size_t first, size_t stride) {
  if (e == EINTR) return Error();
  if (e != EAGAIN && e != EWOULDBLOCK) {
    if (closed_.load()) return ErrNetClosing();
    // Errors from ICMP (port unreachable of an earlier send) are reported like Go's read errors.
    return ErrnoError("read udp", e);
  }
  // Room for the full group plus the close eventfd and the optional wake_fd.
  std::array<pollfd, kMaxSockets + 2> fds;
  size_t nfds = 0;
  fds[nfds++] = {closeFd_, POLLIN, 0};
  if (wake_fd >= 0) fds[nfds++] = {wake_fd, POLLIN, 0};
  const size_t wakers = nfds;
  for (size_t i = first; i < socks_.size(); i += stride) fds[nfds++] = {socks_[i]->fd, POLLIN, 0};
  int r = ::poll(fds.data(), nfds_t(nfds), -1);
  if (r < 0 && errno != EINTR) return ErrnoError("read udp: poll", errno);
  // Wakers sit at the front, so they win even when a socket is also readable. A wake_fd event
  // gives the same error as closing. Socket events need no check, as the caller rescans.
  for (size_t i = 0; i < wakers; i++)
    if (fds[i].revents != 0) return ErrNetClosing();
  return Error();
}

namespace {

// The destination as the socket wants it: an IPv4 address becomes IPv4-mapped on a dual-stack socket.
struct Dest {
  sockaddr_in6 mapped{};
  // Points either into the caller's Endpoint, which must outlive this object, or at mapped inside
  // it, so a copied Dest would still point at the original.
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
bool UDPConn::WaitWritable(int fd, Error& err) {
  // Watching closeFd_ as well keeps a sender stuck on a full buffer from holding up Close. An
  // interrupted poll returns true, and the caller's retry finds out whether there is room.
  pollfd fds[2] = {{fd, POLLOUT, 0}, {closeFd_, POLLIN, 0}};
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
  const int fd = senderFor(to).fd;
  for (;;) {
    ssize_t n = ::sendto(fd, buf.data(), buf.size(), MSG_NOSIGNAL, dst.sa, dst.len);
    if (n >= 0) return size_t(n);
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      Error err;
      if (!WaitWritable(fd, err)) return err;
      continue;
    }
    if (closed_.load()) return ErrNetClosing();
    return ErrnoError("write udp", e);
  }
}

// Returns once all entries are handed over or an error stops it; on error, earlier entries may
// already have been sent and the count is not reported.
Error UDPConn::WriteBatch(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to) {
  if (bufs.empty()) return {};
  if (!to.valid()) return base::KindErrorf(ErrorKind::kInvalid, "write udp: invalid destination");
  if (!Enter()) return ErrNetClosing();
  struct Guard {
    UDPConn* c;
    ~Guard() { c->Leave(); }
  } guard{this};
  const Dest dst(to, family_);
  Socket& s = senderFor(to);
  const int fd = s.fd;
  size_t done = 0;
  while (done < bufs.size()) {
    // Send may take only part of the batch: if it accepts 6 of 10, the next pass starts at entry 6
    // with the remaining 4.
    const ssize_t r = s.sender.Send(fd, bufs.subspan(done), dst.sa, dst.len, MSG_NOSIGNAL);
    if (r > 0) {
      done += size_t(r);  // a failure after the first entry shows on the next call
      continue;
    }
    // A result of 0 is handled like a full buffer.
    const int e = r < 0 ? int(-r) : EAGAIN;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      Error err;
      if (!WaitWritable(fd, err)) return err;
      continue;
    }
    if (closed_.load()) return ErrNetClosing();
    return ErrnoError("write udp", e);
  }
  return {};
}

Error UDPConn::Close() {
  // Only the first caller does the work; a later or concurrent one returns at once, possibly
  // before the sockets are closed.
  if (closed_.exchange(true)) return {};
  // An eventfd write takes eight bytes. The value is never read back, so the descriptor stays
  // readable and wakes every poller, not just one.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(closeFd_, &one, sizeof one);
  // Wait for readers and writers to leave the descriptor before it is closed and its number reused.
  for (int n = inflight_.load(); n != 0; n = inflight_.load()) {
    inflight_.wait(n);
  }
  Error err;
  // A failed close does not stop the loop; the first error is kept and the rest are still closed.
  for (auto& s : socks_)
    if (::close(s->fd) != 0 && !err) err = ErrnoError("close udp", errno);
  return err;
}

// Reports the socket with the highest queued-to-capacity ratio, or nullopt when closed or when any
// socket's query fails. For example, 30 of 40 replaces 50 of 100, as 30 * 100 exceeds 50 * 40; a
// tie keeps the earlier one.
std::optional<SendQueueLevel> UDPConn::SendQueue() {
  if (!Enter()) return std::nullopt;
  std::optional<SendQueueLevel> fullest;
  bool ok = true;
  for (auto& s : socks_) {
    int queued = 0;
    int capacity = 0;
    socklen_t len = sizeof capacity;
    ok = ::ioctl(s->fd, SIOCOUTQ, &queued) == 0 && ::getsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &capacity, &len) == 0 &&
         queued >= 0 && capacity > 0;
    if (!ok) break;
    SendQueueLevel level{size_t(queued), size_t(capacity)};
    // queued/capacity compared without division
    if (!fullest || level.queued * fullest->capacity > fullest->queued * level.capacity) fullest = level;
  }
  Leave();
  if (!ok) return std::nullopt;
  return fullest;
}

// The same address and port always map to the same socket, so datagrams to one peer share one send
// queue and are not spread across the group.
UDPConn::Socket& UDPConn::senderFor(const Endpoint& to) {
  if (socks_.size() == 1) return *socks_[0];
  // FNV-1a of the destination's address and port (no allocation: this runs for every batch sent).
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](const void* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      h ^= static_cast<const uint8_t*>(p)[i];
      h *= 0x100000001b3ULL;
    }
  };
  if (to.IsV4()) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(to.sa());
    mix(&sin->sin_addr, sizeof sin->sin_addr);
    mix(&sin->sin_port, sizeof sin->sin_port);
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(to.sa());
    mix(&sin6->sin6_addr, sizeof sin6->sin6_addr);
    mix(&sin6->sin6_port, sizeof sin6->sin6_port);
  }
  return *socks_[h % socks_.size()];
}

}  // namespace tavren::bind
