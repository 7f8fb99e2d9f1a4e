#include "daemon/internal/holepunch/holepunch_tester.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>

#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::holepunch {

namespace {

struct HostPort {
  std::string host;
  std::optional<std::string> port;
};

// host:port split the way host:port texts are split; an IPv6 host needs brackets to carry a port.
// Without a port (or an IPv6 address without brackets) the whole text is the host.
HostPort SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == ':' &&
        s.find(':', close + 2) == std::string_view::npos) {
      return {std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
    }
    return {std::string(s), std::nullopt};
  }
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
  }
  return {std::string(s), std::nullopt};
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// The canonical text of a numeric address, or nothing.
std::optional<std::string> CanonicalIP(const std::string& host) {
  char buf[INET6_ADDRSTRLEN];
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return std::string(inet_ntop(AF_INET, &a4, buf, sizeof buf));
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return std::string(inet_ntop(AF_INET, a6.s6_addr + 12, buf, sizeof buf));
    return std::string(inet_ntop(AF_INET6, &a6, buf, sizeof buf));
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> SystemResolveEndpoint(const std::string& endpoint, const std::vector<std::string>& /*servers*/) {
  const std::string trimmed = base::TrimSpace(endpoint);
  std::string_view s = trimmed;
  if (base::HasPrefix(s, "http://")) s.remove_prefix(7);
  if (base::HasPrefix(s, "https://")) s.remove_prefix(8);
  if (base::HasSuffix(s, "/")) s.remove_suffix(1);
  HostPort hp = SplitHostPort(s);
  std::string host = hp.host;
  if (base::HasPrefix(host, "[")) host.erase(0, 1);
  if (base::HasSuffix(host, "]")) host.pop_back();
  auto with_port = [&](const std::string& addr) { return hp.port ? JoinHostPort(addr, *hp.port) : addr; };
  if (auto ip = CanonicalIP(host)) return with_port(*ip);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Errorf("DNS lookup failed: %v", std::string(gai_strerror(rc)));
  std::optional<std::string> first, first_v4;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Endpoint e = Endpoint::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (!e.valid()) continue;
    if (!first) first = e.AddrString();
    if (e.IsV4() && !first_v4) first_v4 = e.AddrString();
  }
  freeaddrinfo(res);
  if (!first) return base::Errorf("no IP addresses found for domain %s", host);
  return with_port(first_v4 ? *first_v4 : *first);
}

std::shared_ptr<HolepunchTester> HolepunchTester::NewHolepunchTester(std::shared_ptr<bind::SharedBind> sharedBind,
                                                                     std::vector<std::string> publicDNS,
                                                                     async::Clock& clock, EndpointResolver resolver,
                                                                     TesterTiming timing) {
  return std::shared_ptr<HolepunchTester>(
      new HolepunchTester(std::move(sharedBind), std::move(publicDNS), clock, std::move(resolver), timing));
}

HolepunchTester::HolepunchTester(std::shared_ptr<bind::SharedBind> sharedBind, std::vector<std::string> publicDNS,
                                 async::Clock& clock, EndpointResolver resolver, TesterTiming timing)
    : sharedBind_(std::move(sharedBind)),
      clock_(clock),
      resolver_(resolver ? std::move(resolver) : EndpointResolver(SystemResolveEndpoint)),
      timing_(timing),
      publicDNS_(std::move(publicDNS)) {}

bool HolepunchTester::Running() const {
  std::shared_lock lock(mu_);
  return running_;
}

size_t HolepunchTester::PendingCount() const {
  std::lock_guard lock(pendingMu_);
  return pendingRequests_.size();
}

Error HolepunchTester::Start() {
  std::unique_lock lock(mu_);
  if (running_) return Error::New("tester already running");
  if (!sharedBind_) return Error::New("sharedBind is nil");
  running_ = true;
  // The callback may still run once after Stop cleared it; it holds the tester only weakly.
  std::weak_ptr<HolepunchTester> weak = weak_from_this();
  sharedBind_->SetMagicResponseCallback([weak](const Endpoint& src, std::span<const uint8_t> token) {
    if (auto self = weak.lock()) self->handleResponse(src, token);
  });
  logger::Debug("HolepunchTester started");
  return {};
}

void HolepunchTester::Stop() {
  std::unique_lock lock(mu_);
  if (!running_) return;
  running_ = false;
  if (sharedBind_) sharedBind_->SetMagicResponseCallback(nullptr);
  std::map<std::string, std::shared_ptr<pendingRequest>> pending;
  {
    std::lock_guard pl(pendingMu_);
    pending.swap(pendingRequests_);
  }
  for (auto& [token, req] : pending) {
    std::lock_guard rl(req->mu);
    req->closed = true;
    req->cv.notify_all();
  }
  {
    std::unique_lock cl(addrCacheMu_);
    addrCache_.clear();
  }
  logger::Debug("HolepunchTester stopped");
}

