#include "daemon/internal/dns/dns_proxy.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "daemon/internal/dns/testing_dns_server.h"
#include "daemon/internal/dns/testing_packet_path.h"
#include "platform/packet/ip.h"

namespace tavren::dns {
namespace {

using namespace std::chrono_literals;
using netstack::AddrPort;
using netstack::IPAddr;
using testing::FakeDNSServer;
using testing::FakePacketPath;
using testing::MakeQuery;

const IPAddr kHost = IPAddr::V4(100, 64, 0, 2);  // the host's tunnel address
const IPAddr kProxy = IPAddr::V4(100, 90, 128, 1);

struct Answer {
  uint16_t id = 0;
  int rcode = -1;
  bool aa = false;
  std::vector<std::string> records;  // "type ttl rdata"
};

Answer Decode(std::span<const uint8_t> wire) {
  Answer a;
  auto pkt = UnpackMessage(wire);
  EXPECT_TRUE(pkt.ok());
  if (!pkt.ok()) return a;
  a.id = ldns_pkt_id(pkt->get());
  a.rcode = ldns_pkt_get_rcode(pkt->get());
  a.aa = ldns_pkt_aa(pkt->get());
  const ldns_rr_list* ans = ldns_pkt_answer(pkt->get());
  for (size_t i = 0; i < ldns_rr_list_rr_count(ans); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(ans, i);
    char* rd = ldns_rdf2str(ldns_rr_rdf(rr, 0));
    a.records.push_back(std::to_string(ldns_rr_get_type(rr)) + " " + std::to_string(ldns_rr_ttl(rr)) + " " + rd);
    free(rd);
  }
  return a;
}

class ProxyTest : public ::testing::Test {
 protected:
  struct Config {
    std::vector<std::string> upstream = {};
    std::vector<std::string> local = {};
    std::vector<std::string> match = {};
    bool tunnelDNS = false;
    Limits limits = {};
    std::chrono::milliseconds timeout = 300ms;  // per upstream server
  };

  void Build(const Config& c) {
    path_ = std::make_shared<FakePacketPath>();
    Timing t;
    t.upstreamTimeout = c.timeout;
    auto p = DNSProxy::New(path_, 1420, "100.90.128.0/24", c.upstream, c.tunnelDNS, "100.64.0.2", c.match, c.local, t,
                           c.limits);
    ASSERT_TRUE(p.ok()) << p.error().message();
    proxy_ = *p;
    ASSERT_FALSE(proxy_->Start());
  }
  void TearDown() override {
    if (proxy_) proxy_->Stop();
  }

  // Sends a query from the host to the proxy; returns whether the proxy took the packet.
  bool Send(const std::vector<uint8_t>& query, uint16_t srcPort = 40000) {
    return path_->Deliver(packet::BuildUDP({kHost, srcPort}, {kProxy, kDNSPort}, query));
  }
  std::optional<Answer> Receive(std::chrono::milliseconds wait = 5s) {
    auto pkt = path_->NextToHost(wait);
    if (!pkt) return std::nullopt;
    auto udp = packet::ParseUDP(*pkt);
    EXPECT_TRUE(udp);
    if (!udp) return std::nullopt;
    EXPECT_EQ(udp->src, (AddrPort{kProxy, kDNSPort}));
    EXPECT_EQ(udp->dst.addr, kHost);
    return Decode(udp->payload);
  }
  std::optional<Answer> Ask(const std::string& name, uint16_t type, uint16_t id = 0x1234) {
    EXPECT_TRUE(Send(MakeQuery(name, type, id)));
    return Receive();
  }

