/*
 * Drives a PeerManager through adds, updates, removals and failures, and checks the calls it makes
 * against an expected text form. The collaborators (WireGuard driver, routes, DNS, monitor,
 * status) write one line per call into the shared recorder rec; Take hands over the lines so far
 * and empties it, so a bare rec.Take() just discards setup noise. Where ElementsAre is used, the
 * order of calls is part of the expectation, while Contains checks a single call. Beside the
 * calls, the tests look at the manager's own bookkeeping: the stored record, the claimants of a
 * range in claim order, the owner whose peer carries it, and the number of sites counted on its
 * route. Failures are injected through the fakes' fail fields, by key or by count.
 */
#include "daemon/internal/peers/peer_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/peer_manager_test_support.h"

namespace tavren::peers {
namespace {

// The whole order of an add is fixed here: resolve the endpoint, configure WireGuard, then DNS,
// routes, monitor and status. The steps that can fail the add come first, so a failure there has
// no names or routes to undo.
TEST_F(PeerManagerTest, AddPeerSequence) {
  SiteConfig s = Site(1, "K1", {"10.1.0.0/16"});
  s.Endpoint = "site1.example";
  s.LocalEndpoints = {"192.168.1.10:51820"};
  s.Aliases = {{"db.site1", "10.1.0.5"}, {"bad", "not-an-ip"}};
  // The endpoint was given without a port, so the lookup is expected under the name with 51820
  // appended.
  names["site1.example:51820"] = "198.51.100.1:51820";

  ASSERT_FALSE(pm->AddPeer(s));
  EXPECT_THAT(
      rec.Take(),
      ElementsAre("resolve site1.example:51820 via 127.0.0.1:5353",  //
                  "wg.ConfigurePeer K1 ep=198.51.100.1:51820 allowed=100.64.1.1/32,10.1.0.0/16,10.1.0.5/32 ka=0",
                  "dns.Add db.site1 10.1.0.5 1", "route.AddServer 100.64.1.1/32 utun7 100.64.0.9",
                  "route.AddRoutes 10.1.0.0/16 utun7 100.64.0.9",
                  "mon.AddPeer 1 100.64.1.1:9001 site1.example [192.168.1.10:51820] [100.64.1.1]",
                  "status.Add 1 site1 false 0 site1.example false false"));
  auto stored = pm->GetPeer(1);
  ASSERT_TRUE(stored);
  EXPECT_THAT(stored->AllowedIps, ElementsAre("100.64.1.1/32", "10.1.0.0/16", "10.1.0.5/32"));
  EXPECT_EQ(pm->GetAllPeers().size(), 1u);
}

// A site with an empty key is accepted, but only its aliases take effect. It gets no stored record
// and no claim on its subnets, so it can't block another site from owning them.
TEST_F(PeerManagerTest, SiteWithoutKeyOnlyRegistersItsNames) {
  SiteConfig s = Site(4, "", {"10.4.0.0/16"});
  s.Aliases = {{"app.site4", "10.4.0.1"}};
  ASSERT_FALSE(pm->AddPeer(s));
  EXPECT_THAT(rec.Take(), ElementsAre("dns.Add app.site4 10.4.0.1 4"));
  EXPECT_FALSE(pm->GetPeer(4));
  EXPECT_THAT(pm->GetAllPeers(), IsEmpty());
  EXPECT_FALSE(pm->AllowedIPOwner("10.4.0.0/16"));
}

TEST_F(PeerManagerTest, EndpointChoiceAndServerAddressForms) {
  // A server address with a prefix stays as route and range; WireGuard gets the host alone.
  SiteConfig s = Site(2, "K2");
  s.ServerIP = "100.64.2.7/24";
  // With no endpoint there is nothing to resolve, so no resolve line is expected and WireGuard is
  // configured with an empty ep.
  s.Endpoint = "";
  ASSERT_FALSE(pm->AddPeer(s));
  EXPECT_THAT(rec.Take(),
              ElementsAre("wg.ConfigurePeer K2 ep= allowed=100.64.2.7/32,100.64.2.0/24 ka=0",
                          "route.AddServer 100.64.2.7/24 utun7 100.64.0.9",
                          "mon.AddPeer 2 100.64.2.7:9001  [] [100.64.2.7]", "status.Add 2 site2 false 0  false false"));

  // Force relay: the relay endpoint (a name without port) is resolved with 21820.
  Build(true);
  EXPECT_THAT(rec.Take(), IsEmpty());
  SiteConfig r = Site(3, "K3");
  r.RelayEndpoint = "relay.example";
  names["relay.example:21820"] = "198.51.100.9:21820";
  ASSERT_FALSE(pm->AddPeer(r));
  EXPECT_THAT(rec.Take(), Contains("wg.ConfigurePeer K3 ep=198.51.100.9:21820 allowed=100.64.1.3/32 ka=0"));

  // The monitor's relayed mark alone selects the relay too; an unresolvable name fails the add and
  // leaves nothing behind.
  Build(false);
  monitor->relayed.insert(5);
  SiteConfig m = Site(5, "K5", {"10.5.0.0/16"});
  m.RelayEndpoint = "nowhere.example";
  Error err = pm->AddPeer(m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to resolve endpoint for site 5: no such host");
  // The lookup is the only call made: it runs before WireGuard, DNS and routes are touched.
  EXPECT_THAT(rec.Take(), ElementsAre("resolve nowhere.example:21820 via 127.0.0.1:5353"));
  EXPECT_FALSE(pm->GetPeer(5));
  EXPECT_FALSE(pm->AllowedIPOwner("10.5.0.0/16"));
}

// Name lookups can take long, so they must not block readers. The resolver callback starts a
// GetAllPeers on another thread and waits for it while the lookup is still in progress; if the
// manager held its write lock there, the wait would run out after five seconds and the test would
// fail.
TEST_F(PeerManagerTest, NameResolutionRunsWithoutTheWriteLock) {
  SiteConfig s = Site(1, "K1");
  s.Endpoint = "slow.example";
  names["slow.example:51820"] = "198.51.100.1:51820";
  bool readerGotIn = false;
  // Kept beyond the resolution, so that a reader stuck behind the lock ends after the operation.
  std::vector<std::future<size_t>> readers;
  onResolve = [&] {
    // A reader on another task must get through while the name is being resolved.
    readers.push_back(std::async(std::launch::async, [&] { return pm->GetAllPeers().size(); }));
    readerGotIn = readers.back().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  ASSERT_FALSE(pm->AddPeer(s));
  EXPECT_TRUE(readerGotIn);

  // The same for an update.
  readerGotIn = false;
  s.Endpoint = "slow.example";
  s.PublicKey = K("K1b");
  ASSERT_FALSE(pm->UpdatePeer(s));
  EXPECT_TRUE(readerGotIn);
}

// WireGuard assigns an allowed range to one peer at a time, so giving it to a second peer would
// take it from the first. Hence only the earliest claimant carries a shared range, while the route
// count follows every site that has it: two sites give one owner, one route and a count of 2.
TEST_F(PeerManagerTest, SharedSubnetOneRouteOwnerPromotionAndLastRemoval) {
  ASSERT_FALSE(pm->AddPeer(Site(1, "K1", {"10.9.0.0/16"})));
  rec.Take();
  ASSERT_FALSE(pm->AddPeer(Site(2, "K2", {"10.9.0.0/16"})));
  auto calls = rec.Take();
  // The second claimant does not carry the range and no second route is added.
  EXPECT_THAT(calls, Contains("wg.ConfigurePeer K2 ep=203.0.113.2:51820 allowed=100.64.1.2/32 ka=0"));
  EXPECT_THAT(calls, Not(Contains(::testing::StartsWith("route.AddRoutes"))));
  EXPECT_EQ(pm->AllowedIPOwner("10.9.0.0/16"), 1);
  EXPECT_EQ(pm->SubnetRefCount("10.9.0.0/16"), 2);

  // The old peer leaves WireGuard before the range is given to K2. The count only drops from 2 to
  // 1, so the subnet route stays and no route.RemoveRoutes line is expected.
  ASSERT_FALSE(pm->RemovePeer(1));
  EXPECT_THAT(rec.Take(), ElementsAre("wg.RemovePeer K1",  //
                                      "route.RemoveServer 100.64.1.1/32 utun7 100.64.0.9",
                                      // the promoted site keeps its endpoint and gains the range
                                      "wg.ConfigurePeer K2 ep= allowed=100.64.1.2/32,10.9.0.0/16 ka=0",
                                      "mon.RemovePeer 1", "status.Remove 1"));
  EXPECT_EQ(pm->AllowedIPOwner("10.9.0.0/16"), 2);
  EXPECT_EQ(pm->SubnetRefCount("10.9.0.0/16"), 1);

  // Now the count goes from 1 to 0, and only this last removal takes the route away.
  ASSERT_FALSE(pm->RemovePeer(2));
  EXPECT_THAT(rec.Take(), ElementsAre("wg.RemovePeer K2", "route.RemoveServer 100.64.1.2/32 utun7 100.64.0.9",
                                      "route.RemoveRoutes 10.9.0.0/16 utun7", "mon.RemovePeer 2", "status.Remove 2"));
  EXPECT_FALSE(pm->AllowedIPOwner("10.9.0.0/16"));
  EXPECT_THAT(pm->AllowedIPClaimants("10.9.0.0/16"), IsEmpty());
  EXPECT_EQ(pm->SubnetRefCount("10.9.0.0/16"), 0);

  EXPECT_EQ(pm->RemovePeer(2).message(), "peer with site ID 2 not found");
}

TEST_F(PeerManagerTest, PromotionFollowsClaimOrder) {
  for (int id : {5, 9, 3}) ASSERT_FALSE(pm->AddPeer(Site(id, "K" + std::to_string(id), {"10.7.0.0/16"})));
  EXPECT_THAT(pm->AllowedIPClaimants("10.7.0.0/16"), ElementsAre(5, 9, 3));
  ASSERT_FALSE(pm->RemovePeer(5));
  EXPECT_EQ(pm->AllowedIPOwner("10.7.0.0/16"), 9);  // the earliest remaining claimant, not the lowest id
  // Site 3 is a claimant but not the owner, so its removal promotes nobody.
  ASSERT_FALSE(pm->RemovePeer(3));
  EXPECT_EQ(pm->AllowedIPOwner("10.7.0.0/16"), 9);
}

TEST_F(PeerManagerTest, RangesAreComparedAsNetworks) {
  ASSERT_FALSE(pm->AddPeer(Site(1, "K1", {"10.0.0.1/24"})));
  ASSERT_FALSE(pm->AddPeer(Site(2, "K2", {"10.0.0.9/24"})));
  auto calls = rec.Take();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("route.AddRoutes", 0) == 0; }), 1);
  EXPECT_THAT(calls, Contains("route.AddRoutes 10.0.0.0/24 utun7 100.64.0.9"));
  EXPECT_THAT(calls, Contains("wg.ConfigurePeer K2 ep=203.0.113.2:51820 allowed=100.64.1.2/32 ka=0"));
  EXPECT_THAT(pm->AllowedIPClaimants("10.0.0.0/24"), ElementsAre(1, 2));

