/*
 * Drives the client orchestrator by hand through scripted doubles for the control channel, routes,
 * driver, engine and status API. A typical test starts a run with StartRun, passes the connect
 * step with ConnectCallback, feeds server messages with Deliver and then looks at what was sent or
 * recorded. Repeated sends follow a manual clock, so they move on with Advance rather than with
 * real time. The shared journal lists the calls in order and Take empties it, which is why tests
 * take it once before the step they examine. Work that the client does on its own threads is
 * awaited with WaitUntil before it is judged.
 */
#include "daemon/client/client_test_fixture.h"

#include "tests/support/temp_dir.h"

namespace tavren::client {
namespace {

// Changes the clone through its lists, its nested JSON and its optional flag, and then checks that
// the source kept its values. Callers of GetTunnelConfig rely on such copies when they use the
// settings without a lock.
TEST(TunnelConfigTest, CloneSharesNothing) {
  TunnelConfig c;
  c.UpstreamDNS = {"1.1.1.1:53"};
  c.MatchDomains = {"corp.example"};
  c.InitialPostures = nlohmann::json{{"nested", {{"list", {1, 2}}}}};
  c.SplitTunnel = false;
  TunnelConfig d = c.Clone();
  d.UpstreamDNS.push_back("9.9.9.9:53");
  d.MatchDomains[0] = "x";
  (*d.InitialPostures)["nested"]["list"].push_back(3);
  *d.SplitTunnel = true;
  EXPECT_EQ(c.UpstreamDNS.size(), 1u);
  EXPECT_EQ(c.MatchDomains[0], "corp.example");
  EXPECT_EQ((*c.InitialPostures)["nested"]["list"].size(), 2u);
  EXPECT_FALSE(c.IsSplitTunnel());
  EXPECT_FALSE(d.InitialFingerprint.has_value());
  // Both flags are optional, and an absent value counts as on. Full tunnel or no LAN bypass
  // therefore has to be asked for with an explicit false.
  EXPECT_TRUE(TunnelConfig{}.IsSplitTunnel());
  EXPECT_TRUE(TunnelConfig{}.IsBypassLan());
}

TEST(TunnelConfigTest, PrintingRedactsCredentials) {
  TunnelConfig c;
  c.Secret = "hunter2";
  c.UserToken = "tok";
  c.ID = "id-1";
  std::string s = c.PlusV();
  EXPECT_THAT(s, ::testing::Not(::testing::HasSubstr("hunter2")));
  EXPECT_THAT(s, ::testing::Not(::testing::HasSubstr("tok}")));
  EXPECT_THAT(s, ::testing::HasSubstr("Secret:[REDACTED]"));
  EXPECT_THAT(s, ::testing::HasSubstr("ID:id-1"));
  // An empty secret stays empty instead of becoming the redaction mark, so a printed configuration
  // still shows that none was set.
  EXPECT_EQ(TunnelConfig{}.Redacted().Secret, "");
}

TEST_F(ClientTest, RunStoresSettingsAndChannelOptions) {
  auto c = Config();
  c.DNS = "10.0.0.2";
  c.InitialFingerprint = nlohmann::json{{"deviceModel", "Mac14,2"}};
  // The stored value says true, but the ping data below must say false: the posture merge lays the
  // machine's current findings over the configured ones and keeps keys it does not know, such as
  // osVersion.
  c.InitialPostures = nlohmann::json{{"osVersion", "14.2"}, {"diskEncrypted", true}};
  EXPECT_CALL(*routes, SetPreferLocalRoutes(true));
  auto ch = StartRun(c);
  EXPECT_TRUE(client->IsTunnelRunning());
  EXPECT_EQ(ch->options().ID, "client-1");
  EXPECT_EQ(ch->options().Secret, "s3cret");
  EXPECT_EQ(ch->options().UserToken, "user-token-1");
  EXPECT_EQ(ch->options().Endpoint, "https://ctl.example");
  EXPECT_EQ(ch->options().PingInterval, 30s);
  // The data sent with the channel's pings is produced by a callback, so it is called here to see
  // the fingerprint and the merged postures.
  EXPECT_EQ(
      ch->options().PingData(),
      (nlohmann::json{{"fingerprint", {{"deviceModel", "Mac14,2"}}},
                      {"postures", {{"osVersion", "14.2"}, {"diskEncrypted", false}, {"firewallEnabled", false}}}}));
  auto stored = client->GetTunnelConfig();
  EXPECT_EQ(stored.PublicDNS, std::vector<std::string>{"10.0.0.2:53"});
  EXPECT_EQ(stored.UpstreamDNS, std::vector<std::string>{"8.8.8.8:53"});
  // The getter hands out a copy: adding to it must leave the client's own list at one entry.
  stored.PublicDNS.push_back("x");
  EXPECT_EQ(client->GetTunnelConfig().PublicDNS.size(), 1u);
  // Pins the exact list and order in which a run subscribes to server messages, so adding,
  // dropping or moving a handler has to be reflected here.
  EXPECT_EQ(ch->handlerOrder, (std::vector<std::string>{"client/wg/connect",
                                                        "client/error",
                                                        "client/terminate",
                                                        "client/wg/peer/add",
                                                        "client/wg/peer/remove",
                                                        "client/wg/peer/update",
                                                        "client/wg/peer/relay",
                                                        "client/wg/peer/unrelay",
                                                        "client/wg/peer/local",
                                                        "client/wg/peer/unlocal",
                                                        "client/wg/peer/data/add",
                                                        "client/wg/peer/data/remove",
                                                        "client/wg/peer/data/update",
                                                        "client/wg/peer/holepunch/site/add",
                                                        "client/wg/peer/chain/cancel",
                                                        "client/sync",
                                                        "client/wg/relay/connect",
                                                        "client/wg/relay/disconnect",
                                                        "client/wg/relay/data/update",
                                                        "client/ping/relays"}));
}

// The second StartTunnel is called on the test's own thread. It would block there for the length
// of a run if it began one, so its return already shows that it was turned away; the channel count
// confirms it.
TEST_F(ClientTest, SecondStartWhileRunningDoesNothing) {
  auto ch = StartRun(Config());
  client->StartTunnel(Config());  // returns at once
  EXPECT_EQ(ChannelCount(), 1u);
  EXPECT_TRUE(client->IsTunnelRunning());
}

TEST_F(ClientTest, FirstStageRegistration) {
  // The relay flag is set when relaying is forced or hole punching is off. For example, {true,
  // false} gives false, while {false, false} gives true because no direct path can be punched.
  struct Case {
    bool holepunch, forceRelay, wantRelay;
  } cases[] = {{true, false, false}, {true, true, true}, {false, false, true}, {false, true, true}};
  std::set<std::string> keys;
  for (const auto& c : cases) {
    auto cfg = Config();
    cfg.Holepunch = c.holepunch;
    cfg.ForceRelay = c.forceRelay;
    auto ch = StartRun(cfg);
    ConnectCallback(ch);
    EXPECT_TRUE(api->connected);
    auto pingReq = ch->sent("client/ping/request");
    // The connect callback sends the ping request and the first registration once. Of the two,
    // just the ping request is repeated at this stage, so there is one interval.
    ASSERT_EQ(pingReq.size(), 1u);
    ASSERT_EQ(ch->intervalArgs.size(), 1u);
    EXPECT_EQ(ch->intervalArgs[0].interval, 3s);
    EXPECT_EQ(ch->intervalArgs[0].max, 10);
    auto reg = ch->sent("client/wg/register");
    ASSERT_EQ(reg.size(), 1u);
    const auto& d = reg[0].data;
    EXPECT_EQ(d["relay"], c.wantRelay);
    EXPECT_EQ(d["version"], "1.4.2");
    EXPECT_EQ(d["clientVersion"], "1.4.2");
    EXPECT_EQ(d["agent"], "tavren-test");
    EXPECT_EQ(d["clientAgent"], "tavren-test");
    EXPECT_EQ(d["userToken"], "user-token-1");
    EXPECT_EQ(d["fingerprint"], nlohmann::json::object());
    EXPECT_EQ(d["postures"], (nlohmann::json{{"diskEncrypted", false}, {"firewallEnabled", false}}));
    EXPECT_TRUE(IsChainId(d["chainId"]));
    // The two requests carry chain ids of their own, so an answer to one is not taken for an
    // answer to the other.
    EXPECT_NE(d["chainId"], pingReq[0].data["chainId"]);
    EXPECT_TRUE(IsChainId(pingReq[0].data["chainId"]));
    // The exact count catches a field added by accident. The ten are the nine compared above and
    // the public key, which is checked next.
    EXPECT_EQ(d.size(), 10u) << d.dump();
    // A WireGuard key has 32 bytes, and base64 turns these into 44 characters including the
    // padding.
    EXPECT_EQ(d["publicKey"].get<std::string>().size(), 44u);
    keys.insert(d["publicKey"].get<std::string>());
    // The ping request repeats every 3 s, ten sends at most.
    for (int i = 0; i < 12; ++i) clock.Advance(3s);
    // Twelve steps of 3 seconds would allow thirteen sends counting the one at the start, so the
    // limit of ten, which includes that first send, is what ends the repetition.
    EXPECT_EQ(ch->sent("client/ping/request").size(), 10u);
    EXPECT_FALSE(client->StopTunnel());
  }
  EXPECT_EQ(keys.size(), 4u) << "every run has a key pair of its own";
  // The registered callback arrives from another thread, so its fourth call, one for each run, is
  // awaited instead of read at once.
  WaitUntil([&] { return registeredCalls.load() == 4; });
}

TEST_F(ClientTest, StopDuringConnectDelaySendsNothing) {
  auto ch = StartRun(Config());
  // Stopped inside the delay: what the callback then returns is not what this test is about.
  std::thread t([&] { (void)ch->connectCb(); });
  // Makes sure the callback has reached its delay before the stop. The clock is not advanced
  // afterwards, so nothing but the cancellation can end the wait and let the thread be joined.
  clock.WaitForTimers(1);
  EXPECT_FALSE(client->StopTunnel());
  t.join();
  // Sending after the cancelled delay would register a run that is already gone, so the callback
  // has to look at the cancellation before it sends.
  EXPECT_TRUE(ch->sent("client/wg/register").empty());
  EXPECT_TRUE(ch->sent("client/ping/request").empty());
  // Only the run's own disconnect notice went out.
  auto all = ch->sent();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].type, "client/disconnecting");
}

