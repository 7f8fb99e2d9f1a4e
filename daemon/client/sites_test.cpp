// The site messages, the site data and "client/sync" against the real peer manager and hole-punch
// manager, with the fake channel on the fake clock and a recording of the driver and route calls.
#include "daemon/client/client_test_fixture.h"
#include "daemon/client/site_values.h"

namespace tavren::client {

// Reaches the client's internals for the tests. It stands outside the anonymous namespace because
// a type in there would be a different one from any that a class in a header could name as its
// friend.
struct ClientTestAccess {
  static std::shared_ptr<peers::PeerManager> PeerManager(Client& c) { return c.getPeerManager(); }
  static void DNSJIT(Client& c, int64_t siteId) { c.handleDNSJIT(siteId); }
  // The three views below are what the tests steer by: chains with a running peer-add sender,
  // chains with a running init sender, and the chain that each site asked for on demand is waiting
  // on.
  static std::set<std::string> Sends(Client& c) { return c.chains_.PeerAddChains(); }
  static std::set<std::string> Inits(Client& c) { return c.chains_.InitChains(); }
  static std::map<int64_t, std::string> Pending(Client& c) { return c.chains_.PendingSites(); }
};

namespace {

using ::testing::_;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using A = ClientTestAccess;

// A standard-Base64 key of 32 bytes.
std::string Key(char c) { return std::string(42, c) + "A="; }

// Fixture that turns driver and route calls into text lines in rec and log output into logLines,
// so that a test delivers a message and then compares plain strings. Tests call Connect first,
// since ch and the peer manager come from the run it starts.
class SitesTest : public ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    // The key is recorded whole here, while the other driver calls keep its first four characters.
    // Expectations therefore match the start of a ConfigurePeer line, "driver ConfigurePeer AAAA",
    // and whatever follows the key is the joined allowed IPs.
    ON_CALL(*driver, ConfigurePeer(_, _)).WillByDefault([this](const tunnel::WgPeerConfig& p, const tunnel::Key&) {
      rec.Add("driver ConfigurePeer " + p.PublicKey + " " + base::Join(p.AllowedIPs, ","));
      return Error();
    });
    ON_CALL(*driver, RemovePeer(_)).WillByDefault([this](const std::string& k) {
      rec.Add("driver RemovePeer " + k.substr(0, 4));
      return Error();
    });
    ON_CALL(*driver, UpdatePeerEndpoint(_, _)).WillByDefault([this](const std::string& k, const std::string& ep) {
      rec.Add("driver UpdatePeerEndpoint " + k.substr(0, 4) + " " + ep);
      return Error();
    });
    ON_CALL(*driver, ReplaceAllowedIPs(_, _))
        .WillByDefault([this](const std::string& k, const std::vector<std::string>& p) {
          rec.Add("driver ReplaceAllowedIPs " + k.substr(0, 4) + " " + base::Join(p, ","));
          return Error();
        });
    ON_CALL(*driver, AddAllowedIP(_, _)).WillByDefault([this](const std::string& k, const std::string& p) {
      rec.Add("driver AddAllowedIP " + k.substr(0, 4) + " " + p);
      return Error();
    });
    ON_CALL(*routes, RemoveRoutes(_, _)).WillByDefault([this](const std::vector<std::string>& p, const std::string&) {
      rec.Add("routes RemoveRoutes " + base::Join(p, ","));
      return Error();
    });
    // The level goes down to Debug because the tests look for progress lines as well as errors; a
    // higher threshold would hide such lines from the sink.
    logger::SetLevel(logger::LogLevel::Debug);
    // The sink gets a view of the line, so it stores a copy. It also captures this fixture, which
    // is why TearDown has to install another output before the fixture is destroyed.
    logger::SetOutput(logger::FuncOutput([this](std::string_view line) {
      std::lock_guard g(logMu);
      logLines.emplace_back(line);
      return Error();
    }));
  }
  void TearDown() override {
    // The base is torn down first, while the sink and logLines still exist, so lines logged during
    // the shutdown have somewhere to go. After that the logger is pointed away from this object.
    ConnectTest::TearDown();
    logger::SetOutput(logger::StdoutOutput());
  }

  // A registered run with the three sites of ConnectData.
  void Connect() {
    // Brings the run to the registered state in order: start, the channel's connect callback, then
    // the connect message with tunnel address 100.64.0.2. Sites 1 and 2 become peers with keys of
    // A's and B's; the third has no key and is not in the peer table.
    ch = StartRun(Config());
    ConnectCallback(ch);
    ch->Deliver("client/wg/connect", ConnectData("100.64.0.2/32", "100.96.128.0/24"));
    // A failed ASSERT leaves this helper but not the test that called it, as googletest implements
    // it with a plain return.
    ASSERT_TRUE(client->IsRegistered());
    // Drops what the connect itself recorded and logged, so that a test sees the effects of its
    // own messages alone.
    rec.Take();
    TakeLog();
  }

