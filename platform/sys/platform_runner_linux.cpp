// Kept apart from the tool layer so that linking the layer alone does not pull in the process runner.
#include "platform/sys/command_runner.h"
#include "platform/sys/dns_tools_linux.h"
#include "platform/sys/macos_tools_linux.h"
#include "platform/sys/process.h"

namespace tavren::sys {

std::shared_ptr<CommandRunner> NewPlatformRunner() {
  return NewMacOSDNSToolRunner(NewMacOSToolRunner(NewProcessRunner()));
}

}  // namespace tavren::sys