TEST_F(ClientTest, PingRelaysChain) {
  // An offer is taken up while a ping request is pending and it names that request's chain or no
  // chain at all. A foreign chain, an empty relay list or data that does not decode leads to no
  // second stage.
  struct Case {
    const char* name;
    std::function<nlohmann::json(const std::string& pending)> offer;
    bool wantSecondStage;
  } cases[] = {
      // clang-format off
      {"matching chain", [](const std::string& p) { return Offer(p); }, true},
      {"no chain while one is pending", [](const std::string&) { return Offer(""); }, true},
      {"other chain", [](const std::string&) { return Offer("00000000deadbeef"); }, false},
      {"empty relay list", [](const std::string& p) { return nlohmann::json{{"relays", nlohmann::json::array()}, {"chainId", p}}; }, false},
      {"undecodable", [](const std::string&) { return nlohmann::json{{"relays", "nope"}}; }, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto ch = StartRun(Config());
    ConnectCallback(ch);
    // The pending chain id differs from run to run, so the offer is built from the request that
    // was really sent.
    const std::string pending = ch->sent("client/ping/request")[0].data["chainId"];
    OfferRelays(ch, c.offer(pending), c.wantSecondStage);
    auto reg = ch->sent("client/wg/register");
    if (!c.wantSecondStage) {
      // The offer stops the ping requests whatever it holds.
      clock.Advance(30s);
      // Thirty seconds would hold ten more ping requests at the 3 second interval, so a count of
      // one shows that the repetition has stopped.
      EXPECT_EQ(ch->sent("client/ping/request").size(), 1u) << c.name;
      EXPECT_EQ(reg.size(), 1u) << c.name;
      EXPECT_FALSE(client->StopTunnel());
      continue;
    }
    // The first interval is the ping request; the second one is the repeated registration that
    // begins once the relays are measured.
    ASSERT_EQ(ch->intervalArgs.size(), 2u) << c.name;
    EXPECT_EQ(ch->intervalArgs[1].type, "client/wg/register");
    EXPECT_EQ(ch->intervalArgs[1].interval, 2s);
    EXPECT_EQ(ch->intervalArgs[1].max, 20);
    ASSERT_GE(reg.size(), 2u) << c.name;
    const auto& d = reg[1].data;
    EXPECT_EQ(d["pingResults"], (nlohmann::json::parse(R"([
      {"relayId":1,"latencyMs":7,"weight":1.0,"relayName":"r1","endpoint":"r1:80","wasPreviouslyConnected":false},
      {"relayId":2,"latencyMs":7,"weight":2.0,"relayName":"r2","endpoint":"r2:80","wasPreviouslyConnected":false}])")));
    // The second stage starts a new chain instead of continuing that of the first registration.
    EXPECT_NE(d["chainId"], reg[0].data["chainId"]);
    // The ten fields of the first registration and pingResults.
    EXPECT_EQ(d.size(), 11u);
    // A second identical offer is stale: the first one cleared the pending chain.
    int before = pings.load();
    ch->Deliver("client/ping/relays", c.offer(pending));
    EXPECT_EQ(pings.load(), before) << c.name;
    // 20 sends at most, every 2 s; the connect message stops them.
    clock.Advance(10s);
    // One registration is from the first stage. The second stage sends at 0, 2, 4, 6, 8 and 10
    // seconds, which makes six more.
    EXPECT_EQ(ch->sent("client/wg/register").size(), 1u + 6u) << c.name;
    EXPECT_EQ(ch->sent("client/ping/request").size(), 1u) << c.name;
    ch->Deliver("client/wg/connect", nlohmann::json{{"tunnelIP", "100.64.0.2"}});
    clock.Advance(60s);
    // Sixty seconds would hold thirty more intervals, and the count stays where the connect
    // message found it.
    EXPECT_EQ(ch->sent("client/wg/register").size(), 1u + 6u) << c.name;
    EXPECT_FALSE(client->StopTunnel());
  }
}

// The second stage sends at once and then every 2 seconds, so its twentieth send comes after 38
// seconds. The 60 seconds here go well past that, and the first-stage registration makes the total
// 21.
TEST_F(ClientTest, SecondStageRunsAtMostTwentyTimes) {
  auto ch = StartRun(Config());
  ConnectCallback(ch);
  OfferRelays(ch, Offer(ch->sent("client/ping/request")[0].data["chainId"]), true);
  for (int i = 0; i < 30; ++i) clock.Advance(2s);
  EXPECT_EQ(ch->sent("client/wg/register").size(), 1u + 20u);
}

// An offer without a chain id is accepted while a ping request is pending. The connect message,
// even with an empty object, ends that state, so the same offer now starts no measurement.
TEST_F(ClientTest, OfferAfterConnectIsStale) {
  auto ch = StartRun(Config());
  ConnectCallback(ch);
  ch->Deliver("client/wg/connect", nlohmann::json::object());
  ch->Deliver("client/ping/relays", Offer(""));
  EXPECT_EQ(pings.load(), 0);
}

TEST_F(ClientTest, ConnectDuringMeasurementPreventsSecondStage) {
  std::atomic<bool> connectHandled{false};
  // Holds the relay measurement until the connect message has been handled, which fixes the order
  // of a race that would otherwise depend on timing. The inner lambda waits on the flag set
  // further down.
  pingGate = [&] { WaitUntil([&] { return connectHandled.load(); }); };
  auto ch = StartRun(Config());
  ConnectCallback(ch);
  // The measurement runs off the channel's task, so the connect message is handled during it.
  ch->Deliver("client/ping/relays", Offer(ch->sent("client/ping/request")[0].data["chainId"]));
  ch->Deliver("client/wg/connect", nlohmann::json::object());
  connectHandled = true;
  WaitUntil([&] { return pingsDone.load() == 1; });
  // Moves the clock in small steps with a short real pause after each, so that a thread which
  // wrongly started a registration would get the chance to send before the counts are read.
  for (int i = 0; i < 50; ++i) {
    clock.Advance(2s);
    std::this_thread::sleep_for(1ms);
  }
  // The one interval is the ping request's. The measurement has finished by now, so its result
  // must have been dropped because the run was already connected.
  EXPECT_EQ(ch->intervalCount(), 1u) << "no second-stage registration after the connect message";
  EXPECT_EQ(ch->sent("client/wg/register").size(), 1u);
}

TEST_F(ClientTest, SettersUpdateRunningRegistration) {
  auto ch = StartRun(Config());
  ConnectCallback(ch);
  OfferRelays(ch, Offer(ch->sent("client/ping/request")[0].data["chainId"]), true);
  // The setters are called between two sends of the running repetition. The next send at 2 seconds
  // must carry the new values, which means that the payload is built from current state each time
  // and not once at the start.
  client->SetUserToken("user-token-2");
  client->SetFingerprint(nlohmann::json{{"serialNumber", "C02X"}});
  client->SetPostures(nlohmann::json{{"osVersion", "15.0"}});
  clock.Advance(2s);
  auto reg = ch->sent("client/wg/register");
  const auto& last = reg.back().data;
  EXPECT_EQ(last["userToken"], "user-token-2");
  EXPECT_EQ(last["fingerprint"], (nlohmann::json{{"serialNumber", "C02X"}}));
  // The setter's map replaces the earlier postures as a whole: the two merged findings of the
  // first registration are no longer in it.
  EXPECT_EQ(last["postures"], (nlohmann::json{{"osVersion", "15.0"}}));
  EXPECT_EQ(last["chainId"], reg[1].data["chainId"]) << "the repetition was not restarted";
  // The new token has to reach two places: the open channel and the stored configuration.
  EXPECT_EQ(ch->userToken, "user-token-2");
  EXPECT_EQ(client->GetTunnelConfig().UserToken, "user-token-2");
}

// An error message informs and does not stop, even when it is marked terminal; ending the run is
// left to the terminate message.
TEST_F(ClientTest, ClientErrorIsRecordedAndRunGoesOn) {
  auto ch = StartRun(Config());
  ch->Deliver("client/error", nlohmann::json{{"code", "QUOTA"}, {"message", "over quota"}, {"terminal", true}});
  {
    std::lock_guard g(api->mu);
    EXPECT_EQ(api->clientError, std::make_tuple(std::string("QUOTA"), std::string("over quota"), true));
  }
  // The client's error callback runs on another thread, and cbMu guards the list it fills.
  WaitUntil([&] {
    std::lock_guard g(cbMu);
    return clientErrors.size() == 1;
  });
  // A payload that is mere text cannot be decoded. It is dropped, and neither the run nor the
  // channel suffers.
  ch->Deliver("client/error", nlohmann::json("garbage"));
  EXPECT_TRUE(client->IsTunnelRunning());
  EXPECT_FALSE(ch->closed());
}

// Any terminate message ends the run except one with the inactivity code. Data that is absent or
// does not decode still ends it, just without a recorded error, because ignoring it would leave a
// run alive that the server has given up.
TEST_F(ClientTest, TerminateTable) {
  struct Case {
    const char* name;
    nlohmann::json data;
    bool wantStopped;
    std::optional<std::tuple<std::string, std::string, bool>> wantError;
  } cases[] = {
      // clang-format off
      {"inactivity is ignored", {{"code", "TERMINATED_INACTIVITY"}, {"message", "idle"}}, false, std::nullopt},
      {"no data", nullptr, true, std::nullopt},
      {"terminal false is recorded as terminal", {{"code", "REVOKED"}, {"message", "device revoked"}, {"terminal", false}},
       true, std::make_tuple(std::string("REVOKED"), std::string("device revoked"), true)},
      {"undecodable still terminates", nlohmann::json::array({1, 2}), true, std::nullopt},
  };
  // clang-format on
  int wantTerminations = 0;
  for (const auto& c : cases) {
    {
      // The recorder outlives the cases, so results of the case before have to be wiped under its
      // lock.
      std::lock_guard g(api->mu);
      api->clientError.reset();
      api->terminated = false;
    }
    auto ch = StartRun(Config());
    ch->Deliver("client/terminate", c.data);
    if (c.wantStopped) {
      ++wantTerminations;
      WaitUntil([&] { return !client->IsTunnelRunning() && ch->closed(); });
      // The stop and the callback come from other threads. The expected count rises by one for
      // each terminating case and so reaches three.
      WaitUntil([&] { return terminatedCalls.load() == wantTerminations; });
    }
    EXPECT_EQ(client->IsTunnelRunning(), !c.wantStopped) << c.name;
    std::lock_guard g(api->mu);
    EXPECT_EQ(api->terminated, c.wantStopped) << c.name;
    EXPECT_EQ(api->clientError, c.wantError) << c.name;
    if (!c.wantStopped) {
      // StopTunnel reports to the recorder, which may need this mutex, so calling it with the lock
      // held could block for good. It is taken again afterwards because the guard unlocks it at
      // the end of the scope.
      api->mu.unlock();
      EXPECT_FALSE(client->StopTunnel());
      api->mu.lock();
    }
  }
  // Checked again after the last case, so a callback that came twice for one termination is
  // noticed.
  EXPECT_EQ(terminatedCalls.load(), wantTerminations);
}

// Two reasons to end the same run arrive back to back: a refused token and a terminate message.
// Both may try to stop it, yet the application must hear of the termination once.
TEST_F(ClientTest, AuthErrorStopsRunAndTerminatesOnceWithTerminate) {
  auto ch = StartRun(Config());
  ch->authCb(401, "token expired");
  ch->Deliver("client/terminate", nlohmann::json{{"code", "X"}, {"message", "bye"}});
  WaitUntil([&] { return !client->IsTunnelRunning() && ch->closed(); });
  WaitUntil([&] {
    std::lock_guard g(cbMu);
    return authErrors.size() == 1;
  });
  // Waits for at least one call, not exactly one, so that an extra call makes the later comparison
  // fail instead of this wait.
  WaitUntil([&] { return terminatedCalls.load() >= 1; });
  EXPECT_FALSE(client->StopTunnel());  // settles every task of the run
  EXPECT_EQ(terminatedCalls.load(), 1);
  {
    std::lock_guard g(cbMu);
    EXPECT_EQ(authErrors[0], std::make_pair(401, std::string("token expired")));
  }
  // A callback of the stopped run does nothing.
  ch->authCb(401, "again");
  // The recorder's lock is taken after the last callback has returned, since that callback could
  // report through it.
  std::lock_guard g(api->mu);
  EXPECT_TRUE(api->terminated);
  ASSERT_TRUE(api->clientError.has_value());
}

// A 403 is treated like a 401: the user sees AUTH_EXPIRED with the server's text, not marked
// terminal, and the run ends.
TEST_F(ClientTest, AuthErrorShowsAuthExpired) {
  auto ch = StartRun(Config());
  ch->authCb(403, "refused");
  WaitUntil([&] { return !client->IsTunnelRunning(); });
  std::lock_guard g(api->mu);
  EXPECT_EQ(api->clientError, std::make_tuple(std::string("AUTH_EXPIRED"), std::string("refused"), false));
  EXPECT_TRUE(api->terminated);
}

// An authentication failure marks the client terminated first and stops the run in a later task.
// That task must remember which run it was meant for, because another may have taken its place by
// then.
TEST_F(ClientTest, AuthErrorStopsOnlyItsOwnRun) {
  auto first = StartRun(Config());
  // Between the authentication failure and its stop task, a connect request replaces the run.
  api->onTerminatedTrue = [this] {
    api->onTerminatedTrue = nullptr;
    auto c = Config();
    c.ID = "client-2";
    EXPECT_FALSE(client->RestartTunnel(c));
    WaitUntil([&] { return ChannelCount() == 2 && Channel(1)->connects() > 0; });
  };
  first->authCb(401, "expired");
  WaitUntil([&] {
    std::lock_guard g(cbMu);
    return authErrors.size() == 1;
  });
  WaitUntil([&] { return terminatedCalls.load() == 1; });
  auto second = Channel(1);
  EXPECT_TRUE(first->closed());
  // The late stop finds client-2 running and has to leave it alone; otherwise the refusal of an
  // old token would cut off the new connection.
  EXPECT_TRUE(client->IsTunnelRunning());
  EXPECT_FALSE(second->closed());
  EXPECT_EQ(client->GetTunnelConfig().ID, "client-2");
}

TEST_F(ClientTest, StopReleasesInOrder) {
  auto ch = StartRun(Config());
  ConnectCallback(ch);
  OfferRelays(ch, Offer(ch->sent("client/ping/request")[0].data["chainId"]), true);
  // Drops what the start and registration recorded, so the list below holds the stop alone.
  rec.Take();
  EXPECT_FALSE(client->StopTunnel());
  // Closing the channel ended the registration repetition already.
  EXPECT_THAT(rec.Take(), ElementsAre("ws1 send client/disconnecting", "ws1 Close", "engine1 Release",
                                      "api SetConnectionStatus false", "api SetRegistered false",
                                      "api ClearPeerStatuses", "routes ClearNetworkSettings"));
  // Stopping again is allowed. It repeats the two status reports but sends nothing and releases
  // nothing, so the engine's count stays at one.
  EXPECT_FALSE(client->StopTunnel());
  EXPECT_THAT(rec.Take(), ElementsAre("api SetConnectionStatus false", "api SetRegistered false"));
  EXPECT_EQ(Releases(0), 1);
}

TEST_F(ClientTest, CloseReleasesInOrder) {
  auto ch = StartRun(Config());
  ConnectCallback(ch);
  rec.Take();
  client->Close();
  // No relay offer came in this test, so the ping request is still repeating and is stopped first.
  // Unlike StopTunnel, Close reports no status and clears no network settings.
  EXPECT_THAT(rec.Take(), ElementsAre("ws1 stop client/ping/request", "ws1 send client/disconnecting", "ws1 Close",
                                      "engine1 Release"));
}

TEST_F(ClientTest, ConnectFailureAborts) {
  nextConnectErr = Error::New("dial refused");
  rec.Take();
  // Called on the test's own thread: the failed connection must make StartTunnel return, or the
  // test would hang. By then the engine exists, so the clean-up is that of a normal stop, release
  // included.
  client->StartTunnel(Config());  // returns after the error
  EXPECT_FALSE(client->IsTunnelRunning());
  EXPECT_THAT(rec.Take(), ElementsAre("ws1 Connect", "ws1 send client/disconnecting", "ws1 Close", "engine1 Release",
                                      "api SetConnectionStatus false", "api SetRegistered false",
                                      "api ClearPeerStatuses", "routes ClearNetworkSettings"));
  EXPECT_EQ(Releases(0), 1);
  nextConnectErr = Error();
  // A new run after the failure shows that the failed one left no state behind that would block
  // it.
  StartRun(Config());
  EXPECT_TRUE(client->IsTunnelRunning());
}

TEST_F(ClientTest, UDPSocketFailureLeavesDaemonReady) {
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The address is zero apart from its family, so the kernel picks a free port. Reading it back
  // gives a port that is certainly taken while the holder stays open.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  // Forces the engine factory onto the occupied port, so its bind fails. The kernel keeps the port
  // in network byte order, hence the conversion.
  forcedPort = ntohs(a.sin_port);
  rec.Take();
  client->StartTunnel(Config());  // returns after the error
  ::close(holder);
  EXPECT_FALSE(client->IsTunnelRunning());
  auto ch = Channel(0);
  ASSERT_TRUE(ch);
  // The channel object is created before the socket but connected after it, so this failure ends
  // the run without a connection attempt.
  EXPECT_EQ(ch->connects(), 0);
  EXPECT_TRUE(ch->closed());
  // The list has no engine release because no engine came into being; the rest of the clean-up is
  // the usual one.
  EXPECT_THAT(rec.Take(),
              ElementsAre("ws1 send client/disconnecting", "ws1 Close", "api SetConnectionStatus false",
                          "api SetRegistered false", "api ClearPeerStatuses", "routes ClearNetworkSettings"));
  forcedPort.reset();
  auto ch2 = StartRun(Config());
  EXPECT_TRUE(client->IsTunnelRunning());
}

TEST_F(ClientTest, StopDuringSetupFreesOnce) {
  std::atomic<bool> gateEntered{false};
  // Holds the run inside the creation of its engine until the stop has cleared the running flag,
  // so the stop is sure to overlap the set-up.
  engineGate = [&] {
    gateEntered = true;
    WaitUntil([&] { return !client->IsTunnelRunning(); });
  };
  threads.emplace_back([this] { client->StartTunnel(Config()); });
  WaitUntil([&] { return gateEntered.load(); });
  EXPECT_FALSE(client->StopTunnel());
  // Read without waiting: when StopTunnel returns, the run it interrupted must already have
  // released its engine. The second stop below must not release it again.
  EXPECT_EQ(Releases(0), 1);
  auto ch = Channel(0);
  // The run sees the cancellation before connecting or right after; either way it ends at once.
  EXPECT_LE(ch->connects(), 1);
  EXPECT_TRUE(ch->closed());
  EXPECT_FALSE(client->IsTunnelRunning());
  EXPECT_FALSE(client->StopTunnel());
  EXPECT_EQ(Releases(0), 1);
}

TEST_F(ClientTest, RestartDuringSetupLeavesOneRun) {
  std::atomic<int> gateCalls{0};
  std::atomic<bool> restarted{false};
  engineGate = [&] {
    // Holds back the first engine alone. It goes on once the restart has returned or the first run
    // is no longer running, so the restart meets a run that is still being set up.
    if (gateCalls++ == 0) WaitUntil([&] { return restarted.load() || !client->IsTunnelRunning(); });
  };
  threads.emplace_back([this] { client->StartTunnel(Config()); });
  WaitUntil([&] { return gateCalls.load() == 1; });
  auto c = Config();
  c.ID = "client-2";
  EXPECT_FALSE(client->RestartTunnel(c));
  restarted = true;
  WaitUntil([&] { return ChannelCount() == 2 && Channel(1)->connects() == 1; });
  // The first run saw the cancellation during set-up or right after connecting; either way it is gone.
  EXPECT_LE(Channel(0)->connects(), 1);
  EXPECT_TRUE(Channel(0)->closed());
  // The replaced run's engine is released once, while that of the new run stays in use.
  EXPECT_EQ(Releases(0), 1);
  EXPECT_EQ(Releases(1), 0);
  EXPECT_TRUE(client->IsTunnelRunning());
  EXPECT_EQ(client->GetTunnelConfig().ID, "client-2");
  // Two requests in quick succession. When the second finds no run yet (the first has not begun),
  // both start and whichever begins first stays while the other ends at once, before it opens a
  // channel. When the first run has begun meanwhile, the second request stops it and starts its own.
  // Either way exactly one run stays, and it is the one that connects.
  EXPECT_FALSE(client->RestartTunnel(Config()));
  EXPECT_FALSE(client->RestartTunnel(c));
  // Starts at index 2 because the first two channels belong to the runs above. A channel that is
  // open and connected once stands for a run that stayed.
  auto openConnected = [&] {
    std::lock_guard g(mu);
    int open = 0;
    for (size_t i = 2; i < channels.size(); ++i) open += (!channels[i]->closed() && channels[i]->connects() == 1);
    return open;
  };
  WaitUntil([&] { return openConnected() == 1 && client->IsTunnelRunning(); });
  client.reset();  // stops the run and joins every task, the loser's included
  // Two channels come from the first part. The two quick requests add one if the loser ended
  // before opening a channel, or two if both runs began, so the total is 3 or 4.
  EXPECT_GE(ChannelCount(), 3u);
  EXPECT_LE(ChannelCount(), 4u);
  std::lock_guard g(mu);
  int open = 0;
  for (auto& ch : channels) open += ch->closed() ? 0 : 1;
  EXPECT_EQ(open, 0);
  // Whatever the interleaving was, an engine that was built is released exactly once: 0 would be a
  // leak and 2 a double free.
  for (size_t i = 0; i < releases.size(); ++i) EXPECT_EQ(releases[i], 1) << i;
}

TEST_F(ClientTest, RebindSocketGoesThroughTheRunEngine) {
  // Without a run there is no engine, and the call has to fail with an error instead of using a
  // null pointer.
  auto err = client->RebindSocket();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "tunnel engine is not initialized");
  StartRun(Config());
  std::shared_ptr<NiceMock<MockEngine>> e;
  {
    std::lock_guard g(mu);
    e = engines.at(0);
  }
  // The engine answers two calls, first with a new port and then with a failure. The client
  // reports success for the first and passes on the text of the second unchanged.
  EXPECT_CALL(*e, RebindSocket())
      .WillOnce(Return(Result<tunnel::RebindResult>(tunnel::RebindResult{50000, true})))
      .WillOnce(Return(Result<tunnel::RebindResult>(Error::New("failed to close old socket: closed"))));
  EXPECT_FALSE(client->RebindSocket());
  EXPECT_EQ(client->RebindSocket().message(), "failed to close old socket: closed");
}

TEST_F(ClientTest, DestroyRightAfterRestartEndsEveryRun) {
  for (int i = 0; i < 20; ++i) {
    // RestartTunnel returns before its run has necessarily begun, so destroying the client at once
    // hits the gap between the two. Twenty rounds give the threads different chances to
    // interleave.
    EXPECT_FALSE(client->RestartTunnel(Config()));
    client.reset();  // must not wait for a run that begins after the destructor started
    Build();
  }
  std::lock_guard g(mu);
  // The last Build made a client that started no run, so the recorded channels belong to destroyed
  // clients and must all be closed, with their engines released once.
  for (auto& ch : channels) EXPECT_TRUE(ch->closed());
  for (size_t i = 0; i < releases.size(); ++i) EXPECT_EQ(releases[i], 1) << i;
}

TEST(ClientInitTest, LogLevelFromSettings) {
  // Case does not matter, as "DEBUG" shows. An empty or unknown name such as "verbose" leaves the
  // info level on, and so does "WARNING", while "Error" turns it off.
  struct Case {
    const char* level;
    bool debug, info;
  } cases[] = {{"debug", true, true}, {"DEBUG", true, true},   {"verbose", false, true},
               {"", false, true},     {"Error", false, false}, {"WARNING", false, true}};
  for (const auto& c : cases) {
    ClientConfig cc;
    cc.LogLevel = c.level;
    auto client = Client::Init(async::Context::Background(), cc, Deps{});
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(logger::Enabled(logger::LogLevel::Debug), c.debug) << c.level;
    EXPECT_EQ(logger::Enabled(logger::LogLevel::Info), c.info) << c.level;
  }
  // The level belongs to the whole process, so it is put back for the tests that follow.
  logger::SetLevel(logger::LogLevel::Debug);
}

// The first line goes through the formatter and must reach the file. After CloseLogFile the logger
// stays usable, but its lines no longer go there.
TEST(ClientInitTest, LogFileReceivesLinesUntilClosed) {
  testsupport::TempDir tmp("tavren-client-log");
  std::string path = tmp.Path("client.log");
  ClientConfig cc;
  cc.LogLevel = "info";
  cc.LogFilePath = path;
  auto client = *Client::Init(async::Context::Background(), cc, Deps{});
  logger::Info("line for the file %d", 42);
  client->CloseLogFile();
  logger::Info("line after closing");
  // Read after the file was closed, so buffered lines have been written out.
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, ::testing::HasSubstr("line for the file 42"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("line after closing")));
  logger::SetLevel(logger::LogLevel::Debug);
}

