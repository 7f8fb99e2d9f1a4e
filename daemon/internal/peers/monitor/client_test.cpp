/*
 * Checks the link tester from its smallest part up: the 13-byte datagram, then the linkCycle state
 * machine, then whole tests over a FakeConn. The first two call plain functions and a plain state
 * object, while the LinkTest fixtures start a tester through Run or Probe and look at the result,
 * the time it took and the writes the connection saw. Time there comes from a FakeClock, so
 * durations are compared exactly; the last test uses the real clock instead. Within one fixture
 * test the connection and its write count carry over from run to run, so later expectations build
 * on earlier ones.
 */
#include "daemon/internal/peers/monitor/client.h"

#include <gtest/gtest.h>

#include "daemon/internal/peers/monitor/link_test_support.h"

namespace tavren::peers::monitor {
namespace {

using namespace std::chrono_literals;
using async::FakeClock;
using async::TimePoint;
using testsupport::FakeConn;
using testsupport::kDown;
using testsupport::LinkTest;

// Reads the stamp out of a request by echoing it first, since the parser refuses type 0x01. Throws
// if the echo does not parse.
int64_t StampOf(std::span<const uint8_t> request) {
  auto r = FakeConn::Echo(request);
  return ParseLinkTestReply(r).value();
}

// A clock whose wall time can be stepped apart from its monotonic time.
class SteppedWallClock : public async::Clock {
 public:
  // Keeps only a reference, so the wrapped clock must outlive this one.
  explicit SteppedWallClock(FakeClock& f) : f_(f) {}
  // Passed on without the step, so deadlines and RTTs do not see a stepped wall clock.
  TimePoint Now() override { return f_.Now(); }
  async::WallTime WallNow() override {
    // The step is read on each call, so a change shows in the next reading. The cast is needed
    // because the system clock may have a coarser tick than Duration.
    return f_.WallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(step.load());
  }
  std::shared_ptr<async::Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    // Timers live on the wrapped clock and so fire on the same time line that Now() reads.
    return f_.AfterFunc(d, std::move(fn));
  }
  // Atomic, so that a test can step the clock while another thread reads the wall time.
  std::atomic<Duration> step{Duration(0)};

 private:
  FakeClock& f_;
};

// ---- the datagram ----

TEST(LinkTestDatagram, RequestLayout) {
  // Each byte of the stamp differs, so a wrong byte order would show: the four magic bytes, the
  // type, then the stamp with its highest byte first.
  auto r = BuildLinkTestRequest(0x0102030405060708);
  std::vector<uint8_t> want = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.end()), want);
  // -2 is FF FF FF FF FF FF FF FE in two's complement, so the stamp's first byte (index 5) is FF
  // and its last (index 12) FE.
  auto neg = BuildLinkTestRequest(-2);
  EXPECT_EQ(neg[5], 0xFF);
  EXPECT_EQ(neg[12], 0xFE);
}

