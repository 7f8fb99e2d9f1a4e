// The diagnostics' network operations on real sockets, the daemon's HTTP client and getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "daemon/client/diagnostics.h"
#include "daemon/internal/outbound/outbound.h"
#include "platform/base/format.h"
#include "platform/netaddr/addr.h"
#include "platform/netaddr/hostport.h"
#include "platform/base/random.h"

namespace tavren::client {

namespace {

// Closes the descriptor it holds on destruction, so the early returns after a failed send or read
// leak nothing. Copying is deleted because two owners would close the same number twice; -1 stands
// for nothing to close.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno while building the text, so it has to come straight after the failed system call,
// before another call can overwrite the value.
Error Sys(const char* what) { return base::Errorf("%s: %s", std::string(what), std::string(std::strerror(errno))); }

// Both parts must be present, so "h:" and ":53" are refused; host and port are written only on
// success.
bool SplitTarget(const std::string& target, std::string& host, std::string& port) {
  auto hp = netaddr::SplitHostPort(target);
  if (!hp.ok() || hp->host.empty() || hp->port.empty()) return false;
  host = std::move(hp->host);
  port = std::move(hp->port);
  return true;
}

// A UDP socket connected to host:port (numeric or resolved by the system).
Result<int> ConnectUDP(const std::string& target) {
  std::string host, port;
  if (!SplitTarget(target, host, port)) return base::Errorf("invalid address %q", target);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // The port must be a number: a service name fails here instead of being looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return base::Errorf("dial udp %s: %s", target, std::string(gai_strerror(rc)));
  // Preset so that an empty address list still returns an error; otherwise the caller gets the
  // error of the last address tried.
  Error last = base::Errorf("dial udp %s: no address", target);
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Sys("socket");
      continue;
    }
    // For UDP this only fixes the peer and picks a route, so success does not show that anything
    // listens there. Afterwards send needs no address and recv accepts datagrams from this peer
    // alone.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      // The caller now owns the descriptor: DialUDP closes it by hand, the other callers wrap it
      // in Fd.
      return fd;
    }
    last = base::Errorf("dial udp %s: %s", target, std::string(std::strerror(errno)));
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return last;
}

