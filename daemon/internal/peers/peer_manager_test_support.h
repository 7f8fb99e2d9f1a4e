// The peer manager's test doubles: a driver, route manager, DNS registry, status reporter and
// monitor that write their calls into one ordered list, and the fixture that builds a manager on them.
#pragma once

#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>
#include <set>
#include <tuple>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

#include "daemon/internal/peers/peer_manager.h"

namespace tavren::peers {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Every collaborator writes its calls into one ordered list, so a test reads the whole sequence.
struct Recorder {
  // Guards calls, so that fakes called on different threads can append while a test drains the
  // list.
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  // Hands over the lines and leaves the list empty in one locked step, so each Take returns just
  // what was recorded since the one before and no line is lost between reading and clearing.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

std::string Join(const std::vector<std::string>& v) { return base::Join(v, ","); }

// Tests name keys "K1", "K2": the manager sees a real 32-byte Base64 key made of the name, the fakes
// print the name back, so every recorded line stays readable.
std::string K(const std::string& name) {
  // Zero padding fills the key to 32 bytes: "K1" becomes the bytes 'K', '1' and 30 zeros. A name
  // must fit in 32 bytes and hold no zero byte, because N cuts the name at the first one.
  std::vector<uint8_t> raw(32, 0);
  std::copy(name.begin(), name.end(), raw.begin());
  return base::Base64Encode(std::span<const uint8_t>(raw));
}
// Reverses K for the recorded lines and the failure sets. Text that does not decode to exactly 32
// bytes comes back as it was, so an unexpected key still shows in the list.
std::string N(const std::string& key) {
  auto raw = base::Base64Decode(key);
  if (!raw.ok() || raw->size() != 32) return key;
  std::string name(raw->begin(), raw->end());
  return name.substr(0, name.find('\0'));
}

// Each call that can be made to fail writes its line first and consults its failure set
// afterwards, so a test sees the failed attempt in the sequence too. The sets are looked up with
// N(key): a test inserts "K1", not the Base64 text. An entry stays in force until the test erases
// it.
class FakeDriver : public tunnel::WgDriver {
 public:
  explicit FakeDriver(Recorder& r) : r_(r) {}
  std::set<std::string> failConfigure;  // public keys
  // Also consulted by UpdatePersistentKeepalive, so a key listed here fails both calls.
  std::set<std::string> failRemove;
  std::set<std::string> failEndpoint;
  std::set<std::string> failAllowed;  // AddAllowedIP and ReplaceAllowedIPs

  Error AddAllowedIP(const std::string& key, const std::string& prefix) override {
    r_.Add("wg.AddAllowedIP " + N(key) + " " + prefix);
    if (failAllowed.count(N(key))) return Error::New("allowed IP failed", ErrorKind::kIO);
    return {};
  }
  void Close() override {}
  Error ConfigurePeer(const tunnel::WgPeerConfig& p, const tunnel::Key&) override {
    // The whole peer configuration goes into one line, so one string comparison covers endpoint,
    // ranges and keepalive. The ranges keep the order the manager gave, which makes that order
    // part of what a test checks.
    r_.Add("wg.ConfigurePeer " + N(p.PublicKey) + " ep=" + p.Endpoint + " allowed=" + Join(p.AllowedIPs) +
           " ka=" + std::to_string(p.PersistentKeepalive));
    if (failConfigure.count(N(p.PublicKey))) return Error::New("configure failed", ErrorKind::kIO);
    return {};
  }
  Result<std::pair<int64_t, int64_t>> GetTrafficStats() override { return std::pair<int64_t, int64_t>{0, 0}; }
  void IpcHandle(int) override {}
  Error RemovePeer(const std::string& key) override {
    r_.Add("wg.RemovePeer " + N(key));
    if (failRemove.count(N(key))) return Error::New("remove failed", ErrorKind::kIO);
    return {};
  }
  Error ReplaceAllowedIPs(const std::string& key, const std::vector<std::string>& prefixes) override {
    r_.Add("wg.ReplaceAllowedIPs " + N(key) + " " + Join(prefixes));
    if (failAllowed.count(N(key))) return Error::New("allowed IP failed", ErrorKind::kIO);
    return {};
  }
  Error SetPrivateKey(const tunnel::Key&) override { return {}; }
  Error UpdatePeerEndpoint(const std::string& key, const std::string& ep) override {
    r_.Add("wg.UpdatePeerEndpoint " + N(key) + " " + ep);
    if (failEndpoint.count(N(key))) return Error::New("endpoint update failed", ErrorKind::kIO);
    return {};
  }
  Error UpdatePersistentKeepalive(const std::string& key, int s) override {
    r_.Add("wg.UpdatePersistentKeepalive " + N(key) + " " + std::to_string(s));
    if (failRemove.count(N(key))) return Error::New("keepalive failed", ErrorKind::kIO);
    return {};
  }

