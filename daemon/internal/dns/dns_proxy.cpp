/*
 * Answers DNS queries that the host sends to the proxy address, either from the record store or by
 * passing them to upstream or local servers. A rule on the packet path hands packets to
 * handlePacket, which first tries to write a reply directly and otherwise injects the packet into
 * a private stack. The listener task reads such queries from that stack, answers what it can and
 * gives the rest to a worker pool, while replySenderTask carries the stack's output back to the
 * TUN device. The server lists and the just-in-time handler may change while this runs, so they
 * are read under matchMu_. A proxy runs once: after Stop, Start does nothing.
 */
#include "daemon/internal/dns/dns_proxy.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "daemon/internal/dns/local_answer.h"
#include "daemon/internal/dns/upstream.h"
#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/packet/ip.h"

namespace tavren::dns {

using namespace std::chrono_literals;

namespace {

// Goes by byte length alone. Any length other than 4 or 16 gives a default-constructed address
// instead of an error, so New checks its addresses before converting them.
netstack::IPAddr ToNet(const IP& ip) {
  if (ip.len() == 4) return netstack::IPAddr::From4(ip.bytes());
  if (ip.len() == 16) return netstack::IPAddr::From16(ip.bytes());
  return {};
}

// The transport protocol of an IP packet from its fixed header, or 0.
uint8_t TransportProto(std::span<const uint8_t> p) {
  // 20 bytes is the shortest IPv4 header, which keeps p[0] and p[9] in range. IPv6 needs its full
  // 40 bytes.
  if (p.size() < 20) return 0;
  if ((p[0] >> 4) == 4) return p[9];
  // Only the first next-header byte is read. UDP behind an IPv6 extension header therefore does
  // not count as UDP, and handlePacket declines the packet.
  if ((p[0] >> 4) == 6 && p.size() >= 40) return p[6];
  return 0;
}

}  // namespace

DNSProxy::DNSProxy(std::shared_ptr<PacketPath> path, int mtu, Timing timing, Limits limits)
    : middleDevice_(std::move(path)), mtu_(mtu), timing_(timing), limits_(limits) {}

Result<std::shared_ptr<DNSProxy>> DNSProxy::New(std::shared_ptr<PacketPath> path, int mtu,
                                                std::string_view utilitySubnet,
                                                const std::vector<std::string>& upstreamDNS, bool tunnelDNS,
                                                std::string_view tunnelIP, const std::vector<std::string>& matchDomains,
                                                const std::vector<std::string>& localDNS, Timing timing,
                                                Limits limits) {
  auto proxyIP = PickIPFromSubnet(utilitySubnet);
  if (!proxyIP.ok()) return Errorf("failed to pick DNS proxy IP from subnet: %v", proxyIP.error());

  auto upstream = NormalizeDNSServerAddrs(upstreamDNS);
  if (upstream.empty()) return Errorf("at least one upstream DNS server must be specified");

  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<DNSProxy> p(new DNSProxy(std::move(path), mtu, timing, limits));
  p->upstreamDNS_ = std::move(upstream);
  p->localDNS_ = NormalizeDNSServerAddrs(localDNS);
  // Patterns are normalised once here, which lets matchesNormalized compare them with normalised
  // names without repeating the work per query.
  for (const auto& d : matchDomains) p->matchDomains_.push_back(NormalizeName(d));
  p->tunnelDNS_ = tunnelDNS;

  std::optional<IP> tunnelAddr;
  // A tunnel IP that is given must parse even when tunnelDNS is off; leaving it out is an error
  // only when tunnelDNS is on.
  if (!tunnelIP.empty()) {
    IP t = IP::Parse(tunnelIP);
    if (!t.valid())
      return Errorf("failed to parse tunnel IP: %v", Errorf("ParseAddr(%q): unable to parse IP", tunnelIP));
    tunnelAddr = t;
  }

  if (!proxyIP->Is4() || proxyIP->len() != 4)
    return Errorf("DNS proxy IP %s is not an IPv4 address", proxyIP->String());
  p->proxyIP_ = ToNet(*proxyIP);

  p->cancelFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->cancelFd_ < 0) return Errorf("failed to create DNS proxy: eventfd: %s", std::strerror(errno));