void HolepunchTester::SetPublicDNS(std::vector<std::string> servers) {
  std::unique_lock lock(mu_);
  publicDNS_ = std::move(servers);
  std::unique_lock cl(addrCacheMu_);
  addrCache_.clear();
}

std::shared_ptr<HolepunchTester::pendingRequest> HolepunchTester::takePending(const std::string& token) {
  std::lock_guard lock(pendingMu_);
  auto it = pendingRequests_.find(token);
  if (it == pendingRequests_.end()) return nullptr;
  auto req = std::move(it->second);
  pendingRequests_.erase(it);
  return req;
}

void HolepunchTester::handleResponse(const Endpoint& source, std::span<const uint8_t> token) {
  auto req = takePending(std::string(reinterpret_cast<const char*>(token.data()), token.size()));
  if (!req) {
    logger::Debug("No pending request found for magic response from %s", source.DstToString());
    return;
  }
  Duration rtt = clock_.Since(req->sentAt);
  std::lock_guard lock(req->mu);
  if (!req->closed && !req->reply) {
    req->reply = rtt;
    req->cv.notify_all();
  }
}

Result<Endpoint> HolepunchTester::resolveEndpoint(const std::string& endpoint) {
  {
    std::shared_lock lock(addrCacheMu_);
    auto it = addrCache_.find(endpoint);
    if (it != addrCache_.end() && clock_.Since(it->second.resolvedAt) < timing_.addrCacheTTL) return it->second.addr;
  }
  std::vector<std::string> servers;
  {
    std::shared_lock lock(mu_);
    servers = publicDNS_;
  }
  std::string text = endpoint;
  if (auto r = resolver_(endpoint, servers); r.ok()) text = *r;
  HostPort hp = SplitHostPort(text);
  if (!hp.port) {
    std::string host = hp.host;
    if (base::HasPrefix(host, "[") && base::HasSuffix(host, "]")) host = host.substr(1, host.size() - 2);
    text = JoinHostPort(host, std::to_string(kDefaultTestPort));
  }
  auto addr = Endpoint::Parse(text);
  if (!addr.ok()) return base::Errorf("failed to resolve UDP address %s: %w", text, addr.error());
  std::unique_lock lock(addrCacheMu_);
  addrCache_[endpoint] = cachedAddr{*addr, clock_.Now()};
  return *addr;
}

TestResult HolepunchTester::TestEndpoint(const async::Context& ctx, const std::string& endpoint, Duration timeout) {
  TestResult res;
  res.endpoint = endpoint;
  auto fail = [&](Error e) {
    res.error = std::move(e);
    return res;
  };
  if (ctx.Done()) return fail(ctx.Err());
  {
    std::shared_lock lock(mu_);
    if (!running_) return fail(Error::New("tester not running"));
    if (!sharedBind_ || sharedBind_->IsClosed()) return fail(Error::New("sharedBind is nil or closed"));
  }
  auto addr = resolveEndpoint(endpoint);
  if (!addr.ok()) return fail(addr.error());

  uint8_t req_bytes[bind::kTestDatagramSize];
  std::memcpy(req_bytes, bind::kTestRequestMarker.data(), bind::kTestMarkerSize);
  uint8_t* token = req_bytes + bind::kTestMarkerSize;
  auto req = std::make_shared<pendingRequest>();
  req->endpoint = endpoint;
  req->sentAt = clock_.Now();
  if (RAND_bytes(token, bind::kTestTokenSize) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return fail(base::Errorf("failed to generate random data: %w", Error::New(buf)));
  }
  const std::string key(reinterpret_cast<const char*>(token), bind::kTestTokenSize);
  {
    std::lock_guard lock(pendingMu_);
    pendingRequests_[key] = req;
  }
  auto sent = sharedBind_->WriteToUDP(req_bytes, *addr);
  if (!sent.ok()) {
    takePending(key);
    return fail(base::Errorf("failed to send test packet: %w", sent.error()));
  }

  std::unique_lock lock(req->mu);
  bool answered = clock_.WaitFor(
      lock, req->cv, timeout, [&] { return req->reply.has_value() || req->closed; }, ctx.token());
  if (!answered) {
    lock.unlock();
    // Remove the request unless the response or Stop took it in the meantime (then it has its outcome).
    if (takePending(key)) {
      if (ctx.Done()) return fail(ctx.Err());
      return fail(Error::New("timeout waiting for response", ErrorKind::kTimeout));
    }
    lock.lock();
    req->cv.wait(lock, [&] { return req->reply.has_value() || req->closed; });
  }
  if (req->reply) {
    res.success = true;
    res.rtt = *req->reply;
    return res;
  }
  return fail(Error::New("request cancelled", ErrorKind::kCanceled));
}

}  // namespace tavren::holepunch
