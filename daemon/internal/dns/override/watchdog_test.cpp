// The watchdog's decisions on a fake clock (threshold, recovery, reuse of the parent's id, health
// route, reset failure, cancellation), its liveness tests on real processes and a real unix socket,
// and the command line it is started with.
#include "daemon/internal/dns/override/watchdog.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/internal/logger/logger.h"

namespace tavren::dns::override {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives RunWatchdog on its own thread, one tick at a time.
class WatchdogRun {
 public:
  WatchdogRun(WatchdogDeps deps, int pid, std::string socket, int threshold = 3) {
    // Set before the lambda copies deps, so the thread's copy carries the fake clock.
    deps.clock = &clock_;
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    cancel_ = cancel;
    // Started in the constructor body, when result_ and done_, declared after thread_, already
    // exist.
    thread_ = std::thread([=, this] {
      result_ = RunWatchdog(ctx, pid, socket, "utun4", 5s, threshold, deps);
      // Stored after result_, so a test that has seen done_ true may read the result without a
      // lock.
      done_ = true;
    });
  }
  ~WatchdogRun() {
    // Cancel has to precede join: the fake clock stands still by now, and a watchdog asleep on it
    // would never return.
    cancel_();
    thread_.join();
  }
  // One interval passes; false when the watchdog had already ended.
  bool Tick() {
    if (done_) return false;
    // Waits until the watchdog is asleep on the clock. Advancing earlier would move time before
    // its timer exists, and that tick would be lost.
    if (!clock_.WaitForTimers(1, 5s)) return false;
    clock_.Advance(5s);
    return true;
  }
  bool WaitDone() {
    // Up to 500 pauses of 2 ms, about one second of real time.
    for (int i = 0; i < 500 && !done_; i++) std::this_thread::sleep_for(2ms);
    return done_;
  }
  void Cancel() { cancel_(); }
  const Error& result() const { return result_; }
  bool done() const { return done_; }

