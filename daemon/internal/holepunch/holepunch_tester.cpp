/*
 * Runs path tests without holding a thread for each: a request with a random token goes out
 * through the shared bind, and the token is the key under which its pending entry waits. StartTest
 * finds the address, from the cache, from a literal or on a resolver worker, and send then
 * registers the request, writes it and arms a timer. A response, the timer, Stop or a cancel may
 * end the test, and whichever removes the entry through the pending table decides the result.
 * Start must come first, because it installs the callback that brings responses in.
 */
#include "daemon/internal/holepunch/holepunch_tester.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sodium.h>

#include <cstring>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/util/util.h"
#include "platform/async/await.h"
#include "platform/async/worker_pool.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/netaddr/hostport.h"

namespace tavren::holepunch {

Result<std::string> SystemResolveEndpoint(const std::string& endpoint, const std::vector<std::string>& servers) {
  return util::ResolveDomainUpstream(endpoint, servers);
}

std::shared_ptr<HolepunchTester> HolepunchTester::NewHolepunchTester(std::shared_ptr<bind::SharedBind> sharedBind,
                                                                     std::vector<std::string> publicDNS,
                                                                     async::Clock& clock, EndpointResolver resolver,
                                                                     TesterTiming timing) {
  // The constructor is private, so make_shared cannot reach it. The tester has to be owned by a
  // shared_ptr because Start, StartTest and send call weak_from_this.
  return std::shared_ptr<HolepunchTester>(
      new HolepunchTester(std::move(sharedBind), std::move(publicDNS), clock, std::move(resolver), timing));
}

// The clock is kept by reference and must outlive the tester. An empty resolver is replaced here,
// so resolveEndpoint can call resolver_ without a check.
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
  std::map<std::string, std::shared_ptr<pendingRequest>> pending;
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    running_ = false;
    if (sharedBind_) sharedBind_->SetMagicResponseCallback(nullptr);
    {
      std::lock_guard pl(pendingMu_);
      // The whole table is swapped out under the lock, and the done callbacks run further down
      // with no lock held, so they may call back into the tester.
      pending.swap(pendingRequests_);
    }
    std::unique_lock cl(addrCacheMu_);
    addrCache_.clear();
  }
  for (auto& [token, req] : pending) {
    // The timer is still null when send has written the request but not yet stored its timer. send
    // then finds the entry gone and stops the timer itself.
    if (req->timer) req->timer->Stop();
    TestResult res;
    res.endpoint = req->endpoint;
    res.error = Error::New("request cancelled", ErrorKind::kCanceled);
    if (req->done) req->done(std::move(res));
  }
  logger::Debug("HolepunchTester stopped");
}

void HolepunchTester::SetPublicDNS(std::vector<std::string> servers) {
  std::unique_lock lock(mu_);
  publicDNS_ = std::move(servers);
  std::unique_lock cl(addrCacheMu_);
  // The cached addresses came from the former servers, so the next test of each name has to ask
  // the new ones.
  addrCache_.clear();
}

// Finding and erasing under one lock settles the race between a response, the time-out and a
// cancel: one caller gets the request and the others get nullptr, so done is not called twice.
std::shared_ptr<HolepunchTester::pendingRequest> HolepunchTester::takePending(const std::string& token) {
  std::lock_guard lock(pendingMu_);
  auto it = pendingRequests_.find(token);
  if (it == pendingRequests_.end()) return nullptr;
  auto req = std::move(it->second);
  pendingRequests_.erase(it);
  return req;
}

void HolepunchTester::handleResponse(const Endpoint& source, std::span<const uint8_t> token) {
  // The token is raw bytes and may contain zeros, so the key is built with an explicit size.
  auto req = takePending(std::string(reinterpret_cast<const char*>(token.data()), token.size()));
  if (!req) {
    logger::Debug("No pending request found for magic response from %s", source.DstToString());
    return;
  }
  if (req->timer) req->timer->Stop();
  TestResult res;
  res.endpoint = req->endpoint;
  res.success = true;
  // sentAt is taken before the datagram is written, so the round trip includes the time spent in
  // the write.
  res.rtt = clock_.Since(req->sentAt);
  if (req->done) req->done(std::move(res));
}

