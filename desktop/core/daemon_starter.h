// The daemon launcher: finds the `tavren-client` executable shipped with the application, checks that
// it is safe to run with administrator rights, and starts it through one administrator shell command
// ("osascript" running an AppleScript "do shell script ... with administrator privileges").
//
// The osascript command line is composed exactly as on macOS and handed to a sys::CommandRunner; the
// desktop platform runner (desktop_tools_linux.h) carries out its meaning on Linux (directly as root,
// otherwise through pkexec), and tests use a recording runner.
//
// Trust rule: a binary runs with administrator rights only when it is a regular file owned by the
// trusted owner (root), not writable by group or others, and every folder above it is owned by root
// and not writable by group or others, so that nothing running as the user can replace it.
//
// Threading: the launcher keeps no state; every method may run on any thread. Only one start runs at a
// time; the caller (DaemonClient::EnsureDaemon) guarantees it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/sys/command_runner.h"

namespace tavren::desktop {

// Fixed paths of the daemon.
inline constexpr char kDaemonName[] = "tavren-client";
inline constexpr char kDefaultSocketPath[] = "/var/run/tavren.sock";
inline constexpr char kFallbackSocketPath[] = "/var/run/tavren-client.sock";
// The log file the launcher passes to the daemon. macOS keeps it under /Library/Logs; the Linux layer
// uses the FHS log folder (the command lines are the same, only the value differs).
inline constexpr char kDarwinDaemonLogFile[] = "/Library/Logs/Tavren/tavren-client.log";
#ifdef __APPLE__
inline constexpr char kDaemonLogFile[] = "/Library/Logs/Tavren/tavren-client.log";
#else
inline constexpr char kDaemonLogFile[] = "/var/log/tavren/tavren-client.log";
#endif
inline constexpr char kOsascriptPath[] = "/usr/bin/osascript";

// The AppleScript run by osascript. It receives the executable, the socket path, the log folder and
// the log file as arguments (items 1 to 4 of argv), never inside its text.
extern const char kStartDaemonScript[];
// The fixed stop step of the administrator command (ends every process named exactly tavren-client).
extern const char kStopDaemonStep[];

struct DaemonStarterOptions {
  // Runs "osascript"; null: the desktop platform runner.
  std::shared_ptr<sys::CommandRunner> runner;
  // The application's own executable path as the system started it; empty: the running program.
  std::string self_executable;
  // The fixed candidate folders (items 8 to 12), in order.
  std::vector<std::string> fixed_dirs = {"/Applications/Tavren.app/Contents/MacOS",
                                         "/Applications/Tavren.app/Contents/Resources/bin", "/opt/tavren/bin",
                                         "/opt/tavren", "/usr/local/bin"};
  // The socket the started daemon serves its local API on.
  std::string socket_path = kDefaultSocketPath;
  // Owner required of the binary and of every folder above it.
  uid_t trusted_owner = 0;
  // Tests only: folders strictly above this one are not checked (a temporary tree lives under /tmp,
  // which is world-writable). Empty in the application: the walk goes up to "/".
  std::string trust_anchor;
  // Upper bound for the administrator command (the prompt included).
  std::chrono::milliseconds start_timeout{std::chrono::minutes(5)};
};

class DaemonStarter {
 public:
  DaemonStarter();
  explicit DaemonStarter(DaemonStarterOptions options);

  // The resolved path of the first acceptable candidate (a regular, executable file that passes the
  // trust rule), or "" when there is none.
  std::string findDaemonBinary() const;
  // The candidates in the order they are tried (for the application started from exe_path).
  std::vector<std::string> Candidates() const;

  // The resolved path, or the error whose text the user sees ("守护进程路径为空", ...).
  Result<std::string> validatePrivilegedDaemonBinary(const std::string& path) const;

  // Starts the daemon with administrator rights. nullopt when the command ran; otherwise the result
  // map {"success": false, "message": text} for the web interface.
  std::optional<nlohmann::json> startDaemonDarwin(const std::string& executable, const std::string& log_file) const;

  // The message shown when the daemon did not become ready, from the last line of its log.
  static std::string buildStartDiagnostics(const std::string& log_file);

  // The exact argv of the osascript command (for tests and the Linux layer).
  static std::vector<std::string> OsascriptArgv(const std::string& resolved_binary, const std::string& socket_path,
                                                const std::string& log_file);

 private:
  DaemonStarterOptions options_;
};

}  // namespace tavren::desktop