  // Renaming a subnet as the data-update message does (add the new text, remove the old) keeps it.
  ASSERT_FALSE(pm->AddRemoteSubnet(1, "10.0.0.0/24"));
  ASSERT_FALSE(pm->RemoveRemoteSubnet(1, "10.0.0.1/24"));
  EXPECT_THAT(pm->GetPeer(1)->RemoteSubnets, ElementsAre("10.0.0.0/24"));
  EXPECT_EQ(pm->AllowedIPOwner("10.0.0.0/24"), 1);
  EXPECT_EQ(pm->SubnetRefCount("10.0.0.0/24"), 2);
  // Removal written differently from the listed text still finds the network.
  rec.Take();
  ASSERT_FALSE(pm->RemoveRemoteSubnet(2, "10.0.0.7/24"));
  EXPECT_THAT(pm->GetPeer(2)->RemoteSubnets, IsEmpty());
  EXPECT_EQ(pm->SubnetRefCount("10.0.0.0/24"), 1);
  EXPECT_THAT(rec.Take(), ElementsAre("wg.ReplaceAllowedIPs K2 100.64.1.2/32"));
}

// Claims are taken before WireGuard is configured, since they decide the allowed list. When that
// call fails they must be given back, or site 2 would count as second claimant and its peer would
// be configured without the range.
TEST_F(PeerManagerTest, FailedAddReleasesItsClaims) {
  driver->failConfigure.insert("K1");
  EXPECT_TRUE(pm->AddPeer(Site(1, "K1", {"10.3.0.0/16"})));
  EXPECT_FALSE(pm->GetPeer(1));
  EXPECT_FALSE(pm->AllowedIPOwner("10.3.0.0/16"));
  EXPECT_THAT(pm->AllowedIPClaimants("10.3.0.0/16"), IsEmpty());
  EXPECT_THAT(rec.Take(), Not(Contains(::testing::StartsWith("route."))));

  // A site added afterwards owns and carries the range.
  ASSERT_FALSE(pm->AddPeer(Site(2, "K2", {"10.3.0.0/16"})));
  EXPECT_THAT(rec.Take(), Contains("wg.ConfigurePeer K2 ep=203.0.113.2:51820 allowed=100.64.1.2/32,10.3.0.0/16 ka=0"));
  EXPECT_EQ(pm->AllowedIPOwner("10.3.0.0/16"), 2);
}

TEST_F(PeerManagerTest, FailedRouteAddIsNotCountedAndIsRetried) {
  // The value is the number of route additions that will fail; the following one succeeds again.
  routes->failAddRoutes = 1;
  ASSERT_FALSE(pm->AddPeer(Site(1, "K1", {"10.6.0.0/16"})));  // the add goes on
  EXPECT_EQ(pm->SubnetRefCount("10.6.0.0/16"), 0);

  // The next site with the subnet tries the route again.
  rec.Take();
  ASSERT_FALSE(pm->AddPeer(Site(2, "K2", {"10.6.0.0/16"})));
  EXPECT_THAT(rec.Take(), Contains("route.AddRoutes 10.6.0.0/16 utun7 100.64.0.9"));
  EXPECT_EQ(pm->SubnetRefCount("10.6.0.0/16"), 1);

  // Removing the site whose route failed does not take away the other site's route.
  ASSERT_FALSE(pm->RemovePeer(1));
  EXPECT_THAT(rec.Take(), Not(Contains(::testing::StartsWith("route.RemoveRoutes"))));
  EXPECT_EQ(pm->SubnetRefCount("10.6.0.0/16"), 1);

  // A site alone with a failed route gets it on its next update or subnet message.
  routes->failAddRoutes = 1;
  // Unlike AddPeer, which carries on when a route fails, adding a single subnet reports the
  // failure to the caller.
  EXPECT_TRUE(pm->AddRemoteSubnet(2, "10.8.0.0/16"));
  EXPECT_EQ(pm->SubnetRefCount("10.8.0.0/16"), 0);
  ASSERT_FALSE(pm->AddRemoteSubnet(2, "10.8.0.0/16"));
  EXPECT_EQ(pm->SubnetRefCount("10.8.0.0/16"), 1);
}

// Names are recorded per site, so two sites may hold the same name and address. Withdrawing one
// site's record must leave the name resolving as long as the other site's record exists.
TEST_F(PeerManagerTest, RemovingASiteKeepsAnotherSitesRecordOfTheSameName) {
  SiteConfig a = Site(1, "K1");
  a.Aliases = {{"shared.corp", "10.50.0.1"}};
  SiteConfig b = Site(2, "K2");
  b.Aliases = {{"shared.corp", "10.50.0.1"}};
  ASSERT_FALSE(pm->AddPeer(a));
  ASSERT_FALSE(pm->AddPeer(b));
  rec.Take();
  ASSERT_FALSE(pm->RemovePeer(1));
  EXPECT_THAT(rec.Take(), Contains("dns.RemoveForSite shared.corp 10.50.0.1 1"));
  EXPECT_TRUE(dns->Resolves("shared.corp"));
  // Site 2 now carries the alias address.
  EXPECT_EQ(pm->AllowedIPOwner("10.50.0.1/32"), 2);

  // An update that drops the alias withdraws only that site's record too.
  ASSERT_FALSE(pm->AddPeer(a));
  SiteConfig b2 = b;
  b2.Aliases.clear();
  ASSERT_FALSE(pm->UpdatePeer(b2));
  EXPECT_TRUE(dns->Resolves("shared.corp"));
  ASSERT_FALSE(pm->RemoveAlias(1, "shared.corp"));
  EXPECT_FALSE(dns->Resolves("shared.corp"));
}

TEST_F(PeerManagerTest, UpdatePeerWithNewKey) {
  SiteConfig s = Site(1, "K1", {"10.1.0.0/16"});
  ASSERT_FALSE(pm->AddPeer(s));
  rec.Take();

  // Same key: the peer stays.
  s.Endpoint = "203.0.113.100:4000";
  ASSERT_FALSE(pm->UpdatePeer(s));
  EXPECT_THAT(rec.Take(), Not(Contains(::testing::StartsWith("wg.RemovePeer"))));

  s.PublicKey = K("K1new");
  s.RemoteSubnets = {"10.2.0.0/16"};
  ASSERT_FALSE(pm->UpdatePeer(s));
  // The new key is configured before the old peer is removed, so a refusal by WireGuard leaves the
  // old peer working. The server address is unchanged and its route isn't touched; the monitor is
  // told about new endpoints instead of being given the peer again.
  EXPECT_THAT(
      rec.Take(),
      ElementsAre("resolve 203.0.113.100:4000 via 127.0.0.1:5353",  //
                  "wg.ConfigurePeer K1new ep=203.0.113.100:4000 allowed=100.64.1.1/32,10.2.0.0/16 ka=0",
                  "wg.RemovePeer K1", "route.RemoveRoutes 10.1.0.0/16 utun7",
                  "route.AddRoutes 10.2.0.0/16 utun7 100.64.0.9", "mon.UpdateHolepunchEndpoint 1 203.0.113.100:4000",
                  "mon.UpdateLocalEndpoints 1 []", "mon.UpdatePeerEndpoint 1 100.64.1.1:9001 [100.64.1.1]"));
  EXPECT_EQ(N(pm->GetPeer(1)->PublicKey), "K1new");
  EXPECT_FALSE(pm->AllowedIPOwner("10.1.0.0/16"));

  // A failing update keeps the stored record and its claims.
  driver->failConfigure.insert("K1other");
  SiteConfig bad = s;
  bad.PublicKey = K("K1other");
  bad.RemoteSubnets = {"10.3.0.0/16"};
  EXPECT_TRUE(pm->UpdatePeer(bad));
  EXPECT_EQ(N(pm->GetPeer(1)->PublicKey), "K1new");
  EXPECT_EQ(pm->AllowedIPOwner("10.2.0.0/16"), 1);
  EXPECT_FALSE(pm->AllowedIPOwner("10.3.0.0/16"));

  EXPECT_EQ(pm->UpdatePeer(Site(8, "K8")).message(), "peer with site ID 8 not found");
}

// A repeated add of a stored site must leave the count at 1. With a count of 2, the single removal
// would only bring it down to 1 and the route would stay behind.
TEST_F(PeerManagerTest, AddingAStoredSiteAgainDoesNotCountItTwice) {
  ASSERT_FALSE(pm->AddPeer(Site(1, "K1", {"10.1.0.0/16"})));
  ASSERT_FALSE(pm->AddPeer(Site(1, "K1", {"10.1.0.0/16"})));
  EXPECT_EQ(pm->SubnetRefCount("10.1.0.0/16"), 1);
  rec.Take();
  ASSERT_FALSE(pm->RemovePeer(1));
  EXPECT_THAT(rec.Take(), Contains("route.RemoveRoutes 10.1.0.0/16 utun7"));
}

TEST_F(PeerManagerTest, SubnetsAndAliasesOfAStoredSite) {
  ASSERT_FALSE(pm->AddPeer(Site(1, "K1")));
  ASSERT_FALSE(pm->AddPeer(Site(2, "K2")));
  rec.Take();

  // Unlisted subnet or alias: nothing happens.
  ASSERT_FALSE(pm->RemoveRemoteSubnet(1, "10.99.0.0/16"));
  ASSERT_FALSE(pm->RemoveAlias(1, "nothing"));
  EXPECT_THAT(rec.Take(), IsEmpty());

  ASSERT_FALSE(pm->AddRemoteSubnet(1, "10.1.0.0/16"));
  ASSERT_FALSE(pm->AddAlias(2, "web", "10.1.0.8"));
  ASSERT_FALSE(pm->AddAlias(1, "web", "10.1.0.8"));  // second claimant: no WireGuard change
  EXPECT_THAT(rec.Take(),
              ElementsAre("wg.AddAllowedIP K1 10.1.0.0/16", "route.AddRoutes 10.1.0.0/16 utun7 100.64.0.9",
                          "wg.AddAllowedIP K2 10.1.0.8/32", "dns.Add web 10.1.0.8 2", "dns.Add web 10.1.0.8 1"));

  // Withdrawing the owner's alias hands the address to the other claimant.
  ASSERT_FALSE(pm->RemoveAlias(2, "web"));
  // K2's list is rewritten without the address before K1 receives it, so the address is never
  // wanted by two peers at once. DNS follows only after both WireGuard changes.
  EXPECT_THAT(rec.Take(), ElementsAre("wg.ReplaceAllowedIPs K2 100.64.1.2/32", "wg.AddAllowedIP K1 10.1.0.8/32",
                                      "dns.RemoveForSite web 10.1.0.8 2"));
  EXPECT_EQ(pm->AllowedIPOwner("10.1.0.8/32"), 1);

  ASSERT_FALSE(pm->RemoveRemoteSubnet(1, "10.1.0.0/16"));
  EXPECT_THAT(rec.Take(),
              ElementsAre("wg.ReplaceAllowedIPs K1 100.64.1.1/32,10.1.0.8/32", "route.RemoveRoutes 10.1.0.0/16 utun7"));

  // The site is looked up before the subnet is parsed: "x" is no network, yet the error is about
  // the missing site.
  EXPECT_EQ(pm->AddRemoteSubnet(3, "x").message(), "peer with site ID 3 not found");
  EXPECT_EQ(pm->AddAlias(3, "a", "1.1.1.1").message(), "peer with site ID 3 not found");
}

TEST_F(PeerManagerTest, KeepaliveForwardersAndClose) {
  EXPECT_THAT(pm->UpdateAllPeersPersistentKeepalive(0), IsEmpty());
  ASSERT_FALSE(pm->AddPeer(Site(1, "K1", {"10.1.0.0/16"})));
  EXPECT_THAT(rec.Take(), Contains(::testing::HasSubstr("wg.ConfigurePeer K1 ep=203.0.113.1:51820")));

  // This one entry makes both the keepalive update and the later removal fail for K2.
  driver->failRemove.insert("K2");
  ASSERT_FALSE(pm->AddPeer(Site(2, "K2", {"10.2.0.0/16"})));
  rec.Take();
  // A failure for one peer is returned under its site ID and doesn't undo the setting: the new
  // interval is stored all the same.
  auto failures = pm->UpdateAllPeersPersistentKeepalive(5);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures.count(2));
  EXPECT_EQ(pm->PersistentKeepalive(), 5);
  EXPECT_THAT(rec.Take(), ElementsAre("wg.UpdatePersistentKeepalive K1 5", "wg.UpdatePersistentKeepalive K2 5"));