TEST(LinkTestDatagram, ReplyValidation) {
  auto valid = FakeConn::Echo(BuildLinkTestRequest(123456789));
  // Applies one change to a copy of the valid reply, so that a rejected case differs from an
  // accepted one in a single respect.
  auto with = [&](auto change) {
    auto d = valid;
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    // Nothing means that the parser must reject the datagram.
    std::optional<int64_t> want;
  };
  std::vector<Case> cases = {
      // clang-format off
      {"reply", valid, 123456789},
      {"negative timestamp echoed", FakeConn::Echo(BuildLinkTestRequest(-5)), -5},
      {"type 0x01 (a request)", with([](auto& d) { d[4] = 0x01; }), std::nullopt},
      {"type 0x03", with([](auto& d) { d[4] = 0x03; }), std::nullopt},
      {"12 bytes", with([](auto& d) { d.pop_back(); }), std::nullopt},
      {"14 bytes", with([](auto& d) { d.push_back(0); }), std::nullopt},
      {"first magic byte", with([](auto& d) { d[0] = 0xDF; }), std::nullopt},
      {"last magic byte", with([](auto& d) { d[3] = 0xEE; }), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(ParseLinkTestReply(c.datagram), c.want) << c.name;
}

// ---- the cycle state machine ----

struct CycleStep {
  // The first two fields go into Apply; the last two are what must come out of it.
  bool reachable;
  Duration rtt;
  std::optional<ConnectionStatus> report;  // nothing: no report
  Duration interval;                       // the interval after the cycle
};

// Feeds whole sequences of cycles, because the outcome of one depends on those before it. With an
// interval of 2 s at first, a steady site backs off by half again each time: 3 s, 4.5 s, 6.75 s. A
// site that starts down gets there on its third cycle, one that starts up on its fourth. A failure
// that does not yet bring the site down counts as unchanged and keeps the backoff going; a real
// change of state returns it to 2 s.
TEST(LinkCycle, StateMachine) {
  ClientTiming t;
  const ConnectionStatus down{false, 0ms};
  auto up = [](Duration rtt) { return ConnectionStatus{true, rtt}; };
  struct Case {
    const char* name;
    std::vector<CycleStep> steps;
  };
  std::vector<Case> cases = {
      // clang-format off
      {"first cycle reports a site that is down",
       {{false, 0ms, down, 2s}, {false, 0ms, std::nullopt, 2s}, {false, 0ms, std::nullopt, 3s}}},
      {"first cycle reports a site that is up", {{true, 5ms, up(5ms), 2s}}},
      {"a connected site is reported every cycle with its RTT",
       {{true, 5ms, up(5ms), 2s}, {true, 6ms, up(6ms), 2s}, {true, 7ms, up(7ms), 2s}}},
      {"a connected cycle without an RTT is not reported again",
       {{true, 0ms, up(0ms), 2s}, {true, 0ms, std::nullopt, 2s}}},
      {"three failed cycles before down, and the interval resets",
       {{true, 5ms, up(5ms), 2s},
        {true, 5ms, up(5ms), 2s},
        {true, 5ms, up(5ms), 2s},
        {true, 5ms, up(5ms), 3s},
        {false, 9ms, std::nullopt, 4500ms},  // unchanged: still backing off
        {false, 0ms, std::nullopt, 6750ms},
        {false, 0ms, down, 2s}}},
      {"a success between failures keeps the site up",
       {{true, 5ms, up(5ms), 2s},
        {false, 0ms, std::nullopt, 2s},
        {false, 0ms, std::nullopt, 2s},
        {true, 4ms, up(4ms), 3s},
        {false, 0ms, std::nullopt, 4500ms},
        {false, 0ms, std::nullopt, 6750ms}}},
      {"a down site is reported only when it comes back",
       {{false, 0ms, down, 2s},
        {false, 0ms, std::nullopt, 2s},
        {false, 0ms, std::nullopt, 3s},
        {true, 8ms, up(8ms), 2s},
        {false, 0ms, std::nullopt, 2s}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case; the steps within a case share it.
    linkCycle s(t);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const auto& step = c.steps[i];
      // Backoff bounds are arguments of their own beside the timing; here they are simply the
      // timing's.
      auto out = s.Apply(step.reachable, step.rtt, t, t.minInterval, t.maxInterval);
      if (step.report) {
        EXPECT_TRUE(out.report) << "cycle " << i + 1;
        EXPECT_EQ(out.status, *step.report) << "cycle " << i + 1;
      } else {
        // Without a report the status means nothing, so it is not compared.
        EXPECT_FALSE(out.report) << "cycle " << i + 1;
      }
      EXPECT_EQ(s.interval, step.interval) << "cycle " << i + 1;
    }
  }
}

// Growth by 1.5 is exact until the cap: 22.78125 s would become 34.171875 s and is held at 30 s,
// where it stays.
TEST(LinkCycle, BackoffCapsAtTheMaximum) {
  ClientTiming t;
  linkCycle s(t);
  std::vector<Duration> got;
  for (int i = 0; i < 13; i++) {
    s.Apply(true, 1ms, t, t.minInterval, t.maxInterval);
    got.push_back(s.interval);
  }
  std::vector<Duration> want = {2s, 2s, 2s, 3s, 4500ms, 6750ms, 10125ms, 15187500us, 22781250us, 30s, 30s, 30s, 30s};
  EXPECT_EQ(got, want);
}

// ---- one link test ----

TEST_F(LinkTest, RTTComesFromTheMonotonicClock) {
  // Only the tester sees the stepped clock. The fixture's own clock keeps the unstepped wall time
  // for the comparison at the end.
  SteppedWallClock stepped(clock);
  auto tester = NewTester(stepped);
  // The wall clock steps back an hour while the request is in flight.
  conn->onWrite = [&](size_t, std::span<const uint8_t> req) {
    // The stamp is already in the request when the write callback runs, so the step that follows
    // cannot change it. An RTT taken from wall time would come out near minus one hour.
    conn->Deliver(FakeConn::Echo(req), 7ms);
    stepped.step = -1h;
  };
  auto o = Run(tester, Attempts(3));
  EXPECT_EQ(o.result, (ConnectionStatus{true, 7ms}));
  EXPECT_EQ(dials, std::vector<std::string>{"udp 10.20.0.1:51821"});
  // The request carries the wall clock as Unix nanoseconds.
  auto sent = StampOf(conn->Requests().at(0));
  // The fixture's clock now stands 7 ms after the send, so taking 7 ms off gives the wall time at
  // which the request was stamped.
  EXPECT_EQ(sent, std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count() -
                      std::chrono::nanoseconds(7ms).count());
}

// In the first case the datagram is well formed, but its stamp matches no request on record; the
// others fail to parse. Both kinds take the same path: the attempt is spent and the next starts
// without the read time-out or the pause.
TEST_F(LinkTest, RepliesThatAreNotAnswersUseTheAttemptUpAndTheNextFollowsAtOnce) {
  auto tester = NewTester(clock);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
  } cases[] = {
      // clang-format off
      {"echoes no request of ours", [](auto& d) { d[12] ^= 0x55; }},
      {"type 0x01", [](auto& d) { d[4] = 0x01; }},
      {"12 bytes", [](auto& d) { d.pop_back(); }},
      {"14 bytes", [](auto& d) { d.push_back(0); }},
      {"other magic", [](auto& d) { d[1] = 0; }},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The altered reply is delivered without delay, so any time that passes would be the tester's
    // own waiting.
    conn->onWrite = [&](size_t, std::span<const uint8_t> req) {
      auto r = FakeConn::Echo(req);
      c.change(r);
      conn->Deliver(r);
    };
    // The connection is shared by all cases, so writes are counted as a difference.
    size_t before = conn->Writes();
    auto o = Run(tester, Attempts(3));
    EXPECT_EQ(o.result, kDown);
    EXPECT_EQ(conn->Writes() - before, 3u);
    // Three attempts that had timed out would have taken 1800 ms.
    EXPECT_EQ(o.took, 0ms) << "no attempt waited";
  }
}

TEST_F(LinkTest, ALateReplyCountsFromItsOwnRequest) {
  auto tester = NewTester(clock);
  // The first request's echo comes 650 ms after it, during the second attempt (sent at 600 ms after
  // the first one's 500 ms read time-out and the 100 ms pause); the second is never answered.
  conn->onWrite = [&](size_t i, std::span<const uint8_t> req) {
    if (i == 0) conn->Deliver(FakeConn::Echo(req), 650ms);
  };
  const auto start = clock.Now();
  auto o = Run(tester, Attempts(3));
  // The echoed stamp is looked up among the recent requests, and the RTT runs from that request's
  // send: 650 ms, not the 50 ms since the second one.
  EXPECT_EQ(o.result, (ConnectionStatus{true, 650ms}));
  // A valid reply ends the test at once, so the third attempt is never sent.
  EXPECT_EQ(WriteOffsets(start), (std::vector<Duration>{0ms, 600ms}));
}

TEST_F(LinkTest, ErrorsGoOnToTheNextAttemptAtOnce) {
  auto tester = NewTester(clock);
  // A failed write arms no timer; the next attempt is posted straight away, which is why no time
  // passes.
  conn->writeError = Error::New("network unreachable", ErrorKind::kIO);
  auto o = Run(tester, Attempts(3));
  EXPECT_EQ(o.result, kDown);
  EXPECT_EQ(conn->Writes(), 3u);
  EXPECT_EQ(o.took, 0ms);

  // A failed read uses its attempt up; the next one is answered.
  conn->writeError = {};
  conn->readError = Error::New("buffer overrun", ErrorKind::kIO);
  const auto start = clock.Now();
  o = Run(tester, Attempts(3));
  EXPECT_EQ(o.result, (ConnectionStatus{true, 0ms}));
  // The count covers the connection's whole life: three failed writes of the first run, then one
  // whose read failed and one that was answered.
  EXPECT_EQ(WriteOffsets(start).size(), 5u);
}

TEST_F(LinkTest, AttemptsWaitOnlyUntilTheirEnd) {
  auto tester = NewTester(clock);
  conn->mode = FakeConn::Mode::kSilent;
  // The read time-out is cut at the end of the attempts.
  TestLimits l = Attempts(3);
  // The wait is the smaller of the 500 ms time-out and the 200 ms left. Nothing remains for a
  // pause or a second attempt after that.
  l.attemptsEnd = clock.Now() + 200ms;
  auto o = Run(tester, l);
  EXPECT_EQ(o.result, kDown);
  EXPECT_EQ(o.took, 200ms);
  EXPECT_EQ(conn->Writes(), 1u);

  // An end already passed sends nothing.
  l.attemptsEnd = clock.Now();
  o = Run(tester, l);
  EXPECT_EQ(o.took, 0ms);
  EXPECT_EQ(conn->Writes(), 1u);

  // Otherwise each attempt waits 500 ms and pauses 100 ms.
  const auto start = clock.Now();
  o = Run(tester, Attempts(3));
  // Three times 500 + 100 ms. The last attempt pauses too, because the attempts left are checked
  // only when the next one is due to start.
  EXPECT_EQ(o.took, 1800ms);
  // One write from the first run, none from the second and three from this one.
  EXPECT_EQ(WriteOffsets(start).size(), 4u);
  // The third attempt starts after two full rounds of 600 ms.
  EXPECT_EQ(conn->WriteTimes().back() - start, 1200ms);
}

TEST_F(LinkTest, ATimedOutReadPausesBeforeTheNextAttempt) {
  auto tester = NewTester(clock);
  conn->onWrite = [&](size_t i, std::span<const uint8_t> req) {
    // Only the second request is answered, so its RTT is 0 ms although the test itself took 600
    // ms.
    if (i == 1) conn->Deliver(FakeConn::Echo(req));
  };
  const auto start = clock.Now();
  auto o = Run(tester, Attempts(3));
  EXPECT_EQ(o.result, (ConnectionStatus{true, 0ms}));
  EXPECT_EQ(WriteOffsets(start), (std::vector<Duration>{0ms, 600ms}));
}

// A test dials once, however many attempts it has, and gives up on a failed dial. The error is not
// remembered, so the next test dials again.
TEST_F(LinkTest, DialFailuresAreRetriedByEveryTest) {
  auto tester = NewTester(clock);
  dialError = Error::New("netstack not initialized");
  EXPECT_EQ(Run(tester, Attempts(3)).result, kDown);
  // Starting the monitor passes the dial error on to the caller and leaves nothing running.
  EXPECT_TRUE(tester->StartMonitor([](ConnectionStatus) {}).Is(dialError));
  EXPECT_FALSE(tester->MonitorRunning());
  dialError = {};
  EXPECT_EQ(Probe(tester).result, (ConnectionStatus{true, 0ms}));
  // One dial each for the test, the monitor start and the probe.
  EXPECT_EQ(dials.size(), 3u);
}

TEST_F(LinkTest, UpdateServerAddrRedials) {
  auto tester = NewTester(clock);
  EXPECT_TRUE(Run(tester, Attempts(3)).result->Connected);
  // Changing the address only closes the old connection; the new one is dialed by the next test
  // that needs it.
  tester->UpdateServerAddr("10.30.0.1:51821");
  EXPECT_TRUE(conn->Closed());
  EXPECT_EQ(tester->ServerAddr(), "10.30.0.1:51821");
  // The first connection is closed for good, so the redial needs a fresh one.
  conn = std::make_shared<FakeConn>(clock);
  EXPECT_TRUE(Run(tester, Attempts(3)).result->Connected);
  EXPECT_EQ(dials, (std::vector<std::string>{"udp 10.20.0.1:51821", "udp 10.30.0.1:51821"}));
}

// ---- probes and the ICMP fallback ----

TEST_F(LinkTest, ProbeFallsBackToICMPWithinTheBudget) {
  auto tester = NewTester(clock);
  std::vector<Duration> budgets;
  // Answers before it has even returned its cancel function, which the tester must cope with.
  tester->SetICMPFallback([&](Duration budget, std::function<void(bool, Duration)> done) {
    budgets.push_back(budget);
    done(true, 9ms);
    return async::CancelFunc([] {});
  });
  conn->mode = FakeConn::Mode::kSilent;

  // One attempt within 350 ms, then the echo with its full second.
  auto o = Probe(tester);
  EXPECT_EQ(o.result, (ConnectionStatus{true, 9ms}));
  // The silent attempt uses up the 350 ms probe budget; the fallback answers without the clock
  // moving.
  EXPECT_EQ(o.took, 350ms);
  // Both cut at the caller's deadline.
  o = Probe(tester, clock.Now() + 600ms);
  EXPECT_TRUE(o.result->Connected);
  // With 600 ms to the deadline the attempt still gets its 350 ms, which leaves 250 ms for the
  // fallback instead of its full second.
  EXPECT_EQ(budgets, (std::vector<Duration>{1s, 250ms}));

  // The link test answering leaves the fallback alone.
  conn->mode = FakeConn::Mode::kEcho;
  EXPECT_EQ(Probe(tester).result, (ConnectionStatus{true, 0ms}));
  EXPECT_EQ(budgets.size(), 2u);

  // A deadline already passed sends nothing and asks nothing.
  size_t writes = conn->Writes();
  // The attempt is refused before it writes, and the fallback's budget comes to zero, so it is not
  // asked either.
  EXPECT_EQ(Probe(tester, clock.Now()).result, kDown);
  EXPECT_EQ(conn->Writes(), writes);
  EXPECT_EQ(budgets.size(), 2u);
}

TEST_F(LinkTest, FailedFallbackIsUnreachable) {
  auto tester = NewTester(clock);
  conn->mode = FakeConn::Mode::kSilent;
  EXPECT_EQ(Probe(tester).result, kDown) << "no fallback installed";
  tester->SetICMPFallback([](Duration, std::function<void(bool, Duration)> done) {
    // The 4 ms must be dropped: a failed echo yields a default status, not a down one with an RTT.
    done(false, 4ms);
    return async::CancelFunc([] {});
  });
  EXPECT_EQ(Probe(tester).result, kDown);
}

TEST_F(LinkTest, BlockingWrappersWaitForTheResultOrTheContext) {
  // The blocking forms run the same test and wait on the caller's thread, here against the real clock.
  auto tester = NewTester(async::RealClock());
  EXPECT_TRUE(tester->TestPeerConnection(async::Context::Background()).Connected);
  EXPECT_TRUE(tester->ProbeNow(async::Context::Background()).Connected);
  conn->mode = FakeConn::Mode::kSilent;
  // Far shorter than the 500 ms read time-out, so it is the context that ends the wait.
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), 50ms);
  EXPECT_EQ(tester->TestPeerConnection(ctx), kDown);
  cancel();
  auto [done, cancelDone] = async::WithCancel(async::Context::Background());
  cancelDone();
  size_t writes = conn->Writes();
  // The context was cancelled before the call, so no request may go out.
  EXPECT_EQ(tester->ProbeNow(done), kDown);
  EXPECT_EQ(conn->Writes(), writes);
}

}  // namespace
}  // namespace tavren::peers::monitor
