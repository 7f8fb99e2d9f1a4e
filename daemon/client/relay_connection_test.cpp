/*
 * Runs RelayConnection against fakes of the WireGuard driver, tunnel engine, route manager and DNS
 * registry, which write the calls of interest as text lines to one shared log. A Bed owns the log,
 * the failure set and the fakes, and its Build wires them into the connection's Env. A test
 * connects, disconnects or updates, then takes the log and compares it with an expected list, so a
 * missing, extra or misplaced call fails it. Where only a later step matters, the log is taken
 * once after connecting and thrown away. The last test needs no connection: it checks how relay
 * settings are read from and written to JSON.
 */
#include "daemon/client/relay_connection.h"

#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "platform/base/format.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"

namespace tavren::client {
namespace {

using Events = std::vector<std::string>;

// The two keys must differ, so that an offer with the second one counts as another gateway.
const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kKey2 = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";

// Every call of the fakes, in order, as one line each.
struct Log {
  // Guards "events". It is not recursive, so Add and Take must not call each other.
  std::mutex mu;
  Events events;
  void Add(std::string e) {
    std::lock_guard g(mu);
    events.push_back(std::move(e));
  }
  // Hands over the lines gathered so far and leaves the list empty, so the next Take shows only
  // what happened in between.
  Events Take() {
    std::lock_guard g(mu);
    return std::exchange(events, {});
  }
};

// Which calls fail: keyed by the first word of their line ("wg-peer", "addr-add", ...).
using Failures = std::set<std::string>;

// The set is searched at the moment of the call, so a test can add a failure after the fakes are
// built. With "wg-peer" in the set the result is the error "wg-peer refused"; otherwise it is an
// empty Error, which tests as false and means success.
Error failIf(const Failures& f, const std::string& what) {
  return f.count(what) ? Error::New(what + " refused") : Error();
}

// Keeps references to the log and the failure set, so both must outlive it. Only configuring and
// removing a peer leave a line; the other calls succeed silently and would go unnoticed by a test.
class FakeDriver : public tunnel::WgDriver {
 public:
  FakeDriver(Log& log, const Failures& f) : log_(log), f_(f) {}
  Error AddAllowedIP(const std::string&, const std::string&) override { return {}; }
  void Close() override {}
  Error ConfigurePeer(const tunnel::WgPeerConfig& p, const tunnel::Key& key) override {
    log_.Add(base::Sprintf("wg-peer %s %s %s ka=%d key=%d", p.PublicKey, p.Endpoint, base::Join(p.AllowedIPs, ","),
                           p.PersistentKeepalive, key[0]));
    return failIf(f_, "wg-peer");
  }
  Result<std::pair<int64_t, int64_t>> GetTrafficStats() override { return std::make_pair(int64_t{0}, int64_t{0}); }
  void IpcHandle(int) override {}
  Error RemovePeer(const std::string& k) override {
    log_.Add("wg-remove " + k);
    return failIf(f_, "wg-remove");
  }
  Error ReplaceAllowedIPs(const std::string&, const std::vector<std::string>&) override { return {}; }
  Error SetPrivateKey(const tunnel::Key&) override { return {}; }
  Error UpdatePeerEndpoint(const std::string&, const std::string&) override { return {}; }
  Error UpdatePersistentKeepalive(const std::string&, int) override { return {}; }

 private:
  Log& log_;
  const Failures& f_;
};

// Returns whatever driver it was given, which may be null. The NAT calls return nothing, so they
// have no entry in the failure set.
class FakeEngine : public tunnel::TunnelEngine {
 public:
  FakeEngine(Log& log, std::shared_ptr<tunnel::WgDriver> d) : log_(log), driver_(std::move(d)) {}
  void ClearExitNodeNAT(const std::string& s, const std::string& t) override { log_.Add("nat-clear " + s + " " + t); }
  Error CloseTunnel() override { return {}; }
  void ConfigureExitNodeNAT(const std::string& s, const std::string& t, const std::string& p) override {
    log_.Add("nat " + s + " " + t + " " + p);
  }
  std::shared_ptr<tunnel::WgDriver> Driver() override { return driver_; }
  Result<tunnel::RebindResult> RebindSocket() override { return tunnel::RebindResult{}; }
  Error Release() override { return {}; }
  Result<std::string> SetupTunnel(const tunnel::TunnelSetupConfig&) override { return std::string("utun7"); }

