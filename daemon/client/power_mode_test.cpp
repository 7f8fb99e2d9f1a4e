/*
 * Tests PowerMode with a fake clock and two fakes that write their effects as strings into one
 * shared log, so a test can compare what a switch did and in which order. Time moves only through
 * clock.Advance, so the 3 s debounce is exact and needs no waiting. The tests request a mode,
 * advance the clock and read the log with Take(), which also empties it, so the next check sees
 * only what came later.
 */
#include "daemon/client/power_mode.h"

#include <gtest/gtest.h>

#include "daemon/internal/logger/logger.h"

namespace tavren::client {
namespace {

using namespace std::chrono_literals;

// Only Connect and Disconnect leave a trace; the other overrides do nothing and exist to satisfy
// the interface.
class FakeChannel : public tunnel::ControlSignaler {
 public:
  // Not owned: it points at the log of the FakeTargets that made the channel.
  std::vector<std::string>* log;
  explicit FakeChannel(std::vector<std::string>* l) : log(l) {}
  Error SendMessage(const std::string&, const nlohmann::json&) override { return {}; }
  tunnel::IntervalSender SendMessageInterval(const std::string&, const nlohmann::json&, std::chrono::nanoseconds,
                                             int) override {
    return {};
  }
  Error Close() override { return {}; }
  Error Connect() override {
    log->push_back("connect");
    return {};
  }
  Error Disconnect() override {
    log->push_back("disconnect");
    return {};
  }
  void OnAuthError(std::function<void(int, const std::string&)>) override {}
  void OnConnect(std::function<Error()>) override {}
  void OnTokenUpdate(std::function<void(const std::string&, const std::vector<tunnel::Relay>&)>) override {}
  void RegisterHandler(const std::string&, tunnel::MessageHandler) override {}
  void SetUserToken(const std::string&) override {}
  void StartPingMonitor() override {}
};

class FakeTargets : public PowerModeTargets {
 public:
  // Declared ahead of channel, so it is built before and destroyed after the object that keeps its
  // address.
  std::vector<std::string> log;
  bool running = true;
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>(&log);
  bool TunnelRunning() override { return running; }
  void SetConnectionStatus(bool c) override { log.push_back(c ? "status up" : "status down"); }
  std::shared_ptr<tunnel::ControlSignaler> Channel() override { return channel; }
  // Whole minutes only, since duration_cast truncates: 10 minutes gives "low 10m", and 90 seconds
  // would give "low 1m".
  void EnterLowPower(std::chrono::nanoseconds i) override {
    log.push_back("low " + std::to_string(std::chrono::duration_cast<std::chrono::minutes>(i).count()) + "m");
  }
  void LeaveLowPower(int keepalive) override { log.push_back("normal keepalive " + std::to_string(keepalive)); }
  std::vector<std::string> Take() { return std::exchange(log, {}); }
};

class PowerModeTest : public ::testing::Test {
 protected:
  // clock and t must stay declared before pm: pm keeps references to both, and its destructor
  // calls Stop while they still exist.
  async::FakeClock clock;
  FakeTargets t;
  // The wake-up runs inline inside Advance: the tests see its effects at once.
  PowerMode pm{15, t, clock, 3s, [](std::function<void()> fn) { fn(); }};
  using V = std::vector<std::string>;
};

TEST_F(PowerModeTest, RefusesOtherModes) {
  // The empty string matters here because it is also the initial mode. It must be refused as
  // invalid before the comparison with the current mode, or it would pass as already in effect.
  for (const char* m : {"LOW", "Low", "", "off"}) {
    Error err = pm.SetPowerMode(m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), std::string("invalid power mode: ") + m + " (must be 'normal' or 'low')");
  }
  EXPECT_EQ(pm.Mode(), "");
  EXPECT_TRUE(t.Take().empty());
}

TEST_F(PowerModeTest, LowThenNormalAfterDebounce) {
  ASSERT_FALSE(pm.SetPowerMode("low"));
  EXPECT_EQ(t.Take(), (V{"status down", "disconnect", "low 10m"}));
  EXPECT_EQ(pm.Mode(), "low");
  ASSERT_FALSE(pm.SetPowerMode("low"));
  EXPECT_TRUE(t.Take().empty()) << "a second low applies nothing";

  ASSERT_FALSE(pm.SetPowerMode("normal"));
  ASSERT_FALSE(pm.SetPowerMode("normal"));  // duplicate within the debounce
  // 2999 ms is one short of the debounce, so nothing may have happened yet; the next 1 ms reaches
  // 3000 and fires the timer.
  clock.Advance(2999ms);
  EXPECT_EQ(pm.Mode(), "low");
  EXPECT_TRUE(t.Take().empty());
  clock.Advance(1ms);
  EXPECT_EQ(t.Take(), (V{"connect", "normal keepalive 5"})) << "one wake-up";
  EXPECT_EQ(pm.Mode(), "normal");
  clock.Advance(10s);
  EXPECT_TRUE(t.Take().empty());
}

TEST_F(PowerModeTest, LowWithinDebounceCancelsWakeUp) {
  (void)pm.SetPowerMode("low");
  (void)pm.SetPowerMode("normal");
  // The low request comes 1 s into the debounce with 2 s left, and the later 10 s run well past
  // the moment the timer would have fired.
  clock.Advance(1s);
  (void)pm.SetPowerMode("low");
  t.Take();
  clock.Advance(10s);
  EXPECT_TRUE(t.Take().empty());
  EXPECT_EQ(pm.Mode(), "low");
}

TEST_F(PowerModeTest, WakeUpAfterRunStoppedChangesNothing) {
  (void)pm.SetPowerMode("low");
  (void)pm.SetPowerMode("normal");
  // The timer still fires, but wakeUp returns at its TunnelRunning check and leaves the mode low.
  // It has cleared the timer by then, which is why the later request can start a new debounce
  // instead of being ignored as a duplicate.
  t.running = false;
  t.Take();
  clock.Advance(3s);
  EXPECT_TRUE(t.Take().empty());
  EXPECT_EQ(pm.Mode(), "low");
  // The next request starts a new debounce.
  t.running = true;
  (void)pm.SetPowerMode("normal");
  clock.Advance(3s);
  EXPECT_EQ(pm.Mode(), "normal");
}

// The mode starts as "", not "normal", so the first request goes through the full switch. Low
// power never disconnected a channel, so no "connect" appears.
TEST_F(PowerModeTest, FirstNormalDoesNotReconnectAConnectedChannel) {
  (void)pm.SetPowerMode("normal");
  clock.Advance(3s);
  EXPECT_EQ(t.Take(), (V{"normal keepalive 5"}));
  EXPECT_EQ(pm.Mode(), "normal");
}

TEST_F(PowerModeTest, ARunStartedInLowPowerIsLeftAtNormalIntervals) {
  (void)pm.SetPowerMode("low");
  // A new run starts at full power with a channel of its own, connected by its start.
  t.channel = std::make_shared<FakeChannel>(&t.log);
  t.Take();
  std::vector<std::string> lines;
  // The line to be caught is logged at Debug level.
  logger::SetLevel(logger::LogLevel::Debug);
  logger::SetOutput(logger::FuncOutput([&](std::string_view l) {
    lines.emplace_back(l);
    return Error();
  }));
  (void)pm.SetPowerMode("low");
  // The output is put back before the assertions, because the callback refers to the local lines
  // and a failed ASSERT leaves the test at once.
  logger::SetOutput(logger::StdoutOutput());
  EXPECT_TRUE(t.Take().empty()) << "the mode is low already: nothing reaches the new run";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Already in low power mode"), std::string::npos) << lines[0];
  EXPECT_EQ(pm.Mode(), "low");

  // Wake-up with a run that low power did not disconnect: restored, not connected twice.
  (void)pm.SetPowerMode("normal");
  // PowerMode holds the channel it disconnected only weakly, and that channel went away when
  // t.channel was replaced. The new one does not match it, so Connect is skipped.
  clock.Advance(3s);
  EXPECT_EQ(t.Take(), (V{"normal keepalive 5"}));
  EXPECT_EQ(pm.Mode(), "normal");
}

TEST_F(PowerModeTest, StopCancelsPendingWakeUp) {
  (void)pm.SetPowerMode("low");
  (void)pm.SetPowerMode("normal");
  // Stop comes after the timer was started, so this covers cancelling a running debounce; the
  // fixture's destructor then calls Stop a second time.
  pm.Stop();
  t.Take();
  clock.Advance(5s);
  EXPECT_TRUE(t.Take().empty());
}

}  // namespace
}  // namespace tavren::client
