/*
 * Sends one DNS query over UDP and blocks until the matching reply arrives or the wait ends.
 * ExchangeUDP gets the server's address from ResolveUDPAddr, connects a socket of its own, sends
 * the query, then loops over poll and recv until a reply, an error, a cancel or the deadline. A
 * literal IP address is converted directly, while a host name goes through getaddrinfo, whose time
 * does not count towards the timeout. No state is kept between calls.
 */
#include "daemon/internal/dns/upstream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/internal/dns/ip.h"
#include "daemon/internal/dns/message.h"
#include "daemon/internal/dns/server_addr.h"
#include "platform/base/format.h"
#include "platform/netaddr/hostport.h"

namespace tavren::dns {

namespace {

Error SysErr(std::string_view what, int err) { return Errorf("%s: %s", what, std::strerror(err)); }

// Closes the descriptor on every return path of ExchangeUDP. Copying is disabled because two
// owners would close the same descriptor twice.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<SockAddr> ResolveUDPAddr(std::string_view server) {
  auto hp = netaddr::SplitHostPort(server);
  if (!hp.ok()) return hp.error();
  const auto& [host, port] = *hp;
  SockAddr out;
  IP ip = IP::Parse(host);
  if (ip.valid()) {
    char* end = nullptr;
    const unsigned long p = std::strtoul(port.c_str(), &end, 10);
    // An empty port needs its own test, since strtoul would read it as 0 and leave end on the
    // terminator. "99999" parses to its end but is above 65535, so it is refused before the cast
    // to 16 bits could wrap it.
    if (port.empty() || *end != '\0' || p > 65535) return Errorf("invalid port %q", port);
    if (ip.len() == 4) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&out.ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(static_cast<uint16_t>(p));
      std::memcpy(&sin->sin_addr, ip.bytes().data(), 4);
      out.len = sizeof(sockaddr_in);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(static_cast<uint16_t>(p));
      std::memcpy(&sin6->sin6_addr, ip.bytes().data(), 16);
      out.len = sizeof(sockaddr_in6);
    }
    return out;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("lookup %s: %s", host, gai_strerror(rc));
  // The first IPv4 address when there is one, as the host's other lookups prefer.
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  // The address belongs to the list, so it must be copied out before freeaddrinfo.
  std::memcpy(&out.ss, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  freeaddrinfo(res);
  return out;
}

Result<std::vector<uint8_t>> ExchangeUDP(std::string_view server, std::span<const uint8_t> query,
                                         std::chrono::nanoseconds timeout, int cancelFd) {
  auto addr = ResolveUDPAddr(server);
  if (!addr.ok()) return addr.error();
  FD sock(::socket(addr->family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return SysErr("socket", errno);
  // Connected, so the kernel delivers only datagrams from the server's address and port.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr->ss), addr->len) != 0)
    return Errorf("dial udp %s: %s", server, std::strerror(errno));
  if (::send(sock.get(), query.data(), query.size(), 0) < 0)
    return Errorf("write udp %s: %s", server, std::strerror(errno));

  const uint16_t id = MessageID(query);
  // The deadline is fixed once, so interrupted polls and skipped datagrams use up the same time
  // instead of starting it again.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<uint8_t> buf(65535);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Errorf("read udp %s: i/o timeout", server);
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
    // The cast to milliseconds rounds down, so one is added: with 1.9 ms left, left is 1 and poll
    // may wait 2, rather than waking just before the deadline.
    const int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("poll", errno);
    }
    // The cancel is looked at before the socket, so it wins when both are ready.
    if (cancelFd >= 0 && (fds[1].revents & POLLIN)) return Error::New("query canceled", ErrorKind::kCanceled);
    if (n == 0 || (fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
    const ssize_t got = ::recv(sock.get(), buf.data(), buf.size(), 0);
    if (got < 0) {
      // The socket is non-blocking, so a readiness report with nothing to read comes back here and
      // returns to poll.
      if (errno == EAGAIN || errno == EINTR) continue;
      // ICMP port unreachable and the like: this server is not answering.
      return Errorf("read udp %s: %s", server, std::strerror(errno));
    }
    // A DNS header takes 12 bytes. Anything shorter is skipped like a foreign id, and buf keeps
    // its full size for the next recv.
    if (got < 12 || MessageID({buf.data(), static_cast<size_t>(got)}) != id) continue;
    buf.resize(static_cast<size_t>(got));
    return buf;
  }
}

}  // namespace tavren::dns