  // A failing WireGuard removal changes nothing else.
  EXPECT_TRUE(pm->RemovePeer(2));
  EXPECT_THAT(rec.Take(), ElementsAre("wg.RemovePeer K2"));
  EXPECT_TRUE(pm->GetPeer(2));

  pm->Start();
  pm->SetRelay("10.0.0.1", "100.64.0.1");
  pm->ClearRelay();
  pm->SetPublicDNS({"127.0.0.2"});
  EXPECT_FALSE(pm->TriggerProbe(async::Context::Background()));
  EXPECT_THAT(rec.Take(), ElementsAre("mon.Start", "mon.SetRelay 10.0.0.1 100.64.0.1", "mon.ClearRelay",
                                      "mon.SetPublicDNS 127.0.0.2", "mon.TriggerProbe"));

  // Close takes the subnet routes away in one call for both sites and sends no wg.RemovePeer
  // lines. Afterwards the monitor is gone, so a second Close and a TriggerProbe do nothing and
  // report no error.
  pm->Close();
  EXPECT_THAT(rec.Take(), ElementsAre("route.RemoveServer 100.64.1.1/32 utun7 100.64.0.9",
                                      "route.RemoveServer 100.64.1.2/32 utun7 100.64.0.9",
                                      "route.RemoveRoutes 10.1.0.0/16,10.2.0.0/16 utun7", "mon.Close"));
  EXPECT_THAT(pm->GetAllPeers(), IsEmpty());
  EXPECT_FALSE(pm->GetPeerMonitor());
  pm->Close();
  EXPECT_FALSE(pm->TriggerProbe(async::Context::Background()));
  EXPECT_THAT(rec.Take(), IsEmpty());
}

