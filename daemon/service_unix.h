// Process control of the daemon: detaching on "--daemon", the detached process's output log, and the
// signal queue the daemon waits on.
#pragma once

#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/config.h"
#include "platform/base/error.h"

namespace tavren::daemon {

// The detached process's output log may grow to this size before it is moved to "<name>.old".
constexpr int64_t kDaemonLogMaxBytes = 8 * 1024 * 1024;

// One argument: its boolean value and whether it is a detaching argument ("--daemon", "-daemon",
// optionally "=value"; an unparsable value counts as true).
std::pair<bool, bool> daemonFlagValue(const std::string& arg);

// The arguments after the executable path: the detaching decision (the last detaching argument
// decides; false without one) and the remaining arguments in order.
std::pair<bool, std::vector<std::string>> parseDaemonFlags(const std::vector<std::string>& args);

// $TAVREN_DAEMON_LOG, else $HOME/.config/tavren-client/client-daemon.log, else
// $TMPDIR (or /tmp)/tavren-client-daemon.log.
std::string daemonLogPath(const EnvLookup& env = ProcessEnv());

// Opens the output log for appending (0644 when created); a file larger than kDaemonLogMaxBytes is
// first moved to "<path>.old". Returns the descriptor.
Result<int> openDaemonLog(const std::string& path);

// Removes every detaching argument from `argv` (argv[0] is the executable path) and, when the last
// one said true and TAVREN_DETACHED is not "1", starts the detached copy and ends the process
// (status 0, or 1 when it cannot start). Returns only when no detaching is to be done.
void daemonizeIfNeeded(std::vector<std::string>& argv, const EnvLookup& env = ProcessEnv());

// Signals delivered as a queue with room for `capacity` pending signals (further ones are dropped
// while it is full). The signals are blocked in every thread (subscribe before starting threads) and
// read from a signalfd by a watcher thread, so no handler ever runs.
class SignalQueue {
 public:
  SignalQueue(std::initializer_list<int> signals, size_t capacity = 1);
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // The next signal, or nullopt once `stop` is requested.
  std::optional<int> Wait(std::stop_token stop);
  // Stops watching; the signals stay blocked.
  void Stop();

 private:
  void Watch(std::stop_token st);
  void Push(int sig);

  sigset_t set_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<int> pending_;
  std::jthread watcher_;
};

// "SIGINT", "SIGTERM", ... (the signal's name; base::SignalText gives how it prints).
std::string SignalName(int sig);

// Writes text to standard output / standard error at once, credentials masked.
void PrintStdout(std::string_view text);
void PrintStderr(std::string_view text);

}  // namespace tavren::daemon
