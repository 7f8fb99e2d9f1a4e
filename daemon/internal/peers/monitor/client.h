// The link tester: one per site. It answers, on an adaptive schedule, whether traffic passes through
// the WireGuard tunnel to the site right now and with which round-trip time. A 13-byte link-test
// request goes from the client's tunnel address (through the probe stack) to the site's server at its
// server port plus one; the server echoes it. When no echo comes, an ICMP echo to the site's server IP
// (the fallback the monitor installs) decides.
//
// Link-test datagram (UDP payload, exactly 13 bytes both ways):
//   0-3   0xDE 0xAD 0xBE 0xEF
//   4     0x01 request, 0x02 reply
//   5-12  request: the sender's wall clock as Unix nanoseconds, signed, big-endian;
//         reply: the request's bytes 5-12 unchanged
//
// Round-trip times come from the monotonic clock: the tester remembers when it sent each recent
// request (keyed by the timestamp it carries) and measures from that moment to the reception of the
// reply that echoes it, so a wall-clock step or a far side that rewrites the timestamp cannot produce
// a wrong or negative RTT. A reply echoing no request of ours is not an answer.
//
// Schedule: the first test runs one minimum interval (2 s) after the start. Every cycle makes up to 3
// attempts (500 ms read time-out each, 100 ms pause after a time-out), then the ICMP fallback. A
// connected site goes down only after 3 failed cycles in a row (or at once on the first cycle). After
// 3 cycles without a change of state the interval grows by 1.5 per cycle up to the maximum (30 s); a
// change of state brings it back to the minimum. With the defaults a site that stays up is tested at
// 2, 4, 6 and 8 s, then after 3, 4.5, 6.75, 10.125, 15.1875, 22.78125 s, then every 30 s.
//
// Threads: nothing waits on a thread. Between cycles the loop is a timer on the clock; a cycle is a
// chain of short steps on an executor (the process's shared one by default): each attempt writes the
// request and arms a timer, the connection's readable notification or the timer moves it on, and the
// ICMP fallback is an echo of the probe stack driven the same way. A thousand silent sites thus cost a
// thousand timers and no thread, and never delay the tests of the sites that work. The callback runs
// on the executor.
//
// Locks: `monitorLock` (loop state, intervals, fallback) before a test's own lock, before `connLock`
// (connection, address, recent requests; held only around one write or one read, never while
// waiting) before the probe stack's `portsLock`. Callbacks run without any of them held. No operation
// waits for a test in flight: stopping, closing and redirecting a tester return at once.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "daemon/internal/peers/monitor/conn.h"
#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/async/executor.h"
#include "platform/async/tasks.h"
#include "platform/base/error.h"

namespace tavren::peers::monitor {

using async::Duration;

// Lock ranks of the monitor's locks (the peer manager's locks rank below all of them).
inline constexpr int kRankProbeCheckMu = 510;
inline constexpr int kRankMutex = 520;
inline constexpr int kRankMonitorLock = 530;
inline constexpr int kRankLinkTestMu = 535;
inline constexpr int kRankConnLock = 540;
inline constexpr int kRankPortsLock = 550;
inline constexpr int kRankRelayMu = 560;
inline constexpr int kRankRelaySendMu = 570;
inline constexpr int kRankLocalSendMu = 580;

inline constexpr std::array<uint8_t, 4> kLinkTestMagic = {0xDE, 0xAD, 0xBE, 0xEF};
inline constexpr uint8_t kLinkTestRequest = 0x01;
inline constexpr uint8_t kLinkTestReply = 0x02;
inline constexpr size_t kLinkTestSize = 13;

std::array<uint8_t, kLinkTestSize> BuildLinkTestRequest(int64_t unixNanos);
// The timestamp a valid reply echoes: exactly 13 bytes, the magic, type 0x02. Nothing otherwise.
std::optional<int64_t> ParseLinkTestReply(std::span<const uint8_t> datagram);

// The result of one link test or one cycle.
struct ConnectionStatus {
  bool Connected = false;
  Duration RTT{0};
  friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// Receives a cycle's result, on the executor.
using MonitorCallback = std::function<void(ConnectionStatus)>;
// Receives the result of one test started on its own (StartTest, StartProbe), on the executor.
using TestDone = std::function<void(ConnectionStatus)>;
// Asked when the link test fails: starts one echo that may take up to `budget` and returns a function
// that cancels it. `done` (reachable, RTT) is called once, from any thread and maybe before the start
// returns, unless cancelled first; it must not wait.
using ICMPFallback =
    std::function<async::CancelFunc(Duration budget, std::function<void(bool reachable, Duration rtt)> done)>;

struct ClientTiming {
  Duration timeout = std::chrono::milliseconds(500);      // read time-out of one attempt
  int maxAttempts = 3;                                    // attempts per cycle
  Duration retryPause = std::chrono::milliseconds(100);   // after a read time-out
  Duration cycleSlack = std::chrono::milliseconds(1200);  // cycle budget beyond the attempts (ICMP fallback)
  Duration minInterval = std::chrono::seconds(2);
  Duration maxInterval = std::chrono::seconds(30);
  double backoffMultiplier = 1.5;
  int stableCountToBackoff = 3;                           // unchanged cycles before the interval grows
  int failuresBeforeDown = 3;                             // failed cycles before a connected site is reported down
  Duration probeBudget = std::chrono::milliseconds(350);  // ProbeNow's link-test attempt
  Duration icmpBudget = std::chrono::seconds(1);          // ICMP fallback
  size_t recentRequests = 16;                             // requests remembered for matching late replies