 private:
  Recorder& r_;
};

// Calls that add or remove routes are recorded. Those for interface settings, secondary addresses
// and DNS servers succeed without a line, so they never disturb an expected sequence.
class FakeRoutes : public tunnel::RouteManager {
 public:
  explicit FakeRoutes(Recorder& r) : r_(r) {}
  // Counts down with each failure: with 2, the first two calls fail and the third succeeds, which
  // lets a test follow a retry. The failed calls are recorded as well.
  int failAddRoutes = 0;  // the next n AddRoutesWithSource calls fail

  Error AddRouteForServerIPWithSource(const std::string& d, const std::string& i, const std::string& s) override {
    r_.Add("route.AddServer " + d + " " + i + " " + s);
    return {};
  }
  Error AddRoutesWithSource(const std::vector<std::string>& p, const std::string& i, const std::string& s) override {
    r_.Add("route.AddRoutes " + Join(p) + " " + i + " " + s);
    if (failAddRoutes > 0) {
      --failAddRoutes;
      return Error::New("route add failed", ErrorKind::kIO);
    }
    return {};
  }
  Error AddSecondaryAddress(const std::string&, const std::string&) override { return {}; }
  void ClearNetworkSettings() override {}
  Error ConfigureInterface(const std::string&, const std::string&, int) override { return {}; }
  tunnel::NetworkSettings GetSettings() override { return {}; }
  // Hands the address back unchanged, so the tunnel IPs in later lines read as the test wrote
  // them.
  Result<std::string> NormalizeTunnelIP(const std::string& a) override { return a; }
  Error RemoveRouteForServerIPWithSource(const std::string& d, const std::string& i, const std::string& s) override {
    r_.Add("route.RemoveServer " + d + " " + i + " " + s);
    return {};
  }
  Error RemoveRoutes(const std::vector<std::string>& p, const std::string& i) override {
    r_.Add("route.RemoveRoutes " + Join(p) + " " + i);
    return {};
  }
  Error RemoveSecondaryAddress(const std::string&, const std::string&) override { return {}; }
  void SetDNSServers(const std::vector<std::string>&) override {}
  void SetNativeConfigDisabled(bool) override {}
  void SetPreferLocalRoutes(bool) override {}

 private:
  Recorder& r_;
};

// Records calls and keeps the records like the DNS proxy does: per name, address and site.
class FakeDNS : public tunnel::DNSRegistry {
 public:
  explicit FakeDNS(Recorder& r) : r_(r) {}
  // Being a set, it holds a repeated triple once, and a single removal then drops it. Two sites
  // that publish the same name and address remain two records.
  std::set<std::tuple<std::string, std::string, int64_t>> records;

