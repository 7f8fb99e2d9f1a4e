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
// Threads: the loop holds no thread of its own. Its waits are timers on the clock and its cycles run
// on a small pool of link-test workers shared by every tester of the process, one pool for sites that
// answered their last cycle and one for the others, so that a thousand silent sites cost a bounded
// number of threads and never delay the tests of the sites that work. The callback runs on a worker.
//
// Locks: `monitorLock` (loop state, intervals, fallback) before `connLock` (connection, address,
// recent requests; held across the write and read of one attempt) before the probe stack's
// `portsLock`. Callbacks run without any of them held.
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
#include "platform/async/tasks.h"
#include "platform/base/error.h"

namespace tavren::peers::monitor {

using async::Duration;

// Lock ranks of the monitor's locks (the peer manager's locks rank below all of them).
inline constexpr int kRankProbeCheckMu = 510;
inline constexpr int kRankMutex = 520;
inline constexpr int kRankMonitorLock = 530;
inline constexpr int kRankConnLock = 540;
inline constexpr int kRankPortsLock = 550;
inline constexpr int kRankRelayMu = 560;
inline constexpr int kRankRelaySendMu = 570;
inline constexpr int kRankLocalSendMu = 580;

// The link-test workers of the process: for sites that answered their last cycle, and for the others.
inline constexpr size_t kAnsweringLinkTestWorkers = 8;
inline constexpr size_t kSilentLinkTestWorkers = 64;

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

// Receives a cycle's result on the link-test worker that ran the cycle.
using MonitorCallback = std::function<void(ConnectionStatus)>;
// Asked when the link test fails: (context, budget) -> (reachable, RTT).
using ICMPFallback = std::function<std::pair<bool, Duration>(const async::Context& ctx, Duration budget)>;

struct ClientTiming {
  Duration timeout = std::chrono::milliseconds(500);  // read time-out of one attempt
  int maxAttempts = 3;                                // attempts per cycle
  Duration retryPause = std::chrono::milliseconds(100);  // after a read time-out
  Duration cycleSlack = std::chrono::milliseconds(1200);  // cycle budget beyond the attempts (ICMP fallback)
  Duration minInterval = std::chrono::seconds(2);
  Duration maxInterval = std::chrono::seconds(30);
  double backoffMultiplier = 1.5;
  int stableCountToBackoff = 3;  // unchanged cycles before the interval grows
  int failuresBeforeDown = 3;    // failed cycles before a connected site is reported down
  Duration probeBudget = std::chrono::milliseconds(350);  // ProbeNow's link-test attempt
  Duration icmpBudget = std::chrono::seconds(1);           // ICMP fallback
  size_t recentRequests = 16;  // requests remembered for matching late replies

  // maxAttempts x (timeout + retryPause) + cycleSlack: 3 s with the defaults.
  Duration CycleTimeout() const { return maxAttempts * (timeout + retryPause) + cycleSlack; }
};

// The loop's decision logic, one cycle at a time (kept apart from the threads so it can be tested
// on its own).
class linkCycle {
 public:
  explicit linkCycle(const ClientTiming& t) : interval(t.minInterval) {}

  struct Outcome {
    bool report = false;        // call the callback with `status`
    ConnectionStatus status;    // new state; RTT 0 when not reachable
    bool changed = false;       // the state differs from the previous one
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

class Client {
 public:
  static std::shared_ptr<Client> NewClient(std::string serverAddr, Dialer dialer,
                                           async::Clock& clock = async::RealClock(), ClientTiming timing = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the connection (its error is returned and the loop stays stopped) and starts the loop.
  // Already running: logs and returns nil.
  Error StartMonitor(MonitorCallback callback);
  // Ends the loop at its next wake-up; a test in flight is cut short and not reported.
  void StopMonitor();
  // StopMonitor, then closes the connection.
  void Close();
  // Closes the connection; the next attempt dials the new address.
  void UpdateServerAddr(const std::string& addr);
  // New interval bounds. While the loop runs it restarts from the new minimum, counted from now.
  void SetPacketInterval(Duration minInterval, Duration maxInterval);
  void ResetPacketInterval();
  void SetICMPFallback(ICMPFallback fallback);

  // One link test of up to `attempts` attempts, bounded by the context.
  ConnectionStatus testPeerConnectionWithAttempts(const async::Context& ctx, int attempts);
  ConnectionStatus TestPeerConnection(const async::Context& ctx) {
    return testPeerConnectionWithAttempts(ctx, timing_.maxAttempts);
  }
  // An on-demand test: one attempt within 350 ms, then the ICMP fallback. Leaves the loop alone.
  ConnectionStatus ProbeNow(const async::Context& ctx);

  std::string ServerAddr();
  bool MonitorRunning();
  std::pair<Duration, Duration> PacketInterval();
  // When the loop's next test is due; nothing while the loop is stopped or a cycle runs.
  std::optional<async::TimePoint> NextTestAt();

 private:
  // One start of the loop, guarded by loopSignal::mu. Between cycles the loop is only a timer on the
  // clock; a cycle runs as a job on the shared link-test workers. `state` belongs to the cycle while
  // `cycleRunning` is set and to the holder of loopSignal::mu otherwise.
  struct loopRun {
    explicit loopRun(const ClientTiming& t) : state(t) {}
    bool shutdown = false;
    bool cycleRunning = false;
    uint64_t timerGen = 0;
    std::shared_ptr<async::Timer> timer;
    std::optional<async::TimePoint> nextAt;
    async::CancelFunc cancelCycle;
    linkCycle state;
    MonitorCallback callback;
  };
  struct loopSignal {
    std::mutex mu;
    std::condition_variable_any cv;
    bool update = false;  // an interval change is pending (room for one)
    int cycles = 0;       // cycle jobs queued or running; the destructor waits for none
  };

  Client(std::string serverAddr, Dialer dialer, async::Clock& clock, ClientTiming timing);
  Error ensureConnection();
  // Arms the run's timer for d (stopping the one before; none when d is empty); when it fires, a
  // cycle is queued. endsCycle: called by the cycle as its last step.
  void armTimer(const std::shared_ptr<loopRun>& run, std::optional<Duration> d, bool endsCycle);
  void startCycle(const std::shared_ptr<loopRun>& run, bool answering);  // the cycle claimed
  void runCycle(const std::shared_ptr<loopRun>& run);
  Duration remaining(const async::Context& ctx, Duration cap);
  Duration icmpFallbackBudget(const async::Context& ctx) { return remaining(ctx, timing_.icmpBudget); }
  ConnectionStatus runICMPFallback(const async::Context& ctx, Duration budget);
  bool sleepOrDone(const async::Context& ctx, Duration d);
  int64_t nextStampLocked();

  async::Clock& clock_;
  const ClientTiming timing_;
  const Dialer dialer_;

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