  std::shared_ptr<FakePacketPath> path_;
  std::shared_ptr<DNSProxy> proxy_;
};

TEST_F(ProxyTest, LocalAnswersAndJustInTimeCalls) {
  FakeDNSServer upstream("192.0.2.1");
  Build({.upstream = {upstream.Addr()}});
  ASSERT_FALSE(proxy_->AddDNSRecord("app.site4.corp", "10.4.0.10", 4));
  ASSERT_FALSE(proxy_->AddDNSRecord("app.site4.corp", "10.4.0.11", 4));
  ASSERT_FALSE(proxy_->AddDNSRecord("relay.tavren", "10.0.0.1", 0));
  ASSERT_FALSE(proxy_->AddDNSRecord("v6only.corp", "fd00::7", 6));
  EXPECT_TRUE(proxy_->AddDNSRecord("bad.corp", "not-an-ip", 6));

  // Before a handler is installed nothing is triggered; afterwards each call runs off the listener.
  auto before = Ask("app.site4.corp.", kTypeA);
  ASSERT_TRUE(before);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> calls;
  proxy_->SetJITHandler([&](int site) {
    std::lock_guard lk(mu);
    calls.push_back(site);
    cv.notify_all();
  });

  auto a = Ask("App.Site4.Corp.", kTypeA, 0x5555);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 0x5555);
  EXPECT_EQ(a->rcode, LDNS_RCODE_NOERROR);
  EXPECT_TRUE(a->aa);
  EXPECT_EQ(a->records, (std::vector<std::string>{"1 300 10.4.0.10", "1 300 10.4.0.11"}));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !calls.empty(); }));
    EXPECT_EQ(calls.front(), 4);
  }

  auto relay = Ask("relay.tavren.", kTypeA);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->records, (std::vector<std::string>{"1 300 10.0.0.1"}));

  auto ptr = Ask("10.0.4.10.in-addr.arpa.", kTypePTR);
  ASSERT_TRUE(ptr);
  EXPECT_TRUE(ptr->aa);
  EXPECT_EQ(ptr->records, (std::vector<std::string>{"12 300 app.site4.corp."}));

  // An A query for a name holding only an AAAA address: NOERROR, no records, and the handler runs.
  auto v6 = Ask("v6only.corp.", kTypeA);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->rcode, LDNS_RCODE_NOERROR);
  EXPECT_TRUE(v6->records.empty());
  auto aaaa = Ask("v6only.corp.", kTypeAAAA);
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(aaaa->records, (std::vector<std::string>{"28 300 fd00::7"}));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return std::count(calls.begin(), calls.end(), 6) > 0; }));
    // Neither the relay alias (site 0) nor the PTR query asked for a setup.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), 0), 0);
  }
  EXPECT_EQ(upstream.queries(), 0);
  // The handler uses this function's locals: no call may come after it returns.
  proxy_->Stop();
}

TEST_F(ProxyTest, RoutingBetweenRecordsUpstreamAndLocal) {
  FakeDNSServer upstream("192.0.2.1");
  FakeDNSServer local("198.51.100.1");
  struct Case {
    std::vector<std::string> match;
    std::string name;
    uint16_t type;
    std::string want;  // first answer record
  };
  const std::vector<Case> cases = {
      // clang-format off
      // No match list: aliases locally, everything else upstream, never local.
      {{}, "db.corp.example.", kTypeA, "1 300 10.1.0.5"},
      {{}, "www.example.org.", kTypeA, "1 60 192.0.2.1"},
      {{}, "5.0.1.10.in-addr.arpa.", kTypePTR, "12 300 db.corp.example."},
      // "*.corp.example": subdomains only.
      {{"*.corp.example"}, "db.corp.example.", kTypeA, "1 300 10.1.0.5"},
      {{"*.corp.example"}, "other.corp.example.", kTypeA, "1 60 192.0.2.1"},
      {{"*.corp.example"}, "corp.example.", kTypeA, "1 60 198.51.100.1"},
      {{"*.corp.example"}, "www.example.org.", kTypeA, "1 60 198.51.100.1"},
      // A reverse name outside the match list is not answered from the records.
      {{"*.corp.example"}, "5.0.1.10.in-addr.arpa.", kTypePTR, ""},
      {{"*.corp.example", "*.in-addr.arpa"}, "5.0.1.10.in-addr.arpa.", kTypePTR, "12 300 db.corp.example."},
      // A plain pattern matches only itself.
      {{"Corp.Example."}, "corp.example.", kTypeA, "1 300 10.1.0.1"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " match=" + std::to_string(c.match.size()));
    Build({.upstream = {upstream.Addr()}, .local = {local.Addr()}, .match = c.match});
    ASSERT_FALSE(proxy_->AddDNSRecord("db.corp.example", "10.1.0.5", 1));
    ASSERT_FALSE(proxy_->AddDNSRecord("corp.example", "10.1.0.1", 1));
    auto a = Ask(c.name, c.type);
    ASSERT_TRUE(a);
    if (c.want.empty()) {
      EXPECT_TRUE(a->records.empty()) << a->records.front();  // the fake servers know no PTR names
      EXPECT_FALSE(a->aa);
    } else {
      ASSERT_FALSE(a->records.empty());
      EXPECT_EQ(a->records.front(), c.want);
    }
    proxy_->Stop();
    proxy_.reset();
  }
}