  netstack::Options opts;
  opts.mtu = mtu;
  opts.outbound_queue = limits.stackQueue;
  opts.receive_queue = limits.stackQueue;
  opts.icmp = false;
  p->stack_ = netstack::Stack::New(opts);
  if (Error err = p->stack_->AddAddress(p->proxyIP_); err) return Errorf("failed to add protocol address: %v", err);
  // The stack's own address is just the proxy address, so replies to the host need a route that
  // covers everything else.
  p->stack_->AddDefaultRoute(4);

  if (tunnelDNS) {
    if (!tunnelAddr) return Errorf("tunnel IP is required when tunnelDNS is enabled");
    p->tunnelIP_ = ToNet(*tunnelAddr);
    if (Error err = p->initTunnelNetstack(); err) {
      p->Stop();
      return Errorf("failed to initialize tunnel netstack: %v", err);
    }
  } else if (tunnelAddr) {
    // Without tunnel DNS the address is only stored: no second stack is set up, and Stop removes
    // no rule for it.
    p->tunnelIP_ = ToNet(*tunnelAddr);
  }
  return p;
}

// Stop has to come first: it waits for the workers, which may still be using cancelFd_ in an
// exchange. Closing the descriptor earlier would let its number be reused under them.
DNSProxy::~DNSProxy() {
  Stop();
  if (cancelFd_ >= 0) ::close(cancelFd_);
}

Error DNSProxy::Start() {
  std::lock_guard life(lifeMu_);
  // A second Start, or one after Stop, returns an empty Error and changes nothing.
  if (started_ || stopped_) return Error();
  started_ = true;
  // Both pools must exist before the rule is added, because a packet can arrive at once and reach
  // callJIT, which uses jitPool_ without a null check.
  forwardPool_ = std::make_unique<async::WorkerPool>(limits_.forwardWorkers, limits_.forwardQueue);
  // With a single worker, handler calls run one after another, never side by side.
  jitPool_ = std::make_unique<async::WorkerPool>(1, limits_.jitQueue);
  // The listener is bound before the rule goes in, so the first query after Start finds it.
  std::shared_ptr<netstack::UDPConn> listener;
  if (auto ep = stack_->ListenUDP({proxyIP_, kDNSPort}); ep.ok()) listener = *ep;
  else logger::Error("Failed to create DNS listener: %v", ep.error());
  // The rule holds only a weak reference. A strong one would let the packet path keep the proxy
  // alive, and the destructor that removes the rule would not run. Once the proxy is gone the rule
  // returns false.
  std::weak_ptr<DNSProxy> weak = weak_from_this();
  middleDevice_->AddRule(proxyIP_, [weak](std::span<uint8_t> packet) {
    auto self = weak.lock();
    return self && self->handlePacket(packet);
  });
  // The tasks capture a plain this, which stays valid because the destructor waits for the group
  // through Stop. They watch cancel_'s token and ignore the one the group passes in.
  if (listener) group_.Go([this, listener](std::stop_token) { listenerTask(listener, cancel_.get_token()); });
  group_.Go([this](std::stop_token) { replySenderTask(cancel_.get_token()); });
  if (tunnelDNS_) group_.Go([this](std::stop_token) { tunnelSenderTask(cancel_.get_token()); });
  logger::Info("DNS proxy started on %s:%d (tunnelDNS=%v)", proxyIP_.String(), kDNSPort, tunnelDNS_);
  return Error();
}

// The order matters: rules go first so that no new packets are claimed, then everything waiting is
// woken, then pools and tasks are waited for, and only then are the stacks closed. lifeMu_ is held
// throughout, so a concurrent second call returns only after the first has finished. The null
// checks let it run on a proxy that was never started or only partly built.
void DNSProxy::Stop() {
  std::lock_guard life(lifeMu_);
  if (stopped_) return;
  stopped_ = true;
  middleDevice_->RemoveRule(proxyIP_);
  if (tunnelDNS_ && tunnelIP_.IsValid()) middleDevice_->RemoveRule(tunnelIP_);
  cancel_.request_stop();
  // The stop token does not reach direct exchanges, which take no token; they are given this
  // descriptor instead.
  if (cancelFd_ >= 0) {
    const uint64_t one = 1;
    // An eventfd write fails only when its counter is full, and then the waiters are awake anyway.
    (void)::write(cancelFd_, &one, sizeof one);
  }
  if (stack_) stack_->CloseLink();
  if (tunnelStack_) tunnelStack_->CloseLink();
  if (forwardPool_) forwardPool_->Stop();
  if (jitPool_) jitPool_->Stop();
  group_.Stop();
  group_.Wait();
  // Closing waits until here because the listener and the forwarding workers use connections of
  // these stacks until they end.
  if (stack_) stack_->Close();
  if (tunnelStack_) tunnelStack_->Close();
  if (started_) logger::Info("DNS proxy stopped");
}

