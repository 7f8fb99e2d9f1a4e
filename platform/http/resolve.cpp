/*
 * Turns a host and port into TCP endpoints while bounding how long the caller waits. ResolveTCP
 * answers IP literals itself; for a name it hands a Lookup to a pool worker running RunLookup,
 * then waits for completion, deadline or stop. Both sides share ownership of the Lookup, so a
 * worker that finishes late still writes to live memory.
 */
#include "platform/http/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/async/worker_pool.h"
#include "platform/base/format.h"
#include "platform/netaddr/addr.h"

namespace tavren::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// What a lookup hands back; shared, because a caller that gave up no longer waits for it.
struct Lookup {
  std::mutex mu;
  // The _any variant is needed because its waits accept a stop_token; the plain condition_variable
  // has none that do.
  std::condition_variable_any cv;
  bool done = false;
  int rc = 0;
  std::vector<tcp::endpoint> endpoints;
};

async::WorkerPool& Pool() {
  // A few concurrent lookups cover the daemon's callers (token request, relay pings, diagnostics);
  // the bound keeps a resolver that hangs from piling up threads.
  static async::WorkerPool pool(4, 16, /*keepIdle=*/false);
  return pool;
}

void RunLookup(const std::string& host, uint16_t port, const std::shared_ptr<Lookup>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps an address from being listed once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  std::vector<tcp::endpoint> eps;
  if (rc == 0) {
    for (addrinfo* a = res; a; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      tcp::endpoint ep;
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      ep.resize(a->ai_addrlen);
      eps.push_back(ep);
    }
    ::freeaddrinfo(res);
  }
  // Locked only after getaddrinfo has returned. A waiter must regain this mutex to leave its wait,
  // so holding it during a hung lookup would defeat the deadline.
  std::lock_guard g(out->mu);
  out->rc = rc;
  out->endpoints = std::move(eps);
  out->done = true;
  out->cv.notify_all();
}

}  // namespace

Result<std::vector<tcp::endpoint>> ResolveTCP(const std::string& host, uint16_t port, SteadyTime deadline,
                                              std::stop_token stop) {
  if (auto ip = netaddr::Addr::Parse(host); ip.ok()) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};
  }
  auto lookup = std::make_shared<Lookup>();
  // TrySubmit reports a refused job instead of queueing it, and the caller then fails at once with
  // kUnavailable.
  if (!Pool().TrySubmit([host, port, lookup](std::stop_token) { RunLookup(host, port, lookup); }))
    return base::KindErrorf(ErrorKind::kUnavailable, "lookup %s: too many lookups in progress", host);
  std::unique_lock lock(lookup->mu);
  if (deadline == SteadyTime::max()) {
    lookup->cv.wait(lock, stop, [&] { return lookup->done; });
  } else {
    lookup->cv.wait_until(lock, stop, deadline, [&] { return lookup->done; });
  }
  // Testing done first lets a result that arrives together with the deadline or stop still count.
  // Otherwise a requested stop takes precedence over the time-out.
  if (!lookup->done) {
    if (stop.stop_requested()) return Error::New("context canceled", ErrorKind::kCanceled);
    return base::KindErrorf(ErrorKind::kTimeout, "lookup %s: i/o timeout", host);
  }
  if (lookup->rc != 0)
    return base::KindErrorf(ErrorKind::kNotFound, "lookup %s: %s", host, std::string(::gai_strerror(lookup->rc)));
  // Reached with rc 0 when the family filter in RunLookup kept no address.
  if (lookup->endpoints.empty()) return base::KindErrorf(ErrorKind::kNotFound, "lookup %s: no such host", host);
  return lookup->endpoints;
}

}  // namespace tavren::http
