/*
 * Turns the system's resolver settings into a list of servers that answer, and reports that list
 * when its members change. A round reads the candidates, drops excluded addresses, compares the
 * rest with the last raw list, probes them in parallel and publishes the ones that answered; lists
 * from outside join at the exclusion step. lastRaw_ decides whether to probe, current_ whether to
 * call back. Start runs one round on the caller's thread before polling begins, and Stop cancels
 * the poller and waits for it.
 */
#include "daemon/internal/dns/system_dns_monitor.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "daemon/internal/dns/server_addr.h"
#include "daemon/internal/dns/upstream.h"
#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/base/random.h"
#include "platform/base/strings.h"
#include "platform/netaddr/hostport.h"

namespace tavren::dns {

namespace {

// Candidates are probed at the same time, so several silent servers together cost about one
// timeout, not one each.
constexpr auto kProbeTimeout = std::chrono::seconds(2);
constexpr const char* kScopedHeader = "DNS configuration (for scoped queries)";

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The server text of an address, or empty when it is no address or one the monitor never reports.
std::string ServerText(std::string text) {
  if (auto pct = text.find('%'); pct != std::string::npos) text = text.substr(0, pct);  // a zone
  auto parsed = netaddr::Addr::Parse(text);
  if (!parsed.ok()) return {};
  netaddr::Addr ip = parsed->Unmap();
  if (ip.IsLoopback() || ip.IsLinkLocal()) return {};
  return netaddr::JoinHostPort(ip.String(), "53");
}

void AddUnique(std::vector<std::string>& out, const std::string& s) {
  if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
}

// Takes a copy, so lists can be compared without regard to order while the stored ones keep
// theirs.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// "." NS with recursion desired and a random id.
std::vector<uint8_t> RootNSQuery() {
  const uint16_t id = static_cast<uint16_t>(base::ThreadRandom()());
  // Twelve header bytes (id, flags 0x0100, one question, three zero counts), then the root name as
  // a single zero byte, type 2 and class 1: 17 bytes.
  return {static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          0x01,
          0x00,
          0,
          1,
          0,
          0,
          0,
          0,
          0,
          0,
          0x00,
          0x00,
          0x02,
          0x00,
          0x01};
}

}  // namespace

Error probeDNSServerErr(const std::string& server) {
  auto query = RootNSQuery();
  auto reply = ExchangeUDP(server, query, kProbeTimeout);
  if (!reply.ok()) return reply.error();
  return {};
}

std::vector<std::string> parseScutilDNS(const std::string& output) {
  std::vector<std::string> out;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (base::HasPrefix(line, kScopedHeader)) break;
    if (!base::HasPrefix(line, "nameserver[")) continue;
    // The first colon ends the key, so an IPv6 value keeps its own: "nameserver[3] : 2001:db8::53"
    // yields 2001:db8::53.
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    AddUnique(out, ServerText(Trim(line.substr(colon + 1))));
  }
  return out;
}

std::vector<std::string> parseMacResolvConf(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (!base::HasPrefix(line, "nameserver")) continue;
    std::istringstream fields(line);
    std::string name, addr;
    if (!(fields >> name >> addr)) continue;
    AddUnique(out, ServerText(addr));
  }
  return out;
}

std::shared_ptr<SystemDNSMonitor> SystemDNSMonitor::NewSystemDNSMonitor(std::chrono::nanoseconds interval,
                                                                        ChangeFunc onChange, SystemDNSMonitorEnv env) {
  return std::shared_ptr<SystemDNSMonitor>(new SystemDNSMonitor(interval, std::move(onChange), std::move(env)));
}

SystemDNSMonitor::SystemDNSMonitor(std::chrono::nanoseconds interval, ChangeFunc onChange, SystemDNSMonitorEnv env)
    : interval_(interval),
      onChange_(std::move(onChange)),
      env_(std::move(env)),
      clock_(env_.clock ? *env_.clock : async::RealClock()) {
  // From here on both are set, so later code calls them without a null check. The clock is held by
  // reference and has to outlive the monitor.
  if (!env_.runner) env_.runner = sys::NewPlatformRunner();
  if (!env_.probe) env_.probe = [](const std::string& s) { return probeDNSServerErr(s); };
}

SystemDNSMonitor::~SystemDNSMonitor() { Stop(); }

void SystemDNSMonitor::Start(const async::Context& ctx) {
  auto [pollCtx, cancel] = async::WithCancel(ctx);
  {
    std::lock_guard g(stopMu_);
    if (stopped_) return;
    stopCh_ = cancel;
  }
  // Blocks the caller while the probes run; in return Current() is already filled when Start
  // returns, if a server answered.
  tick();
  tasks_.Go([this, pollCtx = pollCtx]() {
    // A fixed-rate ticker: each wait ends at the next multiple of the interval after the start.
    auto next = clock_.Now() + interval_;
    for (;;) {
      // With a 30 s interval and a round lasting from 30 to 100, next is 60, so the wait is 0 and
      // a round runs at once. Next would then be 90, already past, so it moves to 130: missed
      // ticks shrink to one.
      auto wait = next - clock_.Now();
      if (wait.count() < 0) wait = std::chrono::nanoseconds(0);
      if (!clock_.Sleep(pollCtx, wait)) return;
      next += interval_;
      if (next < clock_.Now()) next = clock_.Now() + interval_;
      tick();
    }
  });
}