TEST_F(ConnectTest, FirstConnectBuildsTheTunnelInOrder) {
  auto ch = StartRun(Config());
  ConnectCallback(ch);
  rec.Take();
  ch->Deliver("client/wg/connect", ConnectData("100.64.0.2/32", "100.96.128.0/24"));
  auto ev = rec.Take();
  // The set-up returns the interface name that the address and the routes need, and peers are
  // configured on a finished interface. Registration is reported last, so nobody sees a registered
  // client whose tunnel is half built.
  const size_t setup = IndexOf(ev, "engine1 SetupTunnel");
  const size_t iface = IndexOf(ev, "routes ConfigureInterface utun7 100.64.0.2/32");
  const size_t utility = IndexOf(ev, "routes AddRoutesWithSource 100.96.128.0/24,100.90.128.0/24 utun7 100.64.0.2");
  const size_t peer1 = IndexOf(ev, "driver ConfigurePeer AAAA");
  const size_t peer2 = IndexOf(ev, "driver ConfigurePeer BBBB");
  const size_t registered = IndexOf(ev, "api SetRegistered true");
  // An event that is missing gets no index below ev.size(). This check and the chain of
  // comparisons after it therefore also prove that the earlier events took place.
  ASSERT_LT(registered, ev.size()) << ::testing::PrintToString(ev);
  EXPECT_LT(setup, iface);
  EXPECT_LT(iface, utility);
  EXPECT_LT(utility, peer1);
  EXPECT_LT(peer1, peer2);
  EXPECT_LT(peer2, registered);
  EXPECT_TRUE(client->IsRegistered());
  EXPECT_EQ(client->GetTunnelConfig().InterfaceName, "utun7");
  // Split tunnel absent: no full-tunnel route; LAN bypass absent counts as on.
  EXPECT_TRUE(Matching(ev, "routes included").empty());
  EXPECT_EQ(Matching(ev, "routes excluded"), std::vector<std::string>{"routes excluded 4"});
  std::lock_guard g(peerStatus->mu);
  EXPECT_EQ(std::set<int64_t>(peerStatus->added.begin(), peerStatus->added.end()), (std::set<int64_t>{1, 2}))
      << "a site without public key gets no status entry";
}

