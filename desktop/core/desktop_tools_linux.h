// The macOS tools of the desktop application, carried out on Linux behind the same CommandRunner.
//
//   /usr/bin/osascript -e SCRIPT BIN SOCK LOGDIR LOGFILE   (the daemon start of DaemonStarter)
//       carried out as the same three steps in /bin/sh, the values as positional arguments: directly
//       when running as root, otherwise through pkexec; a dismissed pkexec prompt answers like a
//       cancelled macOS prompt ("User canceled. (-128)", exit status 1).
//   /usr/sbin/ioreg -rd1 -c IOPlatformExpertDevice
//       answered in ioreg's format with "IOPlatformUUID" taken from /etc/machine-id.
// Every other command line goes to the fallback runner (tools that do not exist on Linux, like
// fdesetup or pfctl, then fail to start).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/sys/command_runner.h"

namespace tavren::desktop {

struct DesktopToolOptions {
  std::string machine_id_file = "/etc/machine-id";
  std::string pkexec = "/usr/bin/pkexec";
  std::string shell = "/bin/sh";
  // Carry out the start directly (true when the process runs as root).
  bool as_root = false;
};

std::shared_ptr<sys::CommandRunner> NewDesktopToolRunner(std::shared_ptr<sys::CommandRunner> fallback,
                                                         DesktopToolOptions options);
// The runner the desktop application uses: the self-update's tool layer (update_tools_linux.h) and
// the tool layer above over the process runner.
std::shared_ptr<sys::CommandRunner> NewDesktopRunner();

}  // namespace tavren::desktop
