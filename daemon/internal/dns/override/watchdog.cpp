/*
 * Starts, stops and runs the process that resets the DNS once the daemon is gone. In the daemon,
 * SpawnWatchdog launches the executable again with the daemon's own process id on the command
 * line, and StopWatchdog signals that child and leaves the waiting to a background task in a
 * process-wide group. In the child, RunWatchdog sleeps, checks and counts failures in a loop. Each
 * check compares the parent's start time with the one read at the beginning and, if that does not
 * match, asks the local socket through CheckHealth. Enough failures in a row lead to one forced
 * reset, and the loop ends.
 */
#include "daemon/internal/dns/override/watchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "daemon/internal/dns/override/manager.h"
#include "daemon/internal/logger/logger.h"
#include "platform/async/tasks.h"
#include "platform/base/format.h"
#include "platform/sys/process.h"

namespace tavren::dns::override {

namespace {

// Reaping tasks live as long as the process: the orchestrator forgets a handle right after it stops
// the watchdog.
async::TaskGroup& Reapers() {
  // Destroyed at exit: a reaper still waiting then kills its child (it was told to stop already) and
  // every reaping thread is joined, none left behind.
  static async::TaskGroup group;
  return group;
}

// Waits for the child; a child that does not end within the grace time after SIGTERM is killed, so
// that a reaping task never waits without bound.
void Reap(pid_t pid, std::stop_token stop) {
  constexpr auto kPoll = std::chrono::milliseconds(20);
  constexpr auto kGrace = std::chrono::seconds(10);
  auto end = std::chrono::steady_clock::now() + kGrace;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Zero means the child still runs. An error other than EINTR, such as ECHILD when someone else
    // already collected the child, also ends the wait, since there is nothing left to reap.
    if (r == pid || (r < 0 && errno != EINTR)) break;
    // A stop request comes when the task group is destroyed at exit. The child has not been
    // collected yet, so its id cannot have passed to another process and the kill hits the right
    // one.
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      // This wait may block: SIGKILL cannot be caught or ignored. A signal arriving here must not
      // leave a zombie, hence the retry.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  logger::Debug("DNS watchdog (pid=%d) reaped", pid);
}

}  // namespace

Result<std::shared_ptr<WatchdogProcess>> SpawnWatchdog(const std::string& executable,
                                                       const std::vector<std::string>& subcommand,
                                                       const std::string& interfaceName, const std::string& socketPath,
                                                       const std::string& logFile) {
  if (executable.empty()) return Error::New("watchdog: executable is required", ErrorKind::kInvalid);
  if (subcommand.empty()) return Error::New("watchdog: subcommand is required", ErrorKind::kInvalid);
  std::vector<std::string> argv = {executable};
  argv.insert(argv.end(), subcommand.begin(), subcommand.end());
  // The child gets the daemon's id explicitly and RunWatchdog takes it as parentPid. With
  // subcommand {"watchdog"} and id 4242 the arguments after the executable are: watchdog
  // --parent-pid=4242 --interface=utun4.
  argv.push_back(Sprintf("--parent-pid=%d", ::getpid()));
  argv.push_back("--interface=" + interfaceName);
  // Without this argument the child has no health check to fall back on and judges by the start
  // time alone.
  if (!socketPath.empty()) argv.push_back("--socket=" + socketPath);

  const std::string out = logFile.empty() ? "/dev/null" : logFile;
  // Append mode puts each write at the current end of the file, so daemon and watchdog can share
  // one log without overwriting each other. Close-on-exec keeps this descriptor out of other
  // programs the daemon starts.
  int fd = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Errorf("watchdog: open log file: %w", Error::New(Sprintf("open %s: %s", out, std::strerror(errno))));
  }
  sys::SpawnOptions opts;
  opts.path = executable;
  opts.argv = argv;
  opts.stdout_fd = fd;
  opts.stderr_fd = fd;
  // In its own session the watchdog is not hit by signals meant for the daemon's terminal or
  // process group, such as Ctrl-C.
  opts.new_session = true;
  auto pid = sys::SpawnDetached(opts);
  ::close(fd);
  if (!pid.ok()) return Errorf("watchdog: start: %w", pid.error());
  logger::Info("DNS watchdog spawned (pid=%d, exe=%s)", *pid, executable);
  auto p = std::make_shared<WatchdogProcess>();
  p->pid = *pid;
  return p;
}

void StopWatchdog(const std::shared_ptr<WatchdogProcess>& process) {
  // The pid check matters: kill with 0 signals the caller's own process group, and with -1, the
  // default of WatchdogProcess, every process it may signal.
  if (!process || process->pid <= 0) return;
  const pid_t pid = process->pid;
  // A failed signal is only logged. The child may have ended by itself and still has to be reaped
  // below.
  if (::kill(pid, SIGTERM) != 0) {
    logger::Debug("DNS watchdog stop signal failed (pid=%d): %v", pid, Error::New(std::strerror(errno)));
  }
  // The pid is captured by value, so the caller may drop its handle at once.
  Reapers().Go([pid](std::stop_token stop) { Reap(pid, stop); });
}