  Error AddDNSRecord(const std::string& n, const std::string& ip, int64_t site) override {
    r_.Add("dns.Add " + n + " " + ip + " " + std::to_string(site));
    records.insert({n, ip, site});
    return {};
  }
  void RemoveDNSRecord(const std::string& n, const std::optional<std::string>& ip) override {
    r_.Add("dns.Remove " + n + " " + ip.value_or("*"));
    // Without an address every record of the name goes; with one, just those at that address.
    // Either way the site is ignored, so records of other sites are dropped too.
    std::erase_if(records, [&](const auto& rec) { return std::get<0>(rec) == n && (!ip || std::get<1>(rec) == *ip); });
  }
  void RemoveDNSRecordForSite(const std::string& n, const std::string& ip, int64_t site) override {
    r_.Add("dns.RemoveForSite " + n + " " + ip + " " + std::to_string(site));
    // Erases the exact triple only. If sites 1 and 2 both publish one name and address, removing
    // site 1's record leaves site 2's, and Resolves stays true.
    records.erase({n, ip, site});
  }
  // Lets a test check the outcome, whether a name still has a record at any address or site,
  // without depending on the order of the calls.
  bool Resolves(const std::string& n) {
    return std::any_of(records.begin(), records.end(), [&](const auto& rec) { return std::get<0>(rec) == n; });
  }

 private:
  Recorder& r_;
};

// Records when a peer's status is added, removed or given a local endpoint. The other status
// updates leave no line, so a test cannot wait for them in the list.
class FakeReporter : public tunnel::PeerStatusReporter {
 public:
  explicit FakeReporter(Recorder& r) : r_(r) {}
  void AddPeerStatus(int64_t site, const std::string& name, bool connected, tunnel::Duration rtt, const std::string& ep,
                     bool relayed, bool lan) override {
    // The round-trip time is printed as the bare count of tunnel::Duration, without a unit.
    r_.Add(Sprintf("status.Add %d %s %t %d %s %t %t", site, name, connected, rtt.count(), ep, relayed, lan));
  }
  void ClearRelayStatus() override {}
  void RemovePeerStatus(int64_t site) override { r_.Add(Sprintf("status.Remove %d", site)); }
  void SetRelayStatus(bool, tunnel::Duration, const std::string&) override {}
  void UpdatePeerHolepunchStatus(int64_t, bool) override {}
  void UpdatePeerLocalStatus(int64_t site, const std::string& ep, bool lan) override {
    r_.Add(Sprintf("status.Local %d %s %t", site, ep, lan));
  }
  void UpdatePeerStatus(int64_t, bool, tunnel::Duration, const std::string&, bool, bool) override {}

 private:
  Recorder& r_;
};

// Plays the monitor in two ways. Commands from the manager become lines in the shared list, while
// link quality, path answers and relay requests live in fields that a test fills in or reads.
// Those fields and the callbacks are guarded by mu, separately from the recorder's own lock.
class FakeMonitor : public PeerMonitorLike {
 public:
  explicit FakeMonitor(Recorder& r) : r_(r) {}
  // MarkPeerRelayed changes this set and IsPeerRelayed reads it, so a mark shows at the next
  // query. Neither writes a line; a test checks the set itself.
  std::set<int64_t> relayed;

