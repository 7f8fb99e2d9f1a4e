// The on-demand chains against a fake channel on the fake clock: what the server receives, and which
// senders and marks each answer ends.
#include "daemon/client/chain_senders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/client/fake_channel_test_util.h"
#include "daemon/client/lock_ranks.h"

namespace tavren::client {
namespace {

using namespace std::chrono_literals;
using testutil::FakeChannel;
using testutil::Recorder;
using ::testing::ElementsAre;
using Chains = std::set<std::string>;

class ChainSendersTest : public ::testing::Test {
 protected:
  size_t Sends(const std::string& type, const std::string& chainId) {
    size_t n = 0;
    for (auto& s : ch.sent(type))
      if (s.data["chainId"] == chainId) ++n;
    return n;
  }
  // Asks for the site as a name lookup would; returns the chain that is pending for it.
  std::string Ask(int64_t siteId) {
    chains.AskForSite(ch, siteId);
    auto p = chains.PendingSites();
    return p.count(siteId) ? p[siteId] : "";
  }

  Recorder rec;
  async::FakeClock clock;
  FakeChannel ch{rec, clock, "ws"};
  ChainSenders chains{rank::kPeerSendMu, clock, 2s, 10};
};

TEST(ChainIdTest, SixteenLowerHexDigitsFreshEachTime) {
  auto a = generateChainId(), b = generateChainId();
  for (const auto& id : {a, b}) {
    EXPECT_EQ(id.size(), 16u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_NE(a, b);
}

// A burst of lookups asks once; the mark ends with the site's arrival or once its sender has used
// up its ten sends, and a lookup after that asks again under a new chain.
TEST_F(ChainSendersTest, LookupsAskOnceWhileTheRequestRuns) {
  const std::string first = Ask(4);
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(Ask(4), first);
  auto inits = ch.sent("client/wg/server/peer/init");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].data, (nlohmann::json{{"siteId", 4}, {"chainId", first}}));
  EXPECT_EQ(ch.intervalArgs.back().interval, 2s);
  EXPECT_EQ(ch.intervalArgs.back().max, 10);

  chains.SiteArrived(4);
  EXPECT_TRUE(chains.PendingSites().empty());
  EXPECT_TRUE(chains.InitChains().empty()) << "the mark's sender ends with it";
  EXPECT_THAT(rec.Take(), ElementsAre("ws stop client/wg/server/peer/init"));
  const std::string second = Ask(4);
  EXPECT_NE(second, first);

  for (int i = 0; i < 9; ++i) clock.Advance(2s);
  EXPECT_EQ(Ask(4), second) << "still sending";
  clock.Advance(2s);
  EXPECT_EQ(Sends("client/wg/server/peer/init", second), 10u);
  const std::string third = Ask(4);
  EXPECT_NE(third, second) << "an unanswered request no longer holds the mark";
  EXPECT_EQ(Sends("client/wg/server/peer/init", third), 1u);
}

// The local API's request names the site as text and the resource; it marks nothing.
TEST_F(ChainSendersTest, ResourceRequestMarksNothing) {
  chains.AskForResource(ch, "7", "db");
  auto inits = ch.sent("client/wg/server/peer/init");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].data["siteId"], "7");
  EXPECT_EQ(inits[0].data["resourceId"], "db");
  EXPECT_EQ(chains.InitChains(), Chains{inits[0].data["chainId"].get<std::string>()});
  EXPECT_TRUE(chains.PendingSites().empty());
}

// Which senders and marks each answer of the server ends. Every case starts from the same tables:
// the lookup chain of site 4 (init sender and mark), a handshake's peer/add sender under that chain,
// the lookup of site 6 and the sync sender of site 5.
TEST_F(ChainSendersTest, EachAnswerEndsItsPartOfTheTables) {
  struct Case {
    const char* name;
    std::function<void(const std::string& chain4)> answer;
    bool chain4Init, chain4Send, site6Init, sync5, mark4, mark6;
  };
  const Case cases[] = {
      // clang-format off
      {"peer/add with its chain", [&](const std::string& c) { chains.EndForPeerAdd(c); },
       false, false, true, true, true, true},
      {"peer/add without chain: every peer/add sender", [&](const std::string&) { chains.EndForPeerAdd(""); },
       true, false, true, false, true, true},
      {"handshake with its chain", [&](const std::string& c) { chains.EndForHandshake(4, c); },
       false, true, true, true, false, true},
      {"handshake without chain: every init sender and mark", [&](const std::string&) { chains.EndForHandshake(4, ""); },
       false, true, false, true, false, false},
      {"site arrived", [&](const std::string&) { chains.SiteArrived(4); }, false, true, true, true, false, true},
      {"cancel", [&](const std::string& c) { EXPECT_TRUE(chains.Cancel(c)); }, false, false, true, true, false, true},
      {"cancel of nothing", [&](const std::string&) { EXPECT_FALSE(chains.Cancel("nothing")); },
       true, true, true, true, true, true},
      {"the run's end", [&](const std::string&) { chains.StopAll(); }, false, false, false, false, false, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chains.StopAll();
    const std::string chain4 = Ask(4);
    chains.StartPeerAdd(ch, 4, chain4);
    const std::string chain6 = Ask(6);
    chains.StartPeerAdd(ch, 5, "sync-5");
    rec.Take();
    c.answer(chain4);
    const auto inits = chains.InitChains(), sends = chains.PeerAddChains();
    const auto marks = chains.PendingSites();
    EXPECT_EQ(inits.count(chain4) == 1, c.chain4Init);
    EXPECT_EQ(sends.count(chain4) == 1, c.chain4Send);
    EXPECT_EQ(inits.count(chain6) == 1, c.site6Init);
    EXPECT_EQ(sends.count("sync-5") == 1, c.sync5);
    EXPECT_EQ(marks.count(4) == 1, c.mark4);
    EXPECT_EQ(marks.count(6) == 1, c.mark6);
    // Every sender that left the tables was stopped, none other.
    const size_t gone = (2 - inits.size()) + (2 - sends.size());
    EXPECT_EQ(rec.Take().size(), gone);
  }
}

// The same chain again replaces its sender: the first one stops, only the second one sends.
TEST_F(ChainSendersTest, PeerAddUnderAStoredChainReplacesItsSender) {
  chains.StartPeerAdd(ch, 4, "c1");
  chains.StartPeerAdd(ch, 4, "c1");
  EXPECT_THAT(rec.Take(), ElementsAre("ws stop client/wg/server/peer/add"));
  EXPECT_EQ(Sends("client/wg/server/peer/add", "c1"), 2u);
  clock.Advance(2s);
  EXPECT_EQ(Sends("client/wg/server/peer/add", "c1"), 3u);
  EXPECT_EQ(ch.sent("client/wg/server/peer/add").back().data, (nlohmann::json{{"siteId", 4}, {"chainId", "c1"}}));
  EXPECT_EQ(chains.PeerAddChains(), Chains{"c1"});
}

}  // namespace
}  // namespace tavren::client
