// A DNS message from a client of the proxy or from an upstream server: unpacked, and packed again
// when it parsed.
#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/internal/dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> wire(data, size);
  (void)tavren::dns::MessageID(wire);
  auto pkt = tavren::dns::UnpackMessage(wire);
  if (pkt.ok()) (void)tavren::dns::PackMessage(pkt->get());
  return 0;
}