// Four threads add and remove sites that share a range. Whatever the interleaving, each time the
// count leaves 0 a route is added and each time it returns to 0 one is removed, so the two kinds
// of call must balance at the end.
TEST_F(PeerManagerTest, ConcurrentSitesSharingARangeLeaveNoRouteBehind) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        // The thread number times 100 keeps the IDs apart: thread 0 uses 0 to 49, thread 3 uses
        // 300 to 349. ID 0 is thus an ordinary site too.
        int id = t * 100 + i;
        SiteConfig s = Site(id, "K" + std::to_string(id), {"10.20.0.0/16", "10.20.0.1/16"});
        s.Endpoint = "198.51.100.1";
        // Splitting the ID over two octets gives each site its own address, for example 349
        // becomes 100.64.1.93.
        s.ServerIP = "100.64." + std::to_string(id / 256) + "." + std::to_string(id % 256);
        EXPECT_FALSE(pm->AddPeer(s));
        EXPECT_TRUE(pm->GetPeer(id));
        if (i % 2) {
          EXPECT_FALSE(pm->AddRemoteSubnet(id, "10.21.0.0/16"));
        }
        EXPECT_FALSE(pm->RemovePeer(id));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto calls = rec.Take();
  auto count = [&](const char* prefix) {
    return std::count_if(calls.begin(), calls.end(), [&](auto& c) { return c.rfind(prefix, 0) == 0; });
  };
  EXPECT_GT(count("route.AddRoutes"), 0);
  EXPECT_EQ(count("route.AddRoutes"), count("route.RemoveRoutes"));
  EXPECT_EQ(pm->SubnetRefCount("10.20.0.0/16"), 0);
  EXPECT_FALSE(pm->AllowedIPOwner("10.20.0.0/16"));
  EXPECT_THAT(pm->GetAllPeers(), IsEmpty());
}