  Error AddPeer(int64_t site, const std::string& addr, const std::string& hp, const std::vector<std::string>& lan,
                const std::vector<std::string>& tun) override {
    // The brackets keep the two lists apart and make an empty one visible as "[]".
    r_.Add(Sprintf("mon.AddPeer %d %s %s [%s] [%s]", site, addr, hp, Join(lan), Join(tun)));
    return {};
  }
  void UpdatePeerEndpoint(int64_t site, const std::string& addr, const std::vector<std::string>& tun) override {
    r_.Add(Sprintf("mon.UpdatePeerEndpoint %d %s [%s]", site, addr, Join(tun)));
  }
  void UpdateHolepunchEndpoint(int64_t site, const std::string& ep) override {
    r_.Add(Sprintf("mon.UpdateHolepunchEndpoint %d %s", site, ep));
  }
  void UpdateLocalEndpoints(int64_t site, const std::vector<std::string>& eps) override {
    r_.Add(Sprintf("mon.UpdateLocalEndpoints %d [%s]", site, Join(eps)));
  }
  void RemovePeer(int64_t site) override { r_.Add(Sprintf("mon.RemovePeer %d", site)); }
  bool IsPeerRelayed(int64_t site) override { return relayed.count(site) > 0; }
  void SetForceRelay(bool f) override { r_.Add(Sprintf("mon.SetForceRelay %t", f)); }
  void Start() override { r_.Add("mon.Start"); }
  void Close() override { r_.Add("mon.Close"); }
  void SetRelay(const std::string& a, const std::string& b) override { r_.Add("mon.SetRelay " + a + " " + b); }
  void ClearRelay() override { r_.Add("mon.ClearRelay"); }
  void SetPublicDNS(std::vector<std::string> s) override { r_.Add("mon.SetPublicDNS " + Join(s)); }
  Error TriggerProbe(const async::Context&) override {
    r_.Add("mon.TriggerProbe");
    return {};
  }
  void MarkPeerRelayed(int64_t site, bool r) override {
    if (r) relayed.insert(site);
    else relayed.erase(site);
  }
  void SetLocalConnectionCallbacks(std::function<void(int64_t, const std::string&)> s,
                                   std::function<void(int64_t)> f) override {
    // The callbacks are only stored. The fake never calls them by itself, so a path switch or
    // fallback happens when the test invokes onSwitch or onFallback.
    std::lock_guard lk(mu);
    onSwitch = std::move(s);
    onFallback = std::move(f);
  }
  void SetStatusChangeCallback(std::function<void(int64_t)> cb) override {
    std::lock_guard lk(mu);
    onStatusChange = std::move(cb);
  }
  Quality GetConnectionQuality(int64_t site) override {
    std::lock_guard lk(mu);
    auto it = quality.find(site);
    // A site without a set quality reads as not connected, not relayed and with a zero round-trip
    // time.
    return it == quality.end() ? Quality{} : it->second;
  }
  void SetQuality(int64_t site, Quality q) {
    std::lock_guard lk(mu);
    quality[site] = q;
  }
  // What the manager installed, called as the monitor would after a link report.
  void StatusChanged(int64_t site) {
    std::function<void(int64_t)> cb;
    {
      // The callback is copied under the lock and called after its release. It may then call back
      // into this fake, for instance GetConnectionQuality, which takes the same non-recursive
      // mutex.
      std::lock_guard lk(mu);
      cb = onStatusChange;
    }
    if (cb) cb(site);
  }
  std::shared_ptr<monitor::PeerMonitor> Monitor() override { return nullptr; }

  // The first reachability test: what each rapid test finds, and the relay requests it makes. Kept
  // apart from the call list, since the test runs on a task of its own.
  Error RequestRelay(int64_t site) override {
    // Logged under mu and followed by a notify, because WaitRelayRequests sleeps on this vector's
    // size.
    std::lock_guard lk(mu);
    relayRequests.push_back(site);
    cv.notify_all();
    return {};
  }
  void RapidTestPaths(const async::Context&, int64_t site, const std::string& endpoint,
                      const std::vector<std::string>& lans, std::function<void(std::string, bool)> done) override {
    std::string lan;
    bool answered = false;
    {
      std::lock_guard lk(mu);
      // A site is logged here only when it has LAN endpoints to test, so rapidLocal also shows
      // which sites were skipped. The answer comes from lanAnswers by site, whatever endpoints
      // were passed in.
      if (!lans.empty()) {
        rapidLocal.push_back(site);
        if (auto it = lanAnswers.find(site); it != lanAnswers.end()) lan = it->second;
      }
      if (!endpoint.empty()) {
        rapidPeer.push_back(site);
        answered = directAnswers.count(site) > 0;
      }
    }
    // Called once, on the caller's thread and before this method returns, which the interface
    // allows. The lock is already released, so done may call RequestRelay without a deadlock.
    done(lan, answered);
  }
  // Waits until the first test of a site has made n relay requests in all.
  bool WaitRelayRequests(size_t n) {
    std::unique_lock lk(mu);
    // The count is checked before sleeping, so requests made earlier are included: after two
    // requests, waiting for 3 needs just one more. The ten seconds are real time, not the fake
    // clock's, and running out gives false.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return relayRequests.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::function<void(int64_t, const std::string&)> onSwitch;
  std::function<void(int64_t)> onFallback;
  std::function<void(int64_t)> onStatusChange;
  std::map<int64_t, Quality> quality;
  // Sites in the order of the calls, with repeats kept, so a test can count the attempts per site.
  std::vector<int64_t> relayRequests, rapidPeer, rapidLocal;
  // Sites whose public endpoint answers the rapid test; a site not listed here does not answer.
  std::set<int64_t> directAnswers;
  std::map<int64_t, std::string> lanAnswers;

 private:
  Recorder& r_;
};

// Builds a manager on the fakes before each test. The fakes belong to the fixture, so a test can
// set failures, answers or names before it acts and inspect them afterwards.
class PeerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(false); }

