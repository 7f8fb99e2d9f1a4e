/*
 * Passes a command on to the given runner, or returns an error naming the program when there is
 * none.
 */
#include "platform/base/format.h"
#include "platform/sys/command_runner.h"

namespace tavren::sys {

CommandOutput RunFallback(const std::shared_ptr<CommandRunner>& fallback, const Command& cmd) {
  if (fallback) return fallback->Run(cmd);
  CommandOutput o;
  o.err = Errorf("exec: %q: no process runner", cmd.argv.empty() ? std::string() : cmd.argv[0]);
  return o;
}

}  // namespace tavren::sys