void SystemDNSMonitor::Stop() {
  async::CancelFunc cancel;
  {
    std::lock_guard g(stopMu_);
    if (stopped_) return;
    stopped_ = true;
    cancel = std::move(stopCh_);
  }
  if (cancel) cancel();
  // The callback can run on the polling task, which would wait here for itself if it called Stop.
  tasks_.Wait();
}

void SystemDNSMonitor::SetExcludeIP(const netaddr::Addr& ip) {
  std::unique_lock g(excludeMu_);
  excludeIPs_.insert(ip.Unmap());
}

// The list is recorded in lastRaw_ like a polled one, so the next tick takes the system's own list
// for a change if the two differ.
void SystemDNSMonitor::ReportExternal(const std::vector<std::string>& servers) {
  applyCandidates(filterExcluded(servers));
}

std::vector<std::string> SystemDNSMonitor::Current() const {
  std::shared_lock g(mu_);
  return current_;
}

void SystemDNSMonitor::tick() { applyCandidates(filterExcluded(readSystemDNS())); }

std::vector<std::string> SystemDNSMonitor::readSystemDNS() {
  sys::CommandOutput out = env_.runner->Run({"/usr/sbin/scutil", "--dns"});
  if (!out.err) {
    auto servers = parseScutilDNS(out.stdout_text);
    if (!servers.empty()) return servers;
  }
  // Reached when the command fails and also when its output holds no usable server, for example
  // only loopback ones.
  return parseMacResolvConf(env_.resolvConfPath);
}

std::vector<std::string> SystemDNSMonitor::filterExcluded(const std::vector<std::string>& servers) {
  std::shared_lock g(excludeMu_);
  if (excludeIPs_.empty()) return servers;
  std::vector<std::string> out;
  for (const auto& s : servers) {
    auto hp = netaddr::SplitHostPort(s);
    // Text that does not split into host and port is left for the probe to judge, while a host
    // that is no address is dropped below.
    if (!hp.ok()) {
      out.push_back(s);
      continue;
    }
    auto ip = netaddr::Addr::Parse(hp->host);
    if (!ip.ok()) continue;
    if (excludeIPs_.count(ip->Unmap())) continue;
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> SystemDNSMonitor::filterUnreachable(const std::vector<std::string>& servers) {
  // Each thread writes only its own slot and the vector is not resized, so no lock is needed. The
  // inner block joins the threads before the slots are read.
  std::vector<Error> results(servers.size());
  {
    std::vector<std::jthread> probes;
    probes.reserve(servers.size());
    for (size_t i = 0; i < servers.size(); i++) {
      probes.emplace_back([this, &servers, &results, i] {
        // An exception leaving a thread's function would end the process, so it becomes a failed
        // probe instead.
        try {
          results[i] = env_.probe(servers[i]);
        } catch (const std::exception& e) {
          results[i] = Error::New(e.what());
        }
      });
    }
  }  // joined
  std::vector<std::string> ok;
  for (size_t i = 0; i < servers.size(); i++) {
    if (results[i]) {
      logger::Debug("Discarding DNS server %s: failed health check: %v", servers[i], results[i]);
    } else {
      ok.push_back(servers[i]);
    }
  }
  return ok;
}

void SystemDNSMonitor::applyCandidates(const std::vector<std::string>& all) {
  // An empty list changes neither stored list, so after a short gap the same servers return
  // without a new probe.
  if (all.empty()) return;
  // The cut comes before the comparison: a change beyond the 16th entry does not count as a
  // change.
  std::vector<std::string> candidates(all.begin(), all.begin() + std::min(all.size(), kMaxCandidates));
  {
    std::unique_lock g(mu_);
    if (Sorted(candidates) == Sorted(lastRaw_)) {
      g.unlock();
      logger::Debug("System DNS candidates unchanged, skipping health check: %v", candidates);
      return;
    }
    lastRaw_ = candidates;
  }
  logger::Debug("System DNS candidates changed, health-checking: %v", candidates);
  std::vector<std::string> healthy = filterUnreachable(candidates);
  if (healthy.empty()) {
    // These candidates stay recorded: they are not probed again (nor warned about) on every tick,
    // only once the system's list changes.
    logger::Warn("None of the detected DNS servers answered a health-check query, keeping previous value: %v",
                 candidates);
    return;
  }
  {
    std::unique_lock g(mu_);
    // Different candidates can leave the same result: with A current and a new list of A and a
    // silent B, only A is healthy and no callback follows.
    if (Sorted(healthy) == Sorted(current_)) return;
    current_ = healthy;
  }
  if (onChange_) {
    logger::Info("System DNS changed: %v", healthy);
    onChange_(healthy);
  }
}

}  // namespace tavren::dns