  // A test that needs forced relaying calls this again with true. That replaces pm but keeps the
  // same fakes, along with any failures, records and answers already set on them.
  void Build(bool forceRelay) {
    PeerManagerConfig c;
    c.WgDriver = driver;
    c.RouteManager = routes;
    c.DNSRegistry = dns;
    c.InterfaceName = "utun7";
    c.LocalIP = "100.64.0.9";
    c.StatusReporter = reporter;
    c.PublicDNS = {"127.0.0.1:5353"};
    c.ForceRelay = forceRelay;
    c.Clock = &clock;
    // Returns the fixture's own monitor, so the test holds the very object the manager talks to,
    // and checks on the way that the local address was passed on.
    c.NewMonitor = [this](const MonitorParams& p) {
      EXPECT_EQ(p.LocalIP, "100.64.0.9");
      return monitor;
    };
    // The order matters: the request is recorded, then onResolve runs, and only then is the name
    // looked up. A hook can therefore change the manager or names in the middle of a resolution,
    // and the new entry already applies to this answer.
    c.Resolve = [this](const std::string& ep, const std::vector<std::string>& servers) -> Result<std::string> {
      rec.Add("resolve " + ep + " via " + Join(servers));
      if (onResolve) onResolve();
      auto it = names.find(ep);
      if (it != names.end()) return it->second;
      if (ep.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos) return ep;  // already an address
      return Error::New("no such host", ErrorKind::kNotFound);
    };
    pm = PeerManager::NewPeerManager(std::move(c));
    // Drops the lines written during construction, so a test's first Take starts with its own
    // calls.
    rec.Take();
  }

  static SiteConfig Site(int64_t id, const std::string& key, std::vector<std::string> subnets = {}) {
    SiteConfig s;
    s.SiteId = id;
    s.Name = "site" + std::to_string(id);
    s.PublicKey = key.empty() ? "" : K(key);
    s.Endpoint = "203.0.113." + std::to_string(id) + ":51820";
    s.ServerIP = "100.64.1." + std::to_string(id);
    s.ServerPort = 9000;
    s.RemoteSubnets = std::move(subnets);
    return s;
  }

  async::FakeClock clock;
  // The fakes hold a reference to this recorder, so it must be declared before them: members are
  // destroyed in reverse order, and the recorder has to outlast its users.
  Recorder rec;
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>(rec);
  std::shared_ptr<FakeRoutes> routes = std::make_shared<FakeRoutes>(rec);
  std::shared_ptr<FakeDNS> dns = std::make_shared<FakeDNS>(rec);
  std::shared_ptr<FakeReporter> reporter = std::make_shared<FakeReporter>(rec);
  std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>(rec);
  // Keyed by the full text passed to Resolve, including the port when there is one.
  std::map<std::string, std::string> names;
  std::function<void()> onResolve;
  // Declared last so that the fixture lets go of the manager before the fakes, the recorder and
  // the clock it was built on.
  std::shared_ptr<PeerManager> pm;
};

}  // namespace
}  // namespace tavren::peers