TEST_F(ConnectTest, SecondConnectReconcilesOrRebuilds) {
  auto ch = StartRun(Config());
  ConnectCallback(ch);
  ch->Deliver("client/wg/connect", ConnectData("100.64.0.2", "100.96.128.0/24"));
  rec.Take();

  // Same addresses: no new devices, only the site list is brought up to date.
  auto data = ConnectData("100.64.0.2", "100.96.128.0/24");
  // Drops the second site, which has id 2, from an otherwise equal message. The client must notice
  // the difference and remove that one peer's status.
  data["sites"].erase(1);
  ch->Deliver("client/wg/connect", data);
  auto ev = rec.Take();
  EXPECT_TRUE(Matching(ev, "engine1 SetupTunnel").empty()) << ::testing::PrintToString(ev);
  EXPECT_TRUE(Matching(ev, "routes ConfigureInterface").empty());
  {
    std::lock_guard g(peerStatus->mu);
    EXPECT_EQ(std::set<int64_t>(peerStatus->removed.begin(), peerStatus->removed.end()), std::set<int64_t>{2});
  }

  // A new tunnel address: the tunnel is rebuilt and every site configured again.
  ch->Deliver("client/wg/connect", ConnectData("100.64.0.9", "100.96.128.0/24"));
  ev = rec.Take();
  // The interface carries the old address, so reconciling is not enough: there is one new set-up,
  // one address configuration and both peers again, although the sites did not change.
  EXPECT_EQ(Matching(ev, "engine1 SetupTunnel").size(), 1u) << ::testing::PrintToString(ev);
  EXPECT_EQ(Matching(ev, "routes ConfigureInterface utun7 100.64.0.9").size(), 1u);
  EXPECT_EQ(Matching(ev, "driver ConfigurePeer").size(), 2u);
  EXPECT_TRUE(client->IsRegistered());
}

