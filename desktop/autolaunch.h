// Launch at login. On macOS a per-user launch agent (~/Library/LaunchAgents/com.brevlin.tavren.plist)
// starts Tavren hidden at every login; on Linux the same switch writes an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/com.brevlin.tavren.desktop) with the same meaning. Both documents are
// composed here, every inserted value escaped for its format, so a path holding "<", "&", "]]>",
// quotes or "%" stays one value.
//
// Plain functions over an `AutoLaunchEnv` (home folder, executable lookup, platform), so tests run
// them on a temporary home. Errors are values; nothing here keeps state.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tavren::desktop {

inline constexpr std::string_view kAppLabel = "com.brevlin.tavren";

struct AutoLaunchEnv {
  std::string home;             // the user's home folder; "" when it cannot be determined
  std::string xdg_config_home;  // $XDG_CONFIG_HOME; "" means home + "/.config"
  // The running executable's path, symbolic links resolved where possible.
  std::function<Result<std::string>()> executable;
  bool mac = false;  // true: the launch agent; false: the XDG autostart entry
};

// The environment of this process (HOME, XDG_CONFIG_HOME, /proc/self/exe; the platform built for).
AutoLaunchEnv SystemAutoLaunchEnv();

// The running executable: `start_path` (argv[0]) made absolute against `start_cwd` after dropping a
// leading "./", with symbolic links resolved (the unresolved path when that fails). An empty start
// path is the error "failed to get executable path: %w" around "cannot find executable path".
Result<std::string> ResolveExecutablePath(std::string_view start_path, std::string_view start_cwd);

// home/Library/LaunchAgents/com.brevlin.tavren.plist; "" without a home.
std::string getMacPlistPath(const AutoLaunchEnv& env);
// The XDG autostart entry's path; "" without a home and without XDG_CONFIG_HOME.
std::string xdgAutostartPath(const AutoLaunchEnv& env);
// The file of this platform exists.
bool isAutoLaunchEnabled(const AutoLaunchEnv& env);
// Writes (true) or removes (false) the file of this platform; removing a missing file succeeds.
Error setMacAutoLaunch(const AutoLaunchEnv& env, bool enable);

// The launch agent's property list for the executable (label, arguments [exe, "--minimized"],
// RunAtLoad, ProcessType "Interactive"), indented four spaces per level.
std::string composeLaunchAgentPlist(std::string_view executable);
// The XDG autostart entry: the executable with "--minimized" (the installed entry that declares the
// "tavren" URL scheme is desktop/linux/tavren.desktop.in).
std::string composeAutostartEntry(std::string_view executable);

// XML character data / attribute value with &, <, >, " and ' escaped.
std::string EscapeXml(std::string_view s);
// One Exec argument: double-quoted with ", `, $ and \ escaped, % doubled, then escaped once more as
// a desktop-entry string value (\ becomes \\).
std::string DesktopExecArg(std::string_view arg);

}  // namespace tavren::desktop
