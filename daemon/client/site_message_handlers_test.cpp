// The site messages' admission through the handlers' narrow interface: a fake channel delivers each
// message to a run in a given state (running, registered, with or without a peer manager), and the
// log shows which guard dropped it. What the admitted messages do to a real peer mesh is tested
// through the orchestrator in sites_test.cpp.
#include "daemon/client/site_message_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/client/fake_channel_test_util.h"
#include "daemon/client/lock_ranks.h"
#include "tests/support/log_capture.h"

namespace tavren::client {
namespace {

using namespace std::chrono_literals;
using testutil::FakeChannel;
using testutil::Recorder;
using ::testing::HasSubstr;

class SiteMessageHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override { handlers.Register(*ch); }

  SiteMessageHandlers::Env MakeEnv() {
    SiteMessageHandlers::Env env;
    env.tunnelRunning = [this] { return running.load(); };
    env.registered = [this] { return registered.load(); };
    env.peerManager = [] { return std::shared_ptr<peers::PeerManager>(); };
    env.holePunch = [] { return std::shared_ptr<holepunch::Manager>(); };
    env.channel = [this] { return ch; };
    env.resolvePublic = [](const std::string& e) -> Result<std::string> { return e; };
    env.syncRelayGateway = [this](const std::optional<RelayConfig>&) { ++gatewaySyncs; };
    return env;
  }
  // Whether a line holding the text was logged since the last call.
  bool Logged(const std::string& text) {
    const std::string all = log.Text();
    const std::string fresh = all.substr(seen);
    seen = all.size();
    return fresh.find(text) != std::string::npos;
  }

