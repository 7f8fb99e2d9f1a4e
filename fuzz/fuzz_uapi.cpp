// A "set" operation of the configuration protocol, applied to a device over in-memory TUN and bind.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/wireguard/device.h"
#include "platform/wireguard/memnet_test_util.h"

namespace wg = tavren::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static wg::testing::MemNet* net = [] {
    wg::InitCrypto();
    return new wg::testing::MemNet();
  }();
  static std::shared_ptr<wg::Device> dev = wg::Device::NewDevice(
      std::make_shared<wg::testing::MemTun>(), std::make_shared<wg::testing::MemBind>(net, "192.0.2.1"), wg::Logger{});
  (void)dev->IpcSet(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)dev->IpcGet();
  (void)dev->IpcSet("replace_peers=true\n");  // inputs must not pile peers up across runs
  return 0;
}