// The setting must reach the monitor while the manager is being built, before any call to Start. A
// separate recorder is used so that only this manager's calls are seen.
TEST_F(PeerManagerTest, ForceRelayIsPassedToTheMonitor) {
  Recorder r2;
  PeerManagerConfig c;
  c.WgDriver = driver;
  auto m = std::make_shared<FakeMonitor>(r2);
  c.NewMonitor = [m](const MonitorParams&) { return m; };
  c.ForceRelay = true;
  auto p = PeerManager::NewPeerManager(std::move(c));
  EXPECT_THAT(r2.Take(), ElementsAre("mon.SetForceRelay true"));
}

}  // namespace
}  // namespace tavren::peers

namespace tavren::peers {
namespace {

// The ERROR lines logged since the last call.
std::vector<std::string> TakeErrorLines() {
  std::vector<std::string> out;
  for (const auto& e : logger::GetRecentLogs(1000, "error")) out.push_back(e.Message);
  // Clearing here means that the next call returns only newer lines; tests also call this function
  // first to drop what earlier steps logged.
  logger::ClearLogs();
  return out;
}

// Tells whether some line contains the text. Callers pass item names with their quotation marks,
// so a name that is part of a longer one doesn't match, and a leading space stays visible.
bool Names(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST_F(PeerManagerTest, BadSubnetsAndAliasesAreRefusedAloneWithAnErrorLine) {
  TakeErrorLines();
  // Only the first subnet is usable. The others are default ranges, loopback, link-local and
  // multicast ranges, a range covering half of IPv4, and texts with a leading space or a
  // zero-padded prefix length. Each is dropped by itself and the site is still added.
  SiteConfig s = Site(1, "K1",
                      {"10.1.0.0/16", "0.0.0.0/0", "127.0.0.0/8", " 10.2.0.0/16", "10.3.0.0/08", "::/0",
                       "169.254.0.0/16", "224.0.0.0/4", "0.0.0.0/1"});
  s.Aliases = {{"db.site1", "10.1.0.5"}, {"bad.site1", "not-an-ip"}, {"v6.site1", "fd00::5"}, {"empty.site1", ""}};
  ASSERT_FALSE(pm->AddPeer(s));
  auto calls = rec.Take();
  EXPECT_THAT(calls,
              Contains("wg.ConfigurePeer K1 ep=203.0.113.1:51820 allowed=100.64.1.1/32,10.1.0.0/16,10.1.0.5/32 ka=0"));
  EXPECT_THAT(calls, Contains("route.AddRoutes 10.1.0.0/16 utun7 100.64.0.9"));
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("route.AddRoutes", 0) == 0; }), 1);
  EXPECT_TRUE(dns->Resolves("db.site1"));
  EXPECT_FALSE(dns->Resolves("bad.site1") || dns->Resolves("v6.site1") || dns->Resolves("empty.site1"));
  EXPECT_THAT(pm->GetPeer(1)->AllowedIps, ElementsAre("100.64.1.1/32", "10.1.0.0/16", "10.1.0.5/32"));
  auto errors = TakeErrorLines();
  for (const char* named :
       {"\"0.0.0.0/0\"", "\"127.0.0.0/8\"", "\" 10.2.0.0/16\"", "\"10.3.0.0/08\"", "\"::/0\"", "\"169.254.0.0/16\"",
        "\"224.0.0.0/4\"", "\"0.0.0.0/1\"", "\"bad.site1\"", "\"v6.site1\"", "\"empty.site1\""}) {
    EXPECT_TRUE(Names(errors, named)) << named;
  }
  EXPECT_FALSE(Names(errors, "\"db.site1\""));
}

