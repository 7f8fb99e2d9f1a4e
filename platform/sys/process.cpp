// Starting programs: one posix_spawn call serves the process runner (a child in its own process group
// so a time-out can kill whatever it started, standard streams on pipes) and the detached start (a
// child in a new session, standard streams on given descriptors or /dev/null).
#include "platform/sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/base/format.h"
#include "platform/base/strings.h"

extern char** environ;

namespace tavren::sys {

namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Blocks SIGPIPE on the calling thread while it feeds a child's standard input, so that a child that
// closes its input early makes write() fail with EPIPE instead of killing the daemon.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    if (sigismember(&old_, SIGPIPE) == 0) {
      // Consume a SIGPIPE raised by our own writes before unblocking it.
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

// What one child gets: the only description from which this package starts a program.
struct ChildSpec {
  enum class Session { kSame, kNewGroup, kNewSession };
  const std::string& program;
  bool search_path = false;  // a program without a slash is looked up in PATH
  const std::vector<std::string>& argv;
  const std::vector<std::string>* env = nullptr;  // nullptr: this process's environment
  int fds[3] = {-1, -1, -1};                      // become the child's 0, 1 and 2
  Session session = Session::kNewGroup;
};

// Starts the child with no signal blocked and every signal at its default disposition, whatever
// this process set up for itself; no shell. Returns 0 or the errno of the failed start.
int StartChild(const ChildSpec& spec, pid_t* pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&fa, spec.fds[i], i);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.session == ChildSpec::Session::kNewSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (spec.session == ChildSpec::Session::kNewGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv, envp;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* env = spec.env ? envp.data() : environ;
  int rc = spec.search_path ? ::posix_spawnp(pid, spec.program.c_str(), &fa, &attr, argv.data(), env)
                            : ::posix_spawn(pid, spec.program.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

class ProcessRunner final : public CommandRunner {
 public:
  using CommandRunner::Run;
  CommandOutput Run(const Command& cmd) override;
};

CommandOutput ProcessRunner::Run(const Command& cmd) {
  CommandOutput out;
  if (cmd.argv.empty() || cmd.argv[0].empty()) {
    out.err = base::KindErrorf(ErrorKind::kInvalid, "exec: no command");
    return out;
  }
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    out.err = base::KindErrorf(ErrorKind::kIO, "failed to create pipes: %s", std::strerror(e));
    return out;
  }

  pid_t pid = -1;
  int rc = StartChild({.program = cmd.argv[0],
                       .search_path = true,
                       .argv = cmd.argv,
                       .env = nullptr,
                       .fds = {in_pipe[0], out_pipe[1], err_pipe[1]},
                       .session = ChildSpec::Session::kNewGroup},
                      &pid);
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  if (rc != 0) {
    CloseFd(in_pipe[1]);
    CloseFd(out_pipe[0]);
    CloseFd(err_pipe[0]);
    if (rc == ENOENT && cmd.argv[0].find('/') == std::string::npos) {
      out.err = base::KindErrorf(ErrorKind::kNotFound, "exec: %q: executable file not found in $PATH", cmd.argv[0]);
    } else {
      out.err = base::KindErrorf(rc == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO, "fork/exec %s: %s", cmd.argv[0],
                                 std::strerror(rc));
    }
    return out;
  }

  const bool has_deadline = cmd.timeout.count() > 0;
  const auto deadline = Clock::now() + cmd.timeout;
  bool timed_out = false;
  auto kill_child = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    timed_out = true;
  };

  int stdin_fd = in_pipe[1];
  size_t stdin_off = 0;
  if (cmd.stdin_data.empty()) CloseFd(stdin_fd);
  else ::fcntl(stdin_fd, F_SETFL, ::fcntl(stdin_fd, F_GETFL) | O_NONBLOCK);
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  {
    SigpipeGuard guard;
    char buf[16384];
    while (out_fd >= 0 || err_fd >= 0 || stdin_fd >= 0) {
      pollfd fds[3];
      int n = 0;
      int idx_out = -1, idx_err = -1, idx_in = -1;
      if (out_fd >= 0) idx_out = n, fds[n++] = {out_fd, POLLIN, 0};
      if (err_fd >= 0) idx_err = n, fds[n++] = {err_fd, POLLIN, 0};
      if (stdin_fd >= 0) idx_in = n, fds[n++] = {stdin_fd, POLLOUT, 0};
      int wait_ms = -1;
      if (has_deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          kill_child();
          break;
        }
        wait_ms = static_cast<int>(std::min<long long>(left, 1000));
      }
      int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) break;
      auto drain = [&](int idx, int& fd, std::string& dst) {
        if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (r <= 0) {
          CloseFd(fd);
          return;
        }
        dst.append(buf, static_cast<size_t>(r));
        out.combined.append(buf, static_cast<size_t>(r));
      };
      drain(idx_out, out_fd, out.stdout_text);
      drain(idx_err, err_fd, out.stderr_text);
      if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t w = ::write(stdin_fd, cmd.stdin_data.data() + stdin_off, cmd.stdin_data.size() - stdin_off);
        if (w > 0) stdin_off += static_cast<size_t>(w);
        if ((w < 0 && errno != EINTR && errno != EAGAIN) || stdin_off == cmd.stdin_data.size()) CloseFd(stdin_fd);
      }
    }
  }
  CloseFd(stdin_fd);
  CloseFd(out_fd);
  CloseFd(err_fd);

  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, timed_out ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      out.err = base::KindErrorf(ErrorKind::kIO, "wait: %s", std::strerror(errno));
      return out;
    }
    // The child closed its output but has not ended yet.
    if (has_deadline && Clock::now() >= deadline) {
      kill_child();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (timed_out) {
    out.exit_code = -1;
    out.err = base::KindErrorf(ErrorKind::kTimeout, "%s timed out after %v: signal: killed", cmd.argv[0], cmd.timeout);
    return out;
  }
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
    if (out.exit_code != 0) out.err = base::Errorf("exit status %d", out.exit_code);
  } else if (WIFSIGNALED(status)) {
    out.exit_code = -1;
    out.err = base::Errorf("signal: %s", base::SignalText(WTERMSIG(status)));
  }
  return out;
}

}  // namespace

