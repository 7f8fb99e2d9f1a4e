/*
 * Runs the client against an in-process fake control server and checks what crosses the wire:
 * token requests, upgrade queries, frames, close codes and proxy requests. The fixture builds
 * clients with shortened timings and a replaceable environment. Callbacks and handlers run on the
 * client's own tasks, so tests collect results under a mutex, in atomics or through promises and
 * wait for them with a deadline. Tests of schedules put in a fake clock and must wait until a
 * timer is pending before they advance it. That something was not sent is shown by sending a
 * marker message afterwards and then counting what arrived before it.
 */
#include "daemon/internal/websocket/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "tests/support/connect_proxy.h"
#include "daemon/internal/logger/logger.h"
#include "platform/base/guard.h"
#include "tests/support/fake_control_server.h"
#include "tests/support/thread_count.h"

namespace tavren::websocket {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ConnectProxy;
using testsupport::FakeControlServer;

// What the callbacks saw.
struct Calls {
  // Guards all the fields below: the callbacks write them on the client's tasks while the test
  // thread reads. The wait helpers take it themselves, so a test must not hold it when calling
  // them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> authErrors;
  std::vector<std::string> tokens;
  // Filled together with tokens under one lock, so relays[i] came with tokens[i].
  std::vector<std::vector<Relay>> relays;
  int connects = 0;

  // The lambdas keep a bare pointer to this object, so it has to be declared before the client and
  // is then destroyed after it. Tests install them before Connect, or the first token and the
  // first connection could go unrecorded.
  void Install(Client& c) {
    c.OnAuthError([this](int status, const std::string& msg) {
      std::lock_guard g(mu);
      authErrors.emplace_back(status, msg);
      cv.notify_all();
    });
    c.OnTokenUpdate([this](const std::string& token, const std::vector<Relay>& r) {
      std::lock_guard g(mu);
      tokens.push_back(token);
      relays.push_back(r);
      cv.notify_all();
    });
    c.OnConnect([this]() -> Error {
      std::lock_guard g(mu);
      connects++;
      cv.notify_all();
      return Error();
    });
  }
  // Returns false after 5 s. The test is "at least n", so a further reconnect that slips in
  // between two looks does not make the wait miss its goal.
  bool WaitConnects(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return connects >= n; });
  }
  size_t AuthCount() {
    std::lock_guard g(mu);
    return authErrors.size();
  }
  bool WaitAuth(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return authErrors.size() >= n; });
  }
};

// The server has accepted the nth session and the client has installed it.
bool Ready(FakeControlServer& server, Client& c, size_t n) {
  // n counts the sessions accepted since the server started, not the open ones, so a test passes 2
  // after the first loss. Both halves are needed: the server can have accepted a session the
  // client has not yet installed, and a send in that gap would fail with "not connected".
  return server.WaitForSessions(n) && server.WaitUntil([&] { return c.Connected(); });
}

// The marker for a missing key keeps it apart from a key that was sent with an empty value.
std::string QueryValue(const testsupport::HttpRequestRecord& r, const std::string& key) {
  for (auto& [k, v] : r.query)
    if (k == key) return v;
  return "<absent>";
}

// Comparing the whole key list also catches a parameter that should not be there, which looking up
// single keys would miss.
std::vector<std::string> QueryKeys(const testsupport::HttpRequestRecord& r) {
  std::vector<std::string> keys;
  for (auto& [k, v] : r.query) keys.push_back(k);
  return keys;
}

class ClientTest : public ::testing::Test {
 protected:
  // Only the redial interval is made very short; the other limits stay at seconds so that a slow
  // machine does not trip them. With Make's default ping interval of 30 s the pong wait is max(60
  // s, 10 s) = 60 s, so an idle connection is not redialled during an ordinary test. The inflate
  // limit of 1 MiB is low enough for a test to exceed.
  static Timing Fast() {
    Timing t;
    t.reconnectInterval = 30ms;
    t.minPongWait = 10s;
    t.tokenRequestTimeout = 5s;
    t.handshakeTimeout = 5s;
    t.writeTimeout = 5s;
    t.closeReplyWait = 1s;
    t.maxInflatedMessage = 1 << 20;
    return t;
  }