// Sites already queued get the new handler too, since callJIT's job looks it up when it runs. An
// empty handler switches the calls off.
void DNSProxy::SetJITHandler(JITHandler handler) {
  std::unique_lock lk(matchMu_);
  jitHandler_ = std::move(handler);
}

// An empty list is accepted and clears the local servers; queries outside the match domains then
// fail in forwardToLocalDNS and get no reply.
void DNSProxy::SetLocalDNS(const std::vector<std::string>& servers) {
  auto n = NormalizeDNSServerAddrs(servers);
  std::unique_lock lk(matchMu_);
  localDNS_ = std::move(n);
}

void DNSProxy::SetUpstreamDNS(const std::vector<std::string>& servers) {
  auto n = NormalizeDNSServerAddrs(servers);
  // Unlike SetLocalDNS, a list that normalises to nothing is ignored and the previous servers
  // stay, so the non-empty list that New insists on is kept.
  if (n.empty()) return;
  std::unique_lock lk(matchMu_);
  upstreamDNS_ = std::move(n);
}

// A record added with siteId 0 is answered like others but never triggers the just-in-time
// handler, as both answer paths skip that id.
Error DNSProxy::AddDNSRecord(const std::string& name, const std::string& ip, int64_t siteId) {
  logger::Debug("Adding dns record for domain %s with IP %s (siteId=%d)", name, ip, siteId);
  IP addr = IP::Parse(ip);
  if (!addr.valid()) return Errorf("invalid IP address: %s", ip);
  return recordStore_.AddRecord(name, addr, siteId);
}

void DNSProxy::RemoveDNSRecord(const std::string& name, const std::optional<std::string>& ip) {
  if (!ip) {
    recordStore_.RemoveRecord(name, std::nullopt);
    return;
  }
  // An address text that does not parse names nothing; it must not widen into removing the whole name.
  IP addr = IP::Parse(*ip);
  if (addr.valid()) recordStore_.RemoveRecord(name, addr);
}

void DNSProxy::RemoveDNSRecordForSite(const std::string& name, const std::string& ip, int64_t siteId) {
  // Here an empty string plays the part that nullopt plays in RemoveDNSRecord: no particular
  // address. Text that does not parse removes nothing.
  if (ip.empty()) {
    recordStore_.RemoveRecordForSite(name, std::nullopt, siteId);
    return;
  }
  IP addr = IP::Parse(ip);
  if (addr.valid()) recordStore_.RemoveRecordForSite(name, addr, siteId);
}

// Returns true once the packet has been dealt with here, and false, leaving it untouched, for
// anything but UDP to port 53.
bool DNSProxy::handlePacket(std::span<uint8_t> packet) {
  if (TransportProto(packet) != packet::kProtoUDP) return false;
  auto port = GetDestPort(packet);
  if (!port || *port != kDNSPort) return false;
  if (answerLocally(packet)) return true;
  stack_->InjectInbound(packet);
  return true;
}

// Runs on the task that moves packets, so it handles just simple A and AAAA queries. Returning
// false is no failure: the packet then takes the listener's path, which repeats the lookup and can
// also forward. Nothing may be sent or queued before a false return.
bool DNSProxy::answerLocally(std::span<const uint8_t> packet) {
  SimpleQuery q;
  if (!ParseSimpleQuery(packet, q) || (q.qtype != kTypeA && q.qtype != kTypeAAAA)) return false;
  // The parsed name is used as already normalised, which avoids a NormalizeName call per packet.
  if (!matchesNormalized(q.Name())) return false;
  std::array<IP, kMaxLocalAnswers> ips;
  auto [n, found] = recordStore_.CopyRecords(q.Name(), q.qtype, ips);
  if (!found || n > ips.size()) return false;  // unknown names are forwarded; long lists take the general path
  std::array<uint8_t, kTunHeadroom + 40 + 8 + kMaxPlainReply> buf;  // IPv6 + UDP + the largest reply
  const size_t len =
      BuildLocalReply(q, std::span<const IP>(ips.data(), n), kLocalTTL, std::span<uint8_t>(buf).subspan(kTunHeadroom));
  if (len == 0) return false;
  bool jit;
  {
    // Only the handler's presence is checked, sparing a copy of it; callJIT's job fetches the
    // handler itself.
    std::shared_lock lk(matchMu_);
    jit = static_cast<bool>(jitHandler_);
  }
  if (jit) {
    auto [siteId, known] = recordStore_.SiteIdForNormalized(q.Name());
    if (known && siteId != 0) callJIT(siteId);
  }
  // The span covers headroom and packet together, and the offset says where the packet begins: a
  // 100-byte reply gives a 116-byte span with offset 16.
  std::span<uint8_t> one(buf.data(), kTunHeadroom + len);
  auto w = middleDevice_->WriteToTun(std::span<const std::span<uint8_t>>(&one, 1), kTunHeadroom);
  if (!w.ok()) logger::Error("Failed to write DNS response to TUN: %v", w.error());
  return true;
}

