/*
 * Rewrites one address of an IPv4 packet in place and keeps the table that decides which replies
 * get rewritten. The outbound path rewrites first and then records protocol and source port; the
 * inbound path looks up protocol and destination port and rewrites only on a live entry. Both take
 * the time before the lock and do packet work and logging outside it. MiddleDevice connects the
 * two paths through a pair of rules that share one table.
 */
#include "daemon/internal/device/exit_node_nat.h"

#include <algorithm>
#include <memory>

#include "daemon/internal/device/middle_device.h"
#include "daemon/internal/logger/logger.h"
#include "platform/packet/ip.h"

namespace tavren::device {

namespace {

using packet::Load16;
using packet::Store16;

// The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x4f gives 60. Reads p[0], so callers
// check the size first, and the result may still be below 20 or beyond the packet.
size_t HeaderLen(std::span<const uint8_t> p) { return static_cast<size_t>(p[0] & 0x0f) * 4; }

// Offset field of a fragment after the first: its bytes after the header are the middle of the
// datagram, not a transport header.
bool LaterFragment(std::span<const uint8_t> p) { return (Load16(&p[6]) & 0x1fff) != 0; }

}  // namespace

// The length checks come before the reads they cover, so short or odd input gives nullopt. Four
// bytes after the header are enough, because both protocols start with source and destination
// port.
std::optional<PacketPorts> ReadablePorts(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  uint8_t proto = p[9];
  if (proto != packet::kProtoTCP && proto != packet::kProtoUDP) return std::nullopt;
  size_t hl = HeaderLen(p);
  if (hl < 20 || p.size() < hl + 4) return std::nullopt;
  if (LaterFragment(p)) return std::nullopt;
  return PacketPorts{proto, Load16(&p[hl]), Load16(&p[hl + 2])};
}

bool RewriteAddress(std::span<uint8_t> p, size_t pos, const IPv4Bytes& addr) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return false;
  // Keeps the four bytes inside the fixed header: 16 is the last position that passes.
  if (pos + 4 > 20) return false;
  if (std::equal(addr.begin(), addr.end(), p.begin() + static_cast<std::ptrdiff_t>(pos))) return false;
  size_t hl = HeaderLen(p);
  if (hl < 20 || hl > p.size()) return false;
  std::span<const uint8_t> oldAddr(&p[pos], 4);
  IPv4Bytes old;
  std::copy(oldAddr.begin(), oldAddr.end(), old.begin());
  // Uses the old address, so it has to run before the new one is copied in at the end. The
  // transport checksums below need the same update because they also cover the IP addresses,
  // through the pseudo-header.
  Store16(&p[10], packet::ChecksumUpdate(Load16(&p[10]), old, addr));
  if (!LaterFragment(p)) {
    // A packet cut off before the end of a full TCP header skips this step but still gets its new
    // address and IP checksum.
    if (p[9] == packet::kProtoTCP && p.size() >= hl + 20) {
      Store16(&p[hl + 16], packet::ChecksumUpdate(Load16(&p[hl + 16]), old, addr));
    } else if (p[9] == packet::kProtoUDP && p.size() >= hl + 8) {
      uint16_t c = Load16(&p[hl + 6]);
      if (c != 0) {
        c = packet::ChecksumUpdate(c, old, addr);
        // A UDP checksum that computes to zero is sent as all ones; zero means "none".
        Store16(&p[hl + 6], c == 0 ? 0xffff : c);
      }
    }
  }
  std::copy(addr.begin(), addr.end(), p.begin() + static_cast<std::ptrdiff_t>(pos));
  return true;
}

// The clock is kept by reference and must outlive this object.
ExitNodeNAT::ExitNodeNAT(async::Clock& clock, Timing timing) : clock_(clock), timing_(timing) {}