 private:
  async::FakeClock clock_;
  async::CancelFunc cancel_;
  std::thread thread_;
  Error result_;
  std::atomic<bool> done_{false};
};

// Scripted answers for the watchdog's dependencies. The functions from Deps() hold a pointer to
// this object, so it must outlive the run; the tests declare it first, which destroys it last.
struct Script {
  std::vector<std::optional<unsigned long long>> startTimes;  // per call; the last repeats
  std::vector<bool> health;                                   // per call; the last repeats
  size_t st = 0, h = 0;
  int resets = 0;
  Error resetErr;
  WatchdogDeps Deps() {
    WatchdogDeps d;
    // {1000, 1000, 777} answers calls 1 to 4 with 1000, 1000, 777, 777. The list must not be
    // empty, or size() - 1 wraps around.
    d.startTime = [this](pid_t) { return startTimes[std::min(st++, startTimes.size() - 1)]; };
    d.healthy = [this](const std::string&) {
      // An empty list means an API that is not healthy. The bool() turns the vector's proxy
      // element into a plain value, so both branches have one type.
      return health.empty() ? false : bool(health[std::min(h++, health.size() - 1)]);
    };
    d.forceReset = [this](const std::string& iface) {
      EXPECT_EQ(iface, "utun4");
      resets++;
      return resetErr;
    };
    return d;
  }
};

TEST(RunWatchdog, ResetsAfterThresholdFailedChecksAndEnds) {
  Script s;
  s.startTimes = {std::nullopt};  // the parent is gone
  WatchdogRun run(s.Deps(), 4242, "");
  ASSERT_TRUE(run.Tick());
  ASSERT_TRUE(run.Tick());
  // Two failures stay below the threshold of 3; the third tick brings the reset.
  EXPECT_FALSE(run.done());
  ASSERT_TRUE(run.Tick());
  ASSERT_TRUE(run.WaitDone());
  EXPECT_FALSE(run.result());
  EXPECT_EQ(s.resets, 1);
}

TEST(RunWatchdog, AReusedProcessIdDoesNotCountAsTheParent) {
  Script s;
  s.startTimes = {1000, 1000, 777};  // at start, one good check, then another process with that id
  WatchdogRun run(s.Deps(), 4242, "");
  // Call 1 fixes the identity at 1000. Tick 1 matches, ticks 2 to 4 see 777, and that makes three
  // failures.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(run.Tick());
  ASSERT_TRUE(run.WaitDone());
  EXPECT_EQ(s.resets, 1);
}

TEST(RunWatchdog, TwoFailuresThenARecoveryRestartTheCount) {
  Script s;
  s.startTimes = {std::nullopt};
  s.health = {false, false, true, false};  // socket answers once after two failures
  WatchdogRun run(s.Deps(), 4242, "/run/t.sock");
  // Ticks 1 and 2 fail, tick 3 succeeds and clears the count, ticks 4 and 5 bring it to 2. The
  // sixth tick below is the third failure in a row.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(run.Tick());
  EXPECT_FALSE(run.done()) << "three failures after the recovery are needed";
  ASSERT_TRUE(run.Tick());
  ASSERT_TRUE(run.WaitDone());
  EXPECT_EQ(s.resets, 1);
}

TEST(RunWatchdog, AHealthyAPIKeepsItRunningAndCancellationEndsItCleanly) {
  Script s;
  s.startTimes = {std::nullopt};
  s.health = {true};
  WatchdogRun run(s.Deps(), 4242, "/run/t.sock");
  // Far more ticks than the threshold, with the start time unknown throughout: the health answer
  // alone keeps the watchdog going.
  for (int i = 0; i < 10; i++) ASSERT_TRUE(run.Tick());
  run.Cancel();
  ASSERT_TRUE(run.WaitDone());
  EXPECT_FALSE(run.result());
  EXPECT_EQ(s.resets, 0);
}

TEST(RunWatchdog, AFailedResetIsItsResult) {
  Script s;
  s.startTimes = {std::nullopt};
  s.resetErr = Error::New("Darwin DNS cleanup: read state file: denied");
  // With a threshold of 1 the first failed check already triggers the reset.
  WatchdogRun run(s.Deps(), 4242, "", 1);
  ASSERT_TRUE(run.Tick());
  ASSERT_TRUE(run.WaitDone());
  EXPECT_EQ(run.result().message(), "Darwin DNS cleanup: read state file: denied");
}

TEST(RunWatchdog, RefusesAnInvalidParent) {
  // Can run on the test's own thread: the check of the id comes before any sleep, so the real
  // clock is not waited on.
  EXPECT_EQ(RunWatchdog(async::Context::Background(), 0, "", "utun4", 5s, 3).message(),
            "watchdog: invalid parent PID 0");
}

TEST(ProcessStartTime, KnowsRunningEndedAndZombieProcesses) {
  EXPECT_TRUE(ProcessStartTime(::getpid()).has_value());
  EXPECT_EQ(ProcessStartTime(::getpid()), ProcessStartTime(::getpid()));
  pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // program.
  if (child == 0) ::_exit(0);
  // Not yet reaped: a zombie is no longer the parent.
  for (int i = 0; i < 500; i++) {
    // The child needs a moment to end; until then it still has a start time.
    if (!ProcessStartTime(child)) break;
    std::this_thread::sleep_for(2ms);
  }
  // The process entry still exists here and is refused for its zombie state. After the waitpid the
  // entry itself is gone, which is the other way to get nullopt.
  EXPECT_FALSE(ProcessStartTime(child).has_value());
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(ProcessStartTime(child).has_value());
  EXPECT_FALSE(ProcessStartTime(0).has_value());
}

// A unix socket that answers each connection with one canned reply (or none).
class FakeAPI {
 public:
  FakeAPI(const std::string& path, std::string reply) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // Started after bind and listen, so a client can connect as soon as the constructor returns.
    thread_ = std::jthread([this, reply](std::stop_token st) {
      while (!st.stop_requested()) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The destructor's shutdown makes the blocked accept fail, which ends the thread.
        if (c < 0) return;
        char buf[1024];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        // Stored before the reply goes out, so a test that got the answer finds the request
        // already in the list.
        requests.push_back(req);
        // With no reply the connection is held open for 300 ms, longer than the 100 ms limit the
        // test gives CheckHealth. The check therefore fails by its deadline and not by a closed
        // connection.
        if (!reply.empty()) (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        else std::this_thread::sleep_for(300ms);
        ::close(c);
      }
    });
  }
  ~FakeAPI() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.request_stop();
    thread_.join();
    ::unlink(path_.c_str());
  }
  std::vector<std::string> requests;

 private:
  std::string path_;
  int fd_ = -1;
  std::jthread thread_;
};