 private:
  Log& log_;
  std::shared_ptr<tunnel::WgDriver> driver_;
};

// Only the two logged add calls look at the failure set. Removals succeed whatever the set holds,
// so inserting "route-del" or "addr-del" has no effect.
class FakeRoutes : public tunnel::RouteManager {
 public:
  FakeRoutes(Log& log, const Failures& f) : log_(log), f_(f) {}
  Error AddRouteForServerIPWithSource(const std::string& d, const std::string& i, const std::string& s) override {
    log_.Add("route-add " + d + " " + i + " " + s);
    return failIf(f_, "route-add");
  }
  Error AddRoutesWithSource(const std::vector<std::string>&, const std::string&, const std::string&) override {
    return {};
  }
  Error AddSecondaryAddress(const std::string& i, const std::string& p) override {
    // Here the address is expected with its prefix length, unlike the source of a route.
    log_.Add("addr-add " + i + " " + p);
    return failIf(f_, "addr-add");
  }
  void ClearNetworkSettings() override {}
  Error ConfigureInterface(const std::string&, const std::string&, int) override { return {}; }
  tunnel::NetworkSettings GetSettings() override { return {}; }
  // The route manager's own rule: a bare address gets its host length.
  Result<std::string> NormalizeTunnelIP(const std::string& a) override {
    if (a.find('/') != std::string::npos) return a;
    return a + (a.find(':') == std::string::npos ? "/32" : "/128");
  }
  Error RemoveRouteForServerIPWithSource(const std::string& d, const std::string& i, const std::string& s) override {
    log_.Add("route-del " + d + " " + i + " " + s);
    return {};
  }
  Error RemoveRoutes(const std::vector<std::string>&, const std::string&) override { return {}; }
  Error RemoveSecondaryAddress(const std::string& i, const std::string& p) override {
    log_.Add("addr-del " + i + " " + p);
    return {};
  }
  void SetDNSServers(const std::vector<std::string>&) override {}
  void SetNativeConfigDisabled(bool) override {}
  void SetPreferLocalRoutes(bool) override {}

 private:
  Log& log_;
  const Failures& f_;
};

// Logs the site number with each name, so the expected lines also check that adding and
// withdrawing both use site 0.
class FakeDNS : public tunnel::DNSRegistry {
 public:
  explicit FakeDNS(Log& log) : log_(log) {}
  Error AddDNSRecord(const std::string& n, const std::string& ip, int64_t site) override {
    log_.Add(base::Sprintf("dns-add %s %s %d", n, ip, site));
    return {};
  }
  // Leaves no line, so a name withdrawn through this call instead of the per-site one would miss
  // its expected "dns-del" line.
  void RemoveDNSRecord(const std::string&, const std::optional<std::string>&) override {}
  void RemoveDNSRecordForSite(const std::string& n, const std::string& ip, int64_t site) override {
    log_.Add(base::Sprintf("dns-del %s %s %d", n, ip, site));
  }

 private:
  Log& log_;
};

// A running tunnel on "utun7" with primary address 100.64.0.5, keep-alive 25 and a private key
// starting with byte 7; each piece can be taken away.
struct Bed {
  // The log and the failure set must stay above the fakes: members are initialised in the order of
  // declaration, and the fakes take references to both.
  Log log;
  Failures fail;
  // Read through the captured Bed on every callback, as are "withDriver" and "primary", so a
  // change takes effect even after Build.
  bool running = true;
  bool withDriver = true;
  // Read once, in Build; changing it later has no effect on the connection.
  bool withRoutes = true;
  std::string primary = "100.64.0.5";
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>(log, fail);
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(log, driver);
  // An engine that exists but has no driver, which lets the missing driver be tested apart from a
  // tunnel that is not running.
  std::shared_ptr<FakeEngine> driverless = std::make_shared<FakeEngine>(log, nullptr);
  std::shared_ptr<FakeRoutes> routes = std::make_shared<FakeRoutes>(log, fail);
  std::shared_ptr<FakeDNS> dns = std::make_shared<FakeDNS>(log);
  // Null until Build. As the last member it is destroyed first, while everything its callbacks
  // refer to still exists.
  std::unique_ptr<RelayConnection> conn;