std::shared_ptr<CommandRunner> NewProcessRunner() { return std::make_shared<ProcessRunner>(); }

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  auto key_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || key_of(x) == key_of(entry);
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& x : extra) env.push_back(x);
  return env;
}

std::string SelfExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/proc/self/exe";
  return std::string(buf, static_cast<size_t>(n));
}

Result<pid_t> SpawnDetached(const SpawnOptions& opts) {
  // The running executable by its real path, so the child's process name is the program's name
  // ("tavren-client", which the launcher's stop step matches), not "exe"; /proc/self/exe only when
  // that path is gone (the binary was replaced while running).
  std::string path = opts.path;
  if (path.empty()) {
    path = SelfExecutable();
    if (::access(path.c_str(), X_OK) != 0) path = "/proc/self/exe";
  }
  std::vector<std::string> args = opts.argv;
  if (args.empty()) args.push_back(path);
  std::vector<std::string> env = MergedEnvironment(opts.extra_env);

  int null_fd = -1;
  if (opts.stdin_fd < 0 || opts.stdout_fd < 0 || opts.stderr_fd < 0) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return base::KindErrorf(ErrorKind::kIO, "failed to open /dev/null: %s", std::strerror(errno));
  }
  pid_t pid = -1;
  int rc =
      StartChild({.program = path,
                  .argv = args,
                  .env = &env,
                  .fds = {opts.stdin_fd >= 0 ? opts.stdin_fd : null_fd, opts.stdout_fd >= 0 ? opts.stdout_fd : null_fd,
                          opts.stderr_fd >= 0 ? opts.stderr_fd : null_fd},
                  .session = opts.new_session ? ChildSpec::Session::kNewSession : ChildSpec::Session::kSame},
                 &pid);
  if (null_fd >= 0) ::close(null_fd);
  if (rc != 0) return base::KindErrorf(ErrorKind::kIO, "fork/exec %s: %s", path, std::strerror(rc));
  return pid;
}

}  // namespace tavren::sys
