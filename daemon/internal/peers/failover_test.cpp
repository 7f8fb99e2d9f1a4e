/*
 * Drives the manager's failover paths and checks three things after a switch: the ordered calls
 * the manager made, the stored site record, and the monitor's relay mark. The relay, unrelay and
 * LAN tests first add a site and let its first reachability test finish, so that late calls from
 * it cannot mix with those under test. `rec.Take()` returns the calls recorded so far and empties
 * the list, so each expectation covers only what happened since the last take. The tests of the
 * first reachability test destroy the manager instead, which waits for its workers before results
 * are read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/internal/peers/peer_manager.h"
#include "daemon/internal/peers/peer_manager_test_support.h"

namespace tavren::peers {
namespace {

class FailoverTest : public PeerManagerTest {
 protected:
  // Adds a site and waits for its first reachability test to end, then forgets the calls so far.
  void AddAndSettle(const SiteConfig& s) {
    size_t before;
    {
      // The count is read before AddPeer because the first test may ask for its relay on another
      // thread; read afterwards, it could already include that request and the wait below would
      // expect one too many.
      std::lock_guard lk(monitor->mu);
      before = monitor->relayRequests.size();
    }
    ASSERT_FALSE(pm->AddPeer(s));
    // Without LAN answers or a direct answer the test ends with a relay request.
    ASSERT_TRUE(monitor->WaitRelayRequests(before + 1));
    rec.Take();
  }
  std::string Stored(int id, std::string SiteConfig::*field) { return pm->GetPeer(id).value().*field; }
  // The LAN switch and fallback the manager installed in the monitor.
  std::pair<std::function<void(int64_t, const std::string&)>, std::function<void(int64_t)>> Callbacks() {
    // Both callbacks are copied out under the lock and called after it is released, so the manager
    // can call back into the monitor from them.
    std::lock_guard lk(monitor->mu);
    return {monitor->onSwitch, monitor->onFallback};
  }
};

TEST_F(FailoverTest, RelayAnswerPointsThePeerAtTheRelayAndMarksIt) {
  struct Case {
    const char* name;
    std::string address;
    uint16_t port;
    std::string want;
  } cases[] = {{"port 0 means 21820", "198.51.100.9", 0, "198.51.100.9:21820"},
               {"given port", "198.51.100.9", 3478, "198.51.100.9:3478"},
               {"IPv6 in brackets", "2001:db8::9", 0, "[2001:db8::9]:21820"}};
  AddAndSettle(Site(1, "K1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the mark left by the preceding case would satisfy the check below even if this
    // call had set none.
    monitor->relayed.clear();
    pm->RelayPeer(1, c.address, c.port);
    EXPECT_THAT(rec.Take(), ElementsAre("wg.UpdatePeerEndpoint K1 " + c.want));
    EXPECT_EQ(Stored(1, &SiteConfig::RelayEndpoint), c.want);
    EXPECT_TRUE(monitor->IsPeerRelayed(1));
  }
  // An unknown site is only logged; RelayPeer returns before it reaches the driver.
  pm->RelayPeer(42, "198.51.100.9", 0);
  EXPECT_THAT(rec.Take(), IsEmpty());
}

TEST_F(FailoverTest, UnrelayReturnsToTheGivenEndpointAndKeepsTheRelayEndpoint) {
  AddAndSettle(Site(1, "K1"));
  pm->RelayPeer(1, "198.51.100.9", 0);
  ASSERT_FALSE(pm->UnRelayPeer(1, "203.0.113.50:51820"));
  // Both switches show up because nothing was taken after RelayPeer. No resolve call appears: an
  // endpoint given by the caller goes to the driver as it is.
  EXPECT_THAT(rec.Take(), ElementsAre("wg.UpdatePeerEndpoint K1 198.51.100.9:21820",
                                      "wg.UpdatePeerEndpoint K1 203.0.113.50:51820"));
  EXPECT_EQ(Stored(1, &SiteConfig::RelayEndpoint), "198.51.100.9:21820");
  EXPECT_EQ(Stored(1, &SiteConfig::Endpoint), "203.0.113.50:51820");
  EXPECT_FALSE(monitor->IsPeerRelayed(1));
  // An unknown site is no error for UnRelayPeer, which logs it and returns an empty Error.
  EXPECT_FALSE(pm->UnRelayPeer(42, "1.2.3.4:5"));
}

TEST_F(FailoverTest, UnrelayWithoutEndpointGoesBackToTheStoredDirectEndpoint) {
  SiteConfig s = Site(1, "K1");
  // Stored without a port: the lookup is made for site1.example:51820, which is why the name table
  // entry below carries the port.
  s.Endpoint = "site1.example";
  names["site1.example:51820"] = "198.51.100.1:51820";
  AddAndSettle(s);
  pm->RelayPeer(1, "198.51.100.9", 0);
  rec.Take();
  ASSERT_FALSE(pm->UnRelayPeer(1, ""));
  EXPECT_THAT(rec.Take(), ElementsAre("resolve site1.example:51820 via 127.0.0.1:5353",
                                      "wg.UpdatePeerEndpoint K1 198.51.100.1:51820"));
  // The name stays in the record, not the address it resolved to, so a later unrelay looks it up
  // again.
  EXPECT_EQ(Stored(1, &SiteConfig::Endpoint), "site1.example");
  EXPECT_FALSE(monitor->IsPeerRelayed(1));

  // No direct endpoint at all: the driver is never handed an empty one and the site stays relayed.
  SiteConfig bare = Site(2, "K2");
  bare.Endpoint = "";
  AddAndSettle(bare);
  pm->RelayPeer(2, "198.51.100.9", 0);
  rec.Take();
  // An Error is expected here: with no endpoint given and none stored, UnRelayPeer gives up before
  // resolving or calling the driver.
  EXPECT_TRUE(pm->UnRelayPeer(2, ""));
  EXPECT_THAT(rec.Take(), IsEmpty());
  EXPECT_TRUE(monitor->IsPeerRelayed(2));
}

TEST_F(FailoverTest, RefusedSwitchLeavesTheRecordOnThePathWireGuardUses) {
  AddAndSettle(Site(1, "K1"));
  pm->RelayPeer(1, "198.51.100.9", 0);
  driver->failEndpoint.insert("K1");

  pm->RelayPeer(1, "198.51.100.77", 0);
  EXPECT_EQ(Stored(1, &SiteConfig::RelayEndpoint), "198.51.100.9:21820");
  EXPECT_TRUE(monitor->IsPeerRelayed(1));

  Error err = pm->UnRelayPeer(1, "203.0.113.50:51820");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "endpoint update failed");
  EXPECT_EQ(Stored(1, &SiteConfig::Endpoint), "203.0.113.1:51820");
  EXPECT_TRUE(monitor->IsPeerRelayed(1));

  // A refused LAN switch leaves no LAN endpoint behind, so the next relay answer still applies.
  pm->LocalPeer(1, "192.168.1.5:51820");
  EXPECT_EQ(Stored(1, &SiteConfig::ActiveLocalEndpoint), "");
  driver->failEndpoint.clear();
  rec.Take();
  pm->RelayPeer(1, "198.51.100.77", 0);
  EXPECT_THAT(rec.Take(), ElementsAre("wg.UpdatePeerEndpoint K1 198.51.100.77:21820"));
}

TEST_F(FailoverTest, LanEndpointInUseIgnoresRelayAnswersUntilTheFallback) {
  SiteConfig s = Site(1, "K1");
  s.Endpoint = "site1.example";
  names["site1.example:51820"] = "198.51.100.1:51820";
  AddAndSettle(s);
  pm->RelayPeer(1, "198.51.100.9", 0);
  rec.Take();

  // Through the monitor's callbacks, as the path checks call them.
  auto [onSwitch, onFallback] = Callbacks();
  ASSERT_TRUE(onSwitch && onFallback);
  onSwitch(1, "192.168.1.5:51820");
  EXPECT_THAT(rec.Take(),
              ElementsAre("wg.UpdatePeerEndpoint K1 192.168.1.5:51820", "status.Local 1 192.168.1.5:51820 true"));
  EXPECT_TRUE(monitor->IsPeerRelayed(1)) << "the mark stays while the LAN endpoint is in use";

  // Both answers stop at the check for an active LAN endpoint, before the record or the driver is
  // touched, and the ignored unrelay still reports success.
  pm->RelayPeer(1, "198.51.100.77", 0);
  EXPECT_FALSE(pm->UnRelayPeer(1, "203.0.113.50:51820"));
  EXPECT_THAT(rec.Take(), IsEmpty());

  // The fallback lands on the direct path, resolved with 51820, whatever the site used before.
  onFallback(1);
  EXPECT_THAT(rec.Take(),
              ElementsAre("resolve site1.example:51820 via 127.0.0.1:5353",
                          "wg.UpdatePeerEndpoint K1 198.51.100.1:51820", "status.Local 1 198.51.100.1:51820 false"));
  // Unlike an unrelay without endpoint, the fallback stores the resolved address: UnLocalPeer
  // resolves the name first and passes the result to UnRelayPeer as a given endpoint, so the name
  // is replaced.
  EXPECT_EQ(Stored(1, &SiteConfig::Endpoint), "198.51.100.1:51820");
  EXPECT_EQ(Stored(1, &SiteConfig::ActiveLocalEndpoint), "");
  EXPECT_FALSE(monitor->IsPeerRelayed(1));
}

// The monitor has given the LAN endpoint up when it calls the fallback; a refused driver call must not
// leave it in the record, or every later relay answer would be ignored until the LAN answered again.
TEST_F(FailoverTest, RefusedLanFallbackLetsTheNextRelayAnswerApply) {
  AddAndSettle(Site(1, "K1"));
  auto [onSwitch, onFallback] = Callbacks();
  ASSERT_TRUE(onSwitch && onFallback);
  onSwitch(1, "192.168.1.5:51820");
  rec.Take();

  driver->failEndpoint.insert("K1");
  onFallback(1);
  EXPECT_THAT(rec.Take(),
              ElementsAre("resolve 203.0.113.1:51820 via 127.0.0.1:5353", "wg.UpdatePeerEndpoint K1 203.0.113.1:51820"))
      << "refused, and no LAN status is reported";
  // Cleared before the driver was asked and not put back on refusal, which is what lets the
  // RelayPeer call below get past its LAN check.
  EXPECT_EQ(Stored(1, &SiteConfig::ActiveLocalEndpoint), "");
  EXPECT_EQ(Stored(1, &SiteConfig::Endpoint), "203.0.113.1:51820");

  driver->failEndpoint.clear();
  pm->RelayPeer(1, "198.51.100.9", 0);
  EXPECT_THAT(rec.Take(), ElementsAre("wg.UpdatePeerEndpoint K1 198.51.100.9:21820"));
  EXPECT_TRUE(monitor->IsPeerRelayed(1));
  ASSERT_FALSE(pm->UnRelayPeer(1, "203.0.113.60:51820"));
  EXPECT_THAT(rec.Take(), ElementsAre("wg.UpdatePeerEndpoint K1 203.0.113.60:51820"));
  EXPECT_FALSE(monitor->IsPeerRelayed(1));
}

TEST_F(FailoverTest, FirstTestChoosesLanThenDirectThenRelay) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::vector<std::string> lans;
    bool lanAnswers, directAnswers;
    bool wantLocal, wantRelay;
    bool wantLanTest, wantDirectTest;
  } cases[] = {
      // clang-format off
      {"LAN wins even when direct fails", "203.0.113.1:51820", {"192.168.1.5:51820"}, true, false, true, false, true,
       true},
      {"direct answers", "203.0.113.1:51820", {"192.168.1.5:51820"}, false, true, false, false, true, true},
      {"nothing answers", "203.0.113.1:51820", {}, false, false, false, true, false, true},
      {"nothing to test", " ", {}, false, false, false, true, false, false},
  };
  // clang-format on
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends by destroying the manager, so each needs a new one; false leaves forced
    // relaying off, so the paths are really tested.
    Build(false);
    // The cases run as sites 11 to 14, so the counts below, taken by id, belong to one case.
    ++id;
    SiteConfig s = Site(id, "K" + std::to_string(id));
    // The blank endpoint of the last case is trimmed to nothing, so no direct test runs and, with
    // no LAN endpoints either, the outcome is a relay request.
    s.Endpoint = c.endpoint;
    s.LocalEndpoints = c.lans;
    if (c.lanAnswers) monitor->lanAnswers[id] = c.lans.front();
    if (c.directAnswers) monitor->directAnswers.insert(id);
    ASSERT_FALSE(pm->AddPeer(s));
    pm.reset();  // joins the first test
    auto calls = rec.Take();
    std::lock_guard lk(monitor->mu);
    EXPECT_EQ(std::count(monitor->rapidLocal.begin(), monitor->rapidLocal.end(), id), c.wantLanTest ? 1 : 0);
    EXPECT_EQ(std::count(monitor->rapidPeer.begin(), monitor->rapidPeer.end(), id), c.wantDirectTest ? 1 : 0);
    EXPECT_EQ(std::count(monitor->relayRequests.begin(), monitor->relayRequests.end(), id), c.wantRelay ? 1 : 0);
    // Looks for one exact entry, since adding the site records other calls too. Without LAN
    // endpoints the text ends in a space and matches nothing, because the driver is never handed
    // an empty endpoint.
    bool switched = std::find(calls.begin(), calls.end(),
                              "wg.UpdatePeerEndpoint K" + std::to_string(id) + " " +
                                  (c.lans.empty() ? "" : c.lans.front())) != calls.end();
    EXPECT_EQ(switched, c.wantLocal);
  }
}

TEST_F(FailoverTest, ForceRelayAsksAtOnceWithoutTesting) {
  Build(true);
  SiteConfig s = Site(1, "K1");
  s.LocalEndpoints = {"192.168.1.5:51820"};
  // The LAN would answer if it were asked, so the empty test lists below show that forced relaying
  // skips the tests rather than losing them.
  monitor->lanAnswers[1] = "192.168.1.5:51820";
  ASSERT_FALSE(pm->AddPeer(s));
  // Waits for the first test's worker; the relay request might otherwise still be on its way when
  // it is checked.
  pm.reset();
  std::lock_guard lk(monitor->mu);
  EXPECT_EQ(monitor->relayRequests, std::vector<int64_t>{1});
  EXPECT_TRUE(monitor->rapidLocal.empty());
  EXPECT_TRUE(monitor->rapidPeer.empty());
}

}  // namespace
}  // namespace tavren::peers