TEST(CheckHealth, OnlyA200AnswerIsHealthy) {
  // Kept short on purpose of fit: a unix socket path has to go into the small fixed array in
  // sockaddr_un.
  const std::string path = "/tmp/tavren-wd-" + std::to_string(::getpid()) + ".sock";
  {
    FakeAPI api(path, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_TRUE(CheckHealth(path));
    ASSERT_EQ(api.requests.size(), 1u);
    EXPECT_THAT(api.requests[0], testing::StartsWith("GET /health HTTP/1.1\r\n"));
  }
  {
    FakeAPI api(path, "HTTP/1.1 503 Service Unavailable\r\n\r\n");
    EXPECT_FALSE(CheckHealth(path));
  }
  {
    FakeAPI api(path, "");  // accepts, never answers
    EXPECT_FALSE(CheckHealth(path, 100ms));
  }
  // The last FakeAPI removed its socket file when its block ended, so the check fails before any
  // connection is tried.
  EXPECT_FALSE(CheckHealth(path));  // gone
  EXPECT_FALSE(CheckHealth(""));
}

TEST(SpawnWatchdog, CommandLineLogFileAndStop) {
  const fs::path dir = fs::temp_directory_path() / ("tavren-wdspawn-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string log = (dir / "wd.log").string();
  // sh prints the arguments it was given after its script, one per line.
  const std::vector<std::string> sub = {"-c", "printf '%s\\n' \"$0\" \"$@\"", "watchdog"};
  for (bool withSocket : {true, false}) {
    // The log is opened for appending, so the first round's lines would otherwise still be there
    // in the second.
    fs::remove(log);
    auto p = SpawnWatchdog("/bin/sh", sub, "utun4", withSocket ? "/var/run/tavren.sock" : "", log);
    ASSERT_TRUE(p.ok()) << p.error().message();
    int status = 0;
    // The shell has ended once this returns, so the log is complete when it is read.
    ASSERT_EQ(::waitpid((*p)->pid, &status, 0), (*p)->pid);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // For sh -c the first word after the script is $0, so the script prints "watchdog" first and
    // then the options SpawnWatchdog added.
    std::string want = "watchdog\n--parent-pid=" + std::to_string(::getpid()) + "\n--interface=utun4\n";
    if (withSocket) want += "--socket=/var/run/tavren.sock\n";
    EXPECT_EQ(text, want);
  }
  EXPECT_EQ(SpawnWatchdog("", sub, "utun4", "", "").error().message(), "watchdog: executable is required");
  EXPECT_EQ(SpawnWatchdog("/bin/sh", {}, "utun4", "", "").error().message(), "watchdog: subcommand is required");
  // Opening creates a missing file but not missing folders, so this path fails before a process is
  // started.
  EXPECT_THAT(SpawnWatchdog("/bin/sh", sub, "utun4", "", (dir / "no/such/wd.log").string()).error().message(),
              testing::StartsWith("watchdog: open log file: "));

  // Stop: SIGTERM, and the process is reaped by a task of its own.
  auto p = SpawnWatchdog("/bin/sh", {"-c", "exec sleep 30"}, "utun4", "", "");
  ASSERT_TRUE(p.ok());
  // exec put sleep in the shell's place under the same pid, so SIGTERM reaches sleep directly and
  // ends it.
  StopWatchdog(*p);
  StopWatchdog(nullptr);
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; i++) {
    // Signal 0 only probes. A zombie still answers it, so ESRCH shows that the child was reaped
    // and not merely ended.
    gone = ::kill((*p)->pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone) << "stopped and reaped";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavren::dns::override