std::optional<Endpoint> HolepunchTester::cachedAddress(const std::string& endpoint) {
  std::shared_lock lock(addrCacheMu_);
  auto it = addrCache_.find(endpoint);
  // The comparison is strict: with the default TTL an entry exactly 5 minutes old is already
  // stale. A stale entry stays in the map until resolveEndpoint overwrites it.
  if (it != addrCache_.end() && clock_.Since(it->second.resolvedAt) < timing_.addrCacheTTL) return it->second.addr;
  return std::nullopt;
}

Result<Endpoint> HolepunchTester::resolveEndpoint(const std::string& endpoint) {
  if (auto cached = cachedAddress(endpoint)) return *cached;
  std::vector<std::string> servers;
  {
    std::shared_lock lock(mu_);
    // The list is copied so that the resolver, which may wait for DNS servers, runs without mu_
    // held.
    servers = publicDNS_;
  }
  std::string text = endpoint;
  // When the resolver fails, the text is kept as given and Endpoint::Parse below decides whether
  // it is usable.
  if (auto r = resolver_(endpoint, servers); r.ok()) text = *r;
  if (!netaddr::SplitHostPort(text).ok()) {
    std::string host = text;
    // JoinHostPort puts brackets around an IPv6 host itself, so existing ones are taken off first:
    // "[2001:db8::7]" ends up as "[2001:db8::7]:21820".
    if (base::HasPrefix(host, "[") && base::HasSuffix(host, "]")) host = host.substr(1, host.size() - 2);
    text = netaddr::JoinHostPort(host, kDefaultTestPort);
  }
  auto addr = Endpoint::Parse(text);
  if (!addr.ok()) return base::Errorf("failed to resolve UDP address %s: %w", text, addr.error());
  std::unique_lock lock(addrCacheMu_);
  // The key is the text that was asked for, not the resolved one, because cachedAddress looks it
  // up by that text.
  addrCache_[endpoint] = cachedAddr{*addr, clock_.Now()};
  return *addr;
}

namespace {
// The workers that resolve endpoint names for every tester of the process; a name lookup may wait for
// its DNS servers, so it never runs on the caller's thread.
constexpr size_t kResolverWorkers = 4;
constexpr size_t kQueuedResolutions = 4096;
// A function-local static is built on first use, so a process that tests no names starts no
// resolver pool.
async::WorkerPool& resolverWorkers() {
  // Its jobs hold their tester weakly; at exit the pool joins what is still running.
  static async::WorkerPool pool(kResolverWorkers, kQueuedResolutions, /*keepIdle=*/false);
  return pool;
}

TestResult failed(const std::string& endpoint, Error err) {
  TestResult res;
  res.endpoint = endpoint;
  res.error = std::move(err);
  return res;
}
}  // namespace

async::CancelFunc HolepunchTester::StartTest(const std::string& endpoint, Duration timeout, TestDone done) {
  {
    std::shared_lock lock(mu_);
    if (!running_) {
      done(failed(endpoint, Error::New("tester not running")));
      return [] {};
    }
    if (!sharedBind_ || sharedBind_->IsClosed()) {
      done(failed(endpoint, Error::New("sharedBind is nil or closed")));
      return [] {};
    }
  }
  auto handle = std::make_shared<testHandle>();
  std::weak_ptr<HolepunchTester> weak = weak_from_this();
  // An empty token means the request has not been registered yet. The cancelled flag then makes
  // the resolver job or send give up, and otherwise the entry is taken out of the table here.
  auto cancel = [weak, handle] {
    std::string token;
    {
      std::lock_guard g(handle->mu);
      handle->cancelled = true;
      token = handle->token;
    }
    auto self = weak.lock();
    if (!self || token.empty()) return;
    if (auto req = self->takePending(token); req && req->timer) req->timer->Stop();
  };
  if (auto addr = cachedAddress(endpoint)) {
    send(handle, endpoint, *addr, timeout, std::move(done));
    return cancel;
  }
  if (util::EndpointIsAddress(endpoint)) {
    auto addr = resolveEndpoint(endpoint);
    if (!addr.ok()) {
      done(failed(endpoint, addr.error()));
    } else {
      send(handle, endpoint, *addr, timeout, std::move(done));
    }
    return cancel;
  }
  // The job holds a copy of done, not the moved original, because done is still needed below when
  // the pool refuses the job.
  auto job = [weak, handle, endpoint, timeout, done](std::stop_token) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard g(handle->mu);
      // This check saves a lookup for a test that is already cancelled. send checks again, since a
      // cancel may also come during the lookup.
      if (handle->cancelled) return;
    }
    auto addr = self->resolveEndpoint(endpoint);
    if (!addr.ok()) {
      done(failed(endpoint, addr.error()));
      return;
    }
    self->send(handle, endpoint, *addr, timeout, done);
  };
  if (!resolverWorkers().TrySubmit(job)) {
    done(failed(endpoint, Error::New("too many endpoint names waiting to be resolved")));
  }
  return cancel;
}