  testsupport::LogCapture log;
  size_t seen = 0;
  Recorder rec;
  async::FakeClock clock;
  std::shared_ptr<FakeChannel> ch = std::make_shared<FakeChannel>(rec, clock, "ws");
  ChainSenders chains{rank::kPeerSendMu, clock, 2s, 10};
  std::atomic<bool> running{true};
  std::atomic<bool> registered{false};
  std::atomic<int> gatewaySyncs{0};
  SiteMessageHandlers handlers{MakeEnv(), chains};
};

// Every message is dropped by the first need its run does not meet, with that need's line: before the
// connect message the run is running but neither registered nor holding a peer manager; registered
// without a peer manager is a run being shut down; after a stop it is not running.
TEST_F(SiteMessageHandlersTest, EachGuardDropsTheMessageWithItsLine) {
  const nlohmann::json site = {{"siteId", 4}, {"publicKey", std::string(42, 'D') + "A="}};
  const nlohmann::json handshake = {
      {"siteId", 4},
      {"chainId", "c1"},
      {"relay", {{"publicKey", std::string(42, 'R') + "A="}, {"endpoint", "198.51.100.7"}}}};
  struct Case {
    const char* type;
    nlohmann::json data;
    const char* beforeConnect;
    const char* shuttingDown;
    const char* afterStop;
  };
  const Case cases[] = {
      // clang-format off
      {"client/wg/peer/add", site, "Not connected, ignoring add-peer message",
       "Ignoring add-peer message: peerManager is nil (shutdown in progress)",
       "Tunnel stopped, ignoring add-peer message"},
      {"client/wg/peer/remove", {{"siteId", 1}}, "Not connected, ignoring remove-peer message",
       "Ignoring remove-peer message: peerManager is nil (shutdown in progress)",
       "Tunnel stopped, ignoring remove-peer message"},
      {"client/wg/peer/update", site, "Not connected, ignoring update-peer message",
       "Ignoring update-peer message: peerManager is nil (shutdown in progress)",
       "Tunnel stopped, ignoring update-peer message"},
      {"client/wg/peer/relay", {{"siteId", 1}}, "Ignoring relay message: peerManager is nil",
       "Ignoring relay message: peerManager is nil", "Ignoring relay message: peerManager is nil"},
      {"client/wg/peer/unrelay", {{"siteId", 1}}, "Ignoring unrelay message: peerManager is nil",
       "Ignoring unrelay message: peerManager is nil", "Ignoring unrelay message: peerManager is nil"},
      {"client/wg/peer/local", {{"siteId", 1}}, "Ignoring local ack message: peerManager is nil",
       "Ignoring local ack message: peerManager is nil", "Ignoring local ack message: peerManager is nil"},
      {"client/wg/peer/unlocal", {{"siteId", 1}}, "Ignoring unlocal ack message: peerManager is nil",
       "Ignoring unlocal ack message: peerManager is nil", "Ignoring unlocal ack message: peerManager is nil"},
      {"client/wg/peer/holepunch/site/add", handshake, "Ignoring peer-handshake message: peerManager is nil",
       "Ignoring peer-handshake message: peerManager is nil", "Tunnel stopped, ignoring peer-handshake message"},
      {"client/wg/peer/data/add", {{"siteId", 1}}, "Ignoring add-remote-subnets-aliases message: peerManager is nil",
       "Ignoring add-remote-subnets-aliases message: peerManager is nil",
       "Tunnel stopped, ignoring add-remote-subnets-aliases message"},
      {"client/wg/peer/data/remove", {{"siteId", 1}},
       "Ignoring remove-remote-subnets-aliases message: peerManager is nil",
       "Ignoring remove-remote-subnets-aliases message: peerManager is nil",
       "Tunnel stopped, ignoring remove-remote-subnets-aliases message"},
      {"client/wg/peer/data/update", {{"siteId", 1}},
       "Ignoring update-remote-subnets-aliases message: peerManager is nil",
       "Ignoring update-remote-subnets-aliases message: peerManager is nil",
       "Tunnel stopped, ignoring update-remote-subnets-aliases message"},
      {"client/sync", {{"sites", nlohmann::json::array()}}, "Not connected, ignoring sync request",
       "Peer manager not initialized, ignoring sync request", "Not connected, ignoring sync request"},
  };
  // clang-format on
  struct State {
    const char* name;
    bool running, registered;
    const char* Case::*line;
  } states[] = {
      {"before the connect message", true, false, &Case::beforeConnect},
      {"shutting down", true, true, &Case::shuttingDown},
      {"after a stop", false, false, &Case::afterStop},
  };
  for (const auto& s : states) {
    SCOPED_TRACE(s.name);
    running = s.running;
    registered = s.registered;
    for (const auto& c : cases) {
      ch->Deliver(c.type, c.data);
      EXPECT_TRUE(Logged(c.*s.line)) << c.type;
    }
  }
  EXPECT_TRUE(ch->sent("client/wg/server/peer/add").empty()) << "a dropped handshake starts no request";
  EXPECT_EQ(gatewaySyncs.load(), 0) << "a dropped sync leaves the relay gateway alone";
}

// A handshake that arrives while the run has no peer manager still ends its chain (so a lookup of the
// site may ask again) before it is dropped; a cancel needs nothing of the run.
TEST_F(SiteMessageHandlersTest, ChainsEndEvenWhenTheMessageIsDropped) {
  chains.AskForSite(*ch, 4);
  const std::string chain = chains.PendingSites().at(4);
  ch->Deliver("client/wg/peer/holepunch/site/add",
              {{"siteId", 4},
               {"chainId", chain},
               {"relay", {{"publicKey", std::string(42, 'R') + "A="}, {"endpoint", "198.51.100.7"}}}});
  EXPECT_TRUE(Logged("Ignoring peer-handshake message: peerManager is nil"));
  EXPECT_TRUE(chains.PendingSites().empty());
  EXPECT_TRUE(chains.InitChains().empty());

  running = false;
  chains.StartPeerAdd(*ch, 5, "c5");
  ch->Deliver("client/wg/peer/chain/cancel", {{"chainId", "c5"}});
  EXPECT_TRUE(Logged("Cancelled chain c5"));
  EXPECT_TRUE(chains.PeerAddChains().empty());
}

}  // namespace
}  // namespace tavren::client
