// Starting programs, the one way this program does it: run one to completion with its output captured
// (NewProcessRunner, behind the CommandRunner door every system command goes through), or start one
// detached and leave it running (SpawnDetached: the daemon's "--daemon" and its DNS watchdog, the
// desktop's installer). Both start the child through the same posix_spawn set-up: the argv as given
// (never a shell), no signal blocked and every signal at its default disposition, whatever the
// starting thread had.
//
// Threading: every function may be called from any thread; a runner's Run blocks its caller until
// the child ends (or its time-out kills it). Errors: values, never exceptions.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/sys/command_runner.h"

namespace tavren::sys {

// Executes argv as given (posix_spawnp, no shell), the child in its own process group so a time-out
// kills whatever it started, its standard streams on pipes.
std::shared_ptr<CommandRunner> NewProcessRunner();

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

// Starts the child and returns its process id. The caller reaps it (waitpid) or ends itself.
Result<pid_t> SpawnDetached(const SpawnOptions& opts);

// The current environment with `extra` entries added or replacing entries of the same key.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra);

// The path of the running executable (resolved /proc/self/exe).
std::string SelfExecutable();

}  // namespace tavren::sys