void DNSProxy::listenerTask(const std::shared_ptr<netstack::UDPConn>& conn, std::stop_token stop) {
  std::vector<uint8_t> buf(4096);
  while (!stop.stop_requested()) {
    netstack::AddrPort from;
    auto n = conn->ReadFrom(buf, &from, stop);
    if (!n.ok()) {
      // A closed connection ends the task, while a timeout or other read error keeps it listening.
      if (stop.stop_requested() || n.error().Is(ErrorKind::kClosed)) break;
      if (n.error().Is(ErrorKind::kTimeout)) continue;
      logger::Error("DNS read error: %v", n.error());
      continue;
    }
    // The span points into buf, which the next read overwrites, so handleDNSQuery must copy
    // whatever it keeps.
    handleDNSQuery(conn, std::span<const uint8_t>(buf.data(), *n), from);
  }
  (void)conn->Close();  // the listener is done; a close error leaves nothing to retry
}

// Owns what a worker needs after the listener has moved on to its next read.
struct DNSProxy::ForwardJob {
  std::shared_ptr<netstack::UDPConn> ep;
  std::vector<uint8_t> query;
  netstack::AddrPort from;
  std::string name;
  // True sends the query to the upstream servers, false to the local ones.
  bool upstream = false;
};

// Tries the record store, then the proxy's own reverse name, then forwarding. Only the first
// question counts, and a query that cannot be parsed or has no question gets no reply.
void DNSProxy::handleDNSQuery(const std::shared_ptr<netstack::UDPConn>& ep, std::span<const uint8_t> query,
                              const netstack::AddrPort& from) {
  auto msg = UnpackMessage(query);
  if (!msg.ok()) {
    logger::Error("Failed to parse DNS query: %v", msg.error());
    return;
  }
  auto q = FirstQuestion(msg->get());
  if (!q) return;

  const bool matched = matchesConfiguredDomains(q->name);
  // Other types skip the store: an MX query for a stored name is still forwarded.
  if (matched && (q->qtype == kTypeA || q->qtype == kTypeAAAA || q->qtype == kTypePTR)) {
    if (auto reply = checkLocalRecords(msg->get(), *q)) {
      if (!reply->empty()) sendReply(ep, *reply, from);  // empty: it could not be packed (logged)
      return;
    }
  }
  // Checked whether or not the name matched, because the proxy's reverse name need not lie inside
  // the match domains.
  if (q->qtype == kTypePTR) {
    if (auto reply = answerOwnReverseName(msg->get(), *q)) {
      if (!reply->empty()) sendReply(ep, *reply, from);
      return;
    }
  }

  // Only a forwarded query outlives the listener's buffer.
  auto job = std::make_shared<ForwardJob>(
      ForwardJob{ep, std::vector<uint8_t>(query.begin(), query.end()), from, q->name, matched});
  const bool queued = forwardPool_->TrySubmit([this, job](std::stop_token stop) {
    Result<std::vector<uint8_t>> reply =
        job->upstream ? forwardToUpstream(job->query, stop) : forwardToLocalDNS(job->name, job->query);
    if (!reply.ok()) {
      // Errors during shutdown are expected, since Stop cuts waiting exchanges short, so they are
      // not logged.
      if (cancel_.stop_requested()) return;
      if (job->upstream) logger::Error("Failed to get DNS response for %s", job->name);
      else logger::Error("Failed to get DNS response for %s from local DNS", job->name);
      return;
    }
    sendReply(job->ep, *reply, job->from);
  });
  if (!queued) noteDropped(job->name);
}

