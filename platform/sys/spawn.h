// Starting a detached copy of a program (by default the running executable itself) in a new session,
// with an extended environment and redirected standard streams, without waiting for it. The daemon
// detaches this way on "--daemon" and starts its DNS watchdog this way.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace tavren::sys {

struct SpawnOptions {
  // The program to execute; the running executable (by its resolved path) when empty.
  std::string path;
  // argv of the child, argv[0] included (an empty list gives argv[0] = path).
  std::vector<std::string> argv;
  // "KEY=value" entries added to the current environment; each replaces an entry of the same key.
  std::vector<std::string> extra_env;
  // Descriptors for the child's standard streams; -1 means /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Start the child as leader of a new session (no controlling terminal).
  bool new_session = true;
};

// Starts the child and returns its process id. The caller reaps it (ReapIfExited) or ends itself.
Result<pid_t> SpawnDetached(const SpawnOptions& opts);

// The current environment with `extra` entries added or replacing entries of the same key.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra);

// Reaps the child when it has ended; returns true and its wait status then.
bool ReapIfExited(pid_t pid, int* status = nullptr);

// The path of the running executable (resolved /proc/self/exe).
std::string SelfExecutable();

}  // namespace tavren::sys
