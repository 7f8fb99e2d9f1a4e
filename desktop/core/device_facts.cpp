/*
 * Collects what the application reports about the device: name, fingerprint, disk encryption,
 * firewall state and product version. Tool output, host name, environment, interface count and
 * build information come through hooks in the options, which the constructor fills with system
 * versions where they are empty. GetDeviceInfo combines the machine id, fingerprint and posture
 * checks, and getDeviceFingerprintMap builds on its result. A tool that fails gives an empty,
 * false or default value, not an error.
 */
#include "desktop/core/device_facts.h"

#include <net/if.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "desktop/core/desktop_tools_linux.h"
#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"

namespace tavren::desktop {

namespace {

constexpr char kPlatform[] = "darwin";
constexpr char kArch[] = "amd64";
// Also goes into the fingerprint's input, so changing it would change the fingerprint of every
// device.
constexpr char kOsName[] = "macos";

std::string SystemHostname() {
  // The buffer is zeroed and its last byte is not offered to gethostname, so the name ends in a
  // NUL even if it was cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string SystemGetenv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  // An unset variable gives a null pointer, from which a std::string must not be built.
  return v ? v : "";
}

int SystemInterfaceCount() {
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return 0;
  int n = 0;
  // The array ends with an entry whose index is 0 and whose name is null. It must be freed with
  // its own function after the count.
  for (auto* p = list; p->if_index != 0 || p->if_name != nullptr; ++p) ++n;
  ::if_freenameindex(list);
  return n;
}

}  // namespace

DeviceFacts::DeviceFacts() : DeviceFacts(DeviceFactsOptions{}) {}

// After this every hook is set, so the methods call them without a check. Hooks given by the
// caller are kept.
DeviceFacts::DeviceFacts(DeviceFactsOptions options) : options_(std::move(options)) {
  if (!options_.runner) options_.runner = NewDesktopRunner();
  if (!options_.hostname) options_.hostname = SystemHostname;
  if (!options_.getenv) options_.getenv = SystemGetenv;
  if (!options_.count_interfaces) options_.count_interfaces = SystemInterfaceCount;
  if (!options_.build_info) options_.build_info = EmbeddedBuildInfo;
}

namespace {
// Standard output of a tool run with the time-out; nullopt when it failed to start, timed out or
// ended with a non-zero status.
std::optional<std::string> RunTool(sys::CommandRunner& runner, std::vector<std::string> argv,
                                   std::chrono::milliseconds timeout) {
  sys::Command cmd;
  cmd.argv = std::move(argv);
  cmd.timeout = timeout;
  sys::CommandOutput out = runner.Run(cmd);
  // Output printed before a failure is dropped, so callers never parse a partial answer.
  if (out.err) return std::nullopt;
  return out.stdout_text;
}
}  // namespace

// The cut starts at the opening quote of the name, so splitting at quotes gives "",
// IOPlatformUUID, " = " and then the value at index 3. If no quoted value follows there are fewer
// than four pieces, and the result is empty.
std::string ParseIoregPlatformUUID(std::string_view output) {
  auto at = output.find("\"IOPlatformUUID\"");
  if (at == std::string_view::npos) return "";
  auto pieces = base::Split(output.substr(at), "\"");
  if (pieces.size() < 4) return "";
  return base::TrimSpace(pieces[3]);
}

std::string DeviceFacts::getPlatformMachineId() const {
  auto out = RunTool(*options_.runner, {kIoregPath, "-rd1", "-c", "IOPlatformExpertDevice"}, options_.tool_timeout);
  return out ? ParseIoregPlatformUUID(*out) : "";
}

// Hashes text such as "macos|ID" with SHA-256 into 64 hex digits. The host name is used only when
// there is no machine id; on such a device, renaming the host changes the fingerprint.
std::string DeviceFingerprint(const std::string& machine_id, const std::string& hostname) {
  std::string text = base::Sprintf("%s|%s", kOsName, machine_id.empty() ? hostname : machine_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::span<const uint8_t>(digest, len));
}

// Asks the next tool only while the answer is still no, so between two and five tools run, each
// with its own time-out. A tool that cannot run counts as no.
nlohmann::json DeviceFacts::getPosturesMap() const {
  auto& r = *options_.runner;
  const auto t = options_.tool_timeout;
  auto lower = [](const std::optional<std::string>& s) { return s ? base::ToLower(*s) : std::string(); };

  bool encrypted = base::Contains(lower(RunTool(r, {"/usr/bin/fdesetup", "status"}, t)), "filevault is on");
  if (!encrypted) {
    std::string apfs = lower(RunTool(r, {"/usr/sbin/diskutil", "apfs", "list"}, t));
    encrypted = base::Contains(apfs, "filevault:") && base::Contains(apfs, "yes");
  }

  bool firewall = base::Contains(
      lower(RunTool(r, {"/usr/libexec/ApplicationFirewall/socketfilterfw", "--getglobalstate"}, t)), "enabled");
  if (!firewall) {
    auto state = RunTool(r, {"/usr/bin/defaults", "read", "/Library/Preferences/com.apple.alf", "globalstate"}, t);
    std::string v = state ? base::TrimSpace(*state) : "";
    // Compared as trimmed text, so the line end printed by the tool does not matter, and a failed
    // read gives "", which matches neither.
    firewall = v == "1" || v == "2";
  }
  if (!firewall) firewall = base::Contains(lower(RunTool(r, {"/sbin/pfctl", "-s", "info"}, t)), "status: enabled");

  return {{"diskEncrypted", encrypted}, {"firewallEnabled", firewall}, {"uptimeSeconds", 0}};
}

Result<nlohmann::json> DeviceFacts::GetDeviceInfo() const {
  const std::string hostname = options_.hostname();
  const std::string fingerprint = DeviceFingerprint(getPlatformMachineId(), hostname);
  const nlohmann::json postures = getPosturesMap();
  return nlohmann::json{
      {"deviceName", hostname},
      {"osName", kOsName},
      {"osVersion", kPlatform},
      {"osArch", kArch},
      {"linuxPackageFormat", ""},
      {"appVersion", getProductVersion()},
      {"deviceFingerprint", fingerprint},
      {"diskEncrypted", postures["diskEncrypted"]},
      {"firewallEnabled", postures["firewallEnabled"]},
  };
}

// Takes the fingerprint from GetDeviceInfo, so both reports carry the same value. That call also
// runs the posture tools: with ioreg, up to five of those and two uname calls, this can take eight
// tool runs.
nlohmann::json DeviceFacts::getDeviceFingerprintMap() const {
  const std::string hostname = options_.hostname();
  std::string fingerprint;
  if (auto info = GetDeviceInfo(); info.ok()) fingerprint = (*info)["deviceFingerprint"].get<std::string>();
  auto release = RunTool(*options_.runner, {kUnamePath, "-r"}, options_.tool_timeout);
  auto version = RunTool(*options_.runner, {kUnamePath, "-v"}, options_.tool_timeout);
  std::string user = options_.getenv("USER");
  if (user.empty()) user = options_.getenv("USERNAME");
  return {
      {"hostname", hostname},
      {"platform", kPlatform},
      {"osVersion", release ? base::TrimSpace(*release) : std::string(kPlatform)},
      {"arch", kArch},
      {"username", user},
      {"kernelVersion", version ? base::TrimSpace(*version) : std::string()},
      {"deviceModel", base::Sprintf("%s %s", kPlatform, kArch)},
      {"networkInterfaces", options_.count_interfaces()},
      {"platformFingerprint", fingerprint},
      {"deviceFingerprint", fingerprint},
  };
}

// Each level is checked before it is read, so malformed input gives "0.0.0" and no exception.
// {"info":{"productVersion":"1.4.0"}} gives 1.4.0, while the number 1.4 or an empty string gives
// 0.0.0.
std::string ProductVersionFromBuildInfo(std::string_view document) {
  auto parsed = base::ParseJSON(document);
  if (!parsed.ok() || !parsed->is_object()) return "0.0.0";
  const nlohmann::json& doc = *parsed;
  auto info = doc.find("info");
  if (info == doc.end() || !info->is_object()) return "0.0.0";
  auto version = info->find("productVersion");
  if (version == info->end() || !version->is_string() || version->get_ref<const std::string&>().empty()) {
    return "0.0.0";
  }
  return version->get<std::string>();
}

std::string getProductVersion() { return ProductVersionFromBuildInfo(EmbeddedBuildInfo()); }

// GetDeviceInfo resolves to this member, not to the free function above, so a build_info hook set
// by the caller takes effect there.
std::string DeviceFacts::getProductVersion() const { return ProductVersionFromBuildInfo(options_.build_info()); }

}  // namespace tavren::desktop
