// The orchestrator's test fixture: a fake control channel on the fake clock, mocks of the engine,
// the route manager and the WireGuard driver, and one ordered recording of what they were asked.
// Shared by the orchestrator's test programs (each includes it once).
#pragma once

#include "daemon/client/client.h"
#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "platform/sys/recording_runner.h"
#include <gtest/gtest.h>

#include "daemon/client/client_test_util.h"
#include "daemon/client/fake_channel_test_util.h"
#include "daemon/client/engine.h"
#include "tests/support/fake_tun.h"

namespace tavren::client {
namespace {

using namespace std::chrono_literals;

using testutil::BindUDP;
using testutil::FakeChannel;
using testutil::Recorder;
using testutil::Sent;

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::NiceMock;
using ::testing::Return;

// Waits (in real time) for a condition another task brings about; fails the test after 10 s.
template <typename Pred>
bool WaitUntil(Pred pred) {
  // The loop makes up to 10000 checks with a 1 ms sleep after each. Because the time is real, a
  // condition that depends on the fake clock needs that clock advanced by someone else.
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // ADD_FAILURE marks the test as failed without leaving it, so a caller that ignores the false
  // result runs on with its condition unmet.
  ADD_FAILURE() << "condition not reached";
  return false;
}

// Build wraps this in NiceMock, which keeps calls without an expectation quiet, and gives defaults
// to Release, Driver and SetupTunnel. The other methods return gmock's default value unless a test
// sets them.
class MockEngine : public tunnel::TunnelEngine {
 public:
  MOCK_METHOD(void, ClearExitNodeNAT, (const std::string&, const std::string&), (override));
  MOCK_METHOD(Error, CloseTunnel, (), (override));
  MOCK_METHOD(void, ConfigureExitNodeNAT, (const std::string&, const std::string&, const std::string&), (override));
  MOCK_METHOD(std::shared_ptr<tunnel::WgDriver>, Driver, (), (override));
  MOCK_METHOD(Result<tunnel::RebindResult>, RebindSocket, (), (override));
  MOCK_METHOD(Error, Release, (), (override));
  MOCK_METHOD(Result<std::string>, SetupTunnel, (const tunnel::TunnelSetupConfig&), (override));
};

// One object implements both route interfaces, so expectations set on this mock cover calls made
// through either base.
class MockRouteManager : public tunnel::RouteManager, public tunnel::IncludedRoutesRecorder {
 public:
  MOCK_METHOD(void, AddIPv4IncludedRoute, (const network::IPv4Route&), (override));
  MOCK_METHOD(void, SetIPv4ExcludedRoutes, (const std::vector<network::IPv4Route>&), (override));
  MOCK_METHOD(Error, AddRouteForServerIPWithSource, (const std::string&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Error, AddRoutesWithSource, (const std::vector<std::string>&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Error, AddSecondaryAddress, (const std::string&, const std::string&), (override));
  MOCK_METHOD(void, ClearNetworkSettings, (), (override));
  MOCK_METHOD(Error, ConfigureInterface, (const std::string&, const std::string&, int), (override));
  MOCK_METHOD(network::NetworkSettings, GetSettings, (), (override));
  MOCK_METHOD(Result<std::string>, NormalizeTunnelIP, (const std::string&), (override));
  MOCK_METHOD(Error, RemoveRouteForServerIPWithSource, (const std::string&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Error, RemoveRoutes, (const std::vector<std::string>&, const std::string&), (override));
  MOCK_METHOD(Error, RemoveSecondaryAddress, (const std::string&, const std::string&), (override));
  MOCK_METHOD(void, SetDNSServers, (const std::vector<std::string>&), (override));
  MOCK_METHOD(void, SetNativeConfigDisabled, (bool), (override));
  MOCK_METHOD(void, SetPreferLocalRoutes, (bool), (override));
};

// One instance serves every mock engine of a fixture, because their Driver() returns the fixture's
// driver. Expectations on it therefore span all runs of a test.
class MockWgDriver : public tunnel::WgDriver {
 public:
  MOCK_METHOD(Error, AddAllowedIP, (const std::string&, const std::string&), (override));
  MOCK_METHOD(void, Close, (), (override));
  MOCK_METHOD(Error, ConfigurePeer, (const tunnel::WgPeerConfig&, const tunnel::Key&), (override));
  // The return type needs its own parentheses, since the comma inside std::pair would otherwise
  // split the macro argument.
  MOCK_METHOD((Result<std::pair<int64_t, int64_t>>), GetTrafficStats, (), (override));
  MOCK_METHOD(void, IpcHandle, (int), (override));
  MOCK_METHOD(Error, RemovePeer, (const std::string&), (override));
  MOCK_METHOD(Error, ReplaceAllowedIPs, (const std::string&, const std::vector<std::string>&), (override));
  MOCK_METHOD(Error, SetPrivateKey, (const tunnel::Key&), (override));
  MOCK_METHOD(Error, UpdatePeerEndpoint, (const std::string&, const std::string&), (override));
  MOCK_METHOD(Error, UpdatePersistentKeepalive, (const std::string&, int), (override));
};

// Keeps both the history and the present state of peer reports. Adding site 1 twice and removing
// it once leaves added {1, 1}, removed {1} and listed empty.
class FakePeerStatus : public tunnel::PeerStatusReporter {
 public:
  void AddPeerStatus(int64_t siteId, const std::string&, bool, Duration, const std::string&, bool, bool) override {
    std::lock_guard g(mu);
    added.push_back(siteId);
    listed.insert(siteId);
  }
  void ClearRelayStatus() override {}
  void RemovePeerStatus(int64_t siteId) override {
    std::lock_guard g(mu);
    removed.push_back(siteId);
    // Erasing a site that is not listed does nothing, but the call still shows up in removed.
    listed.erase(siteId);
  }
  void SetRelayStatus(bool, Duration, const std::string&) override {}
  void UpdatePeerHolepunchStatus(int64_t, bool) override {}
  void UpdatePeerLocalStatus(int64_t, const std::string&, bool) override {}
  void UpdatePeerStatus(int64_t, bool, Duration, const std::string&, bool, bool) override {}
  std::mutex mu;
  std::vector<int64_t> added;
  std::vector<int64_t> removed;
  std::set<int64_t> listed;  // the entries "/status" would show now (one per site, as in the model)
  // Returns a copy made under the lock, so a test can compare it while other tasks keep reporting
  // peers.
  std::set<int64_t> Listed() {
    std::lock_guard g(mu);
    return listed;
  }
};

// Connection, registration and peer-clearing calls go to the shared recorder, so their order
// against route and engine events can be checked. The client error and the terminated flag are
// kept as state only, guarded by mu.
class FakeAPI : public APIStatus {
 public:
  explicit FakeAPI(Recorder& rec) : rec_(rec) {}
  void ClearClientError() override {
    std::lock_guard g(mu);
    clientError.reset();
  }
  void ClearPeerStatuses() override { rec_.Add("api ClearPeerStatuses"); }
  void SetClientError(const std::string& code, const std::string& message, bool terminal) override {
    std::lock_guard g(mu);
    clientError = std::make_tuple(code, message, terminal);
  }
  void SetConnectionStatus(bool c) override {
    // The event is recorded before the flag changes, so a test that sees connected change finds
    // the event already made.
    rec_.Add(std::string("api SetConnectionStatus ") + (c ? "true" : "false"));
    std::lock_guard g(mu);
    connected = c;
  }
  void SetRegistered(bool r) override { rec_.Add(std::string("api SetRegistered ") + (r ? "true" : "false")); }
  void SetTerminated(bool t) override {
    // The hook is copied under the lock and called after its release. mu is not recursive, so a
    // hook that reads this object's state under mu would deadlock if it ran inside the block.
    std::function<void()> hook;
    {
      std::lock_guard g(mu);
      terminated = t;
      if (t) hook = onTerminatedTrue;
    }
    if (hook) hook();
  }

  std::mutex mu;
  std::optional<std::tuple<std::string, std::string, bool>> clientError;
  bool connected = false;
  bool terminated = false;
  // Runs on every SetTerminated(true), on the caller's thread, and not on SetTerminated(false).
  std::function<void()> onTerminatedTrue;

 private:
  // Held by reference, so the recorder must outlive this object. ClientTest declares rec ahead of
  // api, which makes rec the later one to be destroyed.
  Recorder& rec_;
};

// Binding with port 0, left by the zeroed address, makes the kernel choose a free port, and
// getsockname reads it back. The socket is closed before returning so that the engine factory can
// bind the same port.
uint16_t FreeUDPPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Holds one Client wired to fakes. SetUp builds it, StartRun starts runs on threads, and TearDown
// stops and joins them. Callbacks can arrive on those threads, hence the atomics and the two
// mutexes. Members read only inside Build, such as tweakDeps, take effect in a test body only when
// Build is called again.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = std::make_shared<FakeAPI>(rec);
    routes = std::make_shared<NiceMock<MockRouteManager>>();
    // Recorded by default so that a test can order the clearing of routes against an engine's
    // Release.
    ON_CALL(*routes, ClearNetworkSettings()).WillByDefault([this] { rec.Add("routes ClearNetworkSettings"); });
    cc.Version = "1.4.2";
    cc.Agent = "tavren-test";
    cc.OnRegistered = [this] { ++registeredCalls; };
    cc.OnTerminated = [this] { ++terminatedCalls; };
    cc.OnAuthError = [this](int status, const std::string& m) {
      std::lock_guard g(cbMu);
      authErrors.emplace_back(status, m);
    };
    cc.OnClientError = [this](const std::string& c, const std::string& m) {
      std::lock_guard g(cbMu);
      clientErrors.emplace_back(c, m);
    };
    // Build comes last because it hands api, routes and cc to the client.
    Build();
  }
  void TearDown() override {
    if (client) {
      // An Error converts to true when it holds a failure, so this expects a clean stop. The stop
      // has to precede the joins: a thread still inside StartTunnel would otherwise keep join
      // waiting.
      EXPECT_FALSE(client->StopTunnel());
    }
    for (auto& t : threads) t.join();
    // The client goes while the clock, the recorder and the fixture its callbacks capture are
    // still alive.
    client.reset();
  }

  // Replaces any earlier client. The channel and engine lists are not cleared, so their numbering
  // continues across builds.
  void Build() {
    Deps d;
    d.api = api;
    d.peerStatus = peerStatus;
    // Returns the endpoint unchanged, so no test depends on name resolution.
    d.resolve = [](const std::string& endpoint, const std::vector<std::string>&) -> Result<std::string> {
      return endpoint;
    };
    d.routeManager = routes;
    d.clock = &clock;
    d.newControlChannel = [this](const ControlChannelOptions& o) -> Result<std::shared_ptr<tunnel::ControlSignaler>> {
      std::lock_guard g(mu);
      // Channels are named by creation order, ws1, ws2 and so on, so Channel(0) is the one
      // recorded as ws1.
      auto ch = std::make_shared<FakeChannel>(rec, clock, "ws" + std::to_string(channels.size() + 1), o);
      // The error is not reset after use: each channel created while it is set gets it, until the
      // test clears it.
      ch->connectErr = nextConnectErr;
      channels.push_back(ch);
      return std::shared_ptr<tunnel::ControlSignaler>(ch);
    };
    d.newTunnelEngine = [this](uint16_t port) -> Result<EngineBuild> {
      // A real engine bypasses everything below: nothing is added to engines or releases, and
      // engineGate is not called.
      if (realEngine) return realEngine(port);
      // The port is really bound, so a port already in use gives a genuine failure here. The
      // descriptor stays open until the engine's default Release closes it.
      auto sock = BindUDP(port);
      if (!sock.ok()) return sock.error();
      int fd = *sock;
      std::function<void()> gate;
      std::shared_ptr<NiceMock<MockEngine>> e;
      std::string name;
      {
        std::lock_guard g(mu);
        // Copied under mu but called near the end, once the engine is registered and mu is free. A
        // gate can thus hold up engine creation while the test still uses the locked accessors.
        gate = engineGate;
        e = std::make_shared<NiceMock<MockEngine>>();
        name = "engine" + std::to_string(engines.size() + 1);
        engines.push_back(e);
        // Runs parallel to engines: releases[i] counts the Release calls of engines[i].
        releases.push_back(0);
      }
      size_t idx = engines.size() - 1;
      // Closes the socket before counting, so once Releases(i) has risen the port is no longer
      // held by this engine. A test that replaces this action also takes over closing the
      // descriptor.
      ON_CALL(*e, Release()).WillByDefault([this, fd, name, idx] {
        rec.Add(name + " Release");
        ::close(fd);
        std::lock_guard g(mu);
        ++releases[idx];
        return Error();
      });
      ON_CALL(*e, Driver()).WillByDefault([this] { return std::shared_ptr<tunnel::WgDriver>(driver); });
      // Each mock engine reports the interface name utun7, whatever configuration it is given.
      ON_CALL(*e, SetupTunnel(::testing::_)).WillByDefault([this, name](const tunnel::TunnelSetupConfig&) {
        rec.Add(name + " SetupTunnel");
        return Result<std::string>(std::string("utun7"));
      });
      if (gate) gate();
      return EngineBuild{e, 1};
    };
    d.findAvailableUDPPort = [this](uint16_t min, uint16_t max) -> Result<uint16_t> {
      // These are the defaults of Timing's port range, so a test that changes the range through
      // tweakDeps must replace this finder too.
      EXPECT_EQ(min, 49152);
      EXPECT_EQ(max, 65535);
      // Lets a test fix the port, for instance to one it has already bound so that BindUDP fails.
      if (forcedPort) return *forcedPort;
      return FreeUDPPort();
    };
    // pings rises when a measurement starts and pingsDone when it ends, with pingGate between
    // them. The stop token is ignored, so a blocking gate has to be opened by the test.
    d.pingRelays = [this](const std::vector<relayping::RelayTarget>& t, std::stop_token) {
      ++pings;
      if (pingGate) pingGate();
      std::vector<relayping::RelayPingResult> r;
      for (auto& x : t) r.push_back({x.ID, 7, x.Weight, "", x.Name, x.Endpoint, x.WasPreviouslyConnected});
      ++pingsDone;
      return r;
    };
    d.mergePostures = [](const AnyMap& p) {
      // Null postures become an empty object. The two fixed keys then overwrite any incoming
      // values, so a null input gives {"diskEncrypted": false, "firewallEnabled": false}.
      nlohmann::json out = p ? *p : nlohmann::json::object();
      out["diskEncrypted"] = false;
      out["firewallEnabled"] = false;
      return out;
    };
    // Runs after all defaults are in place, so a test can replace any of them.
    if (tweakDeps) tweakDeps(d);
    client = *Client::Init(async::Context::Background(), cc, d);
  }
  std::function<void(Deps&)> tweakDeps;

  TunnelConfig Config() {
    TunnelConfig c;
    c.Endpoint = "https://ctl.example";
    c.ID = "client-1";
    c.Secret = "s3cret";
    c.UserToken = "user-token-1";
    c.Holepunch = true;
    return c;
  }

  std::shared_ptr<FakeChannel> Channel(size_t i) {
    std::lock_guard g(mu);
    // Null for an index not created yet, which lets WaitUntil conditions poll for a channel; check
    // the pointer before using it.
    return i < channels.size() ? channels[i] : nullptr;
  }
  size_t ChannelCount() {
    std::lock_guard g(mu);
    return channels.size();
  }
  int Releases(size_t i) {
    std::lock_guard g(mu);
    // Gives 0 both for an engine not yet built and for one not yet released.
    return i < releases.size() ? releases[i] : 0;
  }

  size_t IntervalCount(const std::shared_ptr<FakeChannel>& ch) { return ch->intervalCount(); }

  // Starts a run on a task of its own and waits until its channel connects.
  std::shared_ptr<FakeChannel> StartRun(const TunnelConfig& c) {
    // The count before the start is the index of the new channel. With one channel present n is 1,
    // so the wait below ends when ws2 exists and has connected.
    size_t n = ChannelCount();
    threads.emplace_back([this, c] { client->StartTunnel(c); });
    WaitUntil([&] { return ChannelCount() > n && Channel(n)->connects() > 0; });
    return Channel(n);
  }

  // Runs the channel's connect callback as the channel's connecting task would, through the delay.
  void ConnectCallback(const std::shared_ptr<FakeChannel>& ch) {
    // The callback blocks on a fake timer, so it needs its own thread. Waiting for one more timer
    // than before proves it has reached the delay; advancing earlier would leave its timer
    // unexpired and the join hanging. The 500 ms match Timing's default RegisterDelay.
    size_t before = clock.PendingTimers();
    std::thread t([&] { EXPECT_FALSE(ch->connectCb()); });
    clock.WaitForTimers(before + 1);
    clock.Advance(500ms);
    t.join();
  }

  // Offers relays and waits for the measurement that follows on its own task.
  void OfferRelays(const std::shared_ptr<FakeChannel>& ch, const nlohmann::json& data, bool expectPing) {
    // Read before Deliver, because the measurement may start on its own task before Deliver
    // returns.
    int before = pings.load();
    ch->Deliver("client/ping/relays", data);
    if (expectPing) WaitUntil([&] { return pings.load() > before && IntervalCount(ch) >= 2; });
  }

  Recorder rec;
  async::FakeClock clock;
  std::shared_ptr<FakePeerStatus> peerStatus = std::make_shared<FakePeerStatus>();
  std::shared_ptr<NiceMock<MockWgDriver>> driver = std::make_shared<NiceMock<MockWgDriver>>();
  std::shared_ptr<FakeAPI> api;
  std::shared_ptr<NiceMock<MockRouteManager>> routes;
  ClientConfig cc;
  std::shared_ptr<Client> client;
  std::vector<std::thread> threads;

  // Guards channels, engines and releases, which the factories change on the run's thread while
  // the test reads them. Use the accessors above or take this lock.
  std::mutex mu;
  std::vector<std::shared_ptr<FakeChannel>> channels;
  std::vector<std::shared_ptr<NiceMock<MockEngine>>> engines;
  std::vector<int> releases;
  std::function<void()> engineGate;
  // When set, runs get this engine instead of the mock one.
  std::function<Result<EngineBuild>(uint16_t)> realEngine;
  std::optional<uint16_t> forcedPort;
  std::atomic<int> pings{0};
  std::atomic<int> pingsDone{0};
  std::function<void()> pingGate;
  Error nextConnectErr;
  std::atomic<int> registeredCalls{0};
  std::atomic<int> terminatedCalls{0};
  // Guards authErrors and clientErrors only, so the client's callbacks do not contend with mu.
  std::mutex cbMu;
  std::vector<std::pair<int, std::string>> authErrors;
  std::vector<std::pair<std::string, std::string>> clientErrors;
};

[[maybe_unused]] nlohmann::json Offer(const std::string& chainId) {
  nlohmann::json d = {{"relays",
                       {{{"relayId", 1}, {"relayName", "r1"}, {"endpoint", "r1:80"}, {"weight", 1.0}},
                        {{"relayId", 2}, {"relayName", "r2"}, {"endpoint", "r2:80"}, {"weight", 2.0}}}}};
  // An empty argument leaves the key out entirely, which lets a test send an offer without a chain
  // ID.
  if (!chainId.empty()) d["chainId"] = chainId;
  return d;
}

// Accepts exactly 16 lower-case hexadecimal digits: "00ff00ff00ff00ff" passes, the same text in
// upper case or one digit shorter does not.
bool IsChainId(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  auto s = v.get<std::string>();
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// --- tunnel set-up on the connect message ---------------------------------------------------------

class ConnectTest : public ClientTest {
 protected:
  void SetUp() override {
    // Must come first, since it creates the routes mock that the defaults below are attached to.
    ClientTest::SetUp();
    using ::testing::_;
    ON_CALL(*routes, ConfigureInterface(_, _, _))
        .WillByDefault([this](const std::string& n, const std::string& ip, int) {
          rec.Add("routes ConfigureInterface " + n + " " + ip);
          return Error();
        });
    ON_CALL(*routes, AddRoutesWithSource(_, _, _))
        .WillByDefault([this](const std::vector<std::string>& p, const std::string& n, const std::string& src) {
          // The list is joined with commas and the other two arguments follow: {"a", "b"}, "n",
          // "s" is recorded as "routes AddRoutesWithSource a,b n s".
          rec.Add("routes AddRoutesWithSource " + base::Join(p, ",") + " " + n + " " + src);
          return Error();
        });
    ON_CALL(*routes, AddIPv4IncludedRoute(_)).WillByDefault([this](const network::IPv4Route& r) {
      rec.Add("routes included " + r.DestinationAddress);
    });
    ON_CALL(*routes, SetIPv4ExcludedRoutes(_)).WillByDefault([this](const std::vector<network::IPv4Route>& r) {
      // Only the count is recorded, so passing an empty list still leaves a visible "routes
      // excluded 0".
      rec.Add("routes excluded " + std::to_string(r.size()));
    });
    ON_CALL(*driver, ConfigurePeer(_, _)).WillByDefault([this](const tunnel::WgPeerConfig& p, const tunnel::Key&) {
      rec.Add("driver ConfigurePeer " + p.PublicKey);
      return Error();
    });
  }

  // Sites 1 and 2 are complete. Site 3 has only an ID and a name, so each message also exercises
  // an entry without key, endpoint and server IP.
  static nlohmann::json ConnectData(const std::string& ip, const std::string& utility) {
    return nlohmann::json{{"tunnelIP", ip},
                          {"utilitySubnet", utility},
                          {"sites",
                           {{{"siteId", 1},
                             {"name", "one"},
                             {"publicKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                             {"endpoint", "192.0.2.1:51820"},
                             {"serverIP", "100.64.0.1"}},
                            {{"siteId", 2},
                             {"name", "two"},
                             {"publicKey", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA="},
                             {"endpoint", "192.0.2.2:51820"},
                             {"serverIP", "100.64.0.3"}},
                            {{"siteId", 3}, {"name", "keyless"}}}}};
  }

  // rfind with position 0 can match only at the start, which makes it a prefix test. The matches
  // keep their recorded order.
  static std::vector<std::string> Matching(const std::vector<std::string>& events, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  // Returns events.size() when nothing matches. An order check such as IndexOf(a) < IndexOf(b)
  // therefore also holds when b is missing, so check that b is present as well.
  static size_t IndexOf(const std::vector<std::string>& events, const std::string& prefix) {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].rfind(prefix, 0) == 0) return i;
    return events.size();
  }
};

}  // namespace
}  // namespace tavren::client