  // Takes the lock because the client looks variables up from its own tasks, also while a test
  // changes them.
  void SetEnv(const std::string& k, const std::string& v) {
    std::lock_guard g(envMu_);
    env_[k] = v;
  }
  void UnsetEnv(const std::string& k) {
    std::lock_guard g(envMu_);
    env_.erase(k);
  }
  // Looks the name up at the moment of the call, so a change made in mid-test counts for the
  // client's next lookup. An unset variable gives nullopt, which differs from one set to an empty
  // string.
  http::Getenv Env() {
    return [this](const char* name) -> std::optional<std::string> {
      std::lock_guard g(envMu_);
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
  }

  std::shared_ptr<Client> Make(const std::string& endpoint, std::vector<Option> extra = {},
                               const std::string& userToken = "", Duration pingInterval = 30s,
                               std::optional<Timing> timing = std::nullopt) {
    // Options apply in order and the fixture's come first, so one in extra wins. A WithTiming
    // given there replaces the whole struct: a test that starts from a plain Timing also gets back
    // the default 3 s redial interval.
    std::vector<Option> opts{WithTiming(timing.value_or(Fast())), WithGetenv(Env())};
    for (auto& o : extra) opts.push_back(o);
    return Client::NewClient("client-1", "s3cret", userToken, endpoint, pingInterval, opts);
  }

  std::mutex envMu_;
  // The fake server's certificate is self-signed, so without this entry the token request over TLS
  // would already fail.
  std::map<std::string, std::string> env_{{"SKIP_TLS_VERIFY", "true"}};
};

TEST_F(ClientTest, TokenRequestAndDialUseTheExactURLsAndHeaders) {
  // An absent csrf leaves the option out, so that case checks the built-in header value.
  struct Case {
    bool tls;
    std::string path;
    std::string userToken;
    std::optional<std::string> csrf;
    std::string wantTokenPath;
  };
  const Case cases[] = {
      // clang-format off
      {true, "/base/", "user tok+1", std::nullopt, "/base/api/client/token"},
      {false, "", "", "abcdefghijklmnopq", "/api/client/token"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tls ? "tls" : "plain");
    FakeControlServer server(FakeControlServer::Options{tc.tls});
    server.SetRelays(
        json::array({{{"endpoint", "relay.test"}, {"relayPort", 0}, {"publicKey", "pk"}, {"siteIds", {4}}}}));
    std::vector<Option> extra;
    if (tc.csrf) extra.push_back(WithCSRFToken(*tc.csrf));
    Calls calls;  // outlives the client that calls into it
    auto c = Make(server.Endpoint(tc.path), extra, tc.userToken);
    calls.Install(*c);
    ASSERT_FALSE(c->Connect());
    ASSERT_TRUE(Ready(server, *c, 1));

    auto tr = server.TokenRequests();
    // Exactly one request shows that the first attempt succeeded; a silent retry would make it
    // two.
    ASSERT_EQ(tr.size(), 1u);
    EXPECT_EQ(tr[0].method, "POST");
    // The endpoint "/base/" ends in a slash and the wanted target has no double one: base path and
    // API path are joined with a single slash.
    EXPECT_EQ(tr[0].target, tc.wantTokenPath);
    EXPECT_EQ(tr[0].headers["content-type"], "application/json");
    EXPECT_EQ(tr[0].headers["x-csrf-token"], tc.csrf.value_or("x-csrf-protection"));
    // Compared byte for byte; nlohmann::json writes object keys in sorted order, so the text is
    // stable. The userToken key is in the body even when its value is empty, whereas the upgrade
    // query leaves it out then.
    EXPECT_EQ(tr[0].body, json({{"clientId", "client-1"}, {"secret", "s3cret"}, {"userToken", tc.userToken}}).dump());

    auto up = server.Upgrades();
    ASSERT_EQ(up.size(), 1u);
    // The same path is wanted in both cases: the base path "/base/" belongs to the token request
    // and is not carried into the WebSocket URL.
    EXPECT_EQ(up[0].path, "/api/ws");
    EXPECT_EQ(up[0].headers["host"], "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(up[0].headers.count("user-agent"), 0u);
    EXPECT_EQ(up[0].headers.count("sec-websocket-extensions"), 0u);  // no compression
    EXPECT_EQ(QueryValue(up[0], "clientType"), "client");
    // The fake server numbers the tokens it issues, so token-1 here and token-2 in later tests
    // tell which token request a dial relied on.
    EXPECT_EQ(QueryValue(up[0], "token"), "token-1");
    if (tc.userToken.empty()) {
      EXPECT_EQ(QueryKeys(up[0]), (std::vector<std::string>{"clientType", "token"}));
    } else {
      EXPECT_EQ(QueryKeys(up[0]), (std::vector<std::string>{"clientType", "token", "userToken"}));
      // The value holds a space and a plus sign to test the escaping. It has to travel as
      // "user+tok%2B1"; a plus left unescaped would be decoded as a second space.
      EXPECT_EQ(QueryValue(up[0], "userToken"), tc.userToken);
    }
    // Being connected does not yet mean that the connect callback has run, so it is awaited
    // separately. The lock comes after this call because WaitConnects takes the same mutex.
    ASSERT_TRUE(calls.WaitConnects(1));
    std::lock_guard g(calls.mu);
    ASSERT_EQ(calls.tokens, std::vector<std::string>{"token-1"});
    ASSERT_EQ(calls.relays[0].size(), 1u);
    EXPECT_EQ(calls.relays[0][0].Endpoint, "relay.test");
    EXPECT_EQ(calls.relays[0][0].SiteIds, std::vector<int64_t>{4});
    EXPECT_EQ(calls.connects, 1);
  }
}

// Only the statuses 401 and 403 reach the auth-error callback. A 200 that carries an error code,
// an empty token or no JSON counts as a plain failure, like a 500, and is simply tried again.
TEST_F(ClientTest, TokenRepliesDecideBetweenAuthErrorAndPlainRetry) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<json> reply;
    bool authError;
  };
  const Case cases[] = {
      // clang-format off
      {"refused by code", 200, "", json{{"code", 1}, {"message", "unknown client"}}, false},
      {"empty token", 200, "", json{{"code", 0}, {"data", {{"token", ""}}}}, false},
      {"not json", 200, "<html>", std::nullopt, false},
      {"401", 401, "token expired", std::nullopt, true},
      {"403", 403, "client disabled", std::nullopt, true},
      {"500", 500, "oops", std::nullopt, false},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeControlServer server;
    server.SetTokenStatus(tc.status, tc.body);
    server.SetTokenReply(tc.reply);
    Calls calls;  // outlives the client that calls into it
    auto c = Make(server.Endpoint());
    calls.Install(*c);
    // Connect reports success although every token request will be refused: the attempts run on
    // the retry task, and their failures do not come back through this result.
    EXPECT_TRUE(c->Connect().ok());
    // A second request shows the client kept retrying after the refusal.
    ASSERT_TRUE(server.WaitForTokenRequests(2));
    EXPECT_TRUE(c->Close().ok());
    EXPECT_EQ(server.Upgrades().size(), 0u);
    if (tc.authError) {
      // The second token request was sent only after the first reply had been dealt with, so the
      // first error is already recorded. More than one is allowed because every retry is refused
      // again.
      ASSERT_GE(calls.AuthCount(), 1u);
      std::lock_guard g(calls.mu);
      // For a refused token request the callback gets the HTTP status and the reply's body as the
      // message.
      EXPECT_EQ(calls.authErrors[0], std::make_pair(tc.status, tc.body));
    } else {
      EXPECT_EQ(calls.AuthCount(), 0u);
    }
  }
}

