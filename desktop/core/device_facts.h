// Device facts: the device information shown by the web interface and the two maps `fingerprint` and
// `postures` sent to the daemon with every connect and metadata request.
//
// The macOS tools are run by absolute path through a sys::CommandRunner, each with a time-out (a tool
// that times out, fails to start or ends non-zero gives the negative answer). On Linux the desktop
// platform runner answers "/usr/sbin/ioreg" from /etc/machine-id; tools that do not exist there
// (fdesetup, socketfilterfw, defaults, pfctl) fail to start and answer negative.
//
// Threading: no state, no lock; every method may run on any thread. Nothing reports an error: every
// failed command or lookup falls back to the documented default.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/sys/command_runner.h"

namespace tavren::desktop {

inline constexpr char kIoregPath[] = "/usr/sbin/ioreg";
inline constexpr char kUnamePath[] = "/usr/bin/uname";

struct DeviceFactsOptions {
  // Runs the tools; null: the desktop platform runner.
  std::shared_ptr<sys::CommandRunner> runner;
  // The host name ("" when it cannot be read); null: gethostname.
  std::function<std::string()> hostname;
  // Environment lookup ("" when unset); null: getenv.
  std::function<std::string(const std::string&)> getenv;
  // Number of network interfaces of the system (0 when they cannot be listed); null: if_nameindex.
  std::function<int()> count_interfaces;
  // The embedded build information document; null: the one built into the program.
  std::function<std::string()> build_info;
  // Time-out of each tool run.
  std::chrono::milliseconds tool_timeout{std::chrono::seconds(5)};
};

class DeviceFacts {
 public:
  DeviceFacts();
  explicit DeviceFacts(DeviceFactsOptions options);

  // The nine keys of the device information; the error is always nil.
  Result<nlohmann::json> GetDeviceInfo() const;
  // The ten keys of `fingerprint` (runs the posture tools too, through GetDeviceInfo).
  nlohmann::json getDeviceFingerprintMap() const;
  // "diskEncrypted", "firewallEnabled", "uptimeSeconds" (always 0).
  nlohmann::json getPosturesMap() const;
  // The machine identifier (hardware UUID), "" when none could be read.
  std::string getPlatformMachineId() const;
  // The product version of the build information; "0.0.0" when it cannot be read.
  std::string getProductVersion() const;

 private:
  DeviceFactsOptions options_;
};

// The value of "IOPlatformUUID" in ioreg's output, "" when absent.
std::string ParseIoregPlatformUUID(std::string_view ioreg_output);
// "productVersion" of the "info" object of a build information document; "0.0.0" otherwise.
std::string ProductVersionFromBuildInfo(std::string_view document);
// The build information document embedded into this program.
std::string EmbeddedBuildInfo();
// ProductVersionFromBuildInfo(EmbeddedBuildInfo()).
std::string getProductVersion();
// The device fingerprint: lower-case hex SHA-256 of "macos|<machine id, else host name>".
std::string DeviceFingerprint(const std::string& machine_id, const std::string& hostname);

}  // namespace tavren::desktop
