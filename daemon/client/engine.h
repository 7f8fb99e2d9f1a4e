// The tunnel engine: the packet devices of one run (system TUN device, middle device over it, the
// userspace WireGuard device on the middle device and the run's shared UDP bind) and the WireGuard
// configuration socket. The bind lives as long as the engine, across any number of rebuilds of the
// devices; only Release gives it up.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/client/deps.h"
#include "daemon/internal/bind/shared_bind.h"
#include "daemon/internal/device/middle_device.h"
#include "daemon/internal/tunnel/contracts.h"
#include "platform/async/tasks.h"
#include "platform/tun/device.h"
#include "platform/wireguard/device.h"

namespace tavren::client {

// The TunnelEngine operations plus the run's middle device and shared bind, which the tunnel set-up
// hands to the DNS proxy and the peer mesh.
class engineDeviceProvider : public tunnel::TunnelEngine {
 public:
  virtual Result<std::string> AddDevice(uint32_t fd, int mtu) = 0;
  virtual std::shared_ptr<device::MiddleDevice> MiddleDevice() = 0;
  virtual std::shared_ptr<bind::SharedBind> SharedBind() = 0;
};

struct EngineDeps {
  // The first free utun device name.
  std::function<Result<std::string>()> findUnusedUTUN;
  std::function<Result<std::shared_ptr<tun::Device>>(const std::string& name, int mtu)> createTUN;
  std::function<Result<std::shared_ptr<tun::Device>>(int fd, const std::string& name, int mtu)> createTUNFromFD;
  // Wraps the WireGuard device in the driver the peer mesh uses; absent: Driver() has none.
  std::function<std::shared_ptr<tunnel::WgDriver>(std::shared_ptr<wireguard::Device>)> newDriver;
  std::function<Result<uint16_t>(uint16_t min, uint16_t max)> findAvailableUDPPort;
  // Opens the IPv4-only socket on 0.0.0.0 at the port; UDPConn::Listen (a group of a socket per data
  // queue) when empty.
  std::function<Result<std::shared_ptr<bind::UDPConn>>(uint16_t port)> listenUDP;
  std::string uapiDir = "/var/run/wireguard";
  uint16_t portRangeMin = 49152;
  uint16_t portRangeMax = 65535;
};

// The real components: Linux TUN devices, the network manager's utun choice.
EngineDeps DefaultEngineDeps();

class defaultTunnelEngine : public engineDeviceProvider {
 public:
  defaultTunnelEngine(std::shared_ptr<bind::SharedBind> sharedBind, EngineDeps deps);
  ~defaultTunnelEngine() override;

  Result<std::string> AddDevice(uint32_t fd, int mtu) override;
  void ClearExitNodeNAT(const std::string& relayServerIP, const std::string& relayTunnelIP) override;
  Error CloseTunnel() override;
  void ConfigureExitNodeNAT(const std::string& relayServerIP, const std::string& relayTunnelIP,
                            const std::string& primaryTunnelIP) override;
  std::shared_ptr<tunnel::WgDriver> Driver() override;
  std::shared_ptr<device::MiddleDevice> MiddleDevice() override;
  Result<tunnel::RebindResult> RebindSocket() override;
  Error Release() override;
  // Fails with ErrorKind::kCanceled once Release has begun, also when Release came while the devices
  // were being made: they are closed again and nothing is stored.
  Result<std::string> SetupTunnel(const tunnel::TunnelSetupConfig& config) override;
  std::shared_ptr<bind::SharedBind> SharedBind() override;

 private:
  struct Listener;
  std::shared_ptr<Listener> openUAPI(const tunnel::TunnelSetupConfig& config, const std::string& name,
                                     const std::shared_ptr<wireguard::Device>& wg);

  EngineDeps deps_;
  std::mutex mu_;  // innermost; never held across a call into a device, the bind or the driver
  std::shared_ptr<bind::SharedBind> sharedBind_;
  std::shared_ptr<tun::Device> tdev_;
  std::shared_ptr<device::MiddleDevice> middleDev_;
  std::shared_ptr<wireguard::Device> wgDevice_;
  std::shared_ptr<tunnel::WgDriver> wgDriver_;
  std::shared_ptr<Listener> uapiListener_;
  bool released_ = false;  // under mu_: Release has begun; no set-up stores devices any more
};

// Opens the run's UDP socket on 0.0.0.0 at the port, wraps it in the shared bind and builds the engine
// over it: the orchestrator's newTunnelEngine. Errors: "failed to create UDP socket: %w",
// "failed to create shared bind: %w".
Result<EngineBuild> NewRunEngine(uint16_t port, EngineDeps deps);

}  // namespace tavren::client