  std::vector<std::string> TakeLog() {
    std::lock_guard g(logMu);
    // Hands out the lines and leaves an empty vector behind under one lock, so a line logged
    // meanwhile lands in either this batch or the next and is not lost.
    return std::exchange(logLines, {});
  }
  // Whether a line holding the text was logged since the last TakeLog (which it ends).
  bool Logged(const std::string& text) {
    // The batch is gone whether or not the text is found. A test that wants two lines of the same
    // delivery must call TakeLog once and search the copy, as SiteDataChangesEachItemOnItsOwn
    // does.
    for (auto& l : TakeLog())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::shared_ptr<peers::PeerManager> PM() { return A::PeerManager(*client); }
  // Empty when the peer table has no such site, which is how the tests tell "added" from "asked
  // for" and from "registered without a key".
  std::optional<peers::SiteConfig> Site(int64_t id) { return PM()->GetPeer(id); }
  std::set<int64_t> SiteIds() {
    std::set<int64_t> out;
    for (auto& s : PM()->GetAllPeers()) out.insert(s.SiteId);
    return out;
  }
  // The "client/wg/server/peer/add" sends of one chain so far.
  size_t PeerAddSends(const std::string& chainId) {
    // The fake channel keeps what was sent since the run started, so this number only grows. Tests
    // compare it with an earlier count or with a running total.
    size_t n = 0;
    for (auto& s : ch->sent("client/wg/server/peer/add"))
      if (s.data["chainId"] == chainId) ++n;
    return n;
  }
  // Asks for a site on demand as a name lookup would; returns the chain it started.
  std::string LookUp(int64_t siteId) {
    // The lookup may start a request or find one waiting; both leave a pending mark whose chain is
    // returned. An empty string means that no mark exists for the site afterwards.
    A::DNSJIT(*client, siteId);
    auto p = A::Pending(*client);
    return p.count(siteId) ? p[siteId] : "";
  }
  // The relay endpoint is the same in each call, so a second handshake meets the relay that the
  // first one put into the rotation. An empty chainId leaves the field out of the message instead
  // of sending an empty text.
  static nlohmann::json Handshake(int64_t siteId, const std::string& chainId, uint16_t port = 0,
                                  const std::string& key = Key('R')) {
    nlohmann::json d = {{"siteId", siteId},
                        {"relay", {{"publicKey", key}, {"endpoint", "198.51.100.7"}, {"relayPort", port}}}};
    if (!chainId.empty()) d["chainId"] = chainId;
    return d;
  }
  static nlohmann::json NewSite(int64_t id, char key) {
    return {{"siteId", id},
            {"name", "s" + std::to_string(id)},
            {"publicKey", Key(key)},
            {"endpoint", "192.0.2." + std::to_string(id) + ":51820"},
            {"serverIP", "100.64.1." + std::to_string(id)}};
  }

  std::shared_ptr<FakeChannel> ch;
  // Guards logLines, which the log sink fills and TakeLog empties.
  std::mutex logMu;
  std::vector<std::string> logLines;
};

// "client/wg/peer/add" ends the senders of its chain (or, without one, every peer-add sender) and
// adds the site when it has a key.
TEST_F(SitesTest, PeerAddStopsItsChainAndAddsTheSite) {
  // One row is one shape of the add message with the senders expected to outlive it. The rows
  // share a run, so the end of the loop has to undo what a row started.
  struct Case {
    const char* name;
    bool withChain;
    bool withKey;
    bool wantAdded;
    bool otherSendRuns;  // the sender of another chain
    bool initRuns;       // the init sender of another site's lookup
  };
  const Case cases[] = {
      // clang-format off
      {"chain and key", true, true, true, true, true},
      {"no chain: every peer-add sender stops, no init sender", false, true, true, false, true},
      {"no key: nothing is added, the chain still ends", true, false, false, true, true},
  };
  // clang-format on
  Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts an init sender for site 4; the handshake below then replaces it with a peer-add
    // sender under the same chain.
    const std::string chain = LookUp(4);
    ASSERT_FALSE(chain.empty());
    ch->Deliver("client/wg/peer/holepunch/site/add", Handshake(4, chain));
    // The three known sites are sent along because a sync drops the ones it does not list. Site 5
    // is new, so the sync starts a peer-add sender under the chain "sync-5".
    ch->Deliver("client/sync", {{"sites",
                                 {ConnectData("", "")["sites"][0], ConnectData("", "")["sites"][1],
                                  ConnectData("", "")["sites"][2], NewSite(5, 'E')}}});
    // Site 6 stays at the init stage. Each row thus begins with two peer-add senders and one init
    // sender, which lets the checks tell "its own chain", "every peer-add sender" and "init
    // senders" apart.
    const std::string otherInit = LookUp(6);
    ASSERT_EQ(A::Sends(*client), (std::set<std::string>{chain, "sync-5"}));

    nlohmann::json add = NewSite(4, 'D');
    if (c.withChain) add["chainId"] = chain;
    if (!c.withKey) add.erase("publicKey");
    ch->Deliver("client/wg/peer/add", add);

    EXPECT_EQ(Site(4).has_value(), c.wantAdded);
    // Holds for all three rows: with a chainId the named chain ends, without one it falls with the
    // rest, and a missing key does not keep the request alive.
    EXPECT_FALSE(A::Sends(*client).count(chain));
    EXPECT_EQ(A::Sends(*client).count("sync-5") == 1, c.otherSendRuns);
    EXPECT_EQ(A::Inits(*client).count(otherInit) == 1, c.initRuns);
    if (!c.withKey) {
      EXPECT_TRUE(Logged("Skipping add-peer for site 4 (s4): no public key available"));
    }

    // Back to the start for the next case.
    ch->Deliver("client/wg/peer/remove", {{"siteId", 4}});
    // In the row without a chain this sender has already stopped. Cancelling an unknown chain
    // merely logs, so the same steps serve every row; the second cancel also ends the pending mark
    // of site 6, which lets the next lookup ask afresh.
    ch->Deliver("client/wg/peer/chain/cancel", {{"chainId", "sync-5"}});
    ch->Deliver("client/wg/peer/chain/cancel", {{"chainId", otherInit}});
    ASSERT_TRUE(A::Sends(*client).empty());
    ASSERT_TRUE(A::Inits(*client).empty());
  }
}

// A pending on-demand mark ends with its site's arrival and with its init sender's last send; a
// lookup after that asks again.
TEST_F(SitesTest, PendingMarkEndsWhenTheSiteArrivesOrTheRequestRunsOut) {
  // Walks one site through both ways a pending mark can end, comparing chain ids to tell a new
  // request from one still running.
  Connect();
  const std::string first = LookUp(4);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(LookUp(4), first) << "a burst of lookups asks once";
  EXPECT_EQ(ch->sent("client/wg/server/peer/init").size(), 1u);

  // The server adds the site without the handshake step: the mark and its request end.
  ch->Deliver("client/wg/peer/add", NewSite(4, 'D'));
  // The add carried no chainId, so the mark and the init sender were found by the site id. In the
  // test above, the init sender of a different site survives the same kind of message.
  EXPECT_TRUE(A::Pending(*client).empty());
  EXPECT_TRUE(A::Inits(*client).empty());
  ch->Deliver("client/wg/peer/remove", {{"siteId", 4}});
  const std::string second = LookUp(4);
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);

  // Unanswered: ten sends two seconds apart, then the sender has ended and a lookup asks again.
  for (int i = 0; i < 9; ++i) clock.Advance(2s);
  EXPECT_EQ(LookUp(4), second) << "still sending";
  clock.Advance(2s);
  // Counted before the lookup, so the one extra message is the immediate send of the new request.
  size_t inits = ch->sent("client/wg/server/peer/init").size();
  const std::string third = LookUp(4);
  EXPECT_NE(third, second);
  EXPECT_EQ(ch->sent("client/wg/server/peer/init").size(), inits + 1);
}

