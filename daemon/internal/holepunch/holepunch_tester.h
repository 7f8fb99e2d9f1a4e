// Measures whether a site answers directly on the run's shared UDP socket, outside the tunnel, and how
// long a round trip takes: a 23-byte path-test request ("TAVREN_TEST_REQ" and an 8-byte random token)
// goes out plain through the shared bind; the far side answers at once with "TAVREN_TEST_RSP" and the
// same token, which the bind's receive path hands to handleResponse. Responses are matched by token
// only, whatever address they come from.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "daemon/internal/bind/shared_bind.h"
#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/base/error.h"

namespace tavren::holepunch {

using async::Duration;
using wireguard::conn::Endpoint;

// The port a path test goes to when the endpoint names none.
inline constexpr uint16_t kDefaultTestPort = 21820;

// Resolves an endpoint text ("host", "host:port", "[v6]:port", an address) through the given DNS
// servers, the system resolver when the list is empty: the address, followed by ":" and the port when
// the text had one.
using EndpointResolver =
    std::function<Result<std::string>(const std::string& endpoint, const std::vector<std::string>& servers)>;

// The resolver used when none is injected: the public DNS servers in order (the system resolver only
// when the list is empty), preferring the first IPv4 address.
Result<std::string> SystemResolveEndpoint(const std::string& endpoint, const std::vector<std::string>& servers);

struct TesterTiming {
  Duration addrCacheTTL = std::chrono::minutes(5);
};

struct TestResult {
  bool success = false;
  Duration rtt{0};
  std::string endpoint;  // always the text that was asked for
  Error error;
};

using TestDone = std::function<void(TestResult)>;

// What the peer monitor's path checks need of a path tester; tests substitute a scripted one.
class PathTester {
 public:
  virtual ~PathTester() = default;
  virtual Error Start() = 0;
  virtual void Stop() = 0;
  virtual void SetPublicDNS(std::vector<std::string> servers) = 0;
  // One test (a request and a wait of up to `timeout` for its response) without holding a thread.
  // `done` gets the result once, on whichever thread ended the test (the bind's receive task, the
  // clock's thread, a resolver worker) or before StartTest returns, unless the returned function
  // cancels the test first; it must not wait.
  virtual async::CancelFunc StartTest(const std::string& endpoint, Duration timeout, TestDone done) = 0;
  // The same, waiting for the result. A context that has ended sends nothing; one that ends during
  // the wait cancels the test and gives its error.
  TestResult TestEndpoint(const async::Context& ctx, const std::string& endpoint, Duration timeout);
};

class HolepunchTester : public PathTester, public std::enable_shared_from_this<HolepunchTester> {
 public:
  static std::shared_ptr<HolepunchTester> NewHolepunchTester(std::shared_ptr<bind::SharedBind> sharedBind,
                                                             std::vector<std::string> publicDNS,
                                                             async::Clock& clock = async::RealClock(),
                                                             EndpointResolver resolver = nullptr,
                                                             TesterTiming timing = {});

  // "tester already running"; "sharedBind is nil"; otherwise installs the bind's response callback.
  Error Start() override;
  // Cancels every outstanding test ("request cancelled"), removes the callback, empties the cache.
  void Stop() override;
  void SetPublicDNS(std::vector<std::string> servers) override;

  // Literal and cached endpoints are tested at once; a name is resolved first on a few shared resolver
  // workers, so that a slow DNS server delays only the tests of names.
  async::CancelFunc StartTest(const std::string& endpoint, Duration timeout, TestDone done) override;

  // The bind's response callback (runs on the bind's receive task; never waits).
  void handleResponse(const Endpoint& source, std::span<const uint8_t> token);
  Result<Endpoint> resolveEndpoint(const std::string& endpoint);

  bool Running() const;
  size_t PendingCount() const;

 private:
  // A request sent and not yet answered; whoever takes it out of the table (the response, its
  // time-out, Stop, a cancel) ends it.
  struct pendingRequest {
    std::string endpoint;
    async::TimePoint sentAt;
    TestDone done;
    std::shared_ptr<async::Timer> timer;
  };
  // One StartTest: cancelled before it was sent, or the token it was sent under.
  struct testHandle {
    std::mutex mu;
    bool cancelled = false;
    std::string token;
  };
  struct cachedAddr {
    Endpoint addr;
    async::TimePoint resolvedAt;
  };

  HolepunchTester(std::shared_ptr<bind::SharedBind> sharedBind, std::vector<std::string> publicDNS, async::Clock& clock,
                  EndpointResolver resolver, TesterTiming timing);
  std::shared_ptr<pendingRequest> takePending(const std::string& token);
  // Sends the request to a resolved address and waits for its response without a thread.
  void send(const std::shared_ptr<testHandle>& handle, const std::string& endpoint, const Endpoint& addr,
            Duration timeout, TestDone done);
  std::optional<Endpoint> cachedAddress(const std::string& endpoint);

  const std::shared_ptr<bind::SharedBind> sharedBind_;
  async::Clock& clock_;
  const EndpointResolver resolver_;
  const TesterTiming timing_;

  mutable std::shared_mutex mu_;  // guards publicDNS_, running_
  std::vector<std::string> publicDNS_;
  bool running_ = false;

  mutable std::mutex pendingMu_;  // makes take-and-remove on pendingRequests_ one step; guards the timers
  std::map<std::string, std::shared_ptr<pendingRequest>> pendingRequests_;

  std::shared_mutex addrCacheMu_;  // guards addrCache_
  std::map<std::string, cachedAddr> addrCache_;
};

}  // namespace tavren::holepunch