TEST_F(ClientTest, UpgradeRefusals) {
  {
    SCOPED_TRACE("401 asks for a fresh token and reports the refusal");
    FakeControlServer server;
    server.SetUpgradeStatus(401);
    Calls calls;  // outlives the client that calls into it
    auto c = Make(server.Endpoint());
    calls.Install(*c);
    EXPECT_TRUE(c->Connect().ok());
    // Two dials are needed to see the effect: the first is refused with token-1, and only the
    // second can show that a new token was fetched.
    ASSERT_TRUE(server.WaitForUpgrades(2));
    ASSERT_TRUE(calls.WaitAuth(1));
    EXPECT_TRUE(c->Close().ok());
    auto up = server.Upgrades();
    EXPECT_EQ(QueryValue(up[0], "token"), "token-1");
    EXPECT_EQ(QueryValue(up[1], "token"), "token-2");
    std::lock_guard g(calls.mu);
    // A refused upgrade is reported with a fixed text, unlike a refused token request, which
    // passes the server's body on.
    EXPECT_EQ(calls.authErrors[0], std::make_pair(401, std::string("WebSocket connection unauthorized")));
  }
  {
    SCOPED_TRACE("403 is a plain failure that keeps the token");
    FakeControlServer server;
    server.SetUpgradeStatus(403);
    Calls calls;  // outlives the client that calls into it
    auto c = Make(server.Endpoint());
    calls.Install(*c);
    EXPECT_TRUE(c->Connect().ok());
    // Three dials against a single token request show that a 403 on the upgrade leaves the stored
    // token in use.
    ASSERT_TRUE(server.WaitForUpgrades(3));
    EXPECT_TRUE(c->Close().ok());
    EXPECT_EQ(server.TokenRequests().size(), 1u);
    EXPECT_EQ(calls.AuthCount(), 0u);
  }
}

TEST_F(ClientTest, TokenOutlivesNetworkLossUntilUserTokenChangesOrServerRefusesIt) {
  FakeControlServer server;
  // Makes the server check the token of each upgrade against those it has issued, which is what
  // turns RevokeTokens below into a 401.
  server.RequireIssuedToken(true);
  Calls calls;  // outlives the client that calls into it
  auto c = Make(server.Endpoint(), {}, "user-1");
  calls.Install(*c);
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(Ready(server, *c, 1));

  server.DropConnections();
  ASSERT_TRUE(Ready(server, *c, 2));
  EXPECT_EQ(server.TokenRequests().size(), 1u);
  EXPECT_EQ(QueryValue(server.Upgrades()[1], "token"), "token-1");

  // The connection is dropped right after this so that a new dial picks up the change. The token
  // requests then go from 1 to 2, and the third upgrade carries token-2 together with the new user
  // token.
  c->SetUserToken("user-2");
  server.DropConnections();
  ASSERT_TRUE(Ready(server, *c, 3));
  auto tr = server.TokenRequests();
  ASSERT_EQ(tr.size(), 2u);
  EXPECT_EQ(json::parse(tr[1].body)["userToken"], "user-2");
  auto up = server.Upgrades();
  EXPECT_EQ(QueryValue(up[2], "token"), "token-2");
  EXPECT_EQ(QueryValue(up[2], "userToken"), "user-2");

  // The server forgets the token: the upgrade is refused with 401 and the next dial asks anew.
  server.RevokeTokens();
  server.DropConnections();
  // The dial with the revoked token-2 is refused and does not count as a session. The fourth
  // session is the dial after it, made with a third token, which leaves one auth error and three
  // token requests.
  ASSERT_TRUE(Ready(server, *c, 4));
  EXPECT_EQ(server.TokenRequests().size(), 3u);
  EXPECT_EQ(calls.AuthCount(), 1u);
  EXPECT_EQ(server.OpenSessions(), 1u);
}

TEST_F(ClientTest, ReconnectsAfterTheServerEndsTheConnection) {
  FakeControlServer server;
  auto c = Make(server.Endpoint());
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(Ready(server, *c, 1));
  size_t n = 1;
  // Even a normal closure (1000) leads to a redial when it is the server that closes. The four
  // codes bring sessions 2 to 5, and the plain drop after the loop brings session 6, all on the
  // first token.
  for (uint16_t code : {1000, 1001, 1008, 4000}) {
    SCOPED_TRACE(code);
    server.SendClose(code);
    ASSERT_TRUE(Ready(server, *c, ++n));
  }
  server.DropConnections();
  ASSERT_TRUE(Ready(server, *c, ++n));
  // The server may notice the end of an old session late, so the count of open ones is awaited,
  // not read once.
  ASSERT_TRUE(server.WaitForOpenSessions(1));
  EXPECT_EQ(server.TokenRequests().size(), 1u);
}

