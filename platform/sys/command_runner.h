// One door for every system command the daemon runs. The daemon composes the macOS command lines it
// means ("/sbin/ifconfig utun5 inet ...", "route -q -n add ...") and hands them to a CommandRunner:
// the platform runner carries them out (on Linux by their equivalent `ip` operations), tests use a
// recording runner and assert the exact lines. Arguments are passed as a vector, never through a shell.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace tavren::sys {

struct Command {
  std::vector<std::string> argv;         // argv[0] is the program (absolute path or a name looked up in PATH)
  std::string stdin_data;                // written to the child's standard input, then closed
  std::chrono::milliseconds timeout{0};  // 0: none; on expiry the child is killed
};

struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::string combined;  // stdout and stderr interleaved as written
  int exit_code = -1;    // -1 when it did not start or was killed
  // Nil on exit status 0; otherwise "exit status N" (or why it did not start / timed out), with the
  // output still filled in.
  Error err;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandOutput Run(const Command& cmd) = 0;
  CommandOutput Run(std::vector<std::string> argv) { return Run(Command{std::move(argv), {}, {}}); }
};

// What a tool layer does with a line that is not its own: hands it to the fallback runner, or, with
// none, fails it as not started.
CommandOutput RunFallback(const std::shared_ptr<CommandRunner>& fallback, const Command& cmd);

// The runner that executes argv as given is NewProcessRunner (platform/sys/process.h).
// The platform runner: on Linux it carries out the macOS network and DNS tool lines the daemon
// composes; every other command runs as given.
std::shared_ptr<CommandRunner> NewPlatformRunner();

}  // namespace tavren::sys
