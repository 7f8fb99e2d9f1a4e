/*
 * Checks the optimizer at two levels. Tables of cases call the two pure functions directly; after
 * them a fixture with two sites claiming one range runs whole passes of the peer manager, first by
 * hand through optimizeRoutes and at the end through the started task. A test sets the link
 * qualities in the monitor, moves the test clock, and then reads the result as the range's owner
 * and as the recorded WireGuard calls. Reading the record empties it, so each check sees only the
 * calls made since the one before.
 */
#include "daemon/internal/peers/route_optimizer.h"

#include <thread>

#include "daemon/internal/peers/peer_manager_test_support.h"

namespace tavren::peers {
namespace {

using namespace std::chrono_literals;

// The order is connected, relayed, round-trip time. A time of 0 ms stands for an unknown one, not
// for a very fast link.
Quality Up(tunnel::Duration rtt, bool relayed = false) { return {true, relayed, rtt}; }
Quality Down(bool relayed = false) { return {false, relayed, 0ms}; }

TEST(RouteOptimizer, SwitchDecisions) {
  // One hour, so that taking up to 30 s off it still gives a time after the clock's zero.
  const async::TimePoint now = async::TimePoint(1h);
  struct Case {
    const char* name;
    Quality current, candidate;
    // Age of the last move; nullopt is a range that was never moved, which no hold time can block.
    std::optional<tunnel::Duration> sinceLastChange;
    bool move;
  };
  // The margin is the larger of 20 % of the owner's time and 5 ms. For 40 ms it is 8 ms, so 32 ms
  // is the slowest candidate that wins; for 10 ms the 2 ms share is raised to 5 ms. For 33333333
  // ns the share of 6666666.6 ns is cut to 6666666 ns, which 26666667 ns meets exactly and
  // 26666668 ns misses by one.
  const std::vector<Case> cases = {
      // clang-format off
      {"40 ms owner, 33 ms candidate: inside the 8 ms margin", Up(40ms), Up(33ms), std::nullopt, false},
      {"40 ms owner, 32 ms candidate: exactly the margin", Up(40ms), Up(32ms), std::nullopt, true},
      {"32 ms candidate, but the range moved 29 s ago", Up(40ms), Up(32ms), 29s, false},
      {"32 ms candidate, the range moved 30 s ago", Up(40ms), Up(32ms), 30s, true},
      {"10 ms owner: the margin is 5 ms, 4 ms qualifies", Up(10ms), Up(4ms), std::nullopt, true},
      {"10 ms owner: 6 ms does not", Up(10ms), Up(6ms), std::nullopt, false},
      {"20 % truncated to whole nanoseconds", Up(33333333ns), Up(26666667ns), std::nullopt, true},
      {"20 % truncated: one nanosecond short", Up(33333333ns), Up(26666668ns), std::nullopt, false},
      {"relayed owner, direct candidate: at once, hold or not", Up(10ms, true), Up(80ms), 1s, true},
      {"owner down, candidate up: at once", Down(), Up(80ms), 1s, true},
      {"both down, same relayed state", Down(), Down(), std::nullopt, false},
      {"candidate's time unknown", Up(40ms), Up(0ms), std::nullopt, false},
      {"owner's time unknown", Up(0ms), Up(5ms), std::nullopt, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<async::TimePoint> last;
    if (c.sinceLastChange) last = now - *c.sinceLastChange;
    EXPECT_EQ(shouldSwitchOwner(c.current, c.candidate, last, now), c.move);
  }
}

TEST(RouteOptimizer, BestClaimant) {
  struct Case {
    const char* name;
    std::map<int64_t, Quality> q;  // claim order is the key order
    int64_t best;
  };
  // The unknown time is tried on both sides of the order: compared as a plain number, 0 ms would
  // win both cases. The ties need the first claimant to be replaced only by a strictly better one.
  const std::vector<Case> cases = {
      // clang-format off
      {"connected beats down", {{1, Down()}, {2, Up(90ms)}}, 2},
      {"direct beats relayed", {{1, Up(5ms, true)}, {2, Up(90ms)}}, 2},
      {"known time beats unknown", {{1, Up(0ms)}, {2, Up(90ms)}}, 2},
      {"unknown time never wins", {{1, Up(90ms)}, {2, Up(0ms)}}, 1},
      {"lower time wins", {{1, Up(30ms)}, {2, Up(20ms)}, {3, Up(25ms)}}, 2},
      {"ties keep the earlier claimant", {{1, Up(20ms)}, {2, Up(20ms)}}, 1},
      {"all down keep the first", {{1, Down()}, {2, Down()}}, 1},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> claimants;
    for (const auto& [id, q] : c.q) claimants.push_back(id);
    // at() throws for an id outside the table, so asking for the quality of a site that is not a
    // claimant fails the test.
    EXPECT_EQ(selectBestOwner(claimants, [&](int64_t id) { return c.q.at(id); }), c.best);
  }
  EXPECT_EQ(selectBestOwner({}, [](int64_t) { return Quality{}; }), -1);
}

// Two sites claiming 10.50.0.0/24; site 1 claimed first and owns it.
class OptimizerTest : public PeerManagerTest {
 protected:
  void SetUp() override {
    PeerManagerTest::SetUp();
    // The order matters: the first claimant becomes the owner, and the tests below start from site
    // 1 owning the range.
    ASSERT_FALSE(pm->AddPeer(Site(1, "K1", {"10.50.0.0/24"})));
    ASSERT_FALSE(pm->AddPeer(Site(2, "K2", {"10.50.0.0/24"})));
    // Throws away the calls made by adding the sites, so that the tests see only what a pass does.
    rec.Take();
  }
  std::vector<std::string> WgCalls() {
    std::vector<std::string> out;
    // Take hands over the whole record, so calls without the "wg." prefix are dropped here for
    // good, not kept for a later check.
    for (auto& c : rec.Take())
      if (c.rfind("wg.", 0) == 0) out.push_back(c);
    return out;
  }
  std::optional<int64_t> Owner() { return pm->AllowedIPOwner("10.50.0.0/24"); }
};

TEST_F(OptimizerTest, MovesToTheBetterSiteAndHoldsTheMove) {
  monitor->SetQuality(1, Up(40ms));
  monitor->SetQuality(2, Up(20ms));
  pm->optimizeRoutes();
  EXPECT_EQ(Owner(), 2);
  // The order is part of the check: the new peer gets the range first, which in WireGuard also
  // takes it from the old one, and only then is the old peer's list rewritten to its own /32. The
  // other order would leave the range without a peer in between.
  EXPECT_EQ(WgCalls(),
            (std::vector<std::string>{"wg.AddAllowedIP K2 10.50.0.0/24", "wg.ReplaceAllowedIPs K1 100.64.1.1/32"}));
  // Site 1 gets much better at once: held for 30 s after the move.
  monitor->SetQuality(1, Up(5ms));
  // The gain of 15 ms is well over the 5 ms margin, so the hold time alone keeps the range at site
  // 2. One more second makes exactly 30 s, which is enough.
  clock.Advance(29s);
  pm->optimizeRoutes();
  EXPECT_EQ(Owner(), 2);
  EXPECT_TRUE(WgCalls().empty());
  clock.Advance(1s);
  pm->optimizeRoutes();
  EXPECT_EQ(Owner(), 1);
  EXPECT_EQ(WgCalls(),
            (std::vector<std::string>{"wg.AddAllowedIP K1 10.50.0.0/24", "wg.ReplaceAllowedIPs K2 100.64.1.2/32"}));
  // Within the margin nothing flaps, however long it lasts.
  monitor->SetQuality(2, Up(4500us));
  // The hold time is long over, so only the margin decides: 4.5 ms against 5 ms gains 0.5 ms, and
  // 5 ms are needed.
  clock.Advance(1h);
  pm->optimizeRoutes();
  EXPECT_EQ(Owner(), 1);
  EXPECT_TRUE(WgCalls().empty());
}

TEST_F(OptimizerTest, ARefusedMoveLeavesTheRangeWithItsOwner) {
  monitor->SetQuality(1, Down());
  monitor->SetQuality(2, Up(20ms));
  driver->failAllowed.insert("K2");
  pm->optimizeRoutes();
  EXPECT_EQ(Owner(), 1);
  EXPECT_EQ(WgCalls(), std::vector<std::string>{"wg.AddAllowedIP K2 10.50.0.0/24"})
      << "the old peer keeps the range in WireGuard";
  // Not held: the next pass tries again.
  driver->failAllowed.clear();
  // The clock has not moved since the refused pass. A connected site replacing one that is down is
  // not subject to the hold time anyway.
  pm->optimizeRoutes();
  EXPECT_EQ(Owner(), 2);
  EXPECT_EQ(WgCalls(),
            (std::vector<std::string>{"wg.AddAllowedIP K2 10.50.0.0/24", "wg.ReplaceAllowedIPs K1 100.64.1.1/32"}));
  // The old peer's rewrite fails: WireGuard moved the range with the add, so the new owner stands.
  monitor->SetQuality(2, Down());
  monitor->SetQuality(1, Up(20ms));
  // K2 is now the old owner, so the failure hits the rewrite after the add and not the add itself.
  driver->failAllowed.insert("K2");
  pm->optimizeRoutes();
  EXPECT_EQ(Owner(), 1);
  EXPECT_EQ(WgCalls(),
            (std::vector<std::string>{"wg.AddAllowedIP K1 10.50.0.0/24", "wg.ReplaceAllowedIPs K2 100.64.1.2/32"}));
}

TEST_F(OptimizerTest, RangesOfOneClaimantAreLeftAlone) {
  // Leaves site 2 as the sole claimant and therefore the owner; with nobody to hand over to, it
  // keeps the range even while down.
  ASSERT_FALSE(pm->RemoveRemoteSubnet(1, "10.50.0.0/24"));
  rec.Take();
  monitor->SetQuality(1, Up(1ms));
  monitor->SetQuality(2, Down());
  pm->optimizeRoutes();
  EXPECT_EQ(Owner(), 2);
  EXPECT_TRUE(WgCalls().empty());
}

// Waits (really) for the optimizer task to bring the owner about.
bool OwnerBecomes(PeerManager& pm, int64_t site) {
  // Real sleeps, since the task works on its own and the test clock cannot tell when a pass is
  // done. Gives up after 5000 tries of at least 1 ms, about five seconds or more.
  for (int i = 0; i < 5000; ++i) {
    if (pm.AllowedIPOwner("10.50.0.0/24") == site) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST_F(OptimizerTest, TheTaskRunsEveryFiveSecondsAndOnLinkChanges) {
  monitor->SetQuality(1, Up(40ms));
  monitor->SetQuality(2, Up(20ms));
  const size_t before = clock.PendingTimers();
  pm->Start();
  // The task must have set its timer before the clock moves; otherwise the first tick would be
  // counted from a later time and the 4999 ms check would mean nothing.
  ASSERT_TRUE(clock.WaitForTimers(before + 1));
  clock.Advance(4999ms);
  EXPECT_EQ(Owner(), 1) << "no pass before the first tick";
  clock.Advance(1ms);
  ASSERT_TRUE(OwnerBecomes(*pm, 2));

  // A link change wakes the task at once; the tick stays on its grid.
  monitor->SetQuality(2, Down());
  // The clock stands still here, so the pass that follows can come only from the wake-up and not
  // from a tick.
  monitor->StatusChanged(2);
  ASSERT_TRUE(OwnerBecomes(*pm, 1));

  pm->Close();  // ends the task; a late wake-up reaches nobody
  monitor->SetQuality(1, Down());
  // Qualities that would give site 2 the range if a pass still ran after Close.
  monitor->SetQuality(2, Up(1ms));
  monitor->StatusChanged(1);
  clock.Advance(1h);
  EXPECT_EQ(pm->AllowedIPOwner("10.50.0.0/24"), std::nullopt) << "Close empties the tables";
}

}  // namespace
}  // namespace tavren::peers