// Waits for one datagram on fd until the time-out or the context ends, polling the context 10 times
// a second.
Result<std::vector<uint8_t>> ReadOne(int fd, const async::Context* ctx, size_t maxReply, Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<uint8_t> buf(maxReply);
  for (;;) {
    // Checked before each wait, so a context that has already ended returns without polling.
    // QueryDNS passes null and is bounded by the time-out alone.
    if (ctx && ctx->Done()) return Error::New("context canceled", ErrorKind::kCanceled);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast to milliseconds cuts fractions, so less than 1 ms left already counts as expired.
    if (left.count() <= 0) return Error::New("i/o timeout", ErrorKind::kTimeout);
    pollfd p{fd, POLLIN, 0};
    // With 250 ms left the waits are about 100, 100 and 50 ms: the cap keeps cancellation prompt,
    // the remainder keeps the deadline.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (rc < 0 && errno != EINTR) return Sys("poll");
    if (rc <= 0) continue;
    // A datagram longer than maxReply is cut to that size and the rest is lost; an empty datagram
    // gives n = 0 and is returned as a successful empty reply.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // On a connected socket an ICMP "port unreachable" surfaces here as a refused connection, so
      // a closed port can fail at once instead of using up the time-out.
      return Sys("read");
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

// The reverse name of an IPv4 address, or the root when the host is not one.
std::string QueryName(const std::string& target) {
  std::string host, port;
  if (!SplitTarget(target, host, port)) return ".";
  auto addr = netaddr::Addr::Parse(host);
  if (!addr.ok() || !addr->Is4()) return ".";
  const auto b = addr->As4();
  return base::Sprintf("%d.%d.%d.%d.in-addr.arpa.", b[3], b[2], b[1], b[0]);
}

std::vector<uint8_t> BuildQuery(uint16_t id, const std::string& name, uint16_t qtype) {
  // The 12-byte DNS header in network byte order: the id, flags with only "recursion desired" set,
  // one question, and zero for the three other record counts.
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    // Empty labels are skipped, so the closing dot of a name adds nothing and "." leaves just the
    // root's zero byte. A label's length must stay below 64 to be a valid length byte; those from
    // QueryName have at most 7 characters.
    if (dot > start) {
      q.push_back(static_cast<uint8_t>(dot - start));
      q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    }
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {uint8_t(qtype >> 8), uint8_t(qtype), 0, 1});
  return q;
}

class RealNet : public DiagnosticsNet {
 public:
  Error DialUDP(const std::string& target, Duration) override {
    // Connecting a UDP socket sends nothing and never waits: the time-out has nothing to bound.
    auto fd = ConnectUDP(target);
    if (!fd.ok()) return fd.error();
    ::close(*fd);
    return Error();
  }

  Result<int> Head(const async::Context& ctx, const std::string& url, bool verify, Duration connectTimeout,
                   Duration totalTimeout) override {
    http::Request req;
    req.method = "HEAD";
    req.url = url;
    req.proxy = "";  // the check measures the path from this machine, never a proxy's
    req.verifyTLS = verify;
    req.connectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(connectTimeout);
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(totalTimeout);
    auto reply = outbound::Send(req, ctx.token());
    // Any HTTP status counts as success here, 500 included; judging it is left to the caller.
    if (reply.ok()) return reply->status;
    const Error& err = reply.error();
    if (err.Is(http::ErrTLSVerify()))
      return base::Errorf("Head %q: tls: failed to verify certificate: %s", url, err.message());
    // The kind is kept so that a caller can tell a cancelled run from an unreachable server.
    if (err.kind() == ErrorKind::kCanceled)
      return base::KindErrorf(ErrorKind::kCanceled, "Head %q: context canceled", url);
    return base::Errorf("Head %q: %s", url, err.message());
  }

  Result<InterfaceFacts> LookupInterface(const std::string& name) override {
    // The length limit also protects the copy into ifr_name below: the name is copied without its
    // terminator, and the zeroed ifreq supplies one only if at least one byte is left over.
    if (name.empty() || name.size() >= IFNAMSIZ || ::if_nametoindex(name.c_str()) == 0)
      return base::Errorf("route ip+net: no such network interface");
    InterfaceFacts f;
    f.Name = name;
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq req{};
    std::memcpy(req.ifr_name, name.c_str(), name.size());
    // The MTU is best effort: if the socket or the ioctl fails it stays 0 and the addresses are
    // still reported.
    if (s.get() >= 0 && ::ioctl(s.get(), SIOCGIFMTU, &req) == 0) f.MTU = req.ifr_mtu;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Sys("getifaddrs");
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // The list holds one entry per address across all interfaces, and an entry may have no
      // address at all, so null is tested before the family is read.
      if (!a->ifa_addr || name != a->ifa_name) continue;
      const int fam = a->ifa_addr->sa_family;
      if (fam != AF_INET && fam != AF_INET6) continue;
      char buf[INET6_ADDRSTRLEN] = {0};
      const void* src = fam == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
      ::inet_ntop(fam, src, buf, sizeof buf);
      int bits = 0;
      if (a->ifa_netmask) {
        const auto* m =
            fam == AF_INET
                ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr)
                : reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr);
        for (int i = 0; i < (fam == AF_INET ? 4 : 16); ++i) bits += __builtin_popcount(m[i]);
      }
      f.Addresses.push_back(base::Sprintf("%s/%d", std::string(buf), bits));
    }
    ::freeifaddrs(list);
    return f;
  }

  Result<std::vector<uint8_t>> ExchangeUDP(const async::Context& ctx, const std::string& target,
                                           std::span<const uint8_t> payload, size_t maxReply,
                                           Duration timeout) override {
    auto fd = ConnectUDP(target);
    if (!fd.ok()) return fd.error();
    Fd owned(*fd);
    if (::send(owned.get(), payload.data(), payload.size(), 0) < 0) return Sys("write");
    return ReadOne(owned.get(), &ctx, maxReply, timeout);
  }

  Error QueryDNS(const std::string& target, Duration timeout) override {
    auto fd = ConnectUDP(target);
    if (!fd.ok()) return fd.error();
    Fd owned(*fd);
    const auto id = static_cast<uint16_t>(base::ThreadRandom()());
    const auto query = BuildQuery(id, QueryName(target), 12 /* PTR */);
    if (::send(owned.get(), query.data(), query.size(), 0) < 0) return Sys("write");
    // One deadline covers all reads, so stray datagrams cannot prolong the query: if one arrives
    // 200 ms into a 500 ms time-out, the next read gets about 300 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = deadline - std::chrono::steady_clock::now();
      auto reply = ReadOne(owned.get(), nullptr, 512, left);
      if (!reply.ok()) return reply.error();
      // An answer is a response (QR set) carrying our id; anything else is noise to skip.
      if (reply->size() >= 12 && ((*reply)[0] << 8 | (*reply)[1]) == id && ((*reply)[2] & 0x80)) return Error();
    }
  }
};

}  // namespace

std::shared_ptr<DiagnosticsNet> NewRealDiagnosticsNet() { return std::make_shared<RealNet>(); }

}  // namespace tavren::client