TEST_F(ConnectTest, FullTunnelAndNoLanBypass) {
  auto c = Config();
  // Both flags must be set to false explicitly, because absent means on. The result is a default
  // route through the tunnel and an empty list of excluded routes.
  c.SplitTunnel = false;
  c.BypassLan = false;
  auto ch = StartRun(c);
  ConnectCallback(ch);
  rec.Take();
  ch->Deliver("client/wg/connect", ConnectData("100.64.0.2", "100.96.128.0/24"));
  auto ev = rec.Take();
  EXPECT_EQ(Matching(ev, "routes included"), std::vector<std::string>{"routes included 0.0.0.0"});
  EXPECT_EQ(Matching(ev, "routes excluded"), std::vector<std::string>{"routes excluded 0"});
}

// Network operations of the diagnostics that all fail at once: nothing leaves the machine.
class OfflineDiagnosticsNet : public DiagnosticsNet {
 public:
  Error DialUDP(const std::string&, Duration) override { return Error::New("offline"); }
  Result<int> Head(const async::Context&, const std::string&, bool, Duration, Duration) override {
    return Error::New("offline");
  }
  Result<InterfaceFacts> LookupInterface(const std::string&) override { return Error::New("offline"); }
  Result<std::vector<uint8_t>> ExchangeUDP(const async::Context&, const std::string&, std::span<const uint8_t>, size_t,
                                           Duration) override {
    return Error::New("offline");
  }
  Error QueryDNS(const std::string&, Duration) override { return Error::New("offline"); }
};

// Both reports name the run's tunnel address bare, as the connect message's text without its prefix
// length, and none once the run has ended.
TEST_F(ConnectTest, ReportsNameTheBareTunnelAddress) {
  // The dependencies are read when the client is built, so the one made by the fixture is dropped
  // and a new one built with this network.
  tweakDeps = [](Deps& d) { d.diagnosticsNet = std::make_shared<OfflineDiagnosticsNet>(); };
  client.reset();
  Build();
  auto interfaceItem = [&] {
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    cancel();  // the probe and the checks bounded by the request return at once
    // The loop refers to a member of the temporary report, which keeps the whole report alive
    // until the loop ends.
    for (const auto& it : client->RunDiagnostics(ctx).Items)
      if (it.Key == "tunnel_interface") return it.Message;
    return std::string();
  };
  auto ch = StartRun(Config());
  ConnectCallback(ch);
  ch->Deliver("client/wg/connect", ConnectData("100.64.0.2/24", "100.96.128.0/24"));
  ASSERT_TRUE(client->IsRegistered());
  EXPECT_EQ(client->GetRoutingRules().PrimaryTunnelIP, "100.64.0.2");
  EXPECT_EQ(ToJSON(client->GetRoutingRules())["primaryTunnelIP"], "100.64.0.2");
  // Compares the complete text of the item, which carries both the MTU from the configuration and
  // the bare address.
  EXPECT_EQ(interfaceItem(), "系统虚拟网卡 (FD托管) 正常就绪 (MTU 1420, 分配地址: 100.64.0.2)");

  EXPECT_FALSE(client->StopTunnel());
  // The address belongs to the run, so after a stop the report has none, not the last one used.
  EXPECT_EQ(client->GetRoutingRules().PrimaryTunnelIP, "");
}

TEST_F(ConnectTest, ASiteTheDriverRefusedHasNoStatusEntryEvenAfterARebuild) {
  // Replaces the driver's default answer: it still records the call but refuses an endpoint that
  // contains a line break, as such a break could smuggle a second setting into line-based
  // configuration text.
  ON_CALL(*driver, ConfigurePeer(_, _)).WillByDefault([this](const tunnel::WgPeerConfig& p, const tunnel::Key&) {
    rec.Add("driver ConfigurePeer " + p.PublicKey);
    if (p.Endpoint.find('\n') != std::string::npos) return Error::New("invalid endpoint", ErrorKind::kInvalid);
    return Error();
  });
  auto ch = StartRun(Config());
  ConnectCallback(ch);
  auto data = ConnectData("100.64.0.2", "100.96.128.0/24");
  data["sites"][1]["endpoint"] = "192.0.2.2:51820\nforged line";
  ch->Deliver("client/wg/connect", data);
  // The other site works in spite of the refusal: one bad site neither fails the whole connection
  // nor appears as if it were connected.
  EXPECT_EQ(peerStatus->Listed(), (std::set<int64_t>{1}));
  // A rebuild (new tunnel address) meets the same refusal and keeps nothing of the site either.
  data["tunnelIP"] = "100.64.0.9";
  ch->Deliver("client/wg/connect", data);
  EXPECT_EQ(peerStatus->Listed(), (std::set<int64_t>{1}));
  // The reconcile road (same addresses) too.
  ch->Deliver("client/wg/connect", data);
  EXPECT_EQ(peerStatus->Listed(), (std::set<int64_t>{1}));
}

TEST_F(ConnectTest, UnroutableUtilitySubnetIsRefused) {
  auto ch = StartRun(Config());
  ConnectCallback(ch);
  // Refused are default routes, half of the IPv4 space, loopback, link-local and multicast ranges,
  // and texts that are not strict, such as a leading space or a prefix written as 024. Routing
  // such a range into the tunnel would take traffic that does not belong there.
  for (const char* utility : {"0.0.0.0/0", "::/0", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "0.0.0.0/1",
                              " 100.96.128.0/24", "100.96.128.0/024"}) {
    SCOPED_TRACE(utility);
    rec.Take();
    ch->Deliver("client/wg/connect", ConnectData("100.64.0.2", utility));
    auto ev = rec.Take();
    // The check comes before the first change to the system, so a refused message leaves no device
    // and no route to take back.
    EXPECT_TRUE(Matching(ev, "engine1 SetupTunnel").empty()) << ::testing::PrintToString(ev);
    EXPECT_TRUE(Matching(ev, "routes AddRoutesWithSource").empty());
    EXPECT_FALSE(client->IsRegistered());
  }
  // A usable one still brings the tunnel up.
  ch->Deliver("client/wg/connect", ConnectData("100.64.0.2", "100.96.128.0/24"));
  // A refusal does not spoil the run: the next connect message on the same channel is applied
  // normally.
  EXPECT_TRUE(client->IsRegistered());
}