// The reverse name of the proxy's own address is answered by the proxy itself (no such name,
// authoritative), whatever the match list, while every server it forwards to is silent: an answer
// proves the proxy alive. Other reverse names still go to the servers.
TEST_F(ProxyTest, ItsOwnReverseNameIsAnsweredWithoutAnyServer) {
  FakeDNSServer upstream("192.0.2.66", FakeDNSServer::Mode::kSilent);
  FakeDNSServer local("198.51.100.66", FakeDNSServer::Mode::kSilent);
  for (const std::vector<std::string>& match : {std::vector<std::string>{}, {"*.corp.example"}}) {
    SCOPED_TRACE(match.size());
    Build({.upstream = {upstream.Addr()}, .local = {local.Addr()}, .match = match});
    auto a = Ask("1.128.90.100.IN-ADDR.ARPA.", kTypePTR, 0x4242);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, 0x4242);
    EXPECT_EQ(a->rcode, LDNS_RCODE_NXDOMAIN);
    EXPECT_TRUE(a->aa);
    EXPECT_TRUE(a->records.empty());

    EXPECT_TRUE(Send(MakeQuery("2.128.90.100.in-addr.arpa.", kTypePTR, 0x4343)));
    EXPECT_FALSE(Receive(500ms)) << "a neighbour's reverse name is not the proxy's to answer";
    proxy_->Stop();
    proxy_.reset();
  }
  EXPECT_EQ(upstream.queries() + local.queries(), 2) << "only the neighbour's name went out";
}

TEST_F(ProxyTest, FailsOverToNextUpstream) {
  FakeDNSServer dead("192.0.2.66", FakeDNSServer::Mode::kSilent);
  FakeDNSServer alive("192.0.2.1");
  Build({.upstream = {dead.Addr(), alive.Addr()}});
  auto a = Ask("www.example.org.", kTypeA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->records, (std::vector<std::string>{"1 60 192.0.2.1"}));
  for (int i = 0; i < 5000 && dead.queries() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(dead.queries(), 1);
}

TEST_F(ProxyTest, ServerListUpdates) {
  FakeDNSServer upstream("192.0.2.1");
  FakeDNSServer local("198.51.100.1");
  Build({.upstream = {upstream.Addr()}, .local = {local.Addr()}, .match = {"*.corp"}});
  proxy_->SetUpstreamDNS({" ", ""});  // ignored: the previous list stays
  auto a = Ask("x.corp.", kTypeA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->records.front(), "1 60 192.0.2.1");

  auto b = Ask("www.example.org.", kTypeA);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->records.front(), "1 60 198.51.100.1");

  proxy_->SetLocalDNS({" "});  // empties the local list: non-matching names are dropped
  ASSERT_TRUE(Send(MakeQuery("www.example.org.", kTypeA)));
  EXPECT_FALSE(Receive(500ms)) << "a query with nowhere to go is not answered";
  EXPECT_EQ(local.queries(), 1);

  proxy_->SetLocalDNS({local.Addr()});
  proxy_->SetUpstreamDNS({" ", local.Addr()});
  auto c = Ask("x.corp.", kTypeA);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->records.front(), "1 60 198.51.100.1");
}

