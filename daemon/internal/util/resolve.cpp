// Name resolution through given DNS servers. The daemon resolves site, relay and gateway names
// through the tunnel settings' public DNS servers, not through the system resolver, whose servers
// may be the tunnel's own DNS proxy. Queries are built and parsed with ldns and exchanged over UDP
// here, so each lookup talks to exactly the server it was given.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

// ldns defines bool/true/false as macros unless stdbool.h came first.
#include <stdbool.h>  // NOLINT
#include <ldns/ldns.h>

#include "daemon/internal/util/util.h"
#include "platform/base/format.h"
#include "platform/base/random.h"
#include "platform/base/strings.h"
#include "platform/netaddr/addr.h"
#include "platform/netaddr/hostport.h"

namespace tavren::util {

namespace {

using Clock = std::chrono::steady_clock;

struct Addr {
  bool v4 = false;
  std::string text;
};

// A connected UDP socket to a numeric server address "ip:port".
Result<int> DialUDP(const std::string& server) {
  auto hp = netaddr::SplitHostPort(server);
  if (!hp.ok()) return hp.error();
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  char* end = nullptr;
  // The end pointer exposes trailing characters, so "53x" is refused instead of being read as 53.
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) return base::Errorf("address %s: invalid port", server);
  // s4 and s6 are two views of the same zeroed storage; the parsed family decides which one is
  // filled and which length goes to connect.
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  auto addr = netaddr::Addr::Parse(host);
  if (addr.ok() && addr->Is4()) {
    std::memcpy(&s4->sin_addr, addr->Bytes().data(), 4);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(p));
    len = sizeof *s4;
  } else if (addr.ok()) {
    std::memcpy(&s6->sin6_addr, addr->Bytes().data(), 16);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(p));
    len = sizeof *s6;
  } else {
    return base::Errorf("address %s: DNS server must be an IP address", server);
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: %s", base::ErrnoText(errno));
  // Connecting a UDP socket sends nothing. It makes the kernel drop datagrams from other senders
  // and report an ICMP port unreachable as an error on recv, which Exchange needs to give up early
  // on a dead server.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Errorf("dial udp %s: %s", server, base::ErrnoText(e));
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

// Frees the ldns packet on each way out of a scope, including the continues in Exchange's read
// loop. It must not be copied: two holders would free the same packet.
struct Packet {
  ldns_pkt* p = nullptr;
  ~Packet() {
    if (p) ldns_pkt_free(p);
  }
};

// Builds one query for (name, type) with the given id; returns the wire bytes.
Result<std::vector<uint8_t>> BuildQuery(const std::string& name, ldns_rr_type type, uint16_t id) {
  ldns_rdf* owner = ldns_dname_new_frm_str(name.c_str());
  if (owner == nullptr) return base::Errorf("invalid domain name %q", name);
  Packet q;
  // On success the packet takes over owner, so freeing the packet frees the name too. LDNS_RD asks
  // the server to recurse on our behalf.
  q.p = ldns_pkt_query_new(owner, type, LDNS_RR_CLASS_IN, LDNS_RD);
  if (q.p == nullptr) return base::Errorf("failed to build query for %q", name);
  ldns_pkt_set_id(q.p, id);
  uint8_t* wire = nullptr;
  size_t len = 0;
  if (ldns_pkt2wire(&wire, q.p, &len) != LDNS_STATUS_OK) return base::Errorf("failed to pack query for %q", name);
  // ldns allocates the wire buffer with malloc; the bytes are copied into the vector so that the
  // buffer can be freed here.
  std::vector<uint8_t> out(wire, wire + len);
  std::free(wire);
  return out;
}

// Whether the response answers our question (same id, a response, same name and type).
bool Matches(const ldns_pkt* r, uint16_t id, const std::string& name, ldns_rr_type type) {
  // The QR bit separates responses from queries, so an echo of our own query is not taken for an
  // answer.
  if (ldns_pkt_id(r) != id || !ldns_pkt_qr(r)) return false;
  const ldns_rr_list* qs = ldns_pkt_question(r);
  if (qs == nullptr || ldns_rr_list_rr_count(qs) != 1) return false;
  const ldns_rr* q = ldns_rr_list_rr(qs, 0);
  if (ldns_rr_get_type(q) != type) return false;
  ldns_rdf* want = ldns_dname_new_frm_str(name.c_str());
  if (want == nullptr) return false;
  // The comparison ignores letter case, as DNS names do, so a server may return the question in
  // another case.
  bool same = ldns_dname_compare(ldns_rr_owner(q), want) == 0;
  ldns_rdf_deep_free(want);
  return same;
}

// One query to one server: the addresses of that type, or the error.
Result<std::vector<Addr>> Exchange(const std::string& server, const std::string& name, ldns_rr_type type,
                                   const ResolveOptions& opts) {
  auto& rng = base::ThreadRandom();
  Error last;
  // An attempts value of zero or less still gives one try. Only a failed send or a timeout leads
  // to another one; an answer with an error code, or a read error, ends the exchange at once.
  for (int attempt = 0; attempt < std::max(1, opts.attempts); ++attempt) {
    // Each attempt has a new id and a new socket, so a late reply to an earlier attempt cannot be
    // taken for this one's.
    const auto id = static_cast<uint16_t>(rng());
    auto query = BuildQuery(name, type, id);
    if (!query.ok()) return query.error();
    auto fd = DialUDP(server);
    if (!fd.ok()) return fd.error();
    // Closes this attempt's socket on return, on continue and at the end of the loop body.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{*fd};
    if (::send(*fd, query->data(), query->size(), 0) < 0) {
      last = base::Errorf("write udp %s: %s", server, base::ErrnoText(errno));
      continue;
    }
    // Fixed once per attempt: packets that are skipped below use up the time left and do not
    // extend it.
    const auto deadline = Clock::now() + opts.timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The cast drops fractions, so less than one whole millisecond left already counts as a
      // timeout. This also keeps poll from getting a negative value, which would mean waiting
      // forever.
      if (left <= 0) {
        last = base::KindErrorf(ErrorKind::kTimeout, "read udp %s: i/o timeout", server);
        break;
      }
      pollfd pfd{*fd, POLLIN, 0};
      int pr = ::poll(&pfd, 1, static_cast<int>(left));
      if (pr < 0 && errno == EINTR) continue;
      // Goes back to the deadline check, which is the one place that records the timeout.
      if (pr == 0) continue;
      // Large enough for the biggest UDP datagram, so no reply is cut short.
      uint8_t buf[65535];
      ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // ICMP port unreachable and the like: this server will not answer.
        return base::Errorf("read udp %s: %s", server, base::ErrnoText(errno));
      }
      Packet r;
      if (ldns_wire2pkt(&r.p, buf, static_cast<size_t>(n)) != LDNS_STATUS_OK) continue;  // not DNS: wait on
      if (!Matches(r.p, id, name, type)) continue;  // stray or spoofed answer: wait on
      ldns_pkt_rcode rcode = ldns_pkt_get_rcode(r.p);
      // kNotFound lets LookupOn's callers tell a missing name from a server that failed.
      if (rcode == LDNS_RCODE_NXDOMAIN) return base::KindErrorf(ErrorKind::kNotFound, "no such host");
      if (rcode != LDNS_RCODE_NOERROR) return base::Errorf("server misbehaving");
      std::vector<Addr> addrs;
      const ldns_rr_list* answers = ldns_pkt_answer(r.p);
      for (size_t i = 0; answers && i < ldns_rr_list_rr_count(answers); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answers, i);
        // Skips records of other types, such as the CNAMEs that may precede the addresses in an
        // answer.
        if (ldns_rr_get_type(rr) != type || ldns_rr_rd_count(rr) < 1) continue;
        const ldns_rdf* rd = ldns_rr_rdf(rr, 0);
        char text[INET6_ADDRSTRLEN];
        if (type == LDNS_RR_TYPE_A && ldns_rdf_size(rd) == 4) {
          ::inet_ntop(AF_INET, ldns_rdf_data(rd), text, sizeof text);
          addrs.push_back({true, text});
        } else if (type == LDNS_RR_TYPE_AAAA && ldns_rdf_size(rd) == 16) {
          in6_addr a{};
          std::memcpy(&a, ldns_rdf_data(rd), 16);
          if (IN6_IS_ADDR_V4MAPPED(&a)) {
            ::inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
            addrs.push_back({true, text});
          } else {
            ::inet_ntop(AF_INET6, &a, text, sizeof text);
            addrs.push_back({false, text});
          }
        }
      }
      // May be empty: the name exists but has no record of this type. That is a success here, and
      // LookupOn decides what it means.
      return addrs;
    }
  }
  // Reached only after the final attempt failed to send or timed out, and both paths set last.
  return last;
}

