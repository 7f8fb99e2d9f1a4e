// Which queue of a multi-queue TUN a flow's packets are written to.
//
// The kernel steers what it sends out of a multi-queue TUN by a table it learns from our writes: a
// flow whose packets we write on queue q has the packets of its other direction delivered on queue
// q too (for a few seconds after each write). Writing every flow on one queue would so steer all
// traffic to that queue's reader; writing a flow now here, now there would move its outbound packets
// between readers and reorder them. So each flow is written on one queue of its own, picked by a
// hash that is the same for both directions of the flow.
//
// Pure; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavren::tun {

// The queue (0 <= result < queues) for an IP packet: a hash of its addresses, protocol and (TCP,
// UDP, SCTP, UDP-Lite) ports that is equal for a packet and its reply. Packets that are not IPv4 or
// IPv6, are too short, or whose ports cannot be read hash their addresses alone (queue 0 when even
// those are missing). queues <= 1 gives 0.
size_t FlowQueue(std::span<const uint8_t> packet, size_t queues);

}  // namespace tavren::tun