// A bad subnet or alias costs only that item, but without a usable server address or key the site
// can't work, so all of it is refused. Not even its aliases are registered, in contrast to a site
// whose key is empty.
TEST_F(PeerManagerTest, UnusableServerAddressOrKeyRefusesTheWholeSiteAndChangesNothing) {
  // Each case spoils one field of an otherwise good site, so the refusal can only come from that
  // field.
  struct Case {
    const char* what;
    std::function<void(SiteConfig&)> spoil;
  } cases[] = {
      // clang-format off
      {"default server range", [](SiteConfig& s) { s.ServerIP = "0.0.0.0/0"; }},
      {"loopback server", [](SiteConfig& s) { s.ServerIP = "127.0.0.1"; }},
      {"server name", [](SiteConfig& s) { s.ServerIP = "server.example"; }},
      {"short key", [](SiteConfig& s) { s.PublicKey = "K1"; }},
      {"key with a line feed", [](SiteConfig& s) { s.PublicKey = K("K1") + "\n"; }},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SiteConfig s = Site(1, "K1", {"10.1.0.0/16"});
    s.Aliases = {{"db.site1", "10.1.0.5"}};
    c.spoil(s);
    TakeErrorLines();
    EXPECT_TRUE(pm->AddPeer(s));
    EXPECT_THAT(rec.Take(), IsEmpty());
    EXPECT_FALSE(pm->GetPeer(1));
    EXPECT_FALSE(dns->Resolves("db.site1"));
    EXPECT_TRUE(Names(TakeErrorLines(), "Refusing site 1"));
  }
}