void HolepunchTester::send(const std::shared_ptr<testHandle>& handle, const std::string& endpoint, const Endpoint& addr,
                           Duration timeout, TestDone done) {
  uint8_t reqBytes[bind::kTestDatagramSize];
  // The datagram is the 15-byte marker followed by the 8-byte token, and the token is written in
  // place behind the marker.
  std::memcpy(reqBytes, bind::kTestRequestMarker.data(), bind::kTestMarkerSize);
  uint8_t* token = reqBytes + bind::kTestMarkerSize;
  // randombytes_buf cannot fail once libsodium is set up (later sodium_init calls only return).
  if (sodium_init() < 0) {
    done(failed(endpoint,
                base::Errorf("failed to generate random data: %w", Error::New("libsodium could not be initialised"))));
    return;
  }
  randombytes_buf(token, bind::kTestTokenSize);
  const std::string key(reinterpret_cast<const char*>(token), bind::kTestTokenSize);
  auto req = std::make_shared<pendingRequest>();
  req->endpoint = endpoint;
  req->sentAt = clock_.Now();
  req->done = std::move(done);
  {
    // Storing the token and the table entry under handle->mu leaves a cancel two cases: it comes
    // first and send stops here, or it finds a token whose entry is in the table. The lock order
    // is handle->mu, then pendingMu_.
    std::lock_guard g(handle->mu);
    if (handle->cancelled) return;
    handle->token = key;
    std::lock_guard lock(pendingMu_);
    pendingRequests_[key] = req;
  }
  // The entry must be in the table before this write, because the response can arrive on the
  // receive task before the call returns.
  auto sent = sharedBind_->WriteToUDP(reqBytes, addr);
  if (!sent.ok()) {
    // If the entry is gone, something else has already ended the test and the send error is
    // dropped.
    if (auto r = takePending(key))
      r->done(failed(endpoint, base::Errorf("failed to send test packet: %w", sent.error())));
    return;
  }
  std::weak_ptr<HolepunchTester> weak = weak_from_this();
  auto timer = clock_.AfterFunc(timeout, [weak, key] {
    auto self = weak.lock();
    if (!self) return;
    // Nothing to do when the response, Stop or a cancel took the request first.
    if (auto r = self->takePending(key)) {
      r->done(failed(r->endpoint, Error::New("timeout waiting for response", ErrorKind::kTimeout)));
    }
  });
  std::lock_guard lock(pendingMu_);
  // The response or a very short time-out may have ended the test before this point, so the timer
  // is attached only while the entry is still there.
  if (auto it = pendingRequests_.find(key); it != pendingRequests_.end()) {
    it->second->timer = std::move(timer);
  } else {
    timer->Stop();  // ended already
  }
}

TestResult PathTester::TestEndpoint(const async::Context& ctx, const std::string& endpoint, Duration timeout) {
  if (ctx.Done()) return failed(endpoint, ctx.Err());
  auto r = async::Await<TestResult>(ctx, [&](TestDone done) { return StartTest(endpoint, timeout, std::move(done)); });
  // An empty result means the context ended before done was called, so the error is taken from the
  // context.
  if (!r) return failed(endpoint, ctx.Err());
  return *r;
}

}  // namespace tavren::holepunch
