// The settings of the daemon (ClientConfig) and of one tunnel run (TunnelConfig).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavren::client {

using Duration = std::chrono::nanoseconds;

// A map of text to any value (device facts); absent when std::nullopt.
using AnyMap = std::optional<nlohmann::json>;

// The daemon's settings and callbacks; copied into the Client by Init.
struct ClientConfig {
  std::string LogLevel;
  std::string LogFilePath;
  int LogMaxSize = 0;     // megabytes; <= 0 means 10
  int LogMaxBackups = 0;  // <= 0 means 3
  int LogMaxAge = 0;      // days; <= 0 means 7
  bool LogCompress = false;
  bool EnableAPI = false;
  std::string HTTPAddr;
  std::string SocketPath;
  std::string Version;
  std::string Agent;
  Duration WakeUpDebounce{0};  // 0 means 3 s
  bool SkipPermissionCheck = false;
  std::string PprofAddr;

  std::function<void()> OnRegistered;
  std::function<void()> OnConnected;
  std::function<void()> OnTerminated;
  std::function<void(int status, const std::string& message)> OnAuthError;
  std::function<void(const std::string& code, const std::string& message)> OnClientError;
  std::function<void()> OnExit;

  std::string WatchdogExecutable;
  std::vector<std::string> WatchdogSubcommand;
  std::string WatchdogLogFile;
};

// The settings of one tunnel run. The orchestrator stores a deep copy and hands out deep copies only.
struct TunnelConfig {
  std::string Endpoint;
  std::string ID;
  std::string Secret;
  std::string UserToken;
  int MTU = 0;
  std::string DNS;
  std::vector<std::string> UpstreamDNS;
  std::vector<std::string> PublicDNS;
  std::string InterfaceName;
  std::vector<std::string> MatchDomains;
  bool Holepunch = false;
  bool ForceRelay = false;
  Duration PingIntervalDuration{0};
  Duration PingTimeoutDuration{0};
  uint32_t FileDescriptorTun = 0;
  uint32_t FileDescriptorUAPI = 0;
  bool EnableUAPI = false;
  bool OverrideDNS = false;
  bool TunnelDNS = false;
  std::optional<bool> SplitTunnel;
  std::optional<bool> BypassLan;
  bool NativeDNSManaged = false;
  AnyMap InitialFingerprint;
  AnyMap InitialPostures;
  bool DisableRelay = false;
  bool PreferLocalRoutes = false;

  bool IsSplitTunnel() const { return SplitTunnel.value_or(true); }
  bool IsBypassLan() const { return BypassLan.value_or(true); }

  // A copy sharing nothing with this one: lists and maps are copied item by item.
  TunnelConfig Clone() const;
  // The same with a non-empty Secret and UserToken replaced by "[REDACTED]", for logging. PlusV and
  // String redact them as well.
  TunnelConfig Redacted() const;
  std::string PlusV() const;
  std::string String() const;
};

AnyMap cloneMap(const AnyMap& m);

}  // namespace tavren::client