TEST_F(PeerManagerTest, UpdateWithAnUnusableKeyKeepsTheWorkingPeer) {
  SiteConfig s = Site(1, "K1", {"10.1.0.0/16"});
  s.Aliases = {{"db.site1", "10.1.0.5"}};
  ASSERT_FALSE(pm->AddPeer(s));
  rec.Take();
  // "AAAA" is valid base64 but decodes to three bytes, while a WireGuard key has 32, so a check of
  // the alphabet alone would let it pass.
  for (const char* key : {"K1new", "", "AAAA", "not base64 at all!"}) {
    if (std::string(key).empty()) continue;  // an empty key is "no key yet", not a bad one
    SiteConfig bad = s;
    bad.PublicKey = key;
    bad.RemoteSubnets = {"10.9.0.0/16"};
    EXPECT_TRUE(pm->UpdatePeer(bad)) << key;
    // Not even a resolve line may appear: the key is checked before the endpoint is looked up.
    EXPECT_THAT(rec.Take(), IsEmpty()) << key;
    EXPECT_EQ(N(pm->GetPeer(1)->PublicKey), "K1");
    EXPECT_EQ(pm->AllowedIPOwner("10.1.0.0/16"), 1);
    EXPECT_FALSE(pm->AllowedIPOwner("10.9.0.0/16"));
    EXPECT_TRUE(dns->Resolves("db.site1"));
  }
}