TEST_F(ProxyTest, TakesOnlyUDPToPort53) {
  FakeDNSServer upstream;
  Build({.upstream = {upstream.Addr()}});
  const auto q = MakeQuery("a.example.", kTypeA);
  EXPECT_FALSE(path_->Deliver(packet::BuildUDP({kHost, 40000}, {kProxy, 5353}, q)));
  // A TCP segment to port 53 (only the ports matter to the hook).
  std::vector<uint8_t> tcp(20, 0);
  tcp[0] = 0x9c;
  tcp[1] = 0x40;
  tcp[3] = 53;
  tcp[12] = 0x50;
  EXPECT_FALSE(path_->Deliver(packet::BuildIPv4(kHost, kProxy, packet::kProtoTCP, tcp)));
  EXPECT_FALSE(
      path_->Deliver(packet::BuildIPv4(kHost, kProxy, packet::kProtoICMP, packet::BuildICMPEcho(8, 1, 1, {}))));
  EXPECT_FALSE(proxy_->handlePacket(std::span<uint8_t>(tcp.data(), 19)));
  // Garbage on port 53 is taken (and dropped after a failed parse), never answered.
  EXPECT_TRUE(Send({1, 2, 3}));
  EXPECT_FALSE(Receive(200ms));
}

TEST_F(ProxyTest, StopRemovesRulesAndEndsWaitingQueries) {
  FakeDNSServer dead("192.0.2.66", FakeDNSServer::Mode::kSilent);
  Config c{.upstream = {dead.Addr()}};
  path_ = std::make_shared<FakePacketPath>();
  Timing t;
  t.upstreamTimeout = 60s;  // only cancellation can end these queries
  auto p = DNSProxy::New(path_, 1420, "100.90.128.0/24", c.upstream, false, "", {}, {}, t, {});
  ASSERT_TRUE(p.ok());
  proxy_ = *p;
  ASSERT_FALSE(proxy_->Start());
  ASSERT_TRUE(Send(MakeQuery("www.example.org.", kTypeA)));
  while (dead.queries() == 0) std::this_thread::sleep_for(1ms);
  proxy_->Stop();
  EXPECT_EQ(path_->RuleCount(), 0u);
  EXPECT_FALSE(Send(MakeQuery("www.example.org.", kTypeA)));
  proxy_->Stop();
}

TEST_F(ProxyTest, FloodDegradesByDropping) {
  FakeDNSServer dead("192.0.2.66", FakeDNSServer::Mode::kSilent);
  Limits limits;
  limits.forwardWorkers = 2;
  limits.forwardQueue = 4;
  Build({.upstream = {dead.Addr()}, .limits = limits});
  ASSERT_FALSE(proxy_->AddDNSRecord("app.corp", "10.0.0.9", 0));
  for (int i = 0; i < 200; ++i) Send(MakeQuery("www.example.org.", kTypeA, static_cast<uint16_t>(i)));
  // Local names are still answered while the forwarding pool is saturated (straight from the packet,
  // ahead of the flood).
  auto a = Ask("app.corp.", kTypeA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->records.front(), "1 300 10.0.0.9");
  // A reverse lookup is answered by the listener, behind the flood: by then every flood query was
  // either queued or dropped.
  auto ptr = Ask("9.0.0.10.in-addr.arpa.", kTypePTR);
  ASSERT_TRUE(ptr);
  EXPECT_EQ(ptr->records.front(), "12 300 app.corp.");
  EXPECT_GT(proxy_->droppedQueries(), 0u);
}

