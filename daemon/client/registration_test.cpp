// The registration handshake against a fake channel on the fake clock: what the server receives in
// each stage, which relay offers are taken, and what a reset ends.
#include "daemon/client/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/client/fake_channel_test_util.h"
#include "daemon/client/lock_ranks.h"

namespace tavren::client {
namespace {

using namespace std::chrono_literals;
using testutil::FakeChannel;
using testutil::Recorder;

bool IsChainId(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class RegistrationTest : public ::testing::Test {
 protected:
  Registration::Env MakeEnv() {
    Registration::Env env;
    env.pingRequestInterval = 3s;
    env.pingRequestMaxCount = 10;
    env.registerInterval = 2s;
    env.registerMaxCount = 20;
    env.registered = [this] { return registered.load(); };
    env.message = [this](bool relay) {
      return nlohmann::json{{"publicKey", "K"}, {"relay", relay}, {"userToken", token}};
    };
    return env;
  }
  // The chain of the last relay request.
  std::string Requested() { return ch.sent("client/ping/request").back().data["chainId"]; }
  // Takes an offer under the pending chain and sends the results; whether a second stage started.
  bool Measure() {
    const auto epoch = reg.AcceptRelays(reg.EndPingRequest(), "");
    if (!epoch) return false;
    const size_t before = ch.intervalCount();
    reg.SendResults(ch, *epoch, true, results, [] { return true; });
    return ch.intervalCount() > before;
  }

  Recorder rec;
  async::FakeClock clock;
  FakeChannel ch{rec, clock, "ws"};
  std::atomic<bool> registered{false};
  std::string token = "t1";
  std::vector<relayping::RelayPingResult> results{{1, 7, 1.0, "", "r1", "r1:80", false}};
  Registration reg{rank::kRegisterMu, MakeEnv()};
};

// The first stage: one "client/wg/register" to send and the relay request repeated every 3 s, ten
// sends at most, each under its own chain. A second connection while it runs starts nothing.
TEST_F(RegistrationTest, FirstStageAsksForRelaysOnce) {
  auto first = reg.Begin(ch, true);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["relay"], true);
  EXPECT_EQ((*first)["userToken"], "t1");
  EXPECT_TRUE(IsChainId((*first)["chainId"]));
  ASSERT_EQ(ch.intervalArgs.size(), 1u);
  EXPECT_EQ(ch.intervalArgs[0].type, "client/ping/request");
  EXPECT_EQ(ch.intervalArgs[0].interval, 3s);
  EXPECT_EQ(ch.intervalArgs[0].max, 10);
  EXPECT_TRUE(IsChainId(Requested()));
  EXPECT_NE(Requested(), (*first)["chainId"]);
  for (int i = 0; i < 12; ++i) clock.Advance(3s);
  EXPECT_EQ(ch.sent("client/ping/request").size(), 10u);

  registered = true;
  EXPECT_FALSE(reg.Begin(ch, true)) << "a registration under way is not started again";
  EXPECT_EQ(ch.intervalCount(), 1u);
}

// A new connection of a run that is not registered starts over: the earlier relay request stops and a
// new one goes out under a new chain; an offer under the old chain is then stale.
TEST_F(RegistrationTest, NewConnectionStartsOver) {
  ASSERT_TRUE(reg.Begin(ch, false));
  const std::string old = Requested();
  rec.Take();
  ASSERT_TRUE(reg.Begin(ch, false));
  EXPECT_THAT(rec.Take(), ::testing::ElementsAre("ws stop client/ping/request"));
  EXPECT_NE(Requested(), old);
  EXPECT_FALSE(reg.AcceptRelays(old, old));
  EXPECT_TRUE(reg.AcceptRelays(Requested(), Requested()));
}

// Which offers are taken: the awaited chain, or none while one is awaited; never a second one.
TEST_F(RegistrationTest, OnlyTheAwaitedOfferIsTaken) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& awaited)> chain;
    bool stopFirst;
    bool want;
  } cases[] = {
      // clang-format off
      {"awaited chain", [](const std::string& a) { return a; }, false, true},
      {"no chain while one is awaited", [](const std::string&) { return std::string(); }, false, true},
      {"other chain", [](const std::string&) { return std::string("00000000deadbeef"); }, false, false},
      {"no chain after the registration ended", [](const std::string&) { return std::string(); }, true, false},
      {"awaited chain after the registration ended", [](const std::string& a) { return a; }, true, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registered = false;
    ASSERT_TRUE(reg.Begin(ch, true));
    const std::string awaited = Requested();
    if (c.stopFirst) reg.Stop();
    const std::string requested = reg.EndPingRequest();
    EXPECT_EQ(requested, c.stopFirst ? "" : awaited);
    EXPECT_EQ(reg.AcceptRelays(c.chain(awaited), requested).has_value(), c.want);
    EXPECT_FALSE(reg.AcceptRelays(c.chain(awaited), requested)) << "an offer is taken once";
    reg.Stop();
  }
}