// Follows one chain through its life: lookup, handshake, repeated handshake and the server's add.
// The later parts send handshakes for a known site, with a bad relay key and without a chain.
TEST_F(SitesTest, HandshakeStartsThePeerAddRequestOfItsChain) {
  Connect();
  auto hp = client->getHolePunchManager();
  ASSERT_TRUE(hp);
  const std::string chain = LookUp(4);
  ch->Deliver("client/wg/peer/holepunch/site/add", Handshake(4, chain));
  // The request changes stage but keeps its chain id: the init sender and the pending mark are
  // gone, and a peer-add sender runs under the same name.
  EXPECT_FALSE(A::Inits(*client).count(chain));
  EXPECT_FALSE(A::Pending(*client).count(4));
  EXPECT_EQ(A::Sends(*client), std::set<std::string>{chain});
  EXPECT_EQ(PeerAddSends(chain), 1u) << "sent at once";
  auto relays = hp->GetRelays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].RelayPort, 21820) << "port 0 stands for 21820";
  EXPECT_EQ(relays[0].SiteIds, std::vector<int64_t>{4});

  // The same chain again: the first sender stops, only the second one runs.
  rec.Take();
  ch->Deliver("client/wg/peer/holepunch/site/add", Handshake(4, chain, 30000));
  // Stopping the old sender matters because both would use the same chain. If it went on, the
  // two-second step below would show two sends instead of one.
  EXPECT_EQ(ConnectTest::Matching(rec.Take(), "ws1 stop client/wg/server/peer/add").size(), 1u);
  // The repeated handshake asks for port 30000 and is ignored for a relay already known by its
  // endpoint. A sync behaves differently and does replace the values, see
  // SyncRelaysApplyChangedValues.
  EXPECT_EQ(hp->GetRelays()[0].RelayPort, 21820) << "a relay in the rotation keeps its own values";
  size_t before = PeerAddSends(chain);
  clock.Advance(2s);
  EXPECT_EQ(PeerAddSends(chain), before + 1);

  // The server's add under the chain ends it.
  ch->Deliver("client/wg/peer/add", [&] {
    auto d = NewSite(4, 'D');
    d["chainId"] = chain;
    return d;
  }());
  EXPECT_TRUE(A::Sends(*client).empty());
  EXPECT_TRUE(Site(4).has_value());

  // A site already present starts nothing.
  ch->Deliver("client/wg/peer/holepunch/site/add", Handshake(1, "c-present"));
  EXPECT_TRUE(Logged("Peer with site ID 1 already added"));
  EXPECT_TRUE(A::Sends(*client).empty());

  // A relay key that is no key: the relay is refused, the request still goes out.
  ch->Deliver("client/wg/peer/holepunch/site/add", Handshake(7, "c-badkey", 0, Key('K') + "\nx"));
  EXPECT_TRUE(Logged("field relay.publicKey"));
  EXPECT_EQ(hp->GetRelays().size(), 1u);
  EXPECT_EQ(A::Sends(*client), std::set<std::string>{"c-badkey"});

  // Without a chain: every init sender stops and the request gets a chain of its own.
  const std::string other = LookUp(8);
  ch->Deliver("client/wg/peer/holepunch/site/add", Handshake(9, ""));
  EXPECT_TRUE(A::Inits(*client).empty());
  EXPECT_TRUE(A::Pending(*client).empty());
  auto sends = A::Sends(*client);
  // That sender is still running from the step before. Taking it out of the copy leaves the new
  // request, whose chain id is generated and can be checked only by its form.
  sends.erase("c-badkey");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_TRUE(IsChainId(*sends.begin())) << *sends.begin();
  (void)other;
}

// Cancels a chain at each of its two stages, init and peer-add, and covers the two messages that
// match nothing: an empty chainId and an unknown one. Those two are told apart by their log lines.
TEST_F(SitesTest, CancelChainEndsEveryPartOfIt) {
  Connect();
  ch->Deliver("client/wg/peer/chain/cancel", {{"chainId", ""}});
  EXPECT_TRUE(Logged("Received cancel-chain message with no chainId"));

  const std::string init = LookUp(4);
  ch->Deliver("client/wg/peer/chain/cancel", {{"chainId", init}});
  EXPECT_TRUE(Logged("Cancelled chain " + init));
  EXPECT_TRUE(A::Inits(*client).empty());
  EXPECT_TRUE(A::Pending(*client).empty());

  // The chain "c2" comes from the server and not from a lookup, so a peer-add sender can be
  // cancelled without an earlier init stage.
  ch->Deliver("client/wg/peer/holepunch/site/add", Handshake(4, "c2"));
  ch->Deliver("client/wg/peer/chain/cancel", {{"chainId", "c2"}});
  EXPECT_TRUE(A::Sends(*client).empty());

  ch->Deliver("client/wg/peer/chain/cancel", {{"chainId", "nothing"}});
  EXPECT_TRUE(Logged("Cancel-chain: no active sender found for chain nothing"));
}

// A relay serves a set of sites. Removing a site takes its id out of each set, and a relay goes
// when its set becomes empty.
TEST_F(SitesTest, RemoveTakesTheSiteAndItsRelays) {
  Connect();
  auto hp = client->getHolePunchManager();
  // The first relay serves site 1 alone and must disappear; the second is shared and must stay
  // with {2}. The count in the log line, 1, covers the relay that went and not the one that
  // shrank.
  hp->AddRelay("198.51.100.1", 21820, Key('R'), {1});
  hp->AddRelay("198.51.100.2", 21820, Key('S'), {1, 2});
  ch->Deliver("client/wg/peer/remove", {{"siteId", 1}});
  EXPECT_THAT(rec.Take(), Contains("driver RemovePeer AAAA"));
  EXPECT_EQ(SiteIds(), std::set<int64_t>{2}) << "a key-less site is no peer of the table";
  auto relays = hp->GetRelays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].Endpoint, "198.51.100.2");
  EXPECT_EQ(relays[0].SiteIds, std::vector<int64_t>{2});
  EXPECT_TRUE(Logged("Removed 1 relays associated with peer 1 from hole punch rotation"));

  // Removing the site again fails in the peer manager, and the relay of site 2 must come through
  // that failure untouched.
  ch->Deliver("client/wg/peer/remove", {{"siteId", 1}});
  EXPECT_TRUE(Logged("Failed to remove peer"));
  EXPECT_EQ(hp->GetRelays().size(), 1u);
}