void DNSProxy::noteDropped(const std::string& name) {
  dropped_.fetch_add(1);
  // One line per second at most: a flood must not turn into a flood of log lines.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = lastDropLog_.load();
  // If the last line was logged at second 100 and two threads arrive at 101, both pass the
  // comparison but only one exchange succeeds; the other finds 101 stored and stays silent.
  if (now > last && lastDropLog_.compare_exchange_strong(last, now))
    logger::Warn("DNS proxy busy, dropping query for %s (%d dropped so far)", name, dropped_.load());
}

void DNSProxy::sendReply(const std::shared_ptr<netstack::UDPConn>& ep, std::span<const uint8_t> reply,
                         const netstack::AddrPort& to) {
  auto n = ep->WriteTo(reply, to);
  if (!n.ok() && !cancel_.stop_requested()) logger::Error("Failed to send DNS response: %v", n.error());
}

bool DNSProxy::matchesConfiguredDomains(const std::string& rawName) const {
  {
    // This lock is released before matchesNormalized takes it again, as a thread must not lock a
    // shared mutex it already holds. With no patterns, every name matches and normalising is
    // skipped.
    std::shared_lock lk(matchMu_);
    if (matchDomains_.empty()) return true;
  }
  return matchesNormalized(NormalizeName(rawName));
}

bool DNSProxy::matchesNormalized(std::string_view name) const {
  std::shared_lock lk(matchMu_);
  if (matchDomains_.empty()) return true;
  for (const auto& pattern : matchDomains_)
    if (matchWildcard(pattern, name)) return true;
  return false;
}

std::optional<std::vector<uint8_t>> DNSProxy::checkLocalRecords(const ldns_pkt* query, const Question& q) {
  Pkt reply;
  if (q.qtype == kTypePTR) {
    auto [target, found] = recordStore_.GetPTRRecord(q.name);
    if (!found) return std::nullopt;
    reply = NewLocalReply(query);
    // Returning nullopt here lets the query go on to forwarding, whereas a packing failure further
    // down returns an empty reply and ends it.
    if (Error err = AppendPTRRecord(reply.get(), target, kLocalTTL); err) {
      logger::Error("Failed to pack DNS response: %v", err);
      return std::nullopt;
    }
  } else {
    auto [ips, found] = recordStore_.GetRecords(q.name, q.qtype);
    if (!found) return std::nullopt;
    reply = NewLocalReply(query);
    // A name that is found without addresses of this type still gets a reply, just with no
    // answers, and is not forwarded.
    for (const auto& ip : ips) AppendAddressRecord(reply.get(), q.qtype, ip, kLocalTTL);
    JITHandler handler;
    {
      std::shared_lock lk(matchMu_);
      handler = jitHandler_;
    }
    if (handler) {
      auto [siteId, known] = recordStore_.GetSiteIdForDomain(q.name);
      if (known && siteId != 0) callJIT(siteId);
    }
  }
  auto wire = PackMessage(reply.get());
  if (!wire.ok()) {
    // Nothing is sent for this query; the client's resolver retries on its own.
    logger::Error("Failed to pack DNS response: %v", wire.error());
    return std::vector<uint8_t>{};
  }
  return std::move(*wire);
}

std::optional<std::vector<uint8_t>> DNSProxy::answerOwnReverseName(const ldns_pkt* query, const Question& q) {
  // The proxy address lives only on this host: no server elsewhere can know a name for it, and a
  // query that the proxy answers itself proves the proxy alive whatever its upstream servers do.
  auto ip = reverseDNSToIP(q.name);
  if (!ip || *ip != IP::Parse(proxyIP_.String())) return std::nullopt;
  Pkt reply = NewLocalReply(query);
  ldns_pkt_set_rcode(reply.get(), LDNS_RCODE_NXDOMAIN);
  auto wire = PackMessage(reply.get());
  if (!wire.ok()) {
    logger::Error("Failed to pack DNS response: %v", wire.error());
    return std::vector<uint8_t>{};
  }
  return std::move(*wire);
}

