/*
 * Drives a PeerMonitor's relay and local path requests against a signaler that only records them.
 * A fake clock stands in for real time, so the tests step through a sender's whole life at once.
 * They check the content of the messages, that live senders are not duplicated, that a contrary
 * request stops the earlier one, and how senders are cancelled. The send counts come from the
 * monitor, while the stop flags come from the recorder, so both sides of each cancellation are
 * seen.
 */
#include <gtest/gtest.h>

#include <regex>

#include "daemon/internal/peers/monitor/path_test_support.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"

namespace tavren::peers::monitor {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordingSignaler;

class PathSignalsTest : public ::testing::Test {
 protected:
  // Members are built in the order declared and destroyed in reverse, so clock and sig must stay
  // above pm, whose initializer uses both.
  async::FakeClock clock;
  std::shared_ptr<RecordingSignaler> sig = std::make_shared<RecordingSignaler>();
  std::shared_ptr<PeerMonitor> pm = PeerMonitor::NewPeerMonitor(sig, nullptr, "", nullptr, nullptr, {}, clock);
};

TEST_F(PathSignalsTest, EachMessageCarriesSiteChainAndRepeatsEveryTwoSecondsTenTimes) {
  // The send methods return an Error that tests true on failure, so ASSERT_FALSE here means the
  // request was accepted.
  ASSERT_FALSE(pm->sendRelay(7));
  ASSERT_FALSE(pm->sendUnRelay(8));
  pm->sendLocal(9, "192.168.1.9:51820");
  pm->sendUnLocal(10);
  struct Want {
    const char* type;
    int64_t site;
    const char* endpoint;  // null: no "endpoint" key
  };
  const Want want[] = {{"client/wg/relay", 7, nullptr},
                       {"client/wg/unrelay", 8, nullptr},
                       {"client/wg/local", 9, "192.168.1.9:51820"},
                       {"client/wg/unlocal", 10, nullptr}};
  auto sent = sig->All();
  ASSERT_EQ(sent.size(), 4u);
  std::set<std::string> chains;
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(want[i].type);
    EXPECT_EQ(sent[i].type, want[i].type);
    EXPECT_EQ(sent[i].data["siteId"], want[i].site);
    EXPECT_EQ(sent[i].data.contains("endpoint"), want[i].endpoint != nullptr);
    if (want[i].endpoint) {
      EXPECT_EQ(sent[i].data["endpoint"], want[i].endpoint);
    }
    // siteId and chainId make two keys and endpoint a third, so an unexpected extra key fails the
    // test.
    EXPECT_EQ(sent[i].data.size(), want[i].endpoint ? 3u : 2u);
    std::string chain = sent[i].data["chainId"];
    EXPECT_TRUE(std::regex_match(chain, std::regex("[0-9a-f]{16}"))) << chain;
    chains.insert(chain);
    EXPECT_EQ(sent[i].interval, 2s);
    EXPECT_EQ(sent[i].maxCount, 10);
  }
  // Four distinct chains show that no two requests share an id, even across kinds.
  EXPECT_EQ(chains.size(), 4u);
  // Relay and unrelay requests share one table, local and unlocal the other, which is why four
  // messages count as two and two.
  EXPECT_EQ(pm->RelaySendCount(), 2u);
  EXPECT_EQ(pm->LocalSendCount(), 2u);
}

TEST_F(PathSignalsTest, OneLiveSenderPerSiteAndKindAndEndedSendersLeaveTheTable) {
  for (int i = 0; i < 5; i++) ASSERT_FALSE(pm->sendRelay(7));
  ASSERT_FALSE(pm->sendRelay(8));
  EXPECT_EQ(sig->OfType("client/wg/relay").size(), 2u) << "a live sender already repeats the request";
  EXPECT_EQ(pm->RelaySendCount(), 2u);

  // Its ten sends are over: the next request starts afresh and the ended senders are gone.
  clock.Advance(20s);
  ASSERT_FALSE(pm->sendRelay(7));
  auto relays = sig->OfType("client/wg/relay");
  ASSERT_EQ(relays.size(), 3u);
  EXPECT_NE(relays[2].data["chainId"], relays[0].data["chainId"]);
  // Site 8 was not asked for again, so a count of 1 shows that its ended sender was dropped too.
  EXPECT_EQ(pm->RelaySendCount(), 1u);

  // An hour of failed checks every two seconds keeps the table at one sender per site.
  for (int i = 0; i < 1800; i++) {
    clock.Advance(2s);
    ASSERT_FALSE(pm->sendRelay(7));
  }
  EXPECT_EQ(pm->RelaySendCount(), 1u);
  // One sender lasts ten sends at two seconds, or 20 s, so 1800 steps of 2 s start about 180 new
  // ones. The 3 are those recorded earlier, and the last 1 is slack for the boundary.
  EXPECT_LE(sig->OfType("client/wg/relay").size(), 3u + 1800u / 10u + 1u);
}

