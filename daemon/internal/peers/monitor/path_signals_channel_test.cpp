// Path-change requests over the real control channel, against a scripted control server: what the
// server receives when the channel drops and comes back.
#include <gtest/gtest.h>

#include <thread>

#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "daemon/internal/websocket/client.h"
#include "tests/support/fake_control_server.h"

namespace tavren::peers::monitor {
namespace {

using namespace std::chrono_literals;
using tavren::testsupport::FakeControlServer;
using tavren::testsupport::WsMessageRecord;

class PathSignalsChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = websocket::Client::NewClient(
        "client-1", "s3cret", "", server.Endpoint(), 30s,
        {websocket::WithClock(clock), websocket::WithGetenv([](const char*) { return std::optional<std::string>(); })});
    ASSERT_FALSE(ws->Connect());
    ASSERT_TRUE(server.WaitForSessions(1));
    ASSERT_TRUE(server.WaitUntil([&] { return ws->Connected(); }));
    pm = PeerMonitor::NewPeerMonitor(ws, nullptr, "", nullptr, nullptr, {}, clock);
  }
  void TearDown() override {
    pm.reset();
    if (ws) (void)ws->Close();
  }

  // Lets fake time pass in small steps until pred holds; false when `limit` of it passed first (and
  // what came due by then has had a moment of real time to reach the server).
  bool RunUntil(const std::function<bool()>& pred, async::Duration limit) {
    const auto end = clock.Now() + limit;
    while (clock.Now() < end) {
      if (pred()) return true;
      clock.Advance(100ms);
      std::this_thread::sleep_for(5ms);  // lets the channel's tasks act on what came due
    }
    return server.WaitUntil(pred, 300ms);
  }
  std::vector<WsMessageRecord> Relays(int64_t site, int session = 0) {
    std::vector<WsMessageRecord> out;
    for (auto& m : server.Received()) {
      if (m.type == "client/wg/relay" && m.data.value("siteId", int64_t(0)) == site &&
          (session == 0 || m.session == session))
        out.push_back(m);
    }
    return out;
  }

  FakeControlServer server{FakeControlServer::Options{.tls = false}};
  async::FakeClock clock;
  std::shared_ptr<websocket::Client> ws;
  std::shared_ptr<PeerMonitor> pm;
};

// The server never saw the answer-worthy request, or its answer was lost with the connection: a
// request the path checks make while the channel is down must reach the server once the channel is
// back, not twenty seconds after the first one.
TEST_F(PathSignalsChannelTest, RelayRequestMadeWhileTheChannelIsDownGoesOutOnceItIsBack) {
  ASSERT_FALSE(pm->sendRelay(7));
  ASSERT_TRUE(server.WaitUntil([&] { return Relays(7, 1).size() == 1; }));
  const std::string firstChain = Relays(7)[0].data.value("chainId", "");

  // The connection drops and the channel stays down for three seconds (upgrades refused).
  server.SetUpgradeStatus(503);
  server.DropConnections();
  ASSERT_TRUE(server.WaitUntil([&] { return !ws->Connected(); }));
  ASSERT_TRUE(server.WaitForUpgrades(2));  // the first attempt to come back is refused
  ASSERT_FALSE(pm->sendRelay(7));          // the next failed check asks again
  ASSERT_FALSE(pm->sendRelay(8));          // another site asks for the first time
  ASSERT_FALSE(RunUntil([&] { return ws->Connected(); }, 2900ms));
  EXPECT_EQ(Relays(7).size(), 1u);
  server.SetUpgradeStatus(0);

  // Back: both requests go out on the new connection within one repetition interval.
  ASSERT_TRUE(RunUntil([&] { return ws->Connected(); }, 3s));
  ASSERT_TRUE(RunUntil([&] { return !Relays(7, 2).empty() && !Relays(8, 2).empty(); }, 2s))
      << "site 7: " << Relays(7, 2).size() << " on the new connection, site 8: " << Relays(8, 2).size();
  const std::string chain7 = Relays(7, 2)[0].data.value("chainId", "");
  EXPECT_NE(chain7, firstChain) << "a new request under a new chain identifier";

  // The server answers site 7's: its repetition stops. Site 8's repeats every 2 s, ten sends in all.
  pm->CancelRelaySend(chain7);
  ASSERT_TRUE(RunUntil([&] { return Relays(8, 2).size() == 10; }, 20s));
  ASSERT_FALSE(RunUntil([&] { return Relays(8, 2).size() > 10; }, 4s));
  EXPECT_EQ(Relays(7, 2).size(), 1u);
  const auto eight = Relays(8, 2);
  for (size_t i = 1; i < eight.size(); i++) {
    EXPECT_EQ(eight[i].data["chainId"], eight[0].data["chainId"]) << "one repetition, not new requests";
  }
  // Its sends are over: the next request starts a new one at once.
  ASSERT_FALSE(pm->sendRelay(8));
  ASSERT_TRUE(server.WaitUntil([&] { return Relays(8, 2).size() == 11; }));
  EXPECT_EQ(pm->RelaySendCount(), 1u);
}

}  // namespace
}  // namespace tavren::peers::monitor