void DNSProxy::callJIT(int64_t siteId) {
  {
    std::lock_guard lk(jitMu_);
    // A site already waiting for the handler is not queued twice: a burst of lookups for one site
    // asks for its setup once.
    if (!jitPending_.insert(siteId).second) return;
  }
  // The pending mark is set before submitting; otherwise the job could clear it first and leave a
  // stale mark behind.
  const bool queued = jitPool_->TrySubmit([this, siteId](std::stop_token) {
    {
      std::lock_guard lk(jitMu_);
      // Cleared before the handler runs, so a lookup that arrives during the call can queue the
      // site again.
      jitPending_.erase(siteId);
    }
    JITHandler handler;
    {
      std::shared_lock lk(matchMu_);
      handler = jitHandler_;
    }
    // Called on a copy with no lock held, so the handler may itself call setters that take
    // matchMu_.
    if (handler) handler(siteId);
  });
  if (!queued) {
    std::lock_guard lk(jitMu_);
    // The job will not run, so its mark is taken back; left in place, it would block later
    // requests for this site.
    jitPending_.erase(siteId);
  }
}

Result<std::vector<uint8_t>> DNSProxy::forwardToUpstream(std::span<const uint8_t> query, std::stop_token stop) {
  std::vector<std::string> servers;
  {
    std::shared_lock lk(matchMu_);
    // Works on a copy, so that SetUpstreamDNS need not wait for exchanges that can last seconds.
    servers = upstreamDNS_;
  }
  if (servers.empty()) return Error::New("no upstream DNS servers", ErrorKind::kNotFound);
  Error last;
  // Servers are asked in order until one succeeds. With three silent servers and the default 2 s
  // timeout, a worker is busy for about 6 s.
  for (size_t i = 0; i < servers.size(); ++i) {
    Result<std::vector<uint8_t>> r = tunnelDNS_ ? queryUpstreamTunnel(servers[i], query, timing_.upstreamTimeout, stop)
                                                : queryUpstreamDirect(servers[i], query, timing_.upstreamTimeout);
    if (r.ok()) return r;
    last = r.error();
    if (cancel_.stop_requested() || stop.stop_requested()) return last;
    if (i + 1 < servers.size()) logger::Debug("Upstream DNS %s failed, trying next server: %v", servers[i], last);
  }
  logger::Error("All upstream DNS servers failed: %v", last);
  return last;
}

// Always queries directly, even when tunnel DNS is on.
Result<std::vector<uint8_t>> DNSProxy::forwardToLocalDNS(const std::string& name, std::span<const uint8_t> query) {
  std::vector<std::string> servers;
  {
    std::shared_lock lk(matchMu_);
    servers = localDNS_;
  }
  if (servers.empty()) {
    logger::Warn("No local DNS servers configured, dropping query for %s", name);
    return Error::New("no local DNS servers", ErrorKind::kNotFound);
  }
  Error last;
  for (const auto& server : servers) {
    auto r = queryUpstreamDirect(server, query, timing_.upstreamTimeout);
    if (r.ok()) return r;
    last = r.error();
    if (cancel_.stop_requested()) return last;
  }
  logger::Error("All local DNS servers failed: %v", last);
  return last;
}

Result<std::vector<uint8_t>> DNSProxy::queryUpstreamDirect(std::string_view server, std::span<const uint8_t> query,
                                                           std::chrono::nanoseconds timeout) {
  const std::string addr = NormalizeDNSServerAddr(server);
  if (addr.empty()) return Errorf("empty DNS server address");
  auto reply = ExchangeUDP(addr, query, timeout, cancelFd_);
  if (!reply.ok()) return reply.error();
  // The reply goes back as it came, but only when it is a DNS message at all.
  if (auto parsed = UnpackMessage(*reply); !parsed.ok()) return Errorf("failed to unpack response: %v", parsed.error());
  return reply;
}

void DNSProxy::replySenderTask(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto pkt = stack_->ReadOutbound(stop);
    if (!pkt.ok()) break;
    // The stack's packet has no room in front, so it is copied behind kTunHeadroom bytes, as
    // WriteToTun's offset requires.
    std::vector<uint8_t> buf(kTunHeadroom + pkt->size());
    std::memcpy(buf.data() + kTunHeadroom, pkt->data(), pkt->size());
    std::span<uint8_t> one(buf);
    auto n = middleDevice_->WriteToTun(std::span<const std::span<uint8_t>>(&one, 1), kTunHeadroom);
    if (!n.ok()) logger::Error("Failed to write DNS response to TUN: %v", n.error());
  }
}

}  // namespace tavren::dns