TEST_F(ClientTest, IdleConnectionIsRedialledAfterPongWait) {
  FakeControlServer server;
  Timing t = Fast();
  t.minPongWait = 200ms;
  // With a ping interval of 10 ms the pong wait is max(20 ms, 200 ms) = 200 ms. The ping monitor
  // is not started and the server sends nothing, so the wait runs out and the second session
  // appears without any drop.
  auto c = Make(server.Endpoint(), {}, "", 10ms, t);
  EXPECT_EQ(c->PongWait(), 200ms);
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(Ready(server, *c, 2));
}

// A large frame's memory goes back to the system once the frame has been handled (the allocator keeps
// freed pages otherwise: one 20 MB message left the daemon hundreds of MB larger for good); small
// frames, the usual traffic, cost no release.
TEST_F(ClientTest, LargeFrameReleasesItsMemoryAfterItsHandler) {
  FakeControlServer server;
  std::mutex mu;
  std::vector<std::string> events;
  // Handlers and the release hook share this list, so its order shows whether memory is released
  // after the handler or before it.
  auto record = [&](std::string e) {
    std::lock_guard g(mu);
    events.push_back(std::move(e));
  };
  Timing t;
  t.releaseMemoryAfter = 64 << 10;
  auto c = Make(server.Endpoint(), {WithTiming(t), WithMemoryRelease([&] { record("release"); })});
  std::promise<void> lastHandled;
  c->RegisterHandler("big", [&](const WSMessage& m) { record("big " + std::to_string(m.Data.size())); });
  c->RegisterHandler("small", [&](const WSMessage&) { record("small"); });
  c->RegisterHandler("last", [&](const WSMessage&) { lastHandled.set_value(); });
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(Ready(server, *c, 1));
  json items = json::array();
  // Each entry takes 22 characters with its comma plus twice the digits of i, which gives about
  // 118,000 bytes for the 4000 entries. That is well above the 65,536 set as the release
  // threshold; the small frames are far below it.
  for (int i = 0; i < 4000; i++) items.push_back(json{{"id", i}, {"name", "item" + std::to_string(i)}});
  server.Send(json{{"type", "small"}, {"data", json::object()}});
  server.Send(json{{"type", "big"}, {"data", items}});
  server.Send(json{{"type", "unhandled"}, {"data", items}});  // parsed all the same
  server.Send(json{{"type", "small"}, {"data", json::object()}});
  server.Send(json{{"type", "last"}, {"data", json::object()}});
  auto f = lastHandled.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  std::lock_guard g(mu);
  // The first release follows the big handler. The second belongs to the large frame without a
  // handler, which leaves no entry of its own. The closing "small" has no release after it, so a
  // small frame costs none even when it follows large ones.
  EXPECT_EQ(events, (std::vector<std::string>{"small", "big 4000", "release", "release", "small"}));
}

TEST_F(ClientTest, SendMessageWritesOneFrameAndNeedsAConnection) {
  FakeControlServer server;
  // The fake server answers client/y with the value of n, so one exchange covers both the send and
  // the dispatch of the reply.
  server.OnMessage("client/y", [](const testsupport::WsMessageRecord& m) -> std::optional<json> {
    return json{{"type", "client/y/ack"}, {"data", m.data["n"]}};
  });
  auto c = Make(server.Endpoint());
  std::promise<json> ack;
  c->RegisterHandler("client/y/ack", [&](const WSMessage& m) { ack.set_value(m.Data); });
  EXPECT_EQ(c->SendMessage("client/x", json::object()).message(), "not connected");
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(Ready(server, *c, 1));
  ASSERT_FALSE(c->SendMessage("client/x", json()));
  ASSERT_FALSE(c->SendMessage("client/y", json{{"secret", "s"}, {"n", 1}}));
  auto x = server.WaitForMessage("client/x");
  auto y = server.WaitForMessage("client/y");
  ASSERT_TRUE(x && y);
  // The raw text is compared because the layout matters: type stands before data, a null value is
  // written out, and a newline ends the frame.
  EXPECT_EQ(x->raw, "{\"type\":\"client/x\",\"data\":null}\n");
  EXPECT_EQ(y->raw, "{\"type\":\"client/y\",\"data\":{\"n\":1,\"secret\":\"s\"}}\n");  // only logs are redacted
  auto ackFuture = ack.get_future();
  ASSERT_EQ(ackFuture.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ackFuture.get(), json(1));
  ASSERT_FALSE(c->Disconnect());
  EXPECT_EQ(c->SendMessage("client/x", json()).message(), "not connected");
}

TEST_F(ClientTest, RepeatingSendEndsWithItsConnection) {
  FakeControlServer server;
  // The client keeps only a pointer to the clock, so the clock is declared first and outlives it.
  async::FakeClock clock;
  auto c = Make(server.Endpoint(), {WithClock(clock)});
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(Ready(server, *c, 1));
  // A maximum of -1 means no limit. The first message goes out at once, without the clock having
  // moved.
  auto sender = c->SendMessageInterval("client/wg/server/peer/add", json{{"siteId", 1}}, 2s, -1);
  ASSERT_TRUE(server.WaitForMessage("client/wg/server/peer/add"));
  // The timer has to be pending before the clock moves. One set after the advance would count from
  // the new time, and the 2 s step would not reach it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(2s);
  ASSERT_TRUE(server.WaitForMessage("client/wg/server/peer/add", 5s, 2));
  EXPECT_FALSE(sender.done());

  server.DropConnections();
  ASSERT_TRUE(Ready(server, *c, 2));
  EXPECT_TRUE(sender.done()) << "its owner may start a new one on the new connection";
  ASSERT_TRUE(server.WaitUntil([&] { return clock.PendingTimers() == 0; }));  // the sender ended
  clock.Advance(10s);
  // Frames on one connection arrive in order, so once the marker is there, any repeat sent before
  // it has been counted. The 10 s advance would have allowed five more.
  ASSERT_FALSE(c->SendMessage("marker", json()));
  ASSERT_TRUE(server.WaitForMessage("marker"));
  EXPECT_EQ(server.Count("client/wg/server/peer/add"), 2u);
  sender.stop();
}