// Both record types from one server; an error only when neither gave an address.
Result<std::vector<Addr>> LookupOn(const std::string& server, const std::string& host, const ResolveOptions& opts) {
  std::vector<Addr> all;
  Error last;
  // Both types are asked one after the other, even when A already gave addresses, so a server that
  // ignores AAAA queries delays the result by the full timeout of each attempt.
  for (ldns_rr_type type : {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA}) {
    auto r = Exchange(server, host, type, opts);
    if (!r.ok()) {
      last = r.error();
      continue;
    }
    all.insert(all.end(), r->begin(), r->end());
  }
  // One address is enough: an error from the other record type is then dropped. Success therefore
  // always means a list that is not empty.
  if (!all.empty()) return all;
  // Neither query failed, yet neither returned an address; this is reported like a name that does
  // not exist.
  if (!last) last = base::KindErrorf(ErrorKind::kNotFound, "no such host");
  return base::KindErrorf(last.kind(), "lookup %s on %s: %s", host, server, last.message());
}

// Used only when no DNS servers are given.
Result<std::vector<Addr>> LookupSystem(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  std::vector<Addr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN];
    if (ai->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
      out.push_back({true, text});
    } else if (ai->ai_family == AF_INET6) {
      auto canon = detail::CanonicalIP(
          ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text));
      // An IPv6 result without a colon in its canonical text was an IPv4-mapped one, so it is
      // marked as IPv4.
      if (canon) out.push_back({canon->find(':') == std::string::npos, *canon});
    }
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

