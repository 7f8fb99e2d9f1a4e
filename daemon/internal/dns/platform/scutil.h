// What the macOS DNS configurator and its clean-up functions share: the tools they run, the keys of
// this program in the system configuration dynamic store, and the crash-recovery state file.
//
// Keys reach scutil's standard input, where a line feed would start another command: every key read
// back from the state file or from scutil's own listing must pass IsTavrenDNSKey first.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/sys/command_runner.h"

namespace tavren::dns::platform {

inline constexpr const char* kScutilPath = "/usr/sbin/scutil";
inline constexpr const char* kDscacheutilPath = "/usr/bin/dscacheutil";
inline constexpr const char* kTavrenKeyFormat = "State:/Network/Service/Tavren-%s/DNS";
inline constexpr const char* kTavrenKeyPrefix = "State:/Network/Service/Tavren-";
inline constexpr const char* kTavrenKeyPattern = "State:/Network/Service/Tavren-.*/DNS";
inline constexpr const char* kStateFileName = "dns_state.json";

// Where the configurator and the free functions run their tools, keep their state and print.
struct Env {
  std::shared_ptr<sys::CommandRunner> runner;   // null: the platform runner
  std::string stateFilePath;                    // empty: computed from HOME (StateFilePath)
  std::function<void(std::string_view)> print;  // standard output; null: the process's own
};

// Fills the defaults of an Env.
Env Resolved(Env env);

// True for keys of the form this program writes: "State:/Network/Service/Tavren-" + a name of 1 to
// 64 letters, digits, '-', '_' or '.' + "/DNS".
bool IsTavrenDNSKey(std::string_view key);

// "$HOME/Library/Application Support/tavren-client/dns_state.json" (relative to the working folder
// when HOME is empty); creates the folder (0755) each time, logging a failure and going on.
std::string StateFilePath();

// The state file's keys ("created_keys"). A missing file is kNotFound; a file that is not JSON of
// that shape is an error whose message begins "unmarshal state: ". Keys that are not of this
// program's form are dropped with a warning.
struct LoadedState {
  std::vector<std::string> keys;
  size_t listed = 0;  // entries in the file, valid or not
};
Result<LoadedState> LoadState(const std::string& path);
// Writes the keys (JSON indented by two spaces, no trailing line feed) without following links, 0600.
Error SaveState(const std::string& path, const std::set<std::string>& keys);
// Deletes the state file: nil when done or already gone.
Error ClearState(const std::string& path);

// One scutil run with "open\n" + commands + "quit\n" on its standard input; the combined output.
Result<std::string> RunScutil(sys::CommandRunner& runner, const std::string& commands, bool log);
// "/usr/bin/dscacheutil -flushcache", then "killall -HUP mDNSResponder" (its result ignored).
Error FlushDNSCache(sys::CommandRunner& runner);

}  // namespace tavren::dns::platform