std::optional<unsigned long long> ProcessStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name (field 2) may hold blanks and parentheses: fields resume after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "4242 (my (x) sh) S 1 ..." the text after the last parenthesis is " S 1 ...", so the first
  // word is the state whatever the name holds.
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> f;
  std::string w;
  while (fields >> w) f.push_back(w);
  // f[0] is the state (field 3); the start time is field 22.
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X" || f[0] == "x") return std::nullopt;
  try {
    // Field 22 sits at index 22 - 3 = 19. A value that is not a number or does not fit throws and
    // counts as unknown.
    return std::stoull(f[19]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool CheckHealth(const std::string& socketPath, std::chrono::milliseconds limit) {
  struct stat st {};
  if (socketPath.empty() || ::stat(socketPath.c_str(), &st) != 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which the zeroed struct supplies; the check
  // has to come before the copy.
  if (socketPath.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // One deadline covers connecting, sending and receiving together, so a slow peer cannot use up
  // the limit once per step.
  const auto end = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    // poll takes a negative timeout as "wait for ever", so an expired deadline must become 0: 30
    // ms past the end gives 0, not -30.
    return static_cast<int>(ms < 0 ? 0 : ms);
  };
  auto wait = [&](short events) {
    pollfd p{fd, events, 0};
    for (;;) {
      int n = ::poll(&p, 1, left());
      if (n < 0 && errno == EINTR) continue;
      // Errors and hang-ups count as ready too; the socket call that follows reports them. False
      // means time ran out or poll failed.
      return n > 0;
    }
  };
  bool ok = false;
  // Runs once; a break at this level skips to the close below with ok still false, so the
  // descriptor is closed on each path.
  do {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS && errno != EAGAIN) break;
      if (!wait(POLLOUT)) break;
      // Writable only says that the connection attempt has ended; SO_ERROR tells whether it
      // succeeded.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) break;
    }
    // The host part is not used for dialling; the API only needs a well-formed request.
    const std::string req = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < req.size()) {
      // MSG_NOSIGNAL turns a peer that has hung up into an error instead of a SIGPIPE that would
      // kill the watchdog.
      ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!wait(POLLOUT)) break;
      } else {
        break;
      }
    }
    // The breaks inside the send loop leave only that loop; this check catches the unfinished
    // request.
    if (sent < req.size()) break;
    std::string head;
    char buf[512];
    // Only the status line matters, so reading stops at the first line end. The size bound stops a
    // peer that sends data without one.
    while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
      if (!wait(POLLIN)) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    auto eol = head.find("\r\n");
    if (eol == std::string::npos) break;
    std::istringstream status(head.substr(0, eol));
    std::string version, code;
    status >> version >> code;
    // "HTTP/1.1 200 OK" splits into version and "200" and passes; "HTTP/1.1 503 Service
    // Unavailable" fails, as does any other code, 204 included.
    ok = version.rfind("HTTP/1.", 0) == 0 && code == "200";
  } while (false);
  ::close(fd);
  return ok;
}

Error RunWatchdog(const async::Context& ctx, int parentPid, const std::string& socketPath,
                  const std::string& interfaceName, std::chrono::nanoseconds interval, int threshold,
                  WatchdogDeps deps) {
  if (parentPid <= 0) return Errorf("watchdog: invalid parent PID %d", parentPid);
  if (threshold <= 0) threshold = WatchdogTiming::kDefaultThreshold;
  if (interval.count() <= 0) interval = WatchdogTiming::kDefaultInterval;
  async::Clock& clock = deps.clock ? *deps.clock : async::RealClock();
  if (!deps.startTime) deps.startTime = [](pid_t p) { return ProcessStartTime(p); };
  if (!deps.healthy) deps.healthy = [](const std::string& s) { return CheckHealth(s); };
  if (!deps.forceReset) deps.forceReset = [](const std::string& i) { return ForceResetDNS(i); };

  // The parent's identity, taken while it is surely the daemon that started us: a process that later
  // gets the same id has another start time.
  const std::optional<unsigned long long> identity = deps.startTime(parentPid);
  auto alive = [&] {
    // Without a start time from the beginning this test cannot pass; otherwise "unknown" would
    // equal "unknown" and a missing parent would look alive. The socket is asked only when this
    // test fails.
    if (identity && deps.startTime(parentPid) == identity) return true;
    return !socketPath.empty() && deps.healthy(socketPath);
  };

  logger::Info("DNS watchdog started: parent=%d interval=%s threshold=%d socket=%q interface=%q", parentPid,
               base::FormatDuration(interval), threshold, socketPath, interfaceName);
  int failures = 0;
  for (;;) {
    // Sleeping comes first, so the first check falls one interval after the start. Cancellation
    // ends the loop without a reset, because the daemon stops the watchdog after giving the DNS
    // back itself.
    if (!clock.Sleep(ctx, interval)) {
      logger::Info("DNS watchdog context cancelled, exiting cleanly");
      return {};
    }
    if (alive()) {
      if (failures > 0) logger::Debug("DNS watchdog: parent recovered after %d failures", failures);
      // Only failures in a row count: with a threshold of 3, fail, fail, good, fail leaves the
      // count at 1.
      failures = 0;
      continue;
    }
    failures++;
    logger::Warn("DNS watchdog: parent liveness check failed (%d/%d)", failures, threshold);
    if (failures < threshold) continue;
    logger::Warn("DNS watchdog: parent declared dead, forcing DNS reset");
    // The reset is tried once; a failure ends the watchdog with that error instead of another
    // round.
    if (Error err = deps.forceReset(interfaceName)) {
      logger::Error("DNS watchdog: ForceResetDNS failed: %v", err);
      return err;
    }
    logger::Info("DNS watchdog: DNS reset complete, exiting");
    return {};
  }
}

}  // namespace tavren::dns::override