// A packet that already has newSrc returns at once and records no flow, so its replies stay as
// they are. ICMP and later fragments are rewritten but have no ports to record.
ExitNodeNAT::OutboundResult ExitNodeNAT::FixOutbound(std::span<uint8_t> packet, const IPv4Bytes& newSrc) {
  if (!RewriteAddress(packet, 12, newSrc)) return OutboundResult::kUntouched;
  auto ports = ReadablePorts(packet);
  if (!ports) return OutboundResult::kRewritten;
  natKey key{ports->proto, ports->src};
  auto now = clock_.Now();
  bool created = false;
  {
    std::lock_guard lk(mu_);
    auto it = seen_.find(key);
    if (it != seen_.end()) {
      // Sends at 0 ms and 999 ms leave the time at 0; one at 1000 ms moves it. An entry past its
      // TTL that is still in the table is refreshed here too and does not count as new.
      if (now - it->second >= timing_.refreshInterval) it->second = now;
    } else {
      created = true;
      seen_.emplace(key, now);
      // Pruning runs only when a flow is added, so the full scan is not paid per packet. The entry
      // just added has age zero and stays.
      std::erase_if(seen_, [&](const auto& e) { return now - e.second > timing_.entryTTL; });
    }
  }
  if (!created) return OutboundResult::kRewritten;
  logger::Debug("ExitNodeNAT: corrected outbound source for proto=%d port=%d", int(key.proto), int(key.port));
  return OutboundResult::kNewFlow;
}

// Does not look at the source address; the rule in ConfigureExitNodeNAT compares it with the
// target before calling.
ExitNodeNAT::InboundResult ExitNodeNAT::FixInbound(std::span<uint8_t> packet, const IPv4Bytes& newDst) {
  auto ports = ReadablePorts(packet);
  if (!ports) return InboundResult::kUntouched;
  natKey key{ports->proto, ports->dst};
  auto now = clock_.Now();
  InboundResult result = InboundResult::kUntouched;
  {
    std::lock_guard lk(mu_);
    auto it = seen_.find(key);
    if (it != seen_.end()) {
      if (now - it->second > timing_.entryTTL) {
        // Erasing makes the warning appear once: the next reply finds no entry and is kUntouched.
        seen_.erase(it);
        result = InboundResult::kExpired;
      } else {
        // Replies refresh the flow as well, so one that mostly receives stays alive.
        if (now - it->second >= timing_.refreshInterval) it->second = now;
        result = InboundResult::kTranslated;
      }
    }
  }
  if (result == InboundResult::kExpired) {
    logger::Warn(
        "ExitNodeNAT: entry for proto=%d port=%d expired before a reply arrived on it - that flow's replies will be "
        "dropped by the OS from here on",
        int(key.proto), int(key.port));
  } else if (result == InboundResult::kTranslated) {
    RewriteAddress(packet, 16, newDst);
  }
  return result;
}

// Counts entries past their TTL too, until a new flow or a late reply removes them.
size_t ExitNodeNAT::FlowCount() {
  std::lock_guard lk(mu_);
  return seen_.size();
}

// ---------------------------------------------------------------------------------------------
// The middle device's operations

void MiddleDevice::ConfigureExitNodeNAT(const IPAddr& target, const IPAddr& secondary, const IPAddr& primary) {
  // Checked before the As4 calls below; one unsuitable address means that neither rule is
  // installed.
  if (!target.Is4() || !secondary.Is4() || !primary.Is4()) return;
  // The rules own the table: a pass that still runs on a removed rule keeps it alive.
  auto nat = std::make_shared<ExitNodeNAT>(clock_);
  IPv4Bytes sec = secondary.As4(), prim = primary.As4(), tgt = target.As4();
  // The rules capture the address bytes by value, so they don't depend on the arguments after this
  // call.
  AddRule(target, [nat, sec](std::span<uint8_t> p) {
    nat->FixOutbound(p, sec);
    return false;
  });
  AddRule(secondary, [nat, tgt, prim](std::span<uint8_t> p) {
    // Bytes 12 to 15 are the source. Traffic to the secondary address from other hosts passes
    // unchanged even if its port matches a flow.
    if (p.size() >= 16 && (p[0] >> 4) == 4 && std::equal(tgt.begin(), tgt.end(), p.begin() + 12))
      nat->FixInbound(p, prim);
    return false;
  });
  logger::Debug(
      "Exit node NAT: intercepting traffic to %s, translating source/dest between %s (primary) and %s (exit node "
      "secondary)",
      target, primary, secondary);
}

// Each address is handled by itself, so either may be unset. The flow table goes with its rules,
// and a later configuration starts with an empty one.
void MiddleDevice::ClearExitNodeNAT(const IPAddr& target, const IPAddr& secondary) {
  if (target.IsValid()) RemoveRule(target);
  if (secondary.IsValid()) RemoveRule(secondary);
}

}  // namespace tavren::device
