/*
 * Turns a command line with a detaching argument into a background copy of the program, and turns
 * signals into a queue that a thread can wait on. daemonizeIfNeeded strips the detaching
 * arguments, picks and opens the log, starts the copy with an environment mark that stops it from
 * detaching again, and exits. SignalQueue blocks its signals, and a watcher thread moves them from
 * a signalfd into a bounded list under a mutex, from which Wait takes them in order. Build the
 * queue before starting other threads, since threads inherit the signal mask of their creator.
 */
#include "daemon/service_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/base/redact.h"
#include "platform/flag/flag.h"
#include "platform/sys/process.h"

namespace tavren::daemon {

namespace {

// A write may take just part of the text: if 4 of 10 bytes go out, the loop goes on with the other
// 6. An interrupted call is repeated; on another error the rest is dropped silently, as there is
// nowhere left to report it.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void PrintStdout(std::string_view text) {
  // Text still in the stdio buffer has to go out first, because the direct write below bypasses
  // that buffer and would overtake it.
  std::fflush(stdout);
  WriteAll(1, base::RedactSensitive(text));
}

void PrintStderr(std::string_view text) {
  std::fflush(stderr);
  WriteAll(2, base::RedactSensitive(text));
}

std::pair<bool, bool> daemonFlagValue(const std::string& arg) {
  auto eq = arg.find('=');
  std::string name = arg.substr(0, eq);
  // The name must match as a whole, so "--daemonize" is left to the normal flag parser. For
  // "--daemon=0" the name is "--daemon" and the result is {false, true}.
  if (name != "--daemon" && name != "-daemon") return {false, false};
  if (eq == std::string::npos) return {true, true};
  bool v = true;
  if (!flag::ParseBool(std::string_view(arg).substr(eq + 1), &v)) v = true;
  return {v, true};
}

std::pair<bool, std::vector<std::string>> parseDaemonFlags(const std::vector<std::string>& args) {
  bool detach = false;
  std::vector<std::string> rest;
  for (const auto& a : args) {
    auto [value, is_daemon] = daemonFlagValue(a);
    // A later detaching argument overwrites an earlier one: "--daemon -version --daemon=0" gives
    // false and leaves "-version".
    if (is_daemon) detach = value;
    else rest.push_back(a);
  }
  return {detach, rest};
}

std::string daemonLogPath(const EnvLookup& env) {
  // An empty variable counts as unset here and in the steps below.
  if (std::string p = env("TAVREN_DAEMON_LOG"); !p.empty()) return p;
  if (std::string home = env("HOME"); !home.empty()) {
    return (std::filesystem::path(home) / ".config" / "tavren-client" / "client-daemon.log").string();
  }
  std::string tmp = env("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return (std::filesystem::path(tmp) / "tavren-client-daemon.log").string();
}

Result<int> openDaemonLog(const std::string& path) {
  struct stat st {};
  // A file of exactly 8 MiB stays; one byte more moves it. rename replaces an earlier ".old", so
  // one old log is kept at most. If stat fails, as for a file that does not exist yet, the move is
  // skipped.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kDaemonLogMaxBytes) {
    ::rename(path.c_str(), (path + ".old").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::KindErrorf(ErrorKind::kIO, "open %s: %s", path, base::ErrnoText(errno));
  return fd;
}

void daemonizeIfNeeded(std::vector<std::string>& argv, const EnvLookup& env) {
  if (argv.empty()) return;
  auto [detach, rest] = parseDaemonFlags(std::vector<std::string>(argv.begin() + 1, argv.end()));
  std::vector<std::string> replaced{argv[0]};
  replaced.insert(replaced.end(), rest.begin(), rest.end());
  // The caller's list is replaced before any decision, so the later flag parsing does not meet a
  // detaching argument even when the process stays in the foreground.
  argv = replaced;
  if (!detach) return;
  if (env("TAVREN_DETACHED") == "1") return;

  sys::SpawnOptions opts;
  opts.argv = argv;  // the executable itself runs from /proc/self/exe
  opts.extra_env = {"TAVREN_DETACHED=1"};
  opts.new_session = true;
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    PrintStderr(base::Sprintf("failed to open %s: %v\n", "/dev/null", base::ErrnoText(errno)));
  } else {
    // All three streams go to /dev/null first; an opened log then takes over output and errors.
    // Failing to open either one is reported but does not stop the detaching.
    opts.stdin_fd = opts.stdout_fd = opts.stderr_fd = null_fd;
  }
  std::string log_path = daemonLogPath(env);
  auto log_fd = openDaemonLog(log_path);
  if (log_fd.ok()) {
    opts.stdout_fd = opts.stderr_fd = *log_fd;
  } else {
    PrintStderr(
        base::Sprintf("failed to open daemon log %s: %v, falling back to %s\n", log_path, log_fd.error(), "/dev/null"));
  }
  auto pid = sys::SpawnDetached(opts);
  if (null_fd >= 0) ::close(null_fd);
  if (log_fd.ok()) ::close(*log_fd);
  if (!pid.ok()) {
    PrintStderr(base::Sprintf("failed to daemonize tavren-client: %v\n", pid.error()));
    std::exit(1);
  }
  std::exit(0);
}

SignalQueue::SignalQueue(std::initializer_list<int> signals, size_t capacity) : capacity_(capacity) {
  sigemptyset(&set_);
  for (int s : signals) sigaddset(&set_, s);
  // signalfd delivers a signal only while it is blocked; otherwise its default action would still
  // run. The mask is set before the watcher starts, so that thread inherits it.
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  signalFd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  watcher_ = std::jthread([this](std::stop_token st) { Watch(st); });
}

SignalQueue::~SignalQueue() {
  // The watcher is joined before the descriptors are closed, so it cannot poll a number that has
  // been closed or reused.
  Stop();
  if (signalFd_ >= 0) ::close(signalFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void SignalQueue::Stop() {
  // After the join the thread is no longer joinable, so a second call, such as the destructor's
  // after an explicit Stop, does nothing.
  if (watcher_.joinable()) {
    // The request comes before the wake-up, so the watcher finds it set when poll returns.
    watcher_.request_stop();
    uint64_t one = 1;
    // An eventfd write fails only when its counter is full, and then the watcher is awake anyway.
    if (wakeFd_ >= 0) (void)::write(wakeFd_, &one, sizeof one);
    watcher_.join();
  }
}

void SignalQueue::Watch(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Without the descriptors (an exhausted process) fall back to a periodic check.
    int pr = ::poll(fds, 2, (signalFd_ < 0 || wakeFd_ < 0) ? 100 : -1);
    if (pr < 0 && errno != EINTR) return;
    // poll ignores negative descriptors and just serves as a 100 ms pause here. The zero timeout
    // then takes one pending signal, if there is one, without blocking.
    if (signalFd_ < 0) {
      const timespec zero{0, 0};
      int sig = ::sigtimedwait(&set_, nullptr, &zero);
      if (sig > 0) Push(sig);
      continue;
    }
    if (pr <= 0 || !(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info{};
    // The descriptor does not block, so the loop empties it and ends when a read returns no full
    // record.
    while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      Push(static_cast<int>(info.ssi_signo));
    }
  }
}

void SignalQueue::Push(int sig) {
  std::lock_guard g(mu_);
  // When the list is full the newest signal is dropped. With capacity 1, a SIGINT not yet taken
  // keeps its place and a SIGTERM after it is lost.
  if (pending_.size() < capacity_) pending_.push_back(sig);
  cv_.notify_all();
}

std::optional<int> SignalQueue::Wait(std::stop_token stop) {
  std::unique_lock lk(mu_);
  // The wait checks the list once more when stop is requested, so a signal already queued is still
  // returned; nullopt means that the list was empty.
  if (!cv_.wait(lk, stop, [&] { return !pending_.empty(); })) return std::nullopt;
  int sig = pending_.front();
  pending_.erase(pending_.begin());
  return sig;
}

std::string SignalName(int sig) {
  // The library gives the name without its prefix, "INT" for SIGINT, and null for a number it has
  // no name for.
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : base::Sprintf("signal %d", sig);
}

}  // namespace tavren::daemon
