// The daemon's settings in four layers, later ones winning: built-in defaults, the JSON config file,
// environment variables, command-line flags. Each setting remembers the layer its value came from
// ("default", "file", "environment", "cli"), which show-config prints. The daemon writes the
// effective settings back to the config file at every normal start.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace tavren::daemon {

// Reads an environment variable; "" when unset. Tests pass their own table.
using EnvLookup = std::function<std::string(std::string_view name)>;
EnvLookup ProcessEnv();

struct Config {
  std::string Endpoint;
  std::string ID;
  std::string Secret;
  std::string UserToken;
  int MTU = 0;
  std::string DNS;
  std::vector<std::string> UpstreamDNS;
  std::string InterfaceName;
  std::vector<std::string> MatchDomains;
  std::string LogLevel;
  std::string LogFilePath;
  int LogMaxSize = 0;
  int LogMaxBackups = 0;
  int LogMaxAge = 0;
  bool LogCompress = false;
  bool EnableAPI = false;
  std::string HTTPAddr;
  std::string SocketPath;
  std::string PingInterval;
  std::string PingTimeout;
  bool DisableHolepunch = false;
  bool OverrideDNS = false;
  bool TunnelDNS = false;
  bool DisableRelay = false;
  bool PreferLocalRoutes = false;
  std::chrono::nanoseconds PingIntervalDuration{0};
  std::chrono::nanoseconds PingTimeoutDuration{0};
  // Setting key -> layer name; a key without an entry reads as "default".
  std::map<std::string, std::string> sources;
  std::string Version;

  // The layer of a setting ("default" when none was recorded).
  std::string Source(const std::string& key) const;
  // Fills the two durations from the texts; bad or empty texts fall back to "3s" / "5s".
  void parseDurations();
  // The show-config report (what ShowConfig prints) for the config file at `path`.
  std::string ShowConfigText(const std::string& path) const;
  // Prints the report to standard output.
  void ShowConfig(const EnvLookup& env = ProcessEnv()) const;
};

// A Config with the built-in defaults and "default" recorded for the sixteen defaulted keys.
Config DefaultConfig();

// CONFIG_FILE when set, else $HOME/Library/Application Support/tavren-client/config.json (whose
// directory is created).
std::string getClientConfigPath(const EnvLookup& env = ProcessEnv());

// The decoded config file; found=false when the file does not exist.
struct FileConfig {
  bool found = false;
  Config config;
};
Result<FileConfig> loadConfigFromFile(const std::string& path);

// The file layer: takes only the file values the layering rules allow.
void mergeConfigs(Config& target, const Config& file);
// The environment layer.
void loadConfigFromEnv(Config& target, const EnvLookup& env = ProcessEnv());

struct CLIResult {
  bool version = false;
  bool show_config = false;
};
// The flag layer (flag set "service"); a parse error has been printed with the usage list to `err_out`
// (standard error when empty) and is returned as it is.
Result<CLIResult> loadConfigFromCLI(Config& target, const std::vector<std::string>& args,
                                    std::function<void(std::string_view)> err_out = nullptr);

struct Loaded {
  Config config;
  bool version = false;
  bool show_config = false;
};
// Defaults, file, environment, flags, durations. Errors: "failed to load config file: %w" or the flag
// parser's own error.
Result<Loaded> LoadConfig(const std::vector<std::string>& args, const EnvLookup& env = ProcessEnv(),
                          std::function<void(std::string_view)> err_out = nullptr);

// The record as the config file holds it: two-space indented JSON, keys in declaration order.
std::string EncodeConfig(const Config& cfg);
// Writes the config file with mode 0600 (an existing file is set to 0600 too: it holds credentials).
Error SaveConfig(const Config& cfg, const EnvLookup& env = ProcessEnv());

// Splits at commas, trims blanks around each item and drops empty items.
std::vector<std::string> splitComma(std::string_view text);

// The show-config masking of a credential: "(not set)", "****" up to 8 characters, else the first 4,
// "****" and the last 4.
std::string MaskSecret(const std::string& value);

}  // namespace tavren::daemon
