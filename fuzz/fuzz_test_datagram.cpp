// The path-test and link-test datagrams: an IP packet checked for a leaked path test on the middle
// device, and a link-test reply parsed by the peer monitor.
#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/internal/device/middle_device.h"
#include "daemon/internal/peers/monitor/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> d(data, size);
  (void)tavren::device::IsLeakedPathTestDatagram(d);
  (void)tavren::peers::monitor::ParseLinkTestReply(d);
  return 0;
}
