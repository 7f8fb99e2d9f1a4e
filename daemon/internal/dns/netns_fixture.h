// A network namespace for root tests: created with a unique name, entered by the calling thread (and
// so by every thread it starts afterwards), left and removed on destruction, even when the test failed.
// Child processes (dnsmasq, dig) run inside it through "ip netns exec".
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tavren::dns::testing {

// Runs a shell command; returns its standard output (stderr discarded) and sets *status.
inline std::string Run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  const int rc = ::pclose(f);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

class NetNS {
 public:
  explicit NetNS(const std::string& prefix) : name_(prefix + std::to_string(::getpid())) {
    Run("ip netns del " + name_);
    int rc = 0;
    Run("ip netns add " + name_, &rc);
    if (rc != 0) return;
    hostFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int nsFd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = hostFd_ >= 0 && nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) == 0;
    if (nsFd >= 0) ::close(nsFd);
    if (ok_) Exec("ip link set lo up");
  }
  ~NetNS() {
    for (pid_t pid : children_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (hostFd_ >= 0) {
      (void)::setns(hostFd_, CLONE_NEWNET);
      ::close(hostFd_);
    }
    Run("ip netns del " + name_);
  }
  NetNS(const NetNS&) = delete;
  NetNS& operator=(const NetNS&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // A command inside the namespace; its output.
  std::string Exec(const std::string& cmd, int* status = nullptr) {
    return Run("ip netns exec " + name_ + " " + cmd, status);
  }

  // Starts a long-running program inside the namespace; it is stopped when the namespace goes.
  pid_t Spawn(std::vector<std::string> argv) {
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> args;
      for (auto& a : full) args.push_back(a.data());
      args.push_back(nullptr);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid > 0) children_.push_back(pid);
    return pid;
  }
  void Kill(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::erase(children_, pid);
  }

 private:
  std::string name_;
  int hostFd_ = -1;
  bool ok_ = false;
  std::vector<pid_t> children_;
};

}  // namespace tavren::dns::testing