  // maxAttempts x (timeout + retryPause) + cycleSlack: 3 s with the defaults.
  Duration CycleTimeout() const { return maxAttempts * (timeout + retryPause) + cycleSlack; }
};

// The loop's decision logic, one cycle at a time (kept apart from the threads so it can be tested
// on its own).
class linkCycle {
 public:
  explicit linkCycle(const ClientTiming& t) : interval(t.minInterval) {}

  struct Outcome {
    bool report = false;      // call the callback with `status`
    ConnectionStatus status;  // new state; RTT 0 when not reachable
    bool changed = false;     // the state differs from the previous one
  };
  // Applies one cycle's result. min/max interval are the current bounds.
  Outcome Apply(bool reachable, Duration rtt, const ClientTiming& t, Duration minInterval, Duration maxInterval);
  // An interval change: back to the minimum, the stable count starts again.
  void Reset(Duration minInterval) {
    interval = minInterval;
    unchanged = 0;
  }

  Duration interval;
  bool first = true;
  bool connected = false;
  int unchanged = 0;
  int failures = 0;
};

// The limits of one link test: how many attempts, until when attempts may run, whether the ICMP
// fallback follows when none is answered, and until when it may run (nothing: its full budget, 1 s).
struct TestLimits {
  int attempts = 0;
  async::TimePoint attemptsEnd = async::TimePoint::max();
  bool fallback = true;
  std::optional<async::TimePoint> fallbackEnd;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Steps run on `executor` (the process's shared executor when null), which must outlive the tester.
  static std::shared_ptr<Client> NewClient(std::string serverAddr, Dialer dialer,
                                           async::Clock& clock = async::RealClock(), ClientTiming timing = {},
                                           async::Executor* executor = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the connection (its error is returned and the loop stays stopped) and starts the loop.
  // Already running: logs and returns nil.
  Error StartMonitor(MonitorCallback callback);
  // Ends the loop at once; a test in flight is cut short and not reported. Never waits for it.
  void StopMonitor();
  // StopMonitor, then closes the connection.
  void Close();
  // Closes the connection; the next attempt dials the new address.
  void UpdateServerAddr(const std::string& addr);
  // New interval bounds. While the loop runs it restarts from the new minimum, counted from now.
  void SetPacketInterval(Duration minInterval, Duration maxInterval);
  void ResetPacketInterval();
  void SetICMPFallback(ICMPFallback fallback);

  // One link test within `limits`, followed by the ICMP fallback when no attempt is answered; `done`
  // gets the result on the executor. The returned function cancels the test: `done` is then not called
  // (unless it is already running). Keep it until `done` has run.
  async::CancelFunc StartTest(TestLimits limits, TestDone done);
  // An on-demand test, apart from the loop: one attempt within 350 ms, then the ICMP fallback within
  // 1 s, each cut at `deadline` when one is given.
  async::CancelFunc StartProbe(std::optional<async::TimePoint> deadline, TestDone done);

  // The same, waiting for the result on the caller's thread; the context bounds them and ends them early.
  ConnectionStatus testPeerConnectionWithAttempts(const async::Context& ctx, int attempts);
  ConnectionStatus TestPeerConnection(const async::Context& ctx) {
    return testPeerConnectionWithAttempts(ctx, timing_.maxAttempts);
  }
  ConnectionStatus ProbeNow(const async::Context& ctx);

  std::string ServerAddr();
  bool MonitorRunning();
  std::pair<Duration, Duration> PacketInterval();
  // When the loop's next test is due; nothing while the loop is stopped or a cycle runs.
  std::optional<async::TimePoint> NextTestAt();

 private:
  class exchange;  // one test in flight (link_exchange.cpp)

  // One start of the loop, guarded by loopSignal::mu. Between cycles the loop is a timer on the clock;
  // a cycle is an exchange. `state` belongs to the cycle's completion while `cycleRunning` is set and
  // to the holder of loopSignal::mu otherwise.
  struct loopRun {
    explicit loopRun(const ClientTiming& t) : state(t) {}
    bool shutdown = false;
    bool cycleRunning = false;
    uint64_t cycleSeq = 0;
    uint64_t timerGen = 0;
    std::shared_ptr<async::Timer> timer;
    std::optional<async::TimePoint> nextAt;
    async::CancelFunc cancelCycle;
    linkCycle state;
    MonitorCallback callback;
  };
  struct loopSignal {
    std::mutex mu;
    bool update = false;  // an interval change is pending (room for one)
  };

  Client(std::string serverAddr, Dialer dialer, async::Clock& clock, ClientTiming timing, async::Executor& executor);
  Error ensureConnection();
  // Arms the run's timer for d (stopping the one before); when it fires, a cycle starts.
  void armTimer(const std::shared_ptr<loopRun>& run, Duration d);
  void startCycle(const std::shared_ptr<loopRun>& run, uint64_t gen);
  void endCycle(const std::shared_ptr<loopRun>& run, ConnectionStatus result);
  int64_t nextStampLocked();

  async::Clock& clock_;
  const ClientTiming timing_;
  const Dialer dialer_;
  async::Executor& executor_;

  async::RankedMutex monitorLock_{kRankMonitorLock, "monitorLock"};  // guards the fields below
  bool monitorRunning_ = false;
  std::shared_ptr<loopRun> shutdownCh_;  // the running loop's flags
  Duration minInterval_;
  Duration maxInterval_;
  ICMPFallback icmpFallback_;

  async::RankedMutex connLock_{kRankConnLock, "connLock"};  // guards the fields below
  std::shared_ptr<Conn> conn_;
  std::string serverAddr_;
  int64_t lastStamp_ = 0;
  std::deque<std::pair<int64_t, async::TimePoint>> sent_;  // (timestamp carried, monotonic send time)

  const std::shared_ptr<loopSignal> updateCh_ = std::make_shared<loopSignal>();
};

}  // namespace tavren::peers::monitor