using testsupport::ThreadCount;

// A tunnel run with a site each holds hundreds of repeating sends: they share one task, each keeps its
// own schedule and its own end.
TEST_F(ClientTest, ManyRepeatingSendsShareOneTask) {
  FakeControlServer server;
  async::FakeClock clock;
  auto c = Make(server.Endpoint(), {WithClock(clock)});
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(Ready(server, *c, 1));
  // Taken once the connection stands, so the client's own threads are already included and only
  // the repeating sends can add to the count.
  const size_t before = ThreadCount();
  constexpr size_t kSends = 200;
  std::vector<tunnel::IntervalSender> senders;
  // Makes 100 even senders with 2 s and a maximum of 2, and 100 odd ones with 3 s and no limit.
  // The differing intervals show that the shared task keeps a schedule for each.
  for (size_t i = 0; i < kSends; i++)
    senders.push_back(
        c->SendMessageInterval(i % 2 ? "odd" : "even", json{{"siteId", i}}, i % 2 ? 3s : 2s, i % 2 ? -1 : 2));
  ASSERT_TRUE(server.WaitUntil([&] { return server.Count("odd") + server.Count("even") == kSends; }));
  EXPECT_LE(ThreadCount(), before + 1) << "one task for every repeating send";
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(2s);  // the even ones' second and last send
  // The 200th even message is the second one of each of the 100 even senders.
  ASSERT_TRUE(server.WaitForMessage("even", 5s, kSends));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);  // 3 s: the odd ones' second
  ASSERT_TRUE(server.WaitForMessage("odd", 5s, kSends));
  for (size_t i = 1; i < kSends; i += 2) senders[i].stop();
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(2s);  // 5 s: the even ones reach their maximum, the odd ones are stopped
  // The clock is moved on inside the condition because the task may set another timer after the
  // advance above. Each look steps 1 s further until the task finds nothing left to send and
  // leaves no timer.
  ASSERT_TRUE(server.WaitUntil([&] {
    if (clock.PendingTimers() > 0) clock.Advance(1s);
    return clock.PendingTimers() == 0;
  }));
  ASSERT_FALSE(c->SendMessage("marker", json()));
  ASSERT_TRUE(server.WaitForMessage("marker"));
  EXPECT_EQ(server.Count("even"), kSends);
  EXPECT_EQ(server.Count("odd"), kSends);
  EXPECT_LE(ThreadCount(), before + 1);
}

TEST_F(ClientTest, RepeatingSendStopsAtItsMaximum) {
  FakeControlServer server;
  async::FakeClock clock;
  auto c = Make(server.Endpoint(), {WithClock(clock)});
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(Ready(server, *c, 1));
  auto sender = c->SendMessageInterval("client/ping/request", json{{"chainId", "c1"}}, 2s, 10);
  // The sends happen at 0, 2, ... 18 s, and after the tenth the sender is still not done. It ends
  // at the tick that would have brought the eleventh, at 20 s.
  for (size_t i = 1; i <= 10; i++) {
    ASSERT_TRUE(server.WaitForMessage("client/ping/request", 5s, i)) << i;
    EXPECT_FALSE(sender.done()) << i;
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(2s);  // the tenth tick (at 20 s) ends the send
  }
  ASSERT_TRUE(server.WaitUntil([&] { return clock.PendingTimers() == 0; }));
  EXPECT_TRUE(server.WaitUntil([&] { return sender.done(); })) << "its sends are over";
  clock.Advance(10s);
  ASSERT_FALSE(c->SendMessage("marker", json()));
  ASSERT_TRUE(server.WaitForMessage("marker"));
  EXPECT_EQ(server.Count("client/ping/request"), 10u);
  sender.stop();  // after the end: no effect
  sender.stop();
}

TEST_F(ClientTest, RepeatingSendUpdateMergesAndStopEndsIt) {
  FakeControlServer server;
  async::FakeClock clock;
  auto c = Make(server.Endpoint(), {WithClock(clock)});
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(Ready(server, *c, 1));
  auto sender = c->SendMessageInterval("client/wg/register", json{{"a", 1}, {"b", 1}}, 2s, -1);
  // An object update is merged key by key: {a:1, b:1} with {b:2, c:3} gives {a:1, b:2, c:3}. If
  // either side is not an object, the update replaces the data whole, so {x:1} after the string
  // keeps nothing of a, b or c.
  const json want[] = {
      json{{"a", 1}, {"b", 1}},
      json{{"a", 1}, {"b", 2}, {"c", 3}},
      json("replaced"),
      json{{"x", 1}},
  };
  const json updates[] = {json{{"b", 2}, {"c", 3}}, json("replaced"), json{{"x", 1}}};
  for (size_t i = 0; i < 4; i++) {
    auto m = server.WaitForMessage("client/wg/register", 5s, i + 1);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->data, want[i]) << i;
    if (i == 3) break;
    // An update sends nothing by itself; the new data goes out with the next tick. The final count
    // of 4, one per round, confirms it.
    sender.update(updates[i]);
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(2s);
  }
  sender.stop();
  sender.stop();
  ASSERT_TRUE(server.WaitUntil([&] { return clock.PendingTimers() == 0; }));
  clock.Advance(10s);
  ASSERT_FALSE(c->SendMessage("marker", json()));
  ASSERT_TRUE(server.WaitForMessage("marker"));
  EXPECT_EQ(server.Count("client/wg/register"), 4u);
}