TEST_F(PathSignalsTest, ContraryRequestStopsTheSenderItContradicts) {
  ASSERT_FALSE(pm->sendRelay(7));
  ASSERT_FALSE(pm->sendRelay(8));
  ASSERT_FALSE(pm->sendUnRelay(7));
  auto relays = sig->OfType("client/wg/relay");
  EXPECT_TRUE(relays[0].stopped->load());
  EXPECT_FALSE(relays[1].stopped->load()) << "another site's request is left alone";
  // What remains is the relay request of site 8 and the new unrelay request of site 7.
  EXPECT_EQ(pm->RelaySendCount(), 2u);

  pm->sendLocal(7, "a:1");
  pm->sendLocal(7, "b:1");  // a new LAN endpoint replaces the report of the old one
  auto locals = sig->OfType("client/wg/local");
  ASSERT_EQ(locals.size(), 2u);
  EXPECT_TRUE(locals[0].stopped->load());
  pm->sendUnLocal(7);
  // locals was copied before this call, yet it shows the stop because each copy shares its flag
  // with the sender.
  EXPECT_TRUE(locals[1].stopped->load());
  EXPECT_EQ(pm->LocalSendCount(), 1u);
}

TEST_F(PathSignalsTest, CancelsByChainOrAllOfOneTable) {
  ASSERT_FALSE(pm->sendRelay(1));
  ASSERT_FALSE(pm->sendRelay(2));
  pm->sendLocal(3, "x:1");
  auto relays = sig->OfType("client/wg/relay");
  const std::string first = relays[0].data["chainId"];

  pm->CancelRelaySend(first);
  EXPECT_TRUE(relays[0].stopped->load());
  EXPECT_FALSE(relays[1].stopped->load());
  EXPECT_EQ(pm->RelaySendCount(), 1u);

  // Cancelling an ended or unknown chain must leave the other senders alone, so the counts below
  // stay the same.
  pm->CancelRelaySend(first);  // already cancelled
  pm->CancelRelaySend("0123456789abcdef");
  pm->CancelLocalSend(relays[1].data["chainId"]);  // a relay chain is not in the local table
  EXPECT_EQ(pm->RelaySendCount(), 1u);
  EXPECT_EQ(pm->LocalSendCount(), 1u);

  pm->CancelRelaySend("");
  EXPECT_TRUE(relays[1].stopped->load());
  EXPECT_EQ(pm->RelaySendCount(), 0u);
  EXPECT_EQ(pm->LocalSendCount(), 1u) << "an empty chain clears only its own table";

  pm->Close();
  EXPECT_EQ(pm->LocalSendCount(), 0u);
  EXPECT_TRUE(sig->OfType("client/wg/local")[0].stopped->load());
}

// Without a signaler the relay calls return an error, while the local calls return nothing and
// must leave no sender behind.
TEST(PathSignalsNoChannel, RelayFailsAndLocalIsSilent) {
  async::FakeClock clock;
  auto pm = PeerMonitor::NewPeerMonitor(nullptr, nullptr, "", nullptr, nullptr, {}, clock);
  auto err = pm->sendRelay(1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "websocket client is nil");
  ASSERT_TRUE(pm->sendUnRelay(1));
  pm->sendLocal(1, "a:1");
  pm->sendUnLocal(1);
  EXPECT_EQ(pm->LocalSendCount(), 0u);
}

}  // namespace
}  // namespace tavren::peers::monitor
