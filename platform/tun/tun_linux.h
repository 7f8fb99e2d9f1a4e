// TUN devices on Linux through /dev/net/tun (IFF_TUN | IFF_NO_PI): raw IP packets.
//
// With segmentation offload (the default, when the kernel accepts it) the descriptor carries a
// virtio-net header in front of each packet (IFF_VNET_HDR) and the kernel is told we take large TCP
// (and, where it knows them, UDP) segments and partial checksums (TUNSETOFFLOAD). One read then
// returns up to 64 KiB that Read cuts into wire-sized packets, and Write merges runs of TCP segments
// of one flow into one large segment: far fewer system calls and far fewer trips through the
// kernel's stack per byte. Callers see whole, individual packets either way (offload_linux.h).
// When any step is refused the device runs as before, one packet per system call, and says so once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/tun/device.h"

namespace tavren::tun {

// A queue count for the cores of this machine: min(cores, 4). Past four, the readers of one device
// mostly wait on each other's peers and on the UDP socket, and the machine's other work needs cores.
int DefaultQueues();
// The queue count a setting asks for: a decimal 1..kMaxQueues; DefaultQueues() when the text is
// missing (null or empty); otherwise nullopt (the caller says the setting is wrong).
std::optional<int> QueueSetting(const char* text);

struct Options {
  bool offload = true;
  // Queues of the interface (IFF_MULTI_QUEUE), each read by a reader of its own; clamped to
  // 1..kMaxQueues. Where the kernel refuses, the device runs on one queue and says so once (info).
  int queues = 1;
  // One line at creation saying whether offload is on, and why not when it is off.
  std::function<void(const std::string&)> info;
  // Counts of packets from the kernel that were refused (malformed offload headers), now and then.
  std::function<void(const std::string&)> debug;
  // Test seam: when it returns true for an offload or queue request (TUNSETIFF with IFF_VNET_HDR or
  // IFF_MULTI_QUEUE, `arg` pointing at its ifreq; TUNSETVNETHDRSZ; TUNSETOFFLOAD) the request fails
  // with EINVAL instead of reaching the kernel.
  std::function<bool(unsigned long request, unsigned long arg)> refuse_request;
};

// Creates (or attaches to) the TUN interface `name` ("utun3") with opts.queues queues and sets its
// MTU; packets written go on their flow's queue (flow_queue.h). The interface stays
// down until someone brings it up; the device reports kUp once, at creation.
Result<std::shared_ptr<Device>> CreateTUN(const std::string& name, int mtu, const Options& opts = {});
// Wraps an open TUN descriptor (the device owns it from here on). `name` is reported when the
// descriptor cannot tell its own. A positive mtu is applied. One queue: the descriptor's. A descriptor opened with
// IFF_VNET_HDR is read and written with its header, and offloads are requested for it when opts.offload is set.
Result<std::shared_ptr<Device>> CreateTUNFromFile(int fd, const std::string& name, int mtu, const Options& opts = {});

}  // namespace tavren::tun
