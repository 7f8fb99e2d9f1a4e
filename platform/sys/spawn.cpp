/*
 * Starts a program with posix_spawn and returns its process id at once, leaving the caller to
 * collect it with ReapIfExited. SpawnDetached first settles the path, the arguments and the merged
 * environment, then describes the child's streams and signal state, and only then starts it.
 */
#include "platform/sys/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/format.h"

extern char** environ;

namespace tavren::sys {

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  // "A=1" gives the key "A"; an entry without "=" is its own key as a whole.
  auto key_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || key_of(x) == key_of(entry);
    if (!replaced) env.push_back(std::move(entry));
  }
  // Extras are appended as they are, so two extras with the same key both end up in the list.
  for (const auto& x : extra) env.push_back(x);
  return env;
}

std::string SelfExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the result is built from the returned length. On failure
  // the link's own path is returned, which can still be executed.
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
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 stay open across exec, while the /dev/null descriptor itself is closed
  // there by O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&fa, opts.stdin_fd >= 0 ? opts.stdin_fd : null_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, opts.stdout_fd >= 0 ? opts.stdout_fd : null_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, opts.stderr_fd >= 0 ? opts.stderr_fd : null_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The signal mask and the default actions set above take effect only with these flags.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  // These arrays point into the strings of args and env, so neither list may change before
  // posix_spawn returns.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (null_fd >= 0) ::close(null_fd);
  // posix_spawn returns the error number itself, so the text is made from rc and not from errno.
  if (rc != 0) return base::KindErrorf(ErrorKind::kIO, "fork/exec %s: %s", path, std::strerror(rc));
  return pid;
}

bool ReapIfExited(pid_t pid, int* status) {
  int st = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &st, WNOHANG);
  } while (w < 0 && errno == EINTR);
  // waitpid gives 0 while the child still runs and -1 when there is no such child; both return
  // false and leave *status untouched.
  if (w != pid) return false;
  if (status) *status = st;
  return true;
}

}  // namespace tavren::sys
