// Clean-up without a configurator: what the watchdog process and "reset-dns" run, and what every
// override set-up runs first.
#include <sstream>

#include "daemon/internal/dns/platform/darwin_dns_configurator.h"
#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::dns::platform {

namespace {

void flushIgnoringResult(const Env& env) {
  // Best effort: a cache that was not flushed only delays the change.
  (void)env.runner->Run({kDscacheutilPath, "-flushcache"});
  // Best effort as well: without the responder's restart its cache expires on its own.
  (void)env.runner->Run({"killall", "-HUP", "mDNSResponder"});
}

Error removeListedKeys(const Env& env) {
  auto state = LoadState(env.stateFilePath);
  if (!state.ok()) {
    if (state.error().kind() == ErrorKind::kNotFound) return {};
    if (base::HasPrefix(state.error().message(), "unmarshal state: ")) {
      (void)ClearState(env.stateFilePath);  // an unreadable file helps nobody; the sweep finds the keys
      return {};
    }
    return Errorf("read state file: %w", state.error());
  }
  if (state->listed == 0) return {};
  logger::Info("Found DNS state from previous session, cleaning up %d keys", state->keys.size());
  for (const auto& key : state->keys) {
    logger::Debug("Removing leftover DNS key: %s", key);
    if (auto out = RunScutil(*env.runner, Sprintf("remove %s\n", key), false); !out.ok()) {
      logger::Warn("Failed to remove DNS key %s: %v", key, out.error());
    }
  }
  if (Error err = ClearState(env.stateFilePath)) logger::Warn("Failed to clear DNS state file: %v", err);
  flushIgnoringResult(env);
  return {};
}

}  // namespace

Error CleanupStaleDarwinDNS(Env env) {
  env = Resolved(std::move(env));
  Error err = removeListedKeys(env);
  (void)SweepTavrenScutilKeys(env);  // best effort on every way out; the caller's result is the file's
  flushIgnoringResult(env);
  return err;
}

Error SweepTavrenScutilKeys(Env env) {
  env = Resolved(std::move(env));
  auto out = RunScutil(*env.runner, Sprintf("list %s\n", kTavrenKeyPattern), false);
  if (!out.ok()) return Errorf("scutil list: %w", out.error());
  std::vector<std::string> keys;
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    line = base::TrimSpace(line);
    auto at = line.find(kTavrenKeyPrefix);
    if (at == std::string::npos) continue;
    std::string key = base::TrimSpace(line.substr(at));
    if (key.empty()) continue;
    if (!IsTavrenDNSKey(key)) {
      logger::Warn("Skipping a dynamic-store key this program does not write: %q", key);
      continue;
    }
    keys.push_back(key);
  }
  if (keys.empty()) return {};
  logger::Info("清理 %d 个遗留的 scutil DNS 配置键", keys.size());
  std::string commands;
  for (const auto& k : keys) commands += Sprintf("remove %s\n", k);
  if (auto removed = RunScutil(*env.runner, commands, false); !removed.ok()) {
    return Errorf("scutil sweep remove: %w", removed.error());
  }
  return {};
}

}  // namespace tavren::dns::platform