namespace {
// The host (without brackets) and port ("" when none) of an endpoint text.
void SplitEndpoint(std::string_view endpoint, std::string* host, std::string* port) {
  std::string text = base::TrimSpace(endpoint);
  if (base::HasPrefix(text, "http://")) text.erase(0, 7);
  if (base::HasPrefix(text, "https://")) text.erase(0, 8);
  if (base::HasSuffix(text, "/")) text.pop_back();
  *host = text;
  port->clear();
  // When the split fails, for instance because there is no port, the whole text stays the host.
  if (auto hp = netaddr::SplitHostPort(text); hp.ok()) {
    *host = std::move(hp->host);
    *port = std::move(hp->port);
  }
  // Handles a bracketed address without a port: "[::1]" becomes "::1".
  if (base::HasPrefix(*host, "[")) host->erase(0, 1);
  if (base::HasSuffix(*host, "]")) host->pop_back();
}
}  // namespace

// Splits the text the same way as ResolveDomainUpstream, so true means that call would answer
// without a lookup.
bool EndpointIsAddress(std::string_view endpoint) {
  std::string host, port;
  SplitEndpoint(endpoint, &host, &port);
  return detail::CanonicalIP(host).has_value();
}

Result<std::string> ResolveDomainUpstream(std::string_view endpoint, const std::vector<std::string>& servers,
                                          const ResolveOptions& opts) {
  std::string host, port;
  SplitEndpoint(endpoint, &host, &port);

  // JoinHostPort puts the brackets back around IPv6, giving "[2001:db8::20]:51820"; without a port
  // the bare address is returned.
  auto with_port = [&](const std::string& addr) { return port.empty() ? addr : netaddr::JoinHostPort(addr, port); };
  if (auto ip = detail::CanonicalIP(host)) return with_port(*ip);

  std::vector<Addr> addrs;
  if (!servers.empty()) {
    Error last;
    bool found = false;
    // Servers are tried in list order and the first with an address wins. If all fail, the system
    // resolver is not consulted, and only the last server's error is reported.
    for (const auto& s : servers) {
      auto r = LookupOn(detail::ServerAddress(s), host, opts);
      if (r.ok()) {
        addrs = std::move(*r);
        found = true;
        break;
      }
      last = r.error();
    }
    if (!found) return base::Errorf("DNS lookup failed using all upstream servers: %v", last);
  } else {
    auto r = LookupSystem(host);
    if (!r.ok()) return base::Errorf("DNS lookup failed: %v", r.error());
    addrs = std::move(*r);
  }
  // Matters for the system resolver's list; LookupOn never succeeds with an empty one.
  if (addrs.empty()) return base::Errorf("no IP addresses found for domain %s", host);
  // The first IPv4 address wins wherever it stands in the list; IPv6 is used only when there is
  // none.
  for (const auto& a : addrs) {
    if (a.v4) return with_port(a.text);
  }
  return with_port(addrs.front().text);
}

}  // namespace tavren::util