TEST(ProxyConstructionTest, Errors) {
  auto path = std::make_shared<FakePacketPath>();
  struct Case {
    std::string subnet;
    std::vector<std::string> upstream;
    bool tunnelDNS;
    std::string tunnelIP;
    std::string err;  // empty: success
  };
  for (const auto& c : std::vector<Case>{
           {"100.90.128.0/24", {"127.0.0.1"}, false, "", ""},
           {"fd00::/64", {"127.0.0.1"}, false, "", "is not an IPv4 address"},
           {"bad", {"127.0.0.1"}, false, "", "failed to pick DNS proxy IP from subnet: invalid subnet"},
           {"100.90.128.0/24", {" ", ""}, false, "", "at least one upstream DNS server must be specified"},
           {"100.90.128.0/24", {"127.0.0.1"}, false, "x.y", "failed to parse tunnel IP: "},
           {"100.90.128.0/24", {"127.0.0.1"}, true, "", "tunnel IP is required when tunnelDNS is enabled"},
           {"100.90.128.0/24", {"127.0.0.1"}, true, "fd00::2", "failed to initialize tunnel netstack: "},
           {"100.90.128.0/24", {"127.0.0.1"}, true, "100.64.0.2", ""},
       }) {
    auto p = DNSProxy::New(path, 1420, c.subnet, c.upstream, c.tunnelDNS, c.tunnelIP, {}, {});
    if (c.err.empty()) {
      ASSERT_TRUE(p.ok()) << c.subnet << ": " << p.error().message();
      EXPECT_EQ((*p)->GetProxyIP(), kProxy);
      (*p)->Stop();
    } else {
      ASSERT_FALSE(p.ok()) << c.subnet;
      EXPECT_NE(p.error().message().find(c.err), std::string::npos) << p.error().message();
    }
  }
  // The tunnel rule is installed at construction; nothing is left once every proxy stopped.
  EXPECT_EQ(path->RuleCount(), 0u);
}

// ---- tunnel path ----

const IPAddr kSiteDNS = IPAddr::V4(10, 99, 0, 53);

class TunnelProxyTest : public ProxyTest {
 protected:
  void SetUp() override { BuildTunnel(10s); }
  void BuildTunnel(std::chrono::milliseconds timeout) {
    if (proxy_) proxy_->Stop();
    Build({.upstream = {"[fd00::53]:53", "10.99.0.53"}, .tunnelDNS = true, .timeout = timeout});
  }
  // The query the proxy injected toward WireGuard.
  std::optional<packet::UDPDatagram> NextQuery(std::vector<uint8_t>& storage) {
    auto pkt = path_->NextInjected();
    if (!pkt) return std::nullopt;
    storage = std::move(*pkt);
    auto udp = packet::ParseUDP(storage);
    if (!udp) return std::nullopt;
    return udp;
  }
  std::vector<uint8_t> SiteReply(const packet::UDPDatagram& query, const std::string& ip, AddrPort from = {}) {
    if (!from.addr.IsValid()) from = query.dst;
    auto q = UnpackMessage(query.payload);
    Pkt r = NewLocalReply(q->get());
    ldns_pkt_set_aa(r.get(), false);
    AppendAddressRecord(r.get(), kTypeA, IP::Parse(ip), 30);
    return packet::BuildUDP(from, query.src, *PackMessage(r.get()));
  }
};

