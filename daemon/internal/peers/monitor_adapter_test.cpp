// The manager with the real peer monitor behind the adapter (no middle device, no shared socket:
// the monitor then works without probe stack and path tester).
#include <gtest/gtest.h>

#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "daemon/internal/peers/peer_manager.h"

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

}  // namespace
}  // namespace tavren::peers
