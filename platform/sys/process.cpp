// The plain process runner: fork/exec through posix_spawnp (no shell), the child in its own process
// group so a time-out can kill whatever it started, with its standard streams on pipes.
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
#include "platform/sys/command_runner.h"

extern char** environ;

namespace tavren::sys {

namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string SignalText(int sig) {
  const char* s = ::strsignal(sig);
  std::string text = s ? s : base::Sprintf("signal %d", sig);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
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

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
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
      out.err = base::KindErrorf(rc == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO, "fork/exec %s: %s",
                                 cmd.argv[0], std::strerror(rc));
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
    out.err = base::KindErrorf(ErrorKind::kTimeout, "%s timed out after %v: signal: killed", cmd.argv[0],
                               cmd.timeout);
    return out;
  }
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
    if (out.exit_code != 0) out.err = base::Errorf("exit status %d", out.exit_code);
  } else if (WIFSIGNALED(status)) {
    out.exit_code = -1;
    out.err = base::Errorf("signal: %s", SignalText(WTERMSIG(status)));
  }
  return out;
}

}  // namespace

std::shared_ptr<CommandRunner> NewProcessRunner() { return std::make_shared<ProcessRunner>(); }

}  // namespace tavren::sys