TEST_F(ClientTest, PingCarriesStateAndIsSkippedWhileAHandlerRuns) {
  FakeControlServer server;
  async::FakeClock clock;
  auto c = Make(server.Endpoint(),
                {WithClock(clock), WithPingDataProvider([] {
                   return json{{"postures", {{"diskEncrypted", true}}}, {"fingerprint", {{"os", "linux"}}}};
                 })},
                "user-1");
  std::promise<void> entered, release, after;
  auto releaseFuture = release.get_future().share();
  c->RegisterHandler("slow", [&](const WSMessage&) {
    entered.set_value();
    releaseFuture.wait();
  });
  c->RegisterHandler("after", [&](const WSMessage&) { after.set_value(); });
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(Ready(server, *c, 1));

  // A message without a handler still records its version.
  server.Send(json{{"type", "unhandled"}, {"configVersion", 7}});
  ASSERT_TRUE(server.WaitUntil([&] { return c->ConfigVersion() == 7; }));
  // The first ping goes out at once, without an advance of the clock.
  c->StartPingMonitor();
  auto ping = server.WaitForMessage("client/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->configVersion, 7);
  EXPECT_EQ(ping->data["userToken"], "user-1");
  // Exact equality works because the fake clock stands still between advances.
  EXPECT_EQ(ping->data["timestamp"],
            std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count());
  EXPECT_EQ(ping->data["postures"]["diskEncrypted"], true);
  EXPECT_EQ(ping->data["fingerprint"]["os"], "linux");
  ASSERT_TRUE(server.WaitUntil([&] { return server.PingsReceived() >= 1; }));  // the control frame follows

  server.Send(json{{"type", "slow"}});
  // The tick must come while the handler is running, so the clock is advanced only after the
  // handler has reported that it was entered.
  entered.get_future().wait();
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(30s);
  ASSERT_TRUE(clock.WaitForTimers(1));  // the tick was handled: skipped
  release.set_value();
  server.Send(json{{"type", "unhandled"}, {"configVersion", 0}});
  server.Send(json{{"type", "unhandled"}, {"configVersion", -4}});
  // Messages are handled in order on the read task, so when this handler runs, the two versions
  // before it have already been looked at.
  server.Send(json{{"type", "after"}});
  after.get_future().wait();
  EXPECT_EQ(c->ConfigVersion(), 7);  // 0 and negative versions change nothing
  EXPECT_EQ(server.Count("client/ping"), 1u);
  // Once this version is recorded the read task has left the last handler.
  server.Send(json{{"type", "unhandled"}, {"configVersion", 9}});
  ASSERT_TRUE(server.WaitUntil([&] { return c->ConfigVersion() == 9; }));

  clock.Advance(30s);
  auto second = server.WaitForMessage("client/ping", 5s, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->configVersion, 9);

  // The provider of the user token is asked anew for each ping: the third one carries user-2
  // although the connection was not redialled.
  c->SetUserToken("user-2");
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(30s);
  auto third = server.WaitForMessage("client/ping", 5s, 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->data["userToken"], "user-2");
}

TEST_F(ClientTest, GzipFramesAreInflatedAndBadOnesDropped) {
  FakeControlServer server;
  auto c = Make(server.Endpoint());
  std::mutex mu;
  std::vector<json> got;
  std::promise<void> last;
  // Collects what gets through; the value 3 travels in the last frame, so its arrival means that
  // all the earlier frames have been dealt with.
  c->RegisterHandler("zipped", [&](const WSMessage& m) {
    std::lock_guard g(mu);
    got.push_back(m.Data);
    if (m.Data == json(3)) last.set_value();
  });
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(Ready(server, *c, 1));
  server.SendRaw(testsupport::GzipCompress(R"({"type":"zipped","data":1})"), true);
  server.SendRaw("this is not gzip", true);
  // Inflates to a little over 8 MiB against the limit of 1 MiB that Fast sets, though the
  // compressed frame itself is small.
  server.SendRaw(testsupport::GzipCompress("{\"type\":\"zipped\",\"data\":\"" + std::string(8 << 20, 'a') + "\"}"),
                 true);
  server.SendRaw(testsupport::GzipCompress("{broken json"), true);
  // The same kind of message in a text frame is read as plain JSON, without inflating.
  server.SendRaw(R"({"type":"zipped","data":2})", false);
  server.SendRaw(testsupport::GzipCompress(R"({"type":"zipped","data":3})"), true);
  ASSERT_EQ(last.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard g(mu);
  EXPECT_EQ(got, (std::vector<json>{1, 2, 3}));
  EXPECT_EQ(server.SessionsAccepted(), 1u);  // the bomb cost only its own message
}

TEST_F(ClientTest, HostileFramesCostOnlyThemselves) {
  // A handler that throws, a document nested 100,000 deep and a frame of invalid UTF-8: each is
  // dropped (the throw is reported), the connection stays, and the next message is handled.
  std::mutex reportMu;
  std::vector<std::string> reports;
  tavren::logger::Init();  // the process logger installs its own report hook when it starts
  tavren::base::SetGuardReport([&](std::string_view where, std::string_view what) {
    std::lock_guard g(reportMu);
    reports.push_back(std::string(where) + ": " + std::string(what));
  });
  FakeControlServer server;
  auto c = Make(server.Endpoint());
  std::promise<void> after;
  std::atomic<int> thrown{0}, nested{0};
  // The counter goes up before the throwing line, so a value of 1 shows that the handler was
  // entered and then failed. The JSON library throws a type error when a string is read as bool.
  c->RegisterHandler("client/wg/connect", [&](const WSMessage& m) {
    thrown++;
    (void)m.Data.at("relay").at("connect").get<bool>();  // throws on "yes"
  });
  c->RegisterHandler("deep", [&](const WSMessage&) { nested++; });
  c->RegisterHandler("after", [&](const WSMessage&) { after.set_value(); });
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(Ready(server, *c, 1));
  server.SendRaw(R"({"type":"client/wg/connect","data":{"relay":{"connect":"yes"}}})", false);
  server.SendRaw(R"({"type":"deep","data":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false);
  server.SendRaw(testsupport::GzipCompress(R"({"type":"deep","data":)" + std::string(100000, '{') + "}"), true);
  // (In a text frame the bytes would be a protocol error that ends the connection; gzip frames are binary.)
  server.SendRaw(testsupport::GzipCompress("{\"type\":\"deep\",\"data\":\"\xff\xfe\"}"), true);
  server.SendRaw(R"({"type":"after"})", false);
  ASSERT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
  // The hook is global to the process and refers to locals of this test, so it is taken out before
  // they go out of scope.
  tavren::base::SetGuardReport(nullptr);
  EXPECT_EQ(thrown.load(), 1);
  EXPECT_EQ(nested.load(), 0);
  EXPECT_EQ(server.SessionsAccepted(), 1u);
  std::lock_guard g(reportMu);
  // Only the throwing handler is reported; the frames that could not be parsed are dropped without
  // a call to the hook.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], ::testing::StartsWith("websocket handler client/wg/connect: "));
}

TEST_F(ClientTest, HandlersRunOneAtATimeAndDisconnectWaitsForTheRunningOne) {
  FakeControlServer server;
  auto c = Make(server.Endpoint());
  std::atomic<int> active{0}, maxActive{0}, entered{0};
  std::promise<void> firstIn, gate;
  auto gateFuture = gate.get_future().share();
  // The first call stops at the gate while a second message is already waiting, so a client that
  // ran handlers in parallel would raise maxActive to 2.
  c->RegisterHandler("work", [&](const WSMessage&) {
    int now = ++active;
    maxActive = std::max(maxActive.load(), now);
    if (++entered == 1) {
      firstIn.set_value();
      gateFuture.wait();
    }
    --active;
  });
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(Ready(server, *c, 1));
  server.Send(json{{"type", "work"}});
  server.Send(json{{"type", "work"}});
  firstIn.get_future().wait();

  auto disconnected = std::async(std::launch::async, [&] { return c->Disconnect(); });
  // Disconnect runs on a thread of its own because it blocks here. Still waiting after 100 ms,
  // with one handler entered, it shows that it waits for the running handler and that the second
  // message has not started.
  EXPECT_EQ(disconnected.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(entered.load(), 1);
  gate.set_value();
  EXPECT_FALSE(disconnected.get());
  EXPECT_EQ(maxActive.load(), 1);
  ASSERT_TRUE(server.WaitForOpenSessions(0));
  EXPECT_EQ(server.CloseCodes(), std::vector<int>{1000});

  // Nothing reconnects until Connect, which reuses the token.
  EXPECT_EQ(server.SessionsAccepted(), 1u);
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(Ready(server, *c, 2));
  EXPECT_EQ(server.TokenRequests().size(), 1u);
}

TEST_F(ClientTest, CloseTwiceAndConnectAfterClose) {
  FakeControlServer server;
  auto c = Make(server.Endpoint());
  c->StartPingMonitor();
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(Ready(server, *c, 1));
  EXPECT_FALSE(c->Close());
  ASSERT_TRUE(server.WaitForOpenSessions(0));
  EXPECT_EQ(server.CloseCodes(), std::vector<int>{1000});
  EXPECT_FALSE(c->Close());
  // Connect after Close returns no error but starts nothing; the counts of sessions and upgrades
  // at the end stay at 1.
  EXPECT_FALSE(c->Connect());
  EXPECT_FALSE(c->Connected());
  // A closed client still hands out a sender. With an interval of 1 ms a send that did start would
  // quickly show in the count.
  auto sender = c->SendMessageInterval("x", json(), 1ms, -1);
  c.reset();  // joins every task: none may be left running
  EXPECT_EQ(server.SessionsAccepted(), 1u);
  EXPECT_EQ(server.Upgrades().size(), 1u);
  EXPECT_EQ(server.Count("x"), 0u);
  sender.stop();  // outlives the client safely
}

TEST_F(ClientTest, ConnectAndDisconnectInQuickSuccessionLeaveOneConnection) {
  FakeControlServer server;
  server.SetUpgradeStatus(503);
  async::FakeClock clock;
  auto c = Make(server.Endpoint(), {WithClock(clock)});
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(clock.WaitForTimers(1));  // the first attempt failed; the task waits its interval
  // Each Connect finds the retry task of an earlier one still waiting or just ending. If each
  // started a task of its own, several would dial once the server accepts again.
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(c->Disconnect().ok());
    EXPECT_TRUE(c->Connect().ok());
  }
  server.SetUpgradeStatus(0);
  // The clock is stepped only while a timer is pending, and each 3 s step is far longer than the
  // redial interval of 30 ms.
  ASSERT_TRUE(server.WaitUntil([&] {
    if (server.SessionsAccepted() > 0) return true;
    if (clock.PendingTimers() > 0) clock.Advance(3s);
    return false;
  }));
  ASSERT_TRUE(Ready(server, *c, 1));
  // Gives a leftover retry task three more chances to dial before the sessions are counted.
  for (int i = 0; i < 3; i++) clock.Advance(3s);
  ASSERT_TRUE(server.WaitUntil([&] { return clock.PendingTimers() == 0; }));
  ASSERT_FALSE(c->SendMessage("marker", json()));
  ASSERT_TRUE(server.WaitForMessage("marker"));
  EXPECT_EQ(server.SessionsAccepted(), 1u);
  EXPECT_EQ(server.OpenSessions(), 1u);
}

TEST_F(ClientTest, CertificateIsVerifiedUnlessSkipped) {
  UnsetEnv("SKIP_TLS_VERIFY");
  FakeControlServer server;  // self-signed
  async::FakeClock clock;
  Calls calls;  // outlives the client that calls into it
  auto c = Make(server.Endpoint(), {WithClock(clock)});
  calls.Install(*c);
  EXPECT_TRUE(c->Connect().ok());
  // A pending timer means that the attempt has failed and the client is waiting for its next one.
  // The certificate is checked before the request is sent, so the server has recorded none.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_TRUE(server.TokenRequests().empty());
  EXPECT_EQ(calls.AuthCount(), 0u);

  SetEnv("SKIP_TLS_VERIFY", "yes");  // only "true" turns verification off
  clock.Advance(3s);
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_TRUE(server.TokenRequests().empty());

  SetEnv("SKIP_TLS_VERIFY", "true");
  clock.Advance(3s);
  ASSERT_TRUE(Ready(server, *c, 1));
}

TEST_F(ClientTest, StalledServerTimesOutAndCloseAbortsADialInFlight) {
  FakeControlServer server;
  auto c = Make(server.Endpoint());
  EXPECT_TRUE(c->Connect().ok());
  ASSERT_TRUE(Ready(server, *c, 1));
  // Stalling begins before the drop, so the redial is certain to meet a server that does not
  // answer.
  server.SetStall(true);
  server.DropConnections();
  // The reconnect's dial hangs on a server that never answers; Close must not wait for it.
  ASSERT_TRUE(server.WaitUntil([&] { return server.StalledConnections() >= 1; }));
  auto closed = std::async(std::launch::async, [&] {
    EXPECT_TRUE(c->Close().ok());
    c.reset();
  });
  // The 3 s allowed are less than the 5 s handshake timeout of Fast, so finishing in time means
  // that the dial was aborted and did not just time out.
  EXPECT_EQ(closed.wait_for(3s), std::future_status::ready);
}

TEST_F(ClientTest, HandshakeTimeoutAgainstAStalledServer) {
  FakeControlServer server;
  server.SetStall(true);
  Timing t = Fast();
  t.handshakeTimeout = 100ms;
  t.tokenRequestTimeout = 100ms;
  auto c = Make(server.Endpoint(), {}, "", 30s, t);
  EXPECT_TRUE(c->Connect().ok());
  // A second stalled connection can only come from a second attempt, so the first one must have
  // given up after its 100 ms.
  ASSERT_TRUE(server.WaitUntil([&] { return server.StalledConnections() >= 2; }));
  server.SetStall(false);
  server.DropConnections();
  ASSERT_TRUE(Ready(server, *c, 1));
}

TEST_F(ClientTest, ThroughAnHTTPProxy) {
  struct Case {
    std::string name;
    bool tls;
    std::map<std::string, std::string> env;
    bool proxied;
  };
  ConnectProxy proxy;
  const Case cases[] = {
      // clang-format off
      {"wss via HTTPS_PROXY", true, {{"HTTPS_PROXY", proxy.URL()}, {"SKIP_TLS_VERIFY", "true"}}, true},
      {"ws via http_proxy", false, {{"http_proxy", proxy.URL()}}, true},
      {"NO_PROXY exempts", true, {{"https_proxy", proxy.URL()}, {"SKIP_TLS_VERIFY", "true"}, {"no_proxy", "127.0.0.0/8"}}, false},
  };
  // clang-format on
  size_t seen = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      // Replaces the whole environment, so no proxy variable of an earlier case carries over.
      std::lock_guard g(envMu_);
      env_ = tc.env;
    }
    FakeControlServer server(FakeControlServer::Options{tc.tls});
    auto c = Make(server.Endpoint());
    EXPECT_TRUE(c->Connect().ok());
    ASSERT_TRUE(Ready(server, *c, 1));
    ASSERT_FALSE(c->SendMessage("hello", json{{"n", 1}}));
    ASSERT_TRUE(server.WaitForMessage("hello"));
    std::string authority = "127.0.0.1:" + std::to_string(server.Port());
    auto lines = proxy.RequestLines();
    // One proxy serves all the cases and its list keeps growing; seen marks where the lines of
    // this case begin.
    std::vector<std::string> fresh(lines.begin() + static_cast<long>(seen), lines.end());
    seen = lines.size();
    if (!tc.proxied) {
      EXPECT_TRUE(fresh.empty());
    } else if (tc.tls) {
      // With SKIP_TLS_VERIFY the token request goes direct; the WebSocket tunnels through.
      EXPECT_EQ(fresh, std::vector<std::string>{"CONNECT " + authority + " HTTP/1.1"});
    } else {
      // Without TLS the token request goes to the proxy as an ordinary POST with the full URL,
      // while the WebSocket needs a CONNECT tunnel even as plain ws.
      EXPECT_EQ(fresh, (std::vector<std::string>{"POST http://" + authority + "/api/client/token HTTP/1.1",
                                                 "CONNECT " + authority + " HTTP/1.1"}));
    }
  }
}

}  // namespace
}  // namespace tavren::websocket