// Lets one step of the set-up fail per case, first the TUN device and then its address. Either way
// the client must stay unregistered, take down what it built and show an error that names the
// failed step.
TEST_F(ConnectTest, FailedSetupStepFailsTheRegistrationWithAnError) {
  struct Case {
    const char* name;
    bool tunFails;
    bool interfaceFails;
    const char* message;
  } cases[] = {
      // clang-format off
      {"TUN device", true, false, "Failed to setup tunnel: no tun"},
      {"interface address", false, true, "Failed to configure interface: bad address"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = StartRun(Config());
    ConnectCallback(ch);
    std::shared_ptr<NiceMock<MockEngine>> e;
    {
      // The engine is made anew for each run, so the last one in the list belongs to the run just
      // started. Its answers are replaced before the connect message uses them.
      std::lock_guard g(mu);
      e = engines.back();
    }
    if (c.tunFails) {
      ON_CALL(*e, SetupTunnel(::testing::_)).WillByDefault([](const tunnel::TunnelSetupConfig&) {
        return Result<std::string>(Error::New("no tun", ErrorKind::kIO));
      });
    }
    ON_CALL(*e, CloseTunnel()).WillByDefault([this] {
      rec.Add("engine CloseTunnel");
      return Error();
    });
    ON_CALL(*routes, ConfigureInterface(::testing::_, ::testing::_, ::testing::_))
        .WillByDefault([&](const std::string&, const std::string&, int) {
          rec.Add("routes ConfigureInterface");
          return c.interfaceFails ? Error::New("bad address") : Error();
        });
    rec.Take();
    ch->Deliver("client/wg/connect", ConnectData("100.64.0.2", "100.96.128.0/24"));
    auto ev = rec.Take();
    EXPECT_FALSE(client->IsRegistered());
    EXPECT_TRUE(Matching(ev, "api SetRegistered true").empty()) << ::testing::PrintToString(ev);
    EXPECT_TRUE(Matching(ev, "driver ConfigurePeer").empty());
    // A failed TUN device ends the set-up before the interface step, so that step is not called;
    // in the other case it is called once and is the one that fails.
    EXPECT_EQ(Matching(ev, "routes ConfigureInterface").size(), c.tunFails ? 0u : 1u);
    // What was built is taken down again: no half-built tunnel stays behind the error.
    EXPECT_FALSE(Matching(ev, "engine CloseTunnel").empty());
    {
      std::lock_guard g(api->mu);
      ASSERT_TRUE(api->clientError.has_value());
      EXPECT_EQ(std::get<0>(*api->clientError), "TUNNEL_SETUP_FAILED");
      EXPECT_EQ(std::get<1>(*api->clientError), c.message);
    }
    // A failed set-up does not end the run itself, so it is stopped here before the next case
    // starts its own.
    EXPECT_FALSE(client->StopTunnel());
  }
}

// A stop of any kind that lands while the connect message is being applied: the set-up must not go on
// with the devices of a stopped run, and nothing of it may stay behind.
TEST_F(ConnectTest, StopRacingTunnelSetupLeavesNoDeviceAndNoRegistration) {
  enum class Kind { Disconnect, NewConnect, AuthError };
  testsupport::TempDir tmp("tavren-client-uapi");
  const std::string uapiDir = tmp.path();
  // Guards the two flags and the list of devices. The same condition variable announces both that
  // the set-up has arrived and that it may go on.
  std::mutex gm;
  std::condition_variable gcv;
  bool entered = false, open = false;
  std::vector<std::shared_ptr<testing::FakeTun>> tuns;
  // Builds the production engine with a fixed interface name, a mock driver, fake TUN devices and
  // its configuration sockets in a temporary directory, so no system device is needed.
  realEngine = [&](uint16_t port) {
    EngineDeps ed = DefaultEngineDeps();
    ed.uapiDir = uapiDir;
    ed.findUnusedUTUN = [] { return Result<std::string>(std::string("utun7")); };
    ed.newDriver = [this](std::shared_ptr<wireguard::Device>) { return std::shared_ptr<tunnel::WgDriver>(driver); };
    // Puts the device in the list before it waits, so the checks at the end also see one whose
    // creation was overtaken by the stop. The wait gives up gm while it lasts.
    ed.createTUN = [&](const std::string& name, int mtu) -> Result<std::shared_ptr<tun::Device>> {
      std::unique_lock lk(gm);
      auto t = std::make_shared<testing::FakeTun>(name, mtu);
      tuns.push_back(t);
      if (tuns.size() == 1) {  // the first run's creation is held open
        entered = true;
        gcv.notify_all();
        gcv.wait(lk, [&] { return open; });
      }
      return std::shared_ptr<tun::Device>(t);
    };
    return NewRunEngine(port, ed);
  };
  // A copy, because realEngine is set to null for the rounds with the mock engine.
  auto engineFactory = realEngine;
  // The real engine with its TUN creation held, and a mock engine whose whole set-up is held (it
  // returns as if the devices were made, whatever happened meanwhile).
  for (bool real : {true, false}) {
    realEngine = real ? engineFactory : nullptr;
    for (Kind kind : {Kind::Disconnect, Kind::NewConnect, Kind::AuthError}) {
      SCOPED_TRACE(std::string(real ? "real engine, " : "mock engine, ") + std::to_string(int(kind)));
      {
        std::lock_guard lk(gm);
        entered = open = false;
        tuns.clear();
      }
      auto cfg = Config();
      // Makes the run want a configuration socket, so that one left behind would show up in the
      // directory checked at the end.
      cfg.EnableUAPI = true;
      auto ch = StartRun(cfg);
      ConnectCallback(ch);
      if (!real) {
        std::shared_ptr<NiceMock<MockEngine>> e;
        {
          std::lock_guard g(mu);
          e = engines.back();
        }
        // Acts as an engine that pays no heed to the stop and reports success regardless. The
        // client itself then has to notice that the run has ended and close the tunnel it was just
        // given.
        ON_CALL(*e, SetupTunnel(::testing::_)).WillByDefault([&](const tunnel::TunnelSetupConfig&) {
          {
            std::unique_lock lk(gm);
            entered = true;
            gcv.notify_all();
            gcv.wait(lk, [&] { return open; });
          }
          rec.Add("mock SetupTunnel returned");
          return Result<std::string>(std::string("utun7"));
        });
        ON_CALL(*e, CloseTunnel()).WillByDefault([this] {
          rec.Add("mock CloseTunnel");
          return Error();
        });
      }
      rec.Take();
      // Handling the message blocks inside the held set-up, so it needs a thread of its own.
      std::thread handler([&] { ch->Deliver("client/wg/connect", ConnectData("100.64.0.2", "100.96.128.0/24")); });
      {
        std::unique_lock lk(gm);
        // Nothing is stopped until the set-up has really reached the gate; the time limit turns a
        // run that never gets there into a failure.
        ASSERT_TRUE(gcv.wait_for(lk, 10s, [&] { return entered; }));
      }
      // A stop may wait for the set-up, which in turn waits for the test to open the gate. On the
      // test's own thread that could block for good.
      std::thread stopper([&] {
        switch (kind) {
          case Kind::Disconnect: EXPECT_FALSE(client->StopTunnel()); break;
          case Kind::NewConnect: EXPECT_FALSE(client->RestartTunnel(Config())); break;
          case Kind::AuthError: ch->authCb(401, "expired"); break;
        }
      });
      // The stop has marked the run stopped and closed its channel; only then does the set-up step finish.
      WaitUntil([&] { return !client->IsTunnelRunning() && ch->closed(); });
      {
        std::lock_guard lk(gm);
        open = true;
      }
      gcv.notify_all();
      handler.join();
      stopper.join();
      // RestartTunnel can return before the new run has begun, so the test waits for its channel.
      // Otherwise the stop below could come too early to end it.
      if (kind == Kind::NewConnect)
        WaitUntil([&] { return Channel(ChannelCount() - 1) != ch && client->IsTunnelRunning(); });
      EXPECT_FALSE(client->StopTunnel());
      auto ev = rec.Take();
      // Holds for the replacing run too, since no connect message is delivered to it. Any such
      // event would come from the set-up that should have been abandoned.
      EXPECT_TRUE(Matching(ev, "api SetRegistered true").empty()) << ::testing::PrintToString(ev);
      EXPECT_TRUE(Matching(ev, "routes ConfigureInterface").empty()) << ::testing::PrintToString(ev);
      EXPECT_TRUE(Matching(ev, "driver ConfigurePeer").empty());
      EXPECT_FALSE(client->IsRegistered());
      if (!real) {
        // What the held set-up made is taken down after it returned.
        const size_t returned = IndexOf(ev, "mock SetupTunnel returned");
        ASSERT_LT(returned, ev.size()) << ::testing::PrintToString(ev);
        // Searches just the part of the journal after the set-up returned. A CloseTunnel from
        // before that moment could not have removed a device that was still being made.
        EXPECT_LT(IndexOf(std::vector<std::string>(ev.begin() + long(returned), ev.end()), "mock CloseTunnel"),
                  ev.size() - returned)
            << ::testing::PrintToString(ev);
        // The mock engine makes neither a device nor a socket, so the remaining checks apply to
        // the real one.
        continue;
      }
      std::lock_guard lk(gm);
      ASSERT_FALSE(tuns.empty());
      for (auto& t : tuns) EXPECT_TRUE(t->IsClosed()) << "a TUN device of a stopped run stays open";
      EXPECT_TRUE(std::filesystem::is_empty(uapiDir)) << "a configuration socket of a stopped run stays";
    }
  }
  // The function refers to local variables of this test, so the fixture must not keep it beyond
  // them.
  realEngine = nullptr;
}

TEST_F(ConnectTest, WrongTypesInTheConnectPayloadTouchNothing) {
  // Each field is checked before the tunnel is touched: a wrong type is a decode error, never an
  // exception out of the handler after the interface and routes are up.
  auto ch = StartRun(Config());
  ConnectCallback(ch);
  // Three messages with one wrong type each: a text where relay.connect is a flag, a list where
  // relay is an object, and a number where the tunnel address is a text.
  auto relayFlag = ConnectData("100.64.0.2", "100.96.128.0/24");
  relayFlag["relay"] = {{"connect", "yes"}};
  auto relayList = ConnectData("100.64.0.2", "100.96.128.0/24");
  relayList["relay"] = nlohmann::json::array({1});
  auto ip = ConnectData("100.64.0.2", "100.96.128.0/24");
  ip["tunnelIP"] = 7;
  for (const auto& data : {relayFlag, relayList, ip}) {
    rec.Take();
    ch->Deliver("client/wg/connect", data);
    auto ev = rec.Take();
    EXPECT_TRUE(Matching(ev, "engine1 SetupTunnel").empty()) << data.dump();
    EXPECT_TRUE(Matching(ev, "routes").empty()) << data.dump();
    // The run stays alive but unregistered, which lets the same channel be used for the next
    // message.
    EXPECT_FALSE(client->IsRegistered());
  }
  auto relayOff = ConnectData("100.64.0.2", "100.96.128.0/24");
  // An object with connect set to false is a valid way to say that there is no relay, so this
  // message must be accepted.
  relayOff["relay"] = {{"connect", false}};
  ch->Deliver("client/wg/connect", relayOff);
  EXPECT_TRUE(client->IsRegistered());
}

TEST_F(ConnectTest, RelayGatewayFollowsItsMessagesAndGoesBeforeTheEngine) {
  using ::testing::_;
  // The stub adds /32, which lets the check below tell a normalized address from the raw one in
  // the message.
  ON_CALL(*routes, NormalizeTunnelIP(_)).WillByDefault([](const std::string& a) {
    return Result<std::string>(a + "/32");
  });
  ON_CALL(*routes, AddSecondaryAddress(_, _)).WillByDefault([this](const std::string& n, const std::string& p) {
    rec.Add("routes AddSecondaryAddress " + n + " " + p);
    return Error();
  });
  ON_CALL(*driver, RemovePeer(_)).WillByDefault([this](const std::string& k) {
    rec.Add("driver RemovePeer " + k);
    return Error();
  });
  const std::string key = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCA=";
  const nlohmann::json gateway = {{"connect", true},        {"endpoint", "198.51.100.9"}, {"publicKey", key},
                                  {"serverIP", "10.9.0.1"}, {"tunnelIP", "100.64.9.2"},   {"aliases", {"gw.example"}}};
  auto ch = StartRun(Config());
  ConnectCallback(ch);
  rec.Take();
  // Not yet registered: the offer is dropped.
  ch->Deliver("client/wg/relay/connect", gateway);
  EXPECT_TRUE(Matching(rec.Take(), "driver ConfigurePeer " + key).empty());

  auto data = ConnectData("100.64.0.2", "100.96.128.0/24");
  data["relay"] = gateway;
  ch->Deliver("client/wg/connect", data);
  auto ev = rec.Take();
  const size_t address = IndexOf(ev, "routes AddSecondaryAddress utun7 100.64.9.2/32");
  const size_t peer = IndexOf(ev, "driver ConfigurePeer " + key);
  const size_t registered = IndexOf(ev, "api SetRegistered true");
  ASSERT_LT(registered, ev.size()) << ::testing::PrintToString(ev);
  // The gateway's address is put on the interface before its peer is configured, and both are done
  // before registration is reported, so a registered client can already use the relay.
  EXPECT_LT(address, peer);
  EXPECT_LT(peer, registered);

  ch->Deliver("client/wg/relay/disconnect", nullptr);
  EXPECT_EQ(Matching(rec.Take(), "driver RemovePeer"), std::vector<std::string>{"driver RemovePeer " + key});
  ch->Deliver("client/wg/relay/connect", gateway);
  EXPECT_EQ(Matching(rec.Take(), "driver ConfigurePeer"), std::vector<std::string>{"driver ConfigurePeer " + key});
  ch->Deliver("client/wg/relay/connect", {{"connect", true}, {"wgPort", "51820"}});  // refused, nothing changes
  // An alias list given as a number does not decode. The driver stays untouched by this message
  // and the one before it, so a bad message cannot tear down a gateway that works.
  ch->Deliver("client/wg/relay/data/update", {{"newAliases", 5}});
  EXPECT_TRUE(Matching(rec.Take(), "driver").empty());

  // "client/sync" with the same sites: without a relay the gateway goes, with one it comes back.
  auto sync = nlohmann::json{{"sites", data["sites"]}};
  ch->Deliver("client/sync", sync);
  EXPECT_EQ(Matching(rec.Take(), "driver"), std::vector<std::string>{"driver RemovePeer " + key});
  sync["relay"] = gateway;
  ch->Deliver("client/sync", sync);
  EXPECT_EQ(Matching(rec.Take(), "driver"), std::vector<std::string>{"driver ConfigurePeer " + key});
  // The same rule without the message around it: no value removes the gateway, and a decoded one
  // sets it up again.
  client->syncRelayConnection(std::nullopt);
  EXPECT_EQ(Matching(rec.Take(), "driver"), std::vector<std::string>{"driver RemovePeer " + key});
  client->syncRelayConnection(*base::DecodeJSON<RelayConfig>(gateway, "relay"));
  EXPECT_EQ(Matching(rec.Take(), "driver"), std::vector<std::string>{"driver ConfigurePeer " + key});

  client->Close();
  ev = rec.Take();
  const size_t removed = IndexOf(ev, "driver RemovePeer " + key);
  const size_t release = IndexOf(ev, "engine1 Release");
  ASSERT_LT(release, ev.size()) << ::testing::PrintToString(ev);
  // Removing the peer needs the driver, which belongs to the engine, so the gateway has to go
  // before the engine is released.
  EXPECT_LT(removed, release) << ::testing::PrintToString(ev);
}

TEST_F(ConnectTest, CloseReleasesThePeerMeshBeforeTheEngine) {
  using ::testing::_;
  // Records the removal of the routes to the peers' servers, which serves as the visible sign that
  // the peer mesh is being taken down.
  ON_CALL(*routes, RemoveRouteForServerIPWithSource(_, _, _))
      .WillByDefault([this](const std::string& dst, const std::string&, const std::string&) {
        rec.Add("routes RemoveRouteForServerIP " + dst);
        return Error();
      });
  auto ch = StartRun(Config());
  ConnectCallback(ch);
  ch->Deliver("client/wg/connect", ConnectData("100.64.0.2", "100.96.128.0/24"));
  rec.Take();
  client->Close();
  auto ev = rec.Take();
  const size_t wsClose = IndexOf(ev, "ws1 Close");
  const size_t meshRoute = IndexOf(ev, "routes RemoveRouteForServerIP");
  const size_t release = IndexOf(ev, "engine1 Release");
  ASSERT_LT(release, ev.size()) << ::testing::PrintToString(ev);
  // The channel closes first, so no late message can add a peer to a mesh that is being
  // dismantled. The mesh goes next, while the engine it works on still exists.
  EXPECT_LT(wsClose, meshRoute) << ::testing::PrintToString(ev);
  EXPECT_LT(meshRoute, release);
}

// --- local API wiring --------------------------------------------------------------------------------

TEST(TunnelConfigFromRequestTest, Defaults) {
  api::ConnectionRequest r;
  r.ID = "id";
  r.Secret = "s";
  r.Endpoint = "https://c";
  // Set to false on purpose: the result still has hole punching on. As the second half shows,
  // ForceRelay is what turns it off.
  r.Holepunch = false;
  auto c = TunnelConfigFromRequest(r);
  EXPECT_EQ(c.MTU, 1420);
  EXPECT_EQ(c.DNS, "8.8.8.8");
  EXPECT_EQ(c.UpstreamDNS, std::vector<std::string>{"8.8.8.8:53"});
  EXPECT_EQ(c.InterfaceName, "tavren0");
  EXPECT_TRUE(c.OverrideDNS);
  EXPECT_TRUE(c.Holepunch) << "the request's holepunch flag does not turn punching off";
  EXPECT_FALSE(c.EnableUAPI);
  // The choice stays unset instead of being filled with a default here, so later code can still
  // tell "not given" from an explicit value.
  EXPECT_FALSE(c.SplitTunnel.has_value());
  EXPECT_EQ(c.PingIntervalDuration, std::chrono::seconds(3));
  EXPECT_EQ(c.PingTimeoutDuration, std::chrono::seconds(5));

  // The first entry gets port 53 and then equals the second, so the list shrinks to a single
  // server.
  r.UpstreamDNS = {"1.1.1.1", "1.1.1.1:53"};
  r.ForceRelay = true;
  r.OverrideDNS = false;
  r.MTU = 1300;
  // Not a duration. It falls back to the default of 3 seconds and does not fail the request.
  r.PingInterval = "soon";
  r.SplitTunnel = false;
  c = TunnelConfigFromRequest(r);
  EXPECT_EQ(c.UpstreamDNS, std::vector<std::string>{"1.1.1.1:53"});
  EXPECT_FALSE(c.Holepunch);
  EXPECT_TRUE(c.ForceRelay);
  EXPECT_FALSE(c.OverrideDNS);
  EXPECT_EQ(c.MTU, 1300);
  EXPECT_EQ(c.PingIntervalDuration, std::chrono::seconds(3));
  EXPECT_EQ(c.SplitTunnel, std::optional<bool>(false));
}

TEST(APIWiringTest, RoutesReachTheOrchestrator) {
  auto local = std::make_shared<api::API>("", "/nonexistent/api.sock");
  Deps d;
  d.localAPI = local;
  d.diagnostics.InternetTargets = {"127.0.0.1:53"};  // only connected, never sent to
  ClientConfig cc;
  cc.Version = "9.9.9";
  auto c = *Client::Init(async::Context::Background(), cc, d);
  // Hands the request straight to the API object, so routing and handlers are tested without a
  // listening socket.
  auto req = [&](const std::string& method, const std::string& target, const std::string& body) {
    api::API::Request r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.headers["host"] = "localhost";
    return local->Handle(r);
  };
  auto jit = req("POST", "/jit-connect", R"({"site":"7"})");
  // No run has started, so there is no channel to send the request on. The handler answers 500 and
  // puts the reason into the body for the caller.
  EXPECT_EQ(jit.status, 500);
  EXPECT_NE(jit.body.find("JIT connection failed: websocket client is not initialized"), std::string::npos) << jit.body;
  auto status = req("GET", "/status", "");
  EXPECT_EQ(status.status, 200);
  auto j = nlohmann::json::parse(status.body);
  EXPECT_EQ(j["rxBytes"], 0);
  EXPECT_EQ(j["txBytes"], 0);
  EXPECT_EQ(j["version"], "9.9.9");
  auto diag = req("GET", "/diagnose", "");
  EXPECT_EQ(diag.status, 200);
  // The seven checks are reported even without a run; one that cannot succeed still has its entry
  // in the list.
  EXPECT_EQ(nlohmann::json::parse(diag.body)["items"].size(), 7u) << diag.body;
  auto rules = req("GET", "/routing/rules", "");
  EXPECT_EQ(rules.status, 200);
  // The split tunnel setting was never given, and an absent value counts as on.
  EXPECT_EQ(nlohmann::json::parse(rules.body)["mode"], "split") << rules.body;
  // Disconnecting without a run counts as success, so a caller may repeat it.
  EXPECT_EQ(req("POST", "/disconnect", "").status, 200);
  auto pm = req("POST", "/power-mode", R"({"mode":"low"})");
  EXPECT_EQ(pm.status, 200) << pm.body;
  // Read back from the client, which shows that the handler changed the client's state and did not
  // merely answer 200.
  EXPECT_EQ(c->CurrentPowerMode(), "low");
  EXPECT_EQ(c->GetTrafficStats(), (std::pair<int64_t, int64_t>{0, 0}));
}

}  // namespace
}  // namespace tavren::client