  // Call it after "withRoutes" is settled and before "conn" is used. The callbacks capture this
  // Bed by pointer, so it has to stay in place for as long as the connection lives.
  void Build() {
    RelayConnection::Env env;
    env.tunnelRunning = [this] { return running; };
    env.engine = [this]() -> std::shared_ptr<tunnel::TunnelEngine> { return withDriver ? engine : driverless; };
    env.interfaceAndDNS = [] {
      return std::make_pair(std::string("utun7"), std::vector<std::string>{"192.0.2.53:53"});
    };
    env.resolve = [this](const std::string& e, const std::vector<std::string>& servers) -> Result<std::string> {
      EXPECT_EQ(servers, std::vector<std::string>{"192.0.2.53:53"});
      if (fail.count("resolve")) return Error::New("no such host");
      // gw.example stands for 203.0.113.5; addresses come back as they are.
      if (e.rfind("gw.example:", 0) == 0) return "203.0.113.5:" + e.substr(11);
      return e;
    };
    if (withRoutes) env.routeManager = routes;
    env.dnsRegistry = [this] { return dns; };
    env.primaryTunnelIP = [this] {
      // Text that does not parse gives an Addr without an address, which is how Env reports that
      // no primary address is recorded.
      auto a = netaddr::Addr::Parse(primary);
      return a.ok() ? *a : netaddr::Addr();
    };
    env.privateKey = [] {
      tunnel::Key k{};
      k[0] = 7;
      return k;
    };
    env.keepalive = [] { return 25; };
    // The watch callbacks write to the same log as the fakes, so their place among the network
    // steps is checked too.
    env.watchRelay = [this](const std::string& s, const std::string& t) { log.Add("watch " + s + " " + t); };
    env.unwatchRelay = [this] { log.Add("unwatch"); };
    conn = std::make_unique<RelayConnection>(27, std::move(env));
  }
};

// The starting point that the cases alter. Neither the endpoint nor WgPort gives a port here, and
// the expected peer line then shows 51820.
RelayConfig Gateway() {
  RelayConfig r;
  r.Connect = true;
  r.Endpoint = "gw.example";
  r.PublicKey = kKey;
  r.ServerIP = "10.9.0.1";
  r.TunnelIP = "100.64.9.2";
  r.Aliases = {"gw.corp.example"};
  return r;
}

// Built from kKey, which must stay defined above it in this file so that it is initialised first.
const Events kFullConnect = {
    "addr-add utun7 100.64.9.2/32",           "wg-peer " + kKey + " 203.0.113.5:51820 10.9.0.1/32 ka=25 key=7",
    "route-add 10.9.0.1/32 utun7 100.64.9.2", "nat 10.9.0.1 100.64.9.2 100.64.0.5",
    "dns-add gw.corp.example 10.9.0.1 0",     "watch 10.9.0.1 100.64.9.2",
};

// Not an exact mirror of connecting: the peer is removed before the NAT and the route, though it
// was set up before both. The secondary address goes last, after the route that uses it as its
// source.
const Events kFullRemove = {
    "unwatch",
    "dns-del gw.corp.example 10.9.0.1 0",
    "wg-remove " + kKey,
    "nat-clear 10.9.0.1 100.64.9.2",
    "route-del 10.9.0.1/32 utun7 100.64.9.2",
    "addr-del utun7 100.64.9.2/32",
};

// One connect attempt on a fresh Bed, with the result, the calls and the stored state expected
// from it.
struct ConnectCase {
  const char* name;
  // May alter the gateway, the Bed or both. A null function leaves them as they are.
  std::function<void(RelayConfig&, Bed&)> change;
  std::string error;  // substring; empty: success
  // For a failing case these are the calls made up to the failure, including the refused one and
  // any undoing.
  Events events;
  bool stored;
};

TEST(RelayConnect, StepsAndFailures) {
  const std::vector<ConnectCase> cases = {
      // clang-format off
      {"full connect", nullptr, "", kFullConnect, true},
      {"wgPort used when the endpoint has no port", [](RelayConfig& r, Bed&) { r.WgPort = 4000; }, "",
       {"addr-add utun7 100.64.9.2/32", "wg-peer " + kKey + " 203.0.113.5:4000 10.9.0.1/32 ka=25 key=7",
        "route-add 10.9.0.1/32 utun7 100.64.9.2", "nat 10.9.0.1 100.64.9.2 100.64.0.5",
        "dns-add gw.corp.example 10.9.0.1 0", "watch 10.9.0.1 100.64.9.2"},
       true},
      {"an endpoint's own port wins over wgPort",
       [](RelayConfig& r, Bed&) {
         // The fake resolver returns an address as it got it, so the surrounding blanks must be
         // gone before it is called, or the peer line would not match.
         r.Endpoint = " 198.51.100.7:7000 ";
         // Set as well, so that taking the wrong port would show up as 4000 in place of 7000.
         r.WgPort = 4000;
       },
       "",
       {"addr-add utun7 100.64.9.2/32", "wg-peer " + kKey + " 198.51.100.7:7000 10.9.0.1/32 ka=25 key=7",
        "route-add 10.9.0.1/32 utun7 100.64.9.2", "nat 10.9.0.1 100.64.9.2 100.64.0.5",
        "dns-add gw.corp.example 10.9.0.1 0", "watch 10.9.0.1 100.64.9.2"},
       true},
      {"IPv6 host in brackets", [](RelayConfig& r, Bed&) { r.Endpoint = "[2001:db8::7]"; }, "",
       {"addr-add utun7 100.64.9.2/32", "wg-peer " + kKey + " [2001:db8::7]:51820 10.9.0.1/32 ka=25 key=7",
        "route-add 10.9.0.1/32 utun7 100.64.9.2", "nat 10.9.0.1 100.64.9.2 100.64.0.5",
        "dns-add gw.corp.example 10.9.0.1 0", "watch 10.9.0.1 100.64.9.2"},
       true},
      {"IPv6 tunnel address: no NAT", [](RelayConfig& r, Bed&) { r.TunnelIP = "fd00::2"; }, "",
       {"addr-add utun7 fd00::2/128", "wg-peer " + kKey + " 203.0.113.5:51820 10.9.0.1/32 ka=25 key=7",
        "route-add 10.9.0.1/32 utun7 fd00::2", "dns-add gw.corp.example 10.9.0.1 0", "watch 10.9.0.1 fd00::2"},
       true},
      {"server address with a prefix length: no names",
       [](RelayConfig& r, Bed&) { r.ServerIP = "10.9.0.1/24"; }, "",
       {"addr-add utun7 100.64.9.2/32", "wg-peer " + kKey + " 203.0.113.5:51820 10.9.0.1/32 ka=25 key=7",
        "route-add 10.9.0.1/32 utun7 100.64.9.2", "nat 10.9.0.1 100.64.9.2 100.64.0.5", "watch 10.9.0.1 100.64.9.2"},
       true},
      {"no primary address recorded: no NAT", [](RelayConfig&, Bed& b) { b.primary = ""; }, "",
       {"addr-add utun7 100.64.9.2/32", "wg-peer " + kKey + " 203.0.113.5:51820 10.9.0.1/32 ka=25 key=7",
        "route-add 10.9.0.1/32 utun7 100.64.9.2", "dns-add gw.corp.example 10.9.0.1 0", "watch 10.9.0.1 100.64.9.2"},
       true},
      {"tunnel address equal to the primary one is not added",
       [](RelayConfig& r, Bed&) { r.TunnelIP = "100.64.0.5"; }, "",
       {"wg-peer " + kKey + " 203.0.113.5:51820 10.9.0.1/32 ka=25 key=7", "route-add 10.9.0.1/32 utun7 100.64.0.5",
        "nat 10.9.0.1 100.64.0.5 100.64.0.5", "dns-add gw.corp.example 10.9.0.1 0", "watch 10.9.0.1 100.64.0.5"},
       true},
      {"failed route is only logged", [](RelayConfig&, Bed& b) { b.fail.insert("route-add"); }, "", kFullConnect, true},
      {"no route manager", [](RelayConfig&, Bed& b) { b.withRoutes = false; }, "",
       {"wg-peer " + kKey + " 203.0.113.5:51820 10.9.0.1/32 ka=25 key=7", "nat 10.9.0.1 100.64.9.2 100.64.0.5",
        "dns-add gw.corp.example 10.9.0.1 0", "watch 10.9.0.1 100.64.9.2"},
       true},
      {"failed peer takes the secondary address off again", [](RelayConfig&, Bed& b) { b.fail.insert("wg-peer"); },
       "failed to configure relay peer",
       {"addr-add utun7 100.64.9.2/32", "wg-peer " + kKey + " 203.0.113.5:51820 10.9.0.1/32 ka=25 key=7",
        "addr-del utun7 100.64.9.2/32"},
       false},
      {"failed secondary address", [](RelayConfig&, Bed& b) { b.fail.insert("addr-add"); },
       "failed to add secondary address 100.64.9.2/32 for relay", {"addr-add utun7 100.64.9.2/32"}, false},
      {"unresolvable endpoint", [](RelayConfig&, Bed& b) { b.fail.insert("resolve"); },
       "failed to resolve relay endpoint", {}, false},
      {"tunnel not running", [](RelayConfig&, Bed& b) { b.running = false; }, "tunnel not running", {}, false},
      {"no driver", [](RelayConfig&, Bed& b) { b.withDriver = false; }, "wireguard device not initialized", {}, false},
      {"missing key", [](RelayConfig& r, Bed&) { r.PublicKey = ""; }, "incomplete relay configuration", {}, false},
      {"missing tunnel address", [](RelayConfig& r, Bed&) { r.TunnelIP = ""; }, "incomplete relay configuration", {},
       false},
      {"key not 32 bytes", [](RelayConfig& r, Bed&) { r.PublicKey = "AAAA"; }, "invalid relay configuration", {},
       false},
      {"endpoint with a shell word", [](RelayConfig& r, Bed&) { r.Endpoint = "gw.example;reboot"; },
       "invalid relay configuration", {}, false},
      {"endpoint port 0", [](RelayConfig& r, Bed&) { r.Endpoint = "gw.example:0"; }, "invalid relay configuration", {},
       false},
      {"endpoint as a URL", [](RelayConfig& r, Bed&) { r.Endpoint = "https://gw.example:443"; },
       "invalid relay configuration", {}, false},
      {"loopback server", [](RelayConfig& r, Bed&) { r.ServerIP = "127.0.0.1"; }, "invalid relay configuration", {},
       false},
      {"server prefix length out of range", [](RelayConfig& r, Bed&) { r.ServerIP = "10.9.0.1/40"; },
       "invalid relay configuration", {}, false},
      {"tunnel address not an address", [](RelayConfig& r, Bed&) { r.TunnelIP = "100.64.9.2 up"; },
       "invalid relay configuration", {}, false},
      {"unspecified tunnel address", [](RelayConfig& r, Bed&) { r.TunnelIP = "0.0.0.0"; },
       "invalid relay configuration", {}, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Bed for each case keeps failures, log lines and a stored gateway from leaking into the
    // next one.
    Bed bed;
    RelayConfig relay = Gateway();
    // Has to run before Build, which reads "withRoutes". The null check matters because calling an
    // empty std::function throws.
    if (c.change) c.change(relay, bed);
    bed.Build();
    Error err = bed.conn->connectRelay(relay);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // A failed ASSERT leaves the whole test function, so the remaining cases would not run.
      ASSERT_TRUE(err);
      // Only a part of the message is compared, which leaves room for a cause in the same text.
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
    EXPECT_EQ(bed.log.Take(), c.events);
    // A gateway may be stored only when connecting succeeded; otherwise a later disconnect would
    // undo steps that were not in place.
    EXPECT_EQ(bed.conn->Relay().has_value(), c.stored);
  }
}

// A second offer made while a gateway with two names is connected. There is no error field, since
// each of these offers must succeed.
struct SecondCase {
  const char* name;
  std::function<void(RelayConfig&)> change;
  Events events;
  // Compared as a list, so the order of the names counts.
  std::vector<std::string> aliases;  // stored afterwards
  uint16_t relayPort;
};

// The lines of a gateway with both names going and of one coming with key and port.
Events RemoveBoth() {
  // The names go in their stored order and before the peer.
  return {"unwatch",
          "dns-del gw.corp.example 10.9.0.1 0",
          "dns-del gw2.corp.example 10.9.0.1 0",
          "wg-remove " + kKey,
          "nat-clear 10.9.0.1 100.64.9.2",
          "route-del 10.9.0.1/32 utun7 100.64.9.2",
          "addr-del utun7 100.64.9.2/32"};
}
Events ConnectBoth(const std::string& key, int port) {
  return {"addr-add utun7 100.64.9.2/32",
          base::Sprintf("wg-peer %s 203.0.113.5:%d 10.9.0.1/32 ka=25 key=7", key, port),
          "route-add 10.9.0.1/32 utun7 100.64.9.2",
          "nat 10.9.0.1 100.64.9.2 100.64.0.5",
          "dns-add gw.corp.example 10.9.0.1 0",
          "dns-add gw2.corp.example 10.9.0.1 0",
          "watch 10.9.0.1 100.64.9.2"};
}
// Takes the first list by value so that it can be extended and returned. Putting the removal lines
// in front checks that the old gateway is gone before the new one is set up; with shared
// addresses, the other order would take away what had just been added.
Events Concat(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Three outcomes are told apart: no call at all, changes to name records only, and a full removal
// followed by a full connect. Only a changed key or WireGuard port leads to the last one here.
TEST(RelayConnect, SecondOfferOfAConnectedGateway) {
  // In "a name less and one new", gw and gw2 are stored and gw and new are offered: new is added
  // first, then gw2 is withdrawn, and gw is not touched. Offering the same names in another order
  // causes no call and keeps the stored order. A changed relay port is stored without any call.
  const std::vector<SecondCase> cases = {
      // clang-format off
      {"same fields, same names in another order",
       [](RelayConfig& r) { r.Aliases = {"gw2.corp.example", "gw.corp.example"}; }, {},
       {"gw.corp.example", "gw2.corp.example"}, 0},
      {"one name more: only its record", [](RelayConfig& r) { r.Aliases.push_back("extra.corp.example"); },
       {"dns-add extra.corp.example 10.9.0.1 0"}, {"gw.corp.example", "gw2.corp.example", "extra.corp.example"}, 0},
      {"a name less and one new",
       [](RelayConfig& r) { r.Aliases = {"gw.corp.example", "new.corp.example"}; },
       {"dns-add new.corp.example 10.9.0.1 0", "dns-del gw2.corp.example 10.9.0.1 0"},
       {"gw.corp.example", "new.corp.example"}, 0},
      {"only the stored relay port changes", [](RelayConfig& r) { r.RelayPort = 21820; }, {},
       {"gw.corp.example", "gw2.corp.example"}, 21820},
      {"another key: the old gateway goes first", [](RelayConfig& r) { r.PublicKey = kKey2; },
       Concat(RemoveBoth(), ConnectBoth(kKey2, 51820)), {"gw.corp.example", "gw2.corp.example"}, 0},
      {"same endpoint, another WireGuard port", [](RelayConfig& r) { r.WgPort = 51999; },
       Concat(RemoveBoth(), ConnectBoth(kKey, 51999)), {"gw.corp.example", "gw2.corp.example"}, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    bed.Build();
    RelayConfig first = Gateway();
    first.Aliases = {"gw.corp.example", "gw2.corp.example"};
    ASSERT_FALSE(bed.conn->connectRelay(first));
    // Drops the lines of the first connect, so that only the second offer is compared.
    bed.log.Take();
    // Starts as a copy of the first offer, so the case's change is the only difference between
    // them.
    RelayConfig second = first;
    c.change(second);
    ASSERT_FALSE(bed.conn->connectRelay(second));
    EXPECT_EQ(bed.log.Take(), c.events);
    auto stored = bed.conn->Relay();
    // Must stop the test here, because reading through an empty optional below would be undefined.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Aliases, c.aliases);
    EXPECT_EQ(stored->RelayPort, c.relayPort);
  }
}

TEST(RelayConnect, DisconnectUndoesEveryStepOnceAndNothingWithoutGateway) {
  Bed bed;
  bed.Build();
  // Without a gateway, disconnecting succeeds and makes no calls.
  EXPECT_FALSE(bed.conn->disconnectRelay());
  EXPECT_EQ(bed.log.Take(), Events{});

  ASSERT_FALSE(bed.conn->connectRelay(Gateway()));
  bed.log.Take();
  bed.fail.insert("wg-remove");  // a removal step that fails is only logged
  EXPECT_FALSE(bed.conn->disconnectRelay());
  // The full list is expected although "wg-remove" was refused: the later steps still run after a
  // failed one.
  EXPECT_EQ(bed.log.Take(), kFullRemove);
  EXPECT_FALSE(bed.conn->Relay());
  // The gateway was forgotten despite the failed step, so a second disconnect does not try that
  // step again.
  EXPECT_FALSE(bed.conn->disconnectRelay());
  EXPECT_EQ(bed.log.Take(), Events{});
}

TEST(RelayConnect, GatewayOnThePrimaryAddressNeverRemovesIt) {
  Bed bed;
  bed.Build();
  RelayConfig r = Gateway();
  r.TunnelIP = "100.64.0.5/16";
  ASSERT_FALSE(bed.conn->connectRelay(r));
  bed.log.Take();
  EXPECT_FALSE(bed.conn->disconnectRelay());
  // Searching from position 0 can match only at the start of the line, so npos means that the line
  // is neither an "addr-add" nor an "addr-del".
  for (const auto& e : bed.log.Take()) EXPECT_EQ(e.rfind("addr-", 0), std::string::npos) << e;
}

struct UpdateCase {
  const char* name;
  // The first list holds the names to withdraw, the second the names to add.
  RelayUpdateData data;
  Events events;
  std::vector<std::string> aliases;
};

TEST(RelayConnect, UpdateDataKeepsEachNameOnce) {
  // For "a name in both lists" the stored names are a and b: c is added, then withdrawn, which
  // leaves a and b and both calls in the log.
  const std::vector<UpdateCase> cases = {
      // clang-format off
      {"a stored name and a new one", {{}, {"b.example", "c.example"}},
       {"dns-add b.example 10.9.0.1 0", "dns-add c.example 10.9.0.1 0"}, {"a.example", "b.example", "c.example"}},
      {"a name in both lists ends withdrawn", {{"c.example"}, {"c.example"}},
       {"dns-add c.example 10.9.0.1 0", "dns-del c.example 10.9.0.1 0"}, {"a.example", "b.example"}},
      {"withdrawn only", {{"a.example"}, {}}, {"dns-del a.example 10.9.0.1 0"}, {"b.example"}},
      {"repeats and bad names in the new list", {{}, {"d.example", "d.example", "bad name", ""}},
       {"dns-add d.example 10.9.0.1 0"}, {"a.example", "b.example", "d.example"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    bed.Build();
    RelayConfig r = Gateway();
    r.Aliases = {"a.example", "b.example"};
    ASSERT_FALSE(bed.conn->connectRelay(r));
    bed.log.Take();
    bed.conn->updateRelayData(c.data);
    EXPECT_EQ(bed.log.Take(), c.events);
    // Reads the stored gateway directly, relying on the connect above having succeeded and on the
    // update keeping the gateway, even when a name is withdrawn.
    EXPECT_EQ(bed.conn->Relay()->Aliases, c.aliases);
  }
  // With no gateway connected, an update must not touch any name record.
  Bed idle;
  idle.Build();
  idle.conn->updateRelayData({{"a.example"}, {"b.example"}});
  EXPECT_EQ(idle.log.Take(), Events{});
}

TEST(RelayConfigDecode, StrictTypesAndRanges) {
  struct Case {
    const char* json;
    // Compared with the whole message, unlike the connect cases, so the field name and the type in
    // the text are checked as well.
    const char* error;  // "" : decodes
  };
  // A null is accepted like a field that is absent. Numbers are neither wrapped nor rounded: 65536
  // is one above the largest uint16 and is refused, as are -1 and 1.5. Text is not converted
  // either, so "51820" and "true" in quotes fail. An error inside a list names the position
  // counted from 0, as in aliases[1].
  const std::vector<Case> cases = {
      // clang-format off
      {R"({"connect":true,"endpoint":"gw.example","wgPort":51820,"relayPort":21820,"publicKey":"k",
           "serverIP":"10.9.0.1","tunnelIP":"100.64.9.2","aliases":["a.example"]})", ""},
      {R"({"connect":true,"aliases":null,"wgPort":null})", ""},
      {R"({"wgPort":65536})", "json: cannot unmarshal number 65536 into field wgPort of type uint16"},
      {R"({"wgPort":-1})", "json: cannot unmarshal number -1 into field wgPort of type uint16"},
      {R"({"wgPort":"51820"})", "json: cannot unmarshal string into field wgPort of type uint16"},
      {R"({"relayPort":1.5})", "json: cannot unmarshal number 1.5 into field relayPort of type uint16"},
      {R"({"connect":"true"})", "json: cannot unmarshal string into field connect of type bool"},
      {R"({"endpoint":7})", "json: cannot unmarshal number into field endpoint of type string"},
      {R"({"aliases":"a.example"})", "json: cannot unmarshal string into field aliases of type []string"},
      {R"({"aliases":["a.example",3]})", "json: cannot unmarshal number into field aliases[1] of type string"},
      {R"([])", "json: cannot unmarshal array into relay of type object"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto j = base::ParseJSON(c.json);
    // Makes sure the text itself is valid JSON, so that an expected error can come only from
    // decoding.
    ASSERT_TRUE(j.ok());
    auto r = base::DecodeJSON<RelayConfig>(*j, "relay");
    // A successful decode has an empty error message, which matches the "" of the accepted cases.
    EXPECT_EQ(r.error().message(), c.error);
  }
  nlohmann::json many = nlohmann::json::array();
  // The "<=" makes one name more than kMaxRelayAliases, the smallest list that must be refused.
  // The cast avoids comparing signed with unsigned.
  for (int i = 0; i <= static_cast<int>(kMaxRelayAliases); ++i) many.push_back("n" + std::to_string(i) + ".example");
  // The library reads a braced list of pairs that start with a string as an object, so this is
  // {"aliases": [...]} and not a nested array.
  EXPECT_EQ(base::DecodeJSON<RelayConfig>(nlohmann::json{{"aliases", many}}, "relay").error().message(),
            "json: field aliases holds more than 256 items");
  EXPECT_EQ(base::DecodeJSON<RelayUpdateData>(nlohmann::json{{"newAliases", many}}, "data").error().message(),
            "json: field newAliases holds more than 256 items");
  // Dropping the last name leaves exactly kMaxRelayAliases, which must be accepted: the limit
  // itself is allowed.
  many.erase(many.end() - 1);
  EXPECT_TRUE(base::DecodeJSON<RelayConfig>(nlohmann::json{{"aliases", many}}, "relay").ok());

  RelayConfig r = Gateway();
  r.WgPort = 0;
  nlohmann::json out = r;
  // A port of 0 means that none is set, so the key is left out of the output instead of being
  // written as 0.
  EXPECT_FALSE(out.contains("wgPort"));
  // Decoding the output again must bring back the same names in the same order.
  EXPECT_EQ(base::DecodeJSON<RelayConfig>(out, "relay")->Aliases, r.Aliases);
}

}  // namespace
}  // namespace tavren::client