// The second stage repeats the register message with the results every 2 s, 20 sends at most; Stop
// ends it, and the setters' changes reach it without restarting it.
TEST_F(RegistrationTest, SecondStageRepeatsWithResultsUntilStopped) {
  ASSERT_TRUE(reg.Begin(ch, true));
  ASSERT_TRUE(Measure());
  ASSERT_EQ(ch.intervalArgs.back().type, "client/wg/register");
  EXPECT_EQ(ch.intervalArgs.back().interval, 2s);
  EXPECT_EQ(ch.intervalArgs.back().max, 20);
  auto sent = ch.sent("client/wg/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data["pingResults"], nlohmann::json(results));
  EXPECT_EQ(sent[0].data["userToken"], "t1");
  const auto chain = sent[0].data["chainId"];
  EXPECT_TRUE(IsChainId(chain));

  reg.Update([&] {
    token = "t2";
    return nlohmann::json{{"userToken", "t2"}};
  });
  clock.Advance(2s);
  sent = ch.sent("client/wg/register");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].data["userToken"], "t2");
  EXPECT_EQ(sent[1].data["chainId"], chain) << "the repetition was not restarted";

  for (int i = 0; i < 30; ++i) clock.Advance(2s);
  EXPECT_EQ(ch.sent("client/wg/register").size(), 20u);

  ASSERT_TRUE(reg.Begin(ch, true));
  ASSERT_TRUE(Measure());
  const size_t before = ch.sent("client/wg/register").size();
  reg.Stop();
  clock.Advance(60s);
  EXPECT_EQ(ch.sent("client/wg/register").size(), before);
  // Without a running second stage a change is stored all the same and sends nothing.
  bool changed = false;
  reg.Update([&] {
    changed = true;
    return nlohmann::json{{"userToken", "t3"}};
  });
  EXPECT_TRUE(changed);
  EXPECT_EQ(ch.sent("client/wg/register").size(), before);
}

// A measurement that ends after a reset, after the run registered or after the run ended starts no
// second stage.
TEST_F(RegistrationTest, LateMeasurementStartsNothing) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool runActive;
  } cases[] = {
      // clang-format off
      {"connect message (Stop)", [&] { reg.Stop(); }, true},
      {"new connection", [&] { ASSERT_TRUE(reg.Begin(ch, true)); }, true},
      {"registered", [&] { registered = true; }, true},
      {"run ended", [] {}, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registered = false;
    reg.Stop();
    ASSERT_TRUE(reg.Begin(ch, true));
    const auto epoch = reg.AcceptRelays(reg.EndPingRequest(), "");
    ASSERT_TRUE(epoch);
    c.meanwhile();
    const size_t before = ch.intervalCount();
    const bool active = c.runActive;
    reg.SendResults(ch, *epoch, true, results, [active] { return active; });
    EXPECT_EQ(ch.intervalCount(), before);
  }
}

}  // namespace
}  // namespace tavren::client