namespace tavren::client {
namespace {

// The run's public and upstream DNS servers follow what the system DNS monitor finds first.
TEST_F(ClientTest, SystemDNSFillsPublicAndUpstreamServers) {
  struct Case {
    const char* name;
    std::string dns;
    std::vector<std::string> upstream;
    std::vector<std::string> system;  // nameservers "scutil --dns" lists
    std::vector<std::string> wantPublic, wantUpstream;
  } cases[] = {
      // clang-format off
      {"default upstream follows", "", {"8.8.8.8:53"}, {"192.168.1.1"}, {"192.168.1.1:53"}, {"192.168.1.1:53"}},
      {"static upstream stays", "", {"10.0.0.1:53"}, {"192.168.1.1"}, {"192.168.1.1:53"}, {"10.0.0.1:53"}},
      {"nothing usable", "", {}, {"127.0.0.1"}, {"8.8.8.8:53"}, {"8.8.8.8:53"}},
      {"DNS setting", "1.1.1.1", {}, {}, {"1.1.1.1:53"}, {"8.8.8.8:53"}},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Ends the run of the case before in the order its threads need: after the stop StartTunnel
    // returns, so the join cannot hang, and the client is replaced only when no thread uses it any
    // more.
    EXPECT_FALSE(client->StopTunnel());
    for (auto& t : threads) t.join();
    threads.clear();
    auto runner = std::make_shared<sys::RecordingRunner>();
    // Imitates the layout that scutil prints, with one indexed nameserver line per server. The
    // runner gives this text as its answer, so the real parser does the work.
    std::string out = "DNS configuration\n\nresolver #1\n";
    for (size_t i = 0; i < tc.system.size(); i++) {
      out += "  nameserver[" + std::to_string(i) + "] : " + tc.system[i] + "\n";
    }
    runner->SetDefault(sys::RecordingRunner::Ok(out));
    Duration seenInterval{0};
    // The hook keeps the client's interval and change function but gives the monitor a scripted
    // command, a resolver file that does not exist, the manual clock and a probe that always
    // succeeds. The result then depends on the table alone.
    tweakDeps = [&](Deps& d) {
      d.newSystemDNSMonitor = [&, runner](Duration interval, dns::SystemDNSMonitor::ChangeFunc f) {
        seenInterval = interval;
        dns::SystemDNSMonitorEnv env;
        env.runner = runner;
        env.resolvConfPath = "/nonexistent";
        env.clock = &clock;
        env.probe = [](const std::string&) { return Error(); };
        return dns::SystemDNSMonitor::NewSystemDNSMonitor(interval, std::move(f), env);
      };
    };
    client.reset();
    Build();
    TunnelConfig c = Config();
    c.DNS = tc.dns;
    c.UpstreamDNS = tc.upstream;
    StartRun(c);
    EXPECT_EQ(seenInterval, std::chrono::seconds(30));
    TunnelConfig got = client->GetTunnelConfig();
    EXPECT_EQ(got.PublicDNS, tc.wantPublic);
    EXPECT_EQ(got.UpstreamDNS, tc.wantUpstream);
    // The command has run exactly once: the first look happens during the start, and the next one
    // would need the clock to move on by the interval.
    EXPECT_THAT(runner->Lines(), ::testing::ElementsAre("/usr/sbin/scutil --dns"));
  }
}

// The server's relay answers through the real peer manager and monitor: the first test of a site
// without a path tester asks for a relay; the answer points the site at the relay and cancels the
// request; the unrelay answer brings it back; payloads that do not decode change nothing.
TEST_F(ConnectTest, RelayAnswersSwitchTheSiteAndCancelTheRequest) {
  using ::testing::_;
  // Shortens the key to four characters, enough to tell the two sites apart in the journal.
  ON_CALL(*driver, UpdatePeerEndpoint(_, _)).WillByDefault([this](const std::string& key, const std::string& ep) {
    rec.Add("driver UpdatePeerEndpoint " + key.substr(0, 4) + " " + ep);
    return Error();
  });
  auto ch = StartRun(Config());
  ConnectCallback(ch);
  ch->Deliver("client/wg/connect", ConnectData("100.64.0.2", "100.96.128.0/24"));
  std::vector<Sent> asks;
  // The monitor tests the sites on its own threads in real time, so the test polls for up to about
  // 2 seconds until both requests are there.
  for (int i = 0; i < 2000 && asks.size() < 2; i++) {
    asks = ch->sent("client/wg/relay");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(asks.size(), 2u) << "both sites' first tests ask for a relay";
  rec.Take();

  // The sites are tested independently and may ask in either order, so the request of site 1 is
  // found by its id.
  const nlohmann::json ask1 = asks[0].data["siteId"] == 1 ? asks[0].data : asks[1].data;
  ch->Deliver("client/wg/peer/relay",
              {{"siteId", 1}, {"relayEndpoint", "198.51.100.9"}, {"relayPort", 0}, {"chainId", ask1["chainId"]}});
  auto ev = rec.Take();
  // The answer repeats the request's chain id, which lets the client stop the repetition of just
  // that request.
  EXPECT_THAT(ev, ::testing::Contains("ws1 stop client/wg/relay"));
  // The message gave port 0, which stands for the default relay port 21820.
  EXPECT_THAT(ev, ::testing::Contains("driver UpdatePeerEndpoint AAAA 198.51.100.9:21820"));

  // Refused payloads: a text site id, a port beyond 16 bits, an endpoint that is no text, no data.
  for (const auto& bad :
       {nlohmann::json{{"siteId", "1"}, {"relayEndpoint", "198.51.100.9"}},
        nlohmann::json{{"siteId", 1}, {"relayEndpoint", "198.51.100.9"}, {"relayPort", 70000}}, nlohmann::json()}) {
    ch->Deliver("client/wg/peer/relay", bad);
  }
  for (const auto& bad : {nlohmann::json{{"siteId", "1"}}, nlohmann::json{{"siteId", 1}, {"endpoint", 5}},
                          nlohmann::json(), nlohmann::json::array()}) {
    ch->Deliver("client/wg/peer/unrelay", bad);
  }
  // An empty journal is the strongest check available: no endpoint was changed, and no request was
  // stopped or sent.
  EXPECT_THAT(rec.Take(), ::testing::IsEmpty());

  // An endpoint without port is the site's WireGuard port.
  ch->Deliver("client/wg/peer/unrelay", {{"siteId", 1}, {"endpoint", "192.0.2.1"}, {"chainId", ""}});
  EXPECT_THAT(rec.Take(), ::testing::Contains("driver UpdatePeerEndpoint AAAA 192.0.2.1:51820"));
}

TEST_F(ConnectTest, TokenRelaysStartHolePunchingAndCloseStopsIt) {
  auto ch = StartRun(Config());
  // The manager exists as soon as the run does, but it idles until a token arrives together with
  // relays to punch through.
  auto hp = client->getHolePunchManager();
  ASSERT_TRUE(hp);
  EXPECT_FALSE(hp->Running());
  ASSERT_TRUE(ch->tokenCb);
  websocket::Relay r;
  r.Endpoint = "192.0.2.50";
  r.PublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  r.SiteIds = {1};
  ch->tokenCb("tok-1", {r});
  EXPECT_TRUE(hp->Running());
  auto relays = hp->GetRelays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].RelayPort, 21820) << "port 0 stands for 21820";
  ch->tokenCb("tok-2", {});  // a later token only updates it
  // The second token came with an empty list, which is no order to forget the relays: the one
  // already known stays.
  EXPECT_EQ(hp->GetRelays().size(), 1u);
  EXPECT_FALSE(client->StopTunnel());
  // The test's own pointer keeps the manager alive, so it can be seen to have stopped after the
  // client has let go of it.
  EXPECT_FALSE(hp->Running());
  EXPECT_FALSE(client->getHolePunchManager());
}

}  // namespace
}  // namespace tavren::client