TEST_F(PeerManagerTest, FailedOperationsLeaveEverythingAsItWas) {
  SiteConfig s = Site(1, "K1", {"10.1.0.0/16"});
  s.Aliases = {{"db.site1", "10.1.0.5"}};
  ASSERT_FALSE(pm->AddPeer(s));
  ASSERT_FALSE(pm->AddPeer(Site(2, "K2", {"10.1.0.0/16"})));
  // Copied by value, so later changes inside the manager can't alter what the record is compared
  // with.
  const SiteConfig stored = *pm->GetPeer(1);
  auto unchanged = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(*pm->GetPeer(1), stored);
    EXPECT_THAT(pm->AllowedIPClaimants("10.1.0.0/16"), ElementsAre(1, 2));
    EXPECT_EQ(pm->AllowedIPOwner("10.1.0.5/32"), 1);
    EXPECT_FALSE(pm->AllowedIPOwner("10.7.0.0/16"));
    EXPECT_FALSE(pm->AllowedIPOwner("10.7.0.9/32"));
    EXPECT_EQ(pm->SubnetRefCount("10.1.0.0/16"), 2);
    EXPECT_EQ(pm->SubnetRefCount("10.7.0.0/16"), 0);
    EXPECT_TRUE(dns->Resolves("db.site1"));
    EXPECT_FALSE(dns->Resolves("new.site1"));
  };
  rec.Take();

  // Refused before anything changes: nothing reaches any collaborator.
  for (const char* address : {"", "fd00::7", "not-an-ip", "127.0.0.1", "10.7.0.9/32"}) {
    EXPECT_TRUE(pm->AddAlias(1, "new.site1", address)) << address;
  }
  for (const char* subnet : {"0.0.0.0/0", "::/0", " 10.7.0.0/16", "10.7.0.0/016", "224.0.0.0/4", "127.0.0.0/8"}) {
    EXPECT_TRUE(pm->AddRemoteSubnet(1, subnet)) << subnet;
  }
  EXPECT_THAT(rec.Take(), IsEmpty());
  unchanged("refused items");

  // WireGuard refuses the change: record, claims and DNS stay, WireGuard gets its list back.
  driver->failAllowed.insert("K1");
  EXPECT_TRUE(pm->AddAlias(1, "new.site1", "10.7.0.9"));
  EXPECT_TRUE(pm->AddRemoteSubnet(1, "10.7.0.0/16"));
  EXPECT_TRUE(pm->RemoveAlias(1, "db.site1"));
  driver->failAllowed.clear();
  unchanged("WireGuard refused");

  // The route cannot be added: the subnet is withdrawn again.
  routes->failAddRoutes = 1;
  EXPECT_TRUE(pm->AddRemoteSubnet(1, "10.7.0.0/16"));
  unchanged("route refused");

  // An update WireGuard refuses: the old peer is never removed and the names stay.
  driver->failConfigure.insert("K1new");
  SiteConfig update = stored;
  update.PublicKey = K("K1new");
  update.RemoteSubnets = {"10.7.0.0/16"};
  update.Aliases = {{"new.site1", "10.7.0.9"}};
  rec.Take();
  EXPECT_TRUE(pm->UpdatePeer(update));
  auto calls = rec.Take();
  EXPECT_THAT(calls, Not(Contains("wg.RemovePeer K1")));
  EXPECT_THAT(calls, Not(Contains(::testing::StartsWith("dns."))));
  unchanged("update refused");

  // After all of that the site still takes a good change.
  ASSERT_FALSE(pm->AddRemoteSubnet(1, "10.7.0.0/16"));
  EXPECT_EQ(pm->AllowedIPOwner("10.7.0.0/16"), 1);
  EXPECT_EQ(pm->SubnetRefCount("10.7.0.0/16"), 1);
}

TEST_F(PeerManagerTest, SiteIdsAbove32BitsAreDifferentSites) {
  ASSERT_FALSE(pm->AddPeer(Site(1, "K1", {"10.1.0.0/16"})));
  // Built from site 1 so that it has the same server address and endpoint; only the key and the ID
  // tell the two apart.
  SiteConfig big = Site(1, "K9", {"10.1.0.0/16"});
  // This is 2^32 + 1, which would become 1 if the ID were cut to 32 bits anywhere, and the second
  // add would then replace the first site.
  big.SiteId = 4294967297;
  ASSERT_FALSE(pm->AddPeer(big));
  EXPECT_EQ(pm->GetAllPeers().size(), 2u);
  EXPECT_THAT(pm->AllowedIPClaimants("10.1.0.0/16"), ElementsAre(1, 4294967297));
  ASSERT_FALSE(pm->RemovePeer(1));
  EXPECT_EQ(pm->AllowedIPOwner("10.1.0.0/16"), 4294967297);
  EXPECT_EQ(N(pm->GetPeer(4294967297)->PublicKey), "K9");
}

}  // namespace
}  // namespace tavren::peers
