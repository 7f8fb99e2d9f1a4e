// The manager with the real peer monitor behind the adapter: without middle device and shared socket
// (the monitor then works without probe stack and path tester), and on the fake clock over a tunnel
// whose far side never answers and a path tester whose endpoints never answer.
#include <gtest/gtest.h>

#include <future>

#include "daemon/internal/peers/monitor/monitor_test_support.h"
#include "daemon/internal/peers/monitor/path_test_support.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "daemon/internal/peers/peer_manager.h"
#include "platform/base/encoding.h"

namespace tavren::peers {
namespace {

class EndpointDriver : public tunnel::WgDriver {
 public:
  Error AddAllowedIP(const std::string&, const std::string&) override { return {}; }
  void Close() override {}
  Error ConfigurePeer(const tunnel::WgPeerConfig& p, const tunnel::Key&) override {
    lastEndpoint = p.Endpoint;
    return {};
  }
  std::string lastEndpoint;
  Result<std::pair<int64_t, int64_t>> GetTrafficStats() override { return std::pair<int64_t, int64_t>{0, 0}; }
  void IpcHandle(int) override {}
  Error RemovePeer(const std::string&) override { return {}; }
  Error ReplaceAllowedIPs(const std::string&, const std::vector<std::string>&) override { return {}; }
  Error SetPrivateKey(const tunnel::Key&) override { return {}; }
  Error UpdatePeerEndpoint(const std::string&, const std::string&) override { return {}; }
  Error UpdatePersistentKeepalive(const std::string&, int) override { return {}; }
};

TEST(MonitorAdapter, ManagerRegistersSitesWithTheRealMonitor) {
  PeerManagerConfig c;
  auto driver = std::make_shared<EndpointDriver>();
  c.WgDriver = driver;
  c.LocalIP = "100.64.0.9";
  c.ForceRelay = true;
  auto pm = PeerManager::NewPeerManager(std::move(c));
  auto mon = pm->GetPeerMonitor();
  ASSERT_TRUE(mon);

  SiteConfig s;
  s.SiteId = 12;
  s.PublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  s.Endpoint = "192.0.2.1:51820";
  s.ServerIP = "100.64.1.12";
  ASSERT_FALSE(pm->AddPeer(s));
  EXPECT_TRUE(mon->HasPeer(12));
  mon->MarkPeerRelayed(12, true);

  // The relayed mark selects the relay endpoint on update.
  s.RelayEndpoint = "192.0.2.50";
  ASSERT_FALSE(pm->UpdatePeer(s));
  EXPECT_EQ(driver->lastEndpoint, "192.0.2.50:21820");

  ASSERT_FALSE(pm->RemovePeer(12));
  EXPECT_FALSE(mon->HasPeer(12));
  pm->Close();
  EXPECT_FALSE(pm->GetPeerMonitor());
  EXPECT_FALSE(mon->Running());
}

// A run on the fake clock whose steps run on the test's executor: a middle device whose far side
// drops everything, and a path tester on which no endpoint answers.
class SilentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    far.udpOn = false;
    far.icmpOn = false;
    PeerManagerConfig c;
    c.WgDriver = driver;
    c.LocalIP = "100.64.0.9";
    c.Clock = &clock;
    c.RapidTestBudget = std::chrono::hours(1);  // a budget on the real clock: never the limit here
    c.NewMonitor = [this](const MonitorParams& p) {
      monitor =
          monitor::PeerMonitor::NewPeerMonitor(sig, far.md, p.LocalIP, nullptr, nullptr, {}, clock, {}, tester, &exec);
      return NewMonitorAdapter(monitor);
    };
    pm = PeerManager::NewPeerManager(std::move(c));
  }
  void TearDown() override {
    pm->Close();
    steps.Settle();
  }
  static SiteConfig Site(int64_t id) {
    SiteConfig s;
    s.SiteId = id;
    s.PublicKey = base::Base64Encode(std::vector<uint8_t>(32, static_cast<uint8_t>(id % 251 + 1)));
    s.PublicKey[0] = static_cast<char>('A' + id / 251 % 26);
    s.PublicKey[1] = static_cast<char>('A' + id / (251 * 26) % 26);
    s.Endpoint = "198.51.100." + std::to_string(id % 250) + ":" + std::to_string(40000 + id);
    s.ServerIP = "100.65." + std::to_string(id / 250) + "." + std::to_string(id % 250 + 1);
    return s;
  }

  async::FakeClock clock;
  async::PoolExecutor exec{async::kSharedExecutorWorkers};
  monitor::testsupport::StepClock steps{clock, exec};
  monitor::testsupport::FarSide far{{monitor::testsupport::A("100.65.0.2")}};
  std::shared_ptr<monitor::testsupport::ScriptedPathTester> tester =
      std::make_shared<monitor::testsupport::ScriptedPathTester>(clock);
  std::shared_ptr<monitor::testsupport::RecordingSignaler> sig =
      std::make_shared<monitor::testsupport::RecordingSignaler>(&clock);
  std::shared_ptr<EndpointDriver> driver = std::make_shared<EndpointDriver>();
  std::shared_ptr<monitor::PeerMonitor> monitor;
  std::shared_ptr<PeerManager> pm;
};

// The control channel's handler of a site removal calls the manager under its write lock; it must
// return while the site's link test waits for an echo that never comes (on the fake clock, never).
TEST_F(SilentRun, RemovingASiteDuringALinkTestReturnsAtOnce) {
  ASSERT_FALSE(pm->AddPeer(Site(1)));
  ASSERT_FALSE(pm->AddPeer(Site(2)));
  pm->Start();
  steps.RunFor(std::chrono::milliseconds(2100));  // both first link tests are out
  ASSERT_EQ(monitor->ProbeStack()->ActivePorts(), 2u);

  auto removal = std::async(std::launch::async, [&] { return pm->RemovePeer(1); });
  if (removal.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the removal waited for the link test";
    steps.RunFor(std::chrono::seconds(10));  // lets it end
  }
  EXPECT_FALSE(removal.get());
  EXPECT_FALSE(monitor->HasPeer(1));
  EXPECT_EQ(monitor->ProbeStack()->ActivePorts(), 1u);
  EXPECT_TRUE(pm->GetPeer(2).has_value()) << "the manager's lock is free";
  steps.RunFor(std::chrono::minutes(1));
  EXPECT_TRUE(monitor->HasPeer(2));
}

// A connect message with a thousand sites: every first test runs at once, on a handful of threads,
// and every one has asked for relaying by the time one alone would have (five 400 ms tests with
// 200 ms pauses). The clock stops there, so a test still waiting for a worker could not catch up.
TEST_F(SilentRun, FirstTestsOfAThousandSitesAllEndWithinTheirOwnTime) {
  constexpr int kSites = 1000;
  for (int i = 1; i <= kSites; i++) ASSERT_FALSE(pm->AddPeer(Site(i)));
  // The manager starts them from workers of its own; all are out before the clock moves.
  ASSERT_TRUE(tester->WaitForCalls(kSites)) << tester->Calls().size() << " started";
  steps.RunFor(std::chrono::milliseconds(2800));
  ASSERT_TRUE(sig->WaitFor("client/wg/relay", kSites)) << sig->OfType("client/wg/relay").size() << " asked";
  for (const auto& s : sig->OfType("client/wg/relay")) EXPECT_EQ(s.at, clock.Now());
}

}  // namespace
}  // namespace tavren::peers
