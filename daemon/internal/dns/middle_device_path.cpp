// The proxy on the middle TUN device: the device's rule, injection and TUN-write operations are the
// packet path.
#include "daemon/internal/device/middle_device.h"
#include "daemon/internal/dns/dns_proxy.h"
#include "platform/base/format.h"

namespace tavren::dns {

namespace {

// Adapts the device to the PacketPath interface the proxy works with. Calls are forwarded
// unchanged, and the result of a TUN write comes back as the device gave it.
class MiddleDevicePath : public PacketPath {
 public:
  // dev must not be null, since the methods use it directly; NewDNSProxy checks this before making
  // a path.
  explicit MiddleDevicePath(std::shared_ptr<device::MiddleDevice> dev) : dev_(std::move(dev)) {}
  void AddRule(const netstack::IPAddr& dest, Handler handler) override { dev_->AddRule(dest, std::move(handler)); }
  void RemoveRule(const netstack::IPAddr& dest) override { dev_->RemoveRule(dest); }
  void InjectOutbound(std::vector<uint8_t> packet) override { dev_->InjectOutbound(std::move(packet)); }
  Result<int> WriteToTun(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    return dev_->WriteToTun(bufs, offset);
  }

 private:
  // Shared ownership keeps the device alive for as long as the path exists.
  std::shared_ptr<device::MiddleDevice> dev_;
};

}  // namespace

Result<std::shared_ptr<DNSProxy>> NewDNSProxy(std::shared_ptr<device::MiddleDevice> middleDevice, int mtu,
                                              std::string_view utilitySubnet,
                                              const std::vector<std::string>& upstreamDNS, bool tunnelDNS,
                                              std::string_view tunnelIP, const std::vector<std::string>& matchDomains,
                                              const std::vector<std::string>& localDNS) {
  // Tested here because the path object made below is non-null even around a null device, so a
  // null test on the path would not show it.
  if (!middleDevice) return Errorf("failed to create DNS proxy: no middle device");
  return DNSProxy::New(std::make_shared<MiddleDevicePath>(std::move(middleDevice)), mtu, utilitySubnet, upstreamDNS,
                       tunnelDNS, tunnelIP, matchDomains, localDNS);
}

}  // namespace tavren::dns