// The partial update: only present values change the stored site.
TEST_F(SitesTest, UpdateMergesOnlyWhatTheMessageCarries) {
  Connect();
  // The rows build on each other and on one stored site: the subnet set by the first stays until
  // the empty list clears it, and the endpoint ending in 77 is what the refused update must leave
  // in place.
  struct Case {
    const char* name;
    nlohmann::json data;
    std::vector<std::string> wantSubnets;
    std::string wantEndpoint;
    bool wantEndpointChangeLine;
    bool wantDriverCall;
  };
  const Case cases[] = {
      // clang-format off
      {"subnets set", {{"siteId", 1}, {"remoteSubnets", {"10.1.0.0/16"}}}, {"10.1.0.0/16"}, "192.0.2.1:51820", false, true},
      {"name only changes nothing", {{"siteId", 1}, {"name", "renamed"}}, {"10.1.0.0/16"}, "192.0.2.1:51820", false, false},
      {"absent list keeps, same endpoint punches nothing",
       {{"siteId", 1}, {"endpoint", "192.0.2.1:51820"}}, {"10.1.0.0/16"}, "192.0.2.1:51820", false, false},
      {"empty list clears", {{"siteId", 1}, {"remoteSubnets", nlohmann::json::array()}}, {}, "192.0.2.1:51820", false, true},
      {"new endpoint", {{"siteId", 1}, {"endpoint", "192.0.2.77:51820"}}, {}, "192.0.2.77:51820", true, true},
      {"endpoint with a line break is refused", {{"siteId", 1}, {"endpoint", "192.0.2.9:51820\nEndpoint=x"}}, {},
       "192.0.2.77:51820", false, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ch->Deliver("client/wg/peer/update", c.data);
    auto s = Site(1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->RemoteSubnets, c.wantSubnets);
    EXPECT_EQ(s->Endpoint, c.wantEndpoint);
    // The name is not part of the merge, so it remains "one" even after the row that sends
    // "renamed".
    EXPECT_EQ(s->Name, "one");
    // Logged empties the log for each row, so a line left by an earlier endpoint change cannot
    // satisfy a later one.
    EXPECT_EQ(Logged("Endpoint changed for site 1, triggering holepunch"), c.wantEndpointChangeLine);
    auto ev = rec.Take();
    // Rows with false make no statement about the driver; their recorded events are taken just to
    // keep them out of the next row.
    if (c.wantDriverCall) {
      EXPECT_FALSE(ConnectTest::Matching(ev, "driver").empty()) << ::testing::PrintToString(ev);
    }
  }
  ch->Deliver("client/wg/peer/update", {{"siteId", 99}});
  EXPECT_TRUE(Logged("Peer with site ID 99 not found"));
}

// Adds, updates and removes subnets and aliases of one site in three messages, each working on
// what the one before left. A refused item must not take its neighbours down with it.
TEST_F(SitesTest, SiteDataChangesEachItemOnItsOwn) {
  Connect();
  // The bad subnet and the bad alias sit in the middle of their lists, so the items after them
  // prove that processing goes on past a refusal.
  ch->Deliver("client/wg/peer/data/add", {{"siteId", 1},
                                          {"remoteSubnets", {"10.9.0.0/24", "0.0.0.0/0\nx", "10.7.0.0/24"}},
                                          {"aliases",
                                           {{{"alias", "db.corp"}, {"aliasAddress", "10.9.0.5"}},
                                            {{"alias", "bad\nname"}, {"aliasAddress", "10.9.0.6"}},
                                            {{"alias", "web.corp"}, {"aliasAddress", "10.9.0.7"}}}}});
  auto s = Site(1);
  EXPECT_EQ(s->RemoteSubnets, (std::vector<std::string>{"10.9.0.0/24", "10.7.0.0/24"}));
  EXPECT_EQ(s->Aliases, (std::vector<peers::Alias>{{"db.corp", "10.9.0.5"}, {"web.corp", "10.9.0.7"}}));
  auto log = TakeLog();
  EXPECT_THAT(log, Contains(HasSubstr("Failed to add allowed IP")));
  EXPECT_THAT(log, Contains(HasSubstr("Failed to add alias")));
  // The route carries the tunnel interface and, as its source, the run's own tunnel address from
  // Connect.
  EXPECT_THAT(rec.Take(), Contains("routes AddRoutesWithSource 10.9.0.0/24 utun7 100.64.0.2"));

  // A subnet and an alias named in both lists stay; a moved alias ends at its new address.
  ch->Deliver(
      "client/wg/peer/data/update",
      {{"siteId", 1},
       {"oldRemoteSubnets", {"10.9.0.0/24", "10.7.0.0/24"}},
       {"newRemoteSubnets", {"10.9.0.0/24", "10.8.0.0/24"}},
       {"oldAliases",
        {{{"alias", "db.corp"}, {"aliasAddress", "10.9.0.5"}}, {{"alias", "web.corp"}, {"aliasAddress", "10.9.0.7"}}}},
       {"newAliases",
        {{{"alias", "db.corp"}, {"aliasAddress", "10.9.0.5"}},
         {{"alias", "web.corp"}, {"aliasAddress", "10.9.0.8"}}}}});
  s = Site(1);
  // Compared as sets because the order after an update is not part of the rule. The aliases below
  // are read as first and last, which covers both once the size is confirmed to be 2.
  EXPECT_EQ(std::set<std::string>(s->RemoteSubnets.begin(), s->RemoteSubnets.end()),
            (std::set<std::string>{"10.9.0.0/24", "10.8.0.0/24"}));
  EXPECT_EQ(std::set<std::string>({s->Aliases[0].Alias + "=" + s->Aliases[0].AliasAddress,
                                   s->Aliases.back().Alias + "=" + s->Aliases.back().AliasAddress}),
            (std::set<std::string>{"db.corp=10.9.0.5", "web.corp=10.9.0.8"}));
  EXPECT_EQ(s->Aliases.size(), 2u);
  auto ev = rec.Take();
  EXPECT_THAT(ev, Contains("routes RemoveRoutes 10.7.0.0/24"));
  EXPECT_THAT(ev, Not(Contains("routes RemoveRoutes 10.9.0.0/24")));
  EXPECT_TRUE(Logged("Successfully updated remote subnets and aliases for peer 1"));

  // An alias is removed by its name alone; the message holds no address for it.
  ch->Deliver("client/wg/peer/data/remove",
              {{"siteId", 1}, {"remoteSubnets", {"10.8.0.0/24"}}, {"aliases", {{{"alias", "db.corp"}}}}});
  s = Site(1);
  EXPECT_EQ(s->RemoteSubnets, std::vector<std::string>{"10.9.0.0/24"});
  EXPECT_EQ(s->Aliases, (std::vector<peers::Alias>{{"web.corp", "10.9.0.8"}}));

  ch->Deliver("client/wg/peer/data/remove", {{"siteId", 42}, {"remoteSubnets", {"10.9.0.0/24"}}});
  EXPECT_TRUE(Logged("Peer 42 not found for removing remote subnets and aliases"));
}

// Sends a series of syncs that vary site 1 and reads from the log whether the client saw a
// difference. The rows are ordered: each compares with what the earlier ones stored.
TEST_F(SitesTest, SyncComparesSitesAsTheMergeWould) {
  Connect();
  auto base = ConnectData("", "")["sites"];
  // Changes a copy of the site list, so one row's subnets do not leak into the next. Index 0 is
  // site 1.
  auto withSubnets = [&](nlohmann::json subnets) {
    auto s = base;
    s[0]["remoteSubnets"] = subnets;
    return nlohmann::json{{"sites", s}};
  };
  // Stores the two subnets that the first rows are compared with; without this step even the row
  // "same list" would be an update.
  ch->Deliver("client/sync", withSubnets({"10.1.0.0/24", "10.2.0.0/24"}));
  EXPECT_TRUE(Logged("Sync: Updating peer for site 1"));
  struct Case {
    const char* name;
    nlohmann::json data;
    bool wantUpdate;
  };
  // Three fields that the merge leaves alone. If the comparison counted them, the merge could not
  // remove the difference and each further sync would update the site again.
  auto renamed = base;
  renamed[0]["name"] = "other";
  renamed[0]["localEndpoints"] = {"10.0.0.9:51820"};
  renamed[0]["allowedIps"] = {"10.99.0.0/16"};
  // Null counts as absent, so the stored subnets stay. An empty array in the same place would be a
  // difference and clear them.
  auto nullLists = base;
  nullLists[0]["remoteSubnets"] = nullptr;
  nullLists[0]["aliases"] = nullptr;
  auto port = base;
  port[0]["serverPort"] = 7000;
  auto withAlias = [&](const char* address) {
    auto s = base;
    s[0]["aliases"] = {{{"alias", "web.corp"}, {"aliasAddress", address}}};
    return nlohmann::json{{"sites", s}};
  };
  const Case cases[] = {
      // clang-format off
      {"same list", withSubnets({"10.1.0.0/24", "10.2.0.0/24"}), false},
      {"other order", withSubnets({"10.2.0.0/24", "10.1.0.0/24"}), false},
      {"name, LAN endpoints, allowed IPs", {{"sites", renamed}}, false},
      {"null lists", {{"sites", nullLists}}, false},
      {"one item repeated", withSubnets({"10.1.0.0/24", "10.2.0.0/24", "10.1.0.0/24"}), true},
      {"server port", {{"sites", port}}, true},
      {"alias added", withAlias("10.9.0.8"), true},
      {"same alias", withAlias("10.9.0.8"), false},
      {"alias keeps its name, changes its address", withAlias("10.9.0.9"), true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ch->Deliver("client/sync", c.data);
    auto log = TakeLog();
    bool updated = false;
    // Searches a copy of the batch because the checks below need other lines of the same sync.
    for (auto& l : log) updated |= l.find("Sync: Updating peer for site 1") != std::string::npos;
    EXPECT_EQ(updated, c.wantUpdate);
    if (c.wantUpdate) EXPECT_THAT(log, Contains(HasSubstr("Sync: Successfully updated peer for site 1")));
    // Three expected against two current: the key-less third site is in the message but not in the
    // peer table.
    EXPECT_THAT(log, Contains(HasSubstr("Sync completed: processed 3 expected peers, had 2 current peers")));
  }
  EXPECT_EQ(Site(1)->Name, "one");
  // The moved alias is applied: the site claims its new address in the driver, not the old one.
  EXPECT_EQ(Site(1)->Aliases, (std::vector<peers::Alias>{{"web.corp", "10.9.0.9"}}));
  // The loop leaves rec alone, so this holds the calls of the whole test and the last entry
  // belongs to the final row. An alias address reaches the driver as a /32 among the allowed IPs.
  auto configured = ConnectTest::Matching(rec.Take(), "driver ConfigurePeer AAAA");
  ASSERT_FALSE(configured.empty());
  EXPECT_THAT(configured.back(), HasSubstr("10.9.0.9/32"));
  EXPECT_THAT(configured.back(), Not(HasSubstr("10.9.0.8/32")));
}

// A site the server keeps sending with one refused item (an alias name, an alias address, a subnet)
// is compared without that item: three identical syncs update it once.
TEST_F(SitesTest, SyncWithARefusedItemUpdatesTheSiteOnce) {
  Connect();
  auto base = ConnectData("", "")["sites"];
  struct Case {
    const char* name;
    nlohmann::json aliases;
    nlohmann::json subnets;
  };
  // Each row brings one good and one refused item, with addresses the other rows do not use, so
  // its first sync is a real change. The empty arrays are present lists and clear what the row
  // before stored.
  const Case cases[] = {
      // clang-format off
      {"alias name", {{{"alias", "a.corp"}, {"aliasAddress", "10.9.1.1"}}, {{"alias", "bad name"}, {"aliasAddress", "10.9.1.2"}}},
       nlohmann::json::array()},
      {"alias address", {{{"alias", "b.corp"}, {"aliasAddress", "10.9.2.1"}}, {{"alias", "lo.corp"}, {"aliasAddress", "127.0.0.1"}}},
       nlohmann::json::array()},
      {"subnet", nlohmann::json::array(), {"10.9.3.0/24", "127.0.0.0/8"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sites = base;
    sites[0]["aliases"] = c.aliases;
    sites[0]["remoteSubnets"] = c.subnets;
    int updates = 0;
    // The message never changes, but the stored site lacks the refused item. Compared as sent, the
    // two would differ each time and the peer would be configured anew with every sync.
    for (int i = 0; i < 3; ++i) {
      ch->Deliver("client/sync", {{"sites", sites}});
      // Adds 0 or 1 per line, so a second update within one sync would be counted too.
      for (auto& l : TakeLog()) updates += l.find("Sync: Updating peer for site 1") != std::string::npos;
      auto driverCalls = ConnectTest::Matching(rec.Take(), "driver");
      if (i == 0) {
        EXPECT_FALSE(driverCalls.empty()) << "the first sync brings the good items";
      } else {
        EXPECT_TRUE(driverCalls.empty()) << "sync " << i + 1 << ": " << ::testing::PrintToString(driverCalls);
      }
    }
    EXPECT_EQ(updates, 1);
  }
  EXPECT_EQ(Site(1)->RemoteSubnets, std::vector<std::string>{"10.9.3.0/24"});
}

// Covers the two kinds of site a sync can bring that are not in the table: site 4 with a key is
// requested from the server, and site 5 without one only gets its names registered.
TEST_F(SitesTest, SyncAsksForNewSitesAndRegistersKeylessOnes) {
  Connect();
  auto sites = ConnectData("", "")["sites"];
  sites.push_back(NewSite(4, 'D'));
  sites.push_back(
      {{"siteId", 5}, {"name", "jit"}, {"aliases", {{{"alias", "app.jit"}, {"aliasAddress", "10.5.0.5"}}}}});
  ch->Deliver("client/sync", {{"sites", sites}});
  EXPECT_FALSE(Site(4)) << "the server's add brings the site, not the sync";
  EXPECT_EQ(PeerAddSends("sync-4"), 1u);
  // A key-less site only registers its names (the table keeps no peer for it).
  EXPECT_TRUE(Logged("Sync: Registering aliases for JIT-only site 5"));
  EXPECT_FALSE(Site(5));

  clock.Advance(2s);
  EXPECT_EQ(PeerAddSends("sync-4"), 2u);
  // A second sync restarts the request.
  rec.Take();
  ch->Deliver("client/sync", {{"sites", sites}});
  // Exactly one stop: the second sync replaces the running sender instead of adding another beside
  // it.
  EXPECT_EQ(ConnectTest::Matching(rec.Take(), "ws1 stop client/wg/server/peer/add").size(), 1u);
  EXPECT_EQ(PeerAddSends("sync-4"), 3u);
  // The restarted sender counts from the start. Three sends are out, two by the first sender and
  // one by the second, which has nine left: 3 + 9 = 12, although the clock moves twelve steps.
  for (int i = 0; i < 12; ++i) clock.Advance(2s);
  EXPECT_EQ(PeerAddSends("sync-4"), 12u) << "ten sends at most";

  auto add = NewSite(4, 'D');
  add["chainId"] = "sync-4";
  ch->Deliver("client/wg/peer/add", add);
  EXPECT_TRUE(Site(4));
  EXPECT_TRUE(A::Sends(*client).empty());
}

// A list that is present but empty means that the server knows no sites. The relay serves 1 and 2,
// so it survives the first removal and goes with the second.
TEST_F(SitesTest, EmptySyncRemovesEverySiteAndTheirRelays) {
  Connect();
  auto hp = client->getHolePunchManager();
  hp->AddRelay("198.51.100.1", 21820, Key('R'), {1, 2});
  ch->Deliver("client/sync", {{"sites", nlohmann::json::array()}});
  EXPECT_TRUE(SiteIds().empty());
  EXPECT_TRUE(hp->GetRelays().empty());
  auto ev = rec.Take();
  EXPECT_THAT(ev, Contains("driver RemovePeer AAAA"));
  EXPECT_THAT(ev, Contains("driver RemovePeer BBBB"));
}

// The sync's relay list replaces the rotation, matched by endpoint. The five entries cover a
// changed relay, an unchanged one, a new one and two refused ones; the stored relay ending in 3 is
// missing from the list and must go.
TEST_F(SitesTest, SyncRelaysApplyChangedValues) {
  Connect();
  auto hp = client->getHolePunchManager();
  hp->AddRelay("198.51.100.1", 21820, Key('R'), {1});
  hp->AddRelay("198.51.100.2", 21820, Key('S'), {2});
  hp->AddRelay("198.51.100.3", 21820, Key('T'), {2});
  nlohmann::json data = {
      {"sites", ConnectData("", "")["sites"]},
      {"relays",
       {{{"endpoint", "198.51.100.1"}, {"relayPort", 30000}, {"publicKey", Key('Q')}, {"siteIds", {1, 2}}},
        {{"endpoint", "198.51.100.2"}, {"relayPort", 0}, {"publicKey", Key('S')}, {"siteIds", {2}}},
        {{"endpoint", "198.51.100.4"}, {"publicKey", Key('U')}, {"siteIds", {3}}},
        {{"endpoint", "198.51.100.5\nx"}, {"publicKey", Key('U')}, {"siteIds", {3}}},
        {{"endpoint", "198.51.100.6"}, {"publicKey", "not a key"}, {"siteIds", {3}}}}}};
  ch->Deliver("client/sync", data);
  std::map<std::string, holepunch::Relay> got;
  // Keyed by endpoint so that the checks do not depend on the order of the rotation.
  for (auto& r : hp->GetRelays()) got[r.Endpoint] = r;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got["198.51.100.1"], (holepunch::Relay{"198.51.100.1", 30000, Key('Q'), {1, 2}}));
  // Port 0 is turned into 21820 before the comparison, so this entry equals the stored relay. That
  // is why the log must hold no update line for it.
  EXPECT_EQ(got["198.51.100.2"], (holepunch::Relay{"198.51.100.2", 21820, Key('S'), {2}}));
  EXPECT_EQ(got["198.51.100.4"].RelayPort, 21820);
  auto log = TakeLog();
  EXPECT_THAT(log, Contains(HasSubstr("Sync: Removing relay 198.51.100.3")));
  EXPECT_THAT(log, Contains(HasSubstr("Sync: Updating relay 198.51.100.1")));
  EXPECT_THAT(log, Not(Contains(HasSubstr("Sync: Updating relay 198.51.100.2"))));
  // Three of five entries are counted as expected: the endpoint with a line break and the text
  // that is no key are dropped before the count.
  EXPECT_THAT(log, Contains(HasSubstr("Sync relays completed: processed 3 expected relays, had 3 current relays")));
}

// Payloads a hostile or broken server may send: each is refused or cut down to its usable items, the
// run goes on, and nothing with a line break reaches the driver or a route.
TEST_F(SitesTest, HostilePayloadsTouchNothingHostile) {
  Connect();
  // Every payload below goes to each of these types, so many arrive at a handler that does not
  // know their fields and may be harmless there. The checks after the loop therefore look at the
  // outcome and not at single replies.
  const std::vector<std::string> types = {"client/wg/peer/add",
                                          "client/wg/peer/remove",
                                          "client/wg/peer/update",
                                          "client/wg/peer/relay",
                                          "client/wg/peer/unrelay",
                                          "client/wg/peer/local",
                                          "client/wg/peer/unlocal",
                                          "client/wg/peer/holepunch/site/add",
                                          "client/wg/peer/chain/cancel",
                                          "client/wg/peer/data/add",
                                          "client/wg/peer/data/remove",
                                          "client/wg/peer/data/update",
                                          "client/sync"};
  // The first group has the wrong shape or type, or numbers out of range: 18446744073709551615
  // does not fit int64 and 70000 does not fit uint16. The later ones decode properly and carry
  // line breaks or blanks inside otherwise plausible values.
  const nlohmann::json bad[] = {
      nlohmann::json(),
      nlohmann::json::array(),
      "text",
      42,
      {{"siteId", "1"}},
      {{"siteId", 1.5}},
      {{"siteId", 18446744073709551615ull}},
      {{"siteId", 1}, {"chainId", 7}},
      {{"siteId", 1}, {"remoteSubnets", "10.0.0.0/8"}},
      {{"siteId", 1}, {"remoteSubnets", {1, 2}}},
      {{"siteId", 1}, {"aliases", {{{"alias", 5}}}}},
      {{"siteId", 1}, {"serverPort", 70000}},
      {{"siteId", 1}, {"relay", "x"}},
      {{"sites", {1}}},
      {{"sites", nlohmann::json::array()}, {"relays", {{{"siteIds", {"a"}}}}}},
      {{"siteId", 4}, {"publicKey", Key('D') + "\n"}, {"endpoint", "192.0.2.4:51820"}},
      {{"siteId", 4}, {"publicKey", Key('D')}, {"endpoint", "192.0.2.4:51820\nAllowedIPs=0.0.0.0/0"}},
      {{"siteId", 4}, {"publicKey", Key('D')}, {"endpoint", "192.0.2.4:51820"}, {"remoteSubnets", {"0.0.0.0/0\nx"}}},
      {{"siteId", 1}, {"remoteSubnets", {"0.0.0.0/0\nx", "0.0.0.0/0"}}, {"newRemoteSubnets", {"10.0.0.0/8\n"}}},
      {{"siteId", 1}, {"relayEndpoint", "198.51.100.9\n"}, {"endpoint", "a b:1"}},
  };
  for (const auto& type : types) {
    for (const auto& data : bad) {
      // A sync that decodes would rightly remove every site; only the ones that do not decode go.
      if (type == "client/sync" && data.is_object() && !data.contains("sites")) continue;
      ch->Deliver(type, data);
    }
  }
  EXPECT_TRUE(client->IsRegistered());
  // The recorder writes arguments as they were passed, so a line break that got through the checks
  // would show up in an event.
  for (const auto& e : rec.Take()) EXPECT_EQ(e.find('\n'), std::string::npos) << e;
  auto s4 = Site(4);
  // One payload is a usable site 4 with a broken subnet. Whether the site is present at the end is
  // left open; if it is, the subnet must not be.
  if (s4) {
    EXPECT_TRUE(s4->RemoteSubnets.empty());
  }
  // The run still takes good messages.
  ch->Deliver("client/wg/peer/data/add", {{"siteId", 2}, {"remoteSubnets", {"10.2.0.0/24"}}});
  // Site 2 is named by none of the payloads. It would be missing if the sync with an empty site
  // list and undecodable relays had been applied in part.
  ASSERT_TRUE(Site(2));
  EXPECT_EQ(Site(2)->Endpoint, "192.0.2.2:51820");
  EXPECT_EQ(Site(2)->RemoteSubnets, std::vector<std::string>{"10.2.0.0/24"});
}

// A payload that does not decode is logged at ERROR with the handler's text and the decoder's message,
// which names the field and what was wrong with it, and changes nothing. Every site-message decoder
// through its handler: data missing, a wrong type, a value out of range, a fault deep in a list.
TEST_F(SitesTest, UndecodablePayloadsAreLoggedWithTheirFaultAndChangeNothing) {
  Connect();
  // Taken before the rows so that the end can show nothing moved: the same sites, no driver call
  // and no new request.
  const auto sitesBefore = SiteIds();
  const size_t peerAddsBefore = ch->sent("client/wg/server/peer/add").size();
  struct Case {
    const char* type;
    nlohmann::json data;
    std::string line;  // the whole message after the level
  } cases[] = {
      // clang-format off
      {"client/wg/peer/add", nullptr, "Error unmarshaling add data: empty websocket message data"},
      {"client/wg/peer/add", {{"siteId", "4"}},
       "Error unmarshaling add data: json: cannot unmarshal string into field siteId of type int64"},
      {"client/wg/peer/add", {{"siteId", 4}, {"serverPort", 70000}},
       "Error unmarshaling add data: json: cannot unmarshal number 70000 into field serverPort of type uint16"},
      {"client/wg/peer/add", {{"siteId", 4}, {"aliases", {{{"alias", "a"}}, {{"alias", 1}}}}},
       "Error unmarshaling add data: json: cannot unmarshal number into field aliases[1].alias of type string"},
      {"client/wg/peer/remove", nlohmann::json::array(),
       "Error unmarshaling remove data: json: cannot unmarshal array into data of type object"},
      {"client/wg/peer/update", {{"siteId", 1}, {"remoteSubnets", "10.0.0.0/8"}},
       "Error unmarshaling update data: json: cannot unmarshal string into field remoteSubnets of type []string"},
      {"client/wg/peer/relay", {{"siteId", 1}, {"relayPort", -1}},
       "Error unmarshaling relay data: json: cannot unmarshal number -1 into field relayPort of type uint16"},
      {"client/wg/peer/unrelay", {{"siteId", 1}, {"endpoint", 5}},
       "Error unmarshaling relay data: json: cannot unmarshal number into field endpoint of type string"},
      {"client/wg/peer/local", {{"siteId", 1.5}},
       "Error unmarshaling local ack data: json: cannot unmarshal number 1.5 into field siteId of type int64"},
      {"client/wg/peer/unlocal", {{"siteId", 1}, {"chainId", 7}},
       "Error unmarshaling unlocal ack data: json: cannot unmarshal number into field chainId of type string"},
      {"client/wg/peer/holepunch/site/add", {{"siteId", 4}, {"relay", {{"relayPort", "21820"}}}},
       "Error unmarshaling handshake data: json: cannot unmarshal string into field relay.relayPort of type uint16"},
      {"client/wg/peer/chain/cancel", {{"chainId", {"c"}}},
       "Error unmarshaling cancel-chain data: json: cannot unmarshal array into field chainId of type string"},
      {"client/wg/peer/data/add", {{"siteId", 1}, {"remoteSubnets", {nullptr}}},
       "Error unmarshaling add-remote-subnets data: json: cannot unmarshal null into field remoteSubnets[0] of type "
       "string"},
      {"client/wg/peer/data/remove", {{"siteId", true}},
       "Error unmarshaling remove-remote-subnets data: json: cannot unmarshal bool into field siteId of type int64"},
      {"client/wg/peer/data/update", {{"siteId", 1}, {"newAliases", nlohmann::json::object()}},
       "Error unmarshaling update-remote-subnets data: json: cannot unmarshal object into field newAliases of type "
       "[]object"},
      {"client/sync", {{"sites", {{{"siteId", 1}}, {{"siteId", "2"}}}}},
       "Error unmarshaling sync data: json: cannot unmarshal string into field sites[1].siteId of type int64"},
      {"client/sync", {{"sites", nlohmann::json::array()}, {"relay", {{"wgPort", 65536}}}},
       "Error unmarshaling sync data: json: cannot unmarshal number 65536 into field relay.wgPort of type uint16"},
      {"client/sync", {{"sites", nlohmann::json::array()}, {"relays", {{{"endpoint", "r.example"}, {"siteIds", {"4"}}}}}},
       "Error unmarshaling sync data: json: cannot unmarshal string into field relays[0].siteIds[0] of type int64"},
      {"client/wg/relay/connect", {{"connect", true}, {"aliases", "a.example"}},
       "Error unmarshaling relay connect data: json: cannot unmarshal string into field aliases of type []string"},
      {"client/wg/relay/data/update", {{"newAliases", 5}},
       "Error unmarshaling relay update data: json: cannot unmarshal number into field newAliases of type []string"},
      {"client/ping/relays", {{"relays", {{{"relayId", "7"}}}}},
       "Error unmarshaling relay data: json: cannot unmarshal string into field relays[0].relayId of type int64"},
      {"client/error", {{"code", 401}},
       "反序列化客户端错误数据失败: json: cannot unmarshal number into field code of type string"},
      {"client/wg/connect", {{"sites", "all"}},
       "Error unmarshaling target data: json: cannot unmarshal string into field sites of type []object"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Several rows are good up to the fault: one sync has a valid first site, others an empty site
    // list that would remove every peer. The decoded part must be thrown away with the rest.
    ch->Deliver(c.type, c.data);
    // Logged empties the log, so the line has to come from this row's delivery. List positions in
    // the text count from 0: aliases[1] is the second alias.
    EXPECT_TRUE(Logged(c.line)) << c.type << " " << c.data.dump();
  }
  EXPECT_TRUE(client->IsRegistered());
  EXPECT_EQ(SiteIds(), sitesBefore);
  EXPECT_THAT(rec.Take(), Not(Contains(HasSubstr("driver"))));
  EXPECT_EQ(ch->sent("client/wg/server/peer/add").size(), peerAddsBefore);
}

// A sync of a thousand sites, none known yet: one request each, and the daemon goes on.
TEST_F(SitesTest, ThousandSitesInOneSync) {
  // Checks that the number of senders and messages grows by one per site and that one long list is
  // worked through in a single delivery.
  Connect();
  nlohmann::json sites = nlohmann::json::array();
  for (int i = 1; i <= 1000; ++i) {
    // Ids run from 101 to 1100, clear of the run's own sites. All share one key, which does not
    // matter here because a sync only asks for new sites and adds none.
    auto s = NewSite(100 + i, 'D');
    s["endpoint"] = "site" + std::to_string(i) + ".example:51820";
    sites.push_back(s);
  }
  ch->Deliver("client/sync", {{"sites", sites}});
  EXPECT_EQ(A::Sends(*client).size(), 1000u);
  // The clock has not moved, so these are the immediate first sends, one for each sender.
  EXPECT_EQ(ch->sent("client/wg/server/peer/add").size(), 1000u);
  EXPECT_TRUE(SiteIds().empty()) << "the three sites of the run are not in the list";
}

TEST(SiteValuesTest, EndpointsAndAliasNames) {
  struct Case {
    const char* text;
    bool endpoint;
    bool alias;
  };
  const Case cases[] = {
      // clang-format off
      {"192.0.2.1", true, true},            {"192.0.2.1:51820", true, false},
      {"site.example.com:443", true, false}, {"site.example.com", true, true},
      {"[2001:db8::1]:51820", true, false}, {"2001:db8::1", true, false},
      {"*.corp", false, true},              {"db?.corp.", false, true},
      {"", false, false},                   {"host:0", false, false},
      {"host:65536", false, false},         {"host:+80", false, false},
      {"host:080", false, false},           {"a..b", false, false},
      {"a b", false, false},                {"a\nb", false, false},
      {"host:51820\n", false, false},       {"[::1]", false, false},
      {"[zz::1]:80", false, false},         {"1.2.3.4:5:6", false, false},
      {"-", true, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    // An Error is true when it holds a fault, so the negation reads as "accepted".
    EXPECT_EQ(!CheckEndpoint(c.text), c.endpoint) << c.text;
    EXPECT_EQ(!CheckAliasName(c.text), c.alias) << c.text;
  }
  EXPECT_TRUE(CheckEndpoint(std::string(64, 'a') + ".example"));
  // The text is 251 characters long, within the limit of 253. It is refused for its second label,
  // which has 190 characters after the dot inserted at position 60.
  EXPECT_TRUE(CheckAliasName(std::string(250, 'a').insert(60, ".")));
}

}  // namespace
}  // namespace tavren::client
