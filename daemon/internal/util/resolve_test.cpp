// ResolveDomainUpstream against tiny DNS responders on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
// ldns defines bool/true/false as macros unless stdbool.h came first.
#include <stdbool.h>  // NOLINT
#include <ldns/ldns.h>

#include "daemon/internal/util/util.h"

using namespace std::chrono_literals;
using tavren::util::ResolveDomainUpstream;
using tavren::util::ResolveOptions;

namespace {

// Answers A/AAAA queries from a table. Names not in the table get NXDOMAIN; `rcode` overrides the
// answer code; `silent` answers nothing; `stray_first` sends an answer with a wrong id first.
class Responder {
 public:
  // Fill the tables and flags before Start: the serving thread reads them without a lock.
  std::map<std::string, std::vector<std::string>> a, aaaa;  // name with trailing dot
  ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR;
  bool silent = false;
  bool stray_first = false;

  // Binding to port 0 lets the kernel choose a free port, and getsockname reads it back. Address()
  // is thus valid before Start, and early queries wait in the socket's queue.
  Responder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // The thread is joined before the descriptor is closed, so Serve never polls a closed or reused
  // descriptor. A responder that was never started has nothing to join.
  ~Responder() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  void Start() {
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_.load(); }

 private:
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit bounds how long the destructor waits for the loop to notice the stop
      // request.
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[4096];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      // Counted before the silent check, so unanswered queries are included.
      ++queries_;
      if (silent) continue;
      ldns_pkt* q = nullptr;
      if (ldns_wire2pkt(&q, buf, static_cast<size_t>(n)) != LDNS_STATUS_OK) continue;
      ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(q), 0);
      // ldns prints the name with its trailing dot, which is why the table keys end in one. The
      // string is malloc'ed and must be freed.
      char* owner = ldns_rdf2str(ldns_rr_owner(question));
      std::string name = owner;
      std::free(owner);
      for (char& ch : name)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));  // names match without case
      ldns_rr_type type = ldns_rr_get_type(question);
      ldns_pkt* r = ldns_pkt_new();
      ldns_pkt_set_id(r, ldns_pkt_id(q));
      ldns_pkt_set_qr(r, true);
      ldns_pkt_set_rd(r, true);
      // The resolver accepts only replies that repeat its question. It is cloned because r and q
      // each free their own records.
      ldns_pkt_push_rr(r, LDNS_SECTION_QUESTION, ldns_rr_clone(question));
      const auto& table = type == LDNS_RR_TYPE_A ? a : aaaa;
      auto it = table.find(name);
      // A name found in either table exists. An A query for v6only.example. therefore gets NOERROR
      // with no answers, not NXDOMAIN.
      bool known = a.count(name) || aaaa.count(name);
      ldns_pkt_set_rcode(r, rcode != LDNS_RCODE_NOERROR ? rcode : known ? LDNS_RCODE_NOERROR : LDNS_RCODE_NXDOMAIN);
      if (it != table.end() && rcode == LDNS_RCODE_NOERROR) {
        for (const auto& addr : it->second) {
          ldns_rr* rr = nullptr;
          std::string text = name + " 60 IN " + (type == LDNS_RR_TYPE_A ? "A " : "AAAA ") + addr;
          if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK) {
            ldns_pkt_push_rr(r, LDNS_SECTION_ANSWER, rr);
          }
        }
      }
      uint8_t* wire = nullptr;
      size_t len = 0;
      if (stray_first) {
        // The neighbouring id is sure to differ from the query's; the cast wraps 65535 to 0. The
        // true id is restored before the real reply is packed.
        ldns_pkt_set_id(r, static_cast<uint16_t>(ldns_pkt_id(q) + 1));
        ldns_pkt2wire(&wire, r, &len);
        ::sendto(fd_, wire, len, 0, reinterpret_cast<sockaddr*>(&from), flen);
        std::free(wire);
        ldns_pkt_set_id(r, ldns_pkt_id(q));
      }
      ldns_pkt2wire(&wire, r, &len);
      ::sendto(fd_, wire, len, 0, reinterpret_cast<sockaddr*>(&from), flen);
      std::free(wire);
      ldns_pkt_free(r);
      ldns_pkt_free(q);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  std::jthread thread_;
};

