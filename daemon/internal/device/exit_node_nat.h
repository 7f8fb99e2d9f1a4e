// Exit-node NAT: traffic to the relay server must leave from the relay's tunnel address (the secondary
// interface address) whatever source the sending program chose. Outbound IPv4 packets to the server
// get the secondary address as source; the TCP and UDP flows so rewritten are remembered by
// (protocol, local port) so that their replies, addressed to the secondary, are handed back to the
// primary tunnel address. Two filter rules of the middle device share one flow table; neither ever
// consumes a packet. Rewrites are in place with incremental checksum updates (RFC 1624).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "platform/async/clock.h"

namespace tavren::device {

using IPv4Bytes = std::array<uint8_t, 4>;

// The daemon-side port of a flow.
struct natKey {
  uint8_t proto = 0;
  uint16_t port = 0;
  friend auto operator<=>(const natKey&, const natKey&) = default;
};

// Protocol and ports of a TCP or UDP packet, when they can be read: IPv4, header length >= 20, the
// first four transport bytes present, and not a later fragment (whose bytes there are payload).
struct PacketPorts {
  uint8_t proto;
  uint16_t src;
  uint16_t dst;
};
std::optional<PacketPorts> ReadablePorts(std::span<const uint8_t> packet);

// Replaces the IPv4 address at byte `pos` (12: source, 16: destination) and adjusts the IP header
// checksum and, for TCP and UDP (UDP only when it carries a checksum), the transport checksum. The
// transport checksum is left alone in later fragments, which carry none. False when nothing changed:
// not IPv4, malformed, or the address already is `addr`.
bool RewriteAddress(std::span<uint8_t> packet, size_t pos, const IPv4Bytes& addr);

struct ExitNodeNATTiming {
  std::chrono::nanoseconds entryTTL = std::chrono::seconds(300);       // a flow older than this is gone
  std::chrono::nanoseconds refreshInterval = std::chrono::seconds(1);  // a flow's time is rewritten at most this often
};

class ExitNodeNAT {
 public:
  using Timing = ExitNodeNATTiming;
  enum class OutboundResult { kUntouched, kRewritten, kNewFlow };
  enum class InboundResult { kUntouched, kTranslated, kExpired };

  explicit ExitNodeNAT(async::Clock& clock = async::RealClock(), Timing timing = {});

  // Source -> newSrc; records the flow of a TCP/UDP packet that was rewritten.
  OutboundResult FixOutbound(std::span<uint8_t> packet, const IPv4Bytes& newSrc);
  // Destination -> newDst for replies of recorded, unexpired flows.
  InboundResult FixInbound(std::span<uint8_t> packet, const IPv4Bytes& newDst);

  size_t FlowCount();

 private:
  async::Clock& clock_;
  Timing timing_;
  std::mutex mu_;  // guards seen_; never held while a packet is rewritten or a line is logged
  std::map<natKey, async::TimePoint> seen_;
};

}  // namespace tavren::device
