/*
 * Runs scutil and the cache tools, decides which store keys belong to this program, and keeps the
 * list of created keys in a JSON file. Resolved fills the gaps of an Env, after which the callers
 * pass its runner and path to the other functions. LoadState filters each entry through
 * IsTavrenDNSKey, so the keys it returns can go into a RunScutil script. The functions hold no
 * state between calls; what lasts is in the file and the store.
 */
#include "daemon/internal/dns/platform/scutil.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/base/json.h"
#include "platform/sys/safe_file.h"

namespace tavren::dns::platform {

Env Resolved(Env env) {
  if (!env.runner) env.runner = sys::NewPlatformRunner();
  // StateFilePath also creates its folder, so an Env that brings its own path leaves the file
  // system alone here.
  if (env.stateFilePath.empty()) env.stateFilePath = StateFilePath();
  if (!env.print) {
    env.print = [](std::string_view s) {
      // Written by length, because a string_view need not end in a null character.
      std::fwrite(s.data(), 1, s.size(), stdout);
      std::fflush(stdout);
    };
  }
  return env;
}

bool IsTavrenDNSKey(std::string_view key) {
  const std::string_view prefix = kTavrenKeyPrefix;
  const std::string_view suffix = "/DNS";
  // Keeps the lengths below from wrapping around, and rules out a key with an empty name.
  if (key.size() <= prefix.size() + suffix.size()) return false;
  if (key.substr(0, prefix.size()) != prefix || key.substr(key.size() - suffix.size()) != suffix) return false;
  // "State:/Network/Service/Tavren-Override/DNS" leaves "Override", eight characters.
  std::string_view name = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string StateFilePath() {
  const char* home = std::getenv("HOME");
  std::string dir = std::string(home ? home : "");
  dir = dir.empty() ? "Library/Application Support/tavren-client" : dir + "/Library/Application Support/tavren-client";
  // A failure does not stop the caller: the path is returned anyway, and a later save reports its
  // own error.
  if (Error err = sys::MakeFolders(dir, 0755)) logger::Warn("Failed to create state directory: %v", err);
  return dir + "/" + kStateFileName;
}

Result<LoadedState> LoadState(const std::string& path) {
  auto text = sys::ReadFileNoFollow(path, 64 * 1024);
  // Passed on unwrapped, so that CleanupUncleanShutdown sees kNotFound and treats a missing file
  // as nothing to do.
  if (!text.ok()) return text.error();
  LoadedState st;
  auto parsed = base::ParseJSON(*text);
  if (!parsed.ok() || !parsed->is_object()) {
    return Errorf("unmarshal state: %w", Error::New("the state file is not a JSON object", ErrorKind::kInvalid));
  }
  const nlohmann::json& j = *parsed;
  auto it = j.find("created_keys");
  if (it == j.end() || it->is_null()) return st;
  if (!it->is_array()) {
    return Errorf("unmarshal state: %w", Error::New("\"created_keys\" is not an array", ErrorKind::kInvalid));
  }
  for (const auto& k : *it) {
    // Counted before the check, so callers can tell an empty list from one whose entries were all
    // dropped.
    st.listed++;
    if (!k.is_string() || !IsTavrenDNSKey(k.get<std::string>())) {
      logger::Warn("Ignoring a key in the DNS state file that this program does not write: %s", base::EncodeJSON(k));
      continue;
    }
    st.keys.push_back(k.get<std::string>());
  }
  return st;
}

Error SaveState(const std::string& path, const std::set<std::string>& keys) {
  // The array is created explicitly, so an empty set is written as [] and not as null, which keeps
  // the form the same.
  nlohmann::json j{{"created_keys", nlohmann::json::array()}};
  for (const auto& k : keys) j["created_keys"].push_back(k);
  // The keys are the program's own (ASCII), so nothing is ever replaced.
  const std::string text = base::EncodeJSON(j, 2);
  if (Error err = sys::WriteFileAtomic(path, text)) return Errorf("write state file: %w", err);
  return {};
}

Error ClearState(const std::string& path) {
  Error err = sys::RemoveFile(path);
  if (!err || err.kind() == ErrorKind::kNotFound) return {};
  return Errorf("remove state file: %w", err);
}

Result<std::string> RunScutil(sys::CommandRunner& runner, const std::string& commands, bool log) {
  // Each command must bring its own line feed; without it "quit" would run into the last command.
  const std::string input = "open\n" + commands + "quit\n";
  if (log) logger::Debug("Running scutil with commands:\n%s\n", input);
  sys::CommandOutput out = runner.Run(sys::Command{{kScutilPath}, input, {}});
  if (log) logger::Debug("scutil output:\n%s\n", out.combined);
  // The output goes into the message too, as in "exit status 1, output: boom". A missing key can
  // still count as a successful run that prints "No such key", which is left to the parsers.
  if (out.err) return Errorf("scutil command failed: %w, output: %s", out.err, out.combined);
  return out.combined;
}

Error FlushDNSCache(sys::CommandRunner& runner) {
  logger::Debug("Flushing dscacheutil cache");
  // A failure here returns before the killall, so mDNSResponder is signalled just after a
  // successful flush.
  if (auto out = runner.Run({kDscacheutilPath, "-flushcache"}); out.err) return Errorf("flush cache: %w", out.err);
  logger::Debug("Flushing mDNSResponder cache");
  (void)runner.Run({"killall", "-HUP", "mDNSResponder"});  // mDNSResponder may not run; the flush above did the work
  return {};
}

}  // namespace tavren::dns::platform