// A loopback port with nothing listening: queries there fail at once (ICMP port unreachable).
std::string ClosedServer() {
  // The kernel picks a free port, which is read back and then released by closing the socket.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// One attempt of 200 ms for each record type, so a silent server costs about 400 ms per lookup.
const ResolveOptions kFast{200ms, 1};

}  // namespace

TEST(ResolveTest, AddressesNeedNoQuery) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // clang-format off
      {"1.2.3.4:51820", "1.2.3.4:51820"},
      {"[::1]:51820", "[::1]:51820"},
      {"[::1]", "::1"},
      {" https://10.0.0.1:443/ ", "10.0.0.1:443"},
      {"http://[2001:DB8::1]/", "2001:db8::1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
  };
  // clang-format on
  // A server that cannot answer proves nothing is asked.
  for (const auto& c : cases) {
    // The server list is not empty, so a lookup by mistake would go to the closed port and fail
    // the test instead of using the system resolver.
    auto r = ResolveDomainUpstream(c.in, {ClosedServer()}, kFast);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ResolveTest, ThroughGivenServers) {
  Responder dns;
  // With both families present, the first IPv4 address is expected; the second one and the IPv6
  // one must not appear.
  dns.a["site.example."] = {"192.0.2.10", "192.0.2.11"};
  dns.aaaa["site.example."] = {"2001:db8::10"};
  dns.aaaa["v6only.example."] = {"2001:db8::20", "2001:db8::21"};
  // The mapped address arrives in an AAAA record but has to come out as plain IPv4, without
  // brackets around it.
  dns.aaaa["mapped.example."] = {"::ffff:192.0.2.30"};
  dns.Start();
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // clang-format off
      {"site.example", "192.0.2.10"},
      {"https://site.example:8443/", "192.0.2.10:8443"},
      {"SITE.example:1", "192.0.2.10:1"},
      {"v6only.example:51820", "[2001:db8::20]:51820"},
      {"v6only.example", "2001:db8::20"},
      {"mapped.example:7", "192.0.2.30:7"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = ResolveDomainUpstream(c.in, {dns.Address()}, kFast);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ResolveTest, FallsThroughToTheNextServer) {
  Responder refusing;
  refusing.rcode = LDNS_RCODE_REFUSED;
  refusing.Start();
  Responder good;
  good.a["relay.example."] = {"198.51.100.7"};
  good.Start();
  // The three servers cover a read error, an error code and a good answer, in that order.
  auto r = ResolveDomainUpstream("relay.example:443", {ClosedServer(), refusing.Address(), good.Address()}, kFast);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "198.51.100.7:443");
  // Shows that the refusing server really was asked before the good one.
  EXPECT_GT(refusing.queries(), 0);
}

TEST(ResolveTest, AllServersFailNamesTheLastError) {
  Responder empty;  // knows nothing: NXDOMAIN
  empty.Start();
  Responder silent;
  silent.silent = true;
  silent.Start();
  // Both orders are tried, so the message must follow the last server in the list, not the kind of
  // failure: first NXDOMAIN, then a timeout.
  auto r = ResolveDomainUpstream("nohost.example", {silent.Address(), empty.Address()}, kFast);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "DNS lookup failed using all upstream servers: lookup nohost.example on " +
                                     empty.Address() + ": no such host");
  r = ResolveDomainUpstream("nohost.example", {empty.Address(), silent.Address()}, kFast);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "DNS lookup failed using all upstream servers: lookup nohost.example on " +
                                     silent.Address() + ": read udp " + silent.Address() + ": i/o timeout");
}

TEST(ResolveTest, IgnoresAnswersWithTheWrongId) {
  Responder dns;
  // The reply with the wrong id arrives first on the same socket, so the resolver has to discard
  // it and keep reading within the same attempt.
  dns.stray_first = true;
  dns.a["x.example."] = {"192.0.2.99"};
  dns.Start();
  auto r = ResolveDomainUpstream("x.example", {dns.Address()}, kFast);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "192.0.2.99");
}

// "localhost" comes from /etc/hosts: nothing leaves the machine.
TEST(ResolveTest, SystemResolverWhenNoServers) {
  auto r = ResolveDomainUpstream("https://localhost/", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "127.0.0.1");
}