TEST_F(TunnelProxyTest, QueryLeavesFromTunnelAddressAndReplyComesBack) {
  ASSERT_TRUE(Send(MakeQuery("db.site.corp.", kTypeA, 0x7777)));
  std::vector<uint8_t> storage;
  auto query = NextQuery(storage);  // the IPv6 server was skipped
  ASSERT_TRUE(query);
  EXPECT_EQ(query->src.addr, kHost);
  EXPECT_EQ(query->dst, (AddrPort{kSiteDNS, 53}));
  EXPECT_EQ(MessageID(query->payload), 0x7777);
  EXPECT_EQ(proxy_->activeTunnelPorts(), 1u);

  // Not the reply: another sender, or the right sender with another id. These belong to the host.
  EXPECT_FALSE(path_->Deliver(SiteReply(*query, "10.9.9.9", {IPAddr::V4(10, 99, 0, 54), 53})));
  EXPECT_FALSE(path_->Deliver(SiteReply(*query, "10.9.9.9", {kSiteDNS, 5353})));
  auto wrongId = MakeQuery("db.site.corp.", kTypeA, 0x7778);
  EXPECT_FALSE(path_->Deliver(packet::BuildUDP(query->dst, query->src, wrongId)));
  // TCP and ICMP for the tunnel address always reach the host.
  std::vector<uint8_t> tcp(20, 0);
  tcp[0] = 0;
  tcp[1] = 53;
  tcp[2] = static_cast<uint8_t>(query->src.port >> 8);
  tcp[3] = static_cast<uint8_t>(query->src.port);
  EXPECT_FALSE(path_->Deliver(packet::BuildIPv4(kSiteDNS, kHost, packet::kProtoTCP, tcp)));
  EXPECT_FALSE(
      path_->Deliver(packet::BuildIPv4(kSiteDNS, kHost, packet::kProtoICMP, packet::BuildICMPEcho(0, 1, 1, {}))));

  EXPECT_TRUE(path_->Deliver(SiteReply(*query, "10.9.9.9")));
  auto a = Receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 0x7777);
  EXPECT_EQ(a->records, (std::vector<std::string>{"1 30 10.9.9.9"}));
  for (int i = 0; i < 500 && proxy_->activeTunnelPorts() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(proxy_->activeTunnelPorts(), 0u);
}

TEST_F(TunnelProxyTest, LateReplyGoesToHost) {
  BuildTunnel(200ms);
  ASSERT_TRUE(Send(MakeQuery("slow.site.corp.", kTypeA, 0x1111)));
  std::vector<uint8_t> storage;
  auto query = NextQuery(storage);
  ASSERT_TRUE(query);
  // The query times out; its port is released.
  for (int i = 0; i < 5000 && proxy_->activeTunnelPorts() != 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(proxy_->activeTunnelPorts(), 0u);
  EXPECT_FALSE(path_->Deliver(SiteReply(*query, "10.9.9.9")));
  EXPECT_FALSE(Receive(100ms));
}

TEST_F(TunnelProxyTest, ManyQueriesInParallelUseDistinctPorts) {
  constexpr int kQueries = 20;
  for (int i = 0; i < kQueries; ++i)
    ASSERT_TRUE(Send(MakeQuery("n" + std::to_string(i) + ".site.corp.", kTypeA, static_cast<uint16_t>(100 + i)),
                     static_cast<uint16_t>(41000 + i)));
  std::vector<std::vector<uint8_t>> storage(kQueries);
  std::vector<packet::UDPDatagram> queries;
  std::set<uint16_t> ports;
  for (int i = 0; i < kQueries; ++i) {
    auto q = NextQuery(storage[i]);
    ASSERT_TRUE(q);
    ports.insert(q->src.port);
    queries.push_back(*q);
  }
  EXPECT_EQ(ports.size(), static_cast<size_t>(kQueries));
  for (const auto& q : queries) EXPECT_TRUE(path_->Deliver(SiteReply(q, "10.9.9.9")));
  std::set<uint16_t> ids;
  for (int i = 0; i < kQueries; ++i) {
    auto a = Receive();
    ASSERT_TRUE(a);
    ids.insert(a->id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kQueries));
}

}  // namespace
}  // namespace tavren::dns
