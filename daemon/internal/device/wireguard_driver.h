// The daemon's only way of changing the userspace WireGuard device: each operation composes one
// configuration text of the UAPI protocol and applies it as one "set" operation; the traffic
// counters come from the device's "get" text. Values that come from the control server (keys,
// prefixes, endpoints) are checked before they reach a text, so none can add a line or a key.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/internal/tunnel/contracts.h"
#include "platform/base/error.h"
#include "platform/tun/device.h"

namespace tavren::wireguard {
class Device;
}

namespace tavren::device {

// What the driver needs of the WireGuard device (the real device, or a recorder in tests).
class WgConfigTarget {
 public:
  virtual ~WgConfigTarget() = default;
  virtual Error IpcSet(std::string_view text) = 0;
  virtual Result<std::string> IpcGet() = 0;
  virtual void IpcHandle(int fd) = 0;
  virtual void Close() = 0;
};

std::shared_ptr<WgConfigTarget> WgTargetFor(std::shared_ptr<wireguard::Device> dev);

class WireGuardDriver : public tunnel::WgDriver {
 public:
  explicit WireGuardDriver(std::shared_ptr<WgConfigTarget> dev) : dev_(std::move(dev)) {}
  explicit WireGuardDriver(std::shared_ptr<wireguard::Device> dev);

  Error AddAllowedIP(const std::string& publicKey, const std::string& prefix) override;
  void Close() override;
  Error ConfigurePeer(const tunnel::WgPeerConfig& peer, const tunnel::Key& privateKey) override;
  Result<std::pair<int64_t, int64_t>> GetTrafficStats() override;
  void IpcHandle(int fd) override;
  Error RemovePeer(const std::string& publicKey) override;
  Error ReplaceAllowedIPs(const std::string& publicKey, const std::vector<std::string>& prefixes) override;
  Error SetPrivateKey(const tunnel::Key& privateKey) override;
  Error UpdatePeerEndpoint(const std::string& publicKey, const std::string& endpoint) override;
  Error UpdatePersistentKeepalive(const std::string& publicKey, int seconds) override;

 private:
  std::shared_ptr<WgConfigTarget> dev_;
};

// Standard Base64 WireGuard key -> lower-case hex ("decode base64 wireguard key: %w").
Result<std::string> KeyToHex(std::string_view base64Key);

// Creates the TUN device from an inherited descriptor; the caller keeps its own descriptor.
Result<std::shared_ptr<tun::Device>> CreateTUNFromFD(int fd, int mtu);

Error CheckNativeInterfacePermissions();
// The check for a given effective user id (tests).
Error CheckNativeInterfacePermissionsFor(unsigned euid);

}  // namespace tavren::device
