// The packet device the WireGuard device runs on: a TUN device, or the middle device wrapped around
// one. Batched: each call moves up to BatchSize() packets; every packet sits at `offset` inside its
// buffer so that the caller can put a header in front without copying.
//
// A device may have several queues (a multi-queue TUN): each flow's packets come out of one queue,
// so a reader per queue moves flows in parallel and every flow in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "platform/base/error.h"

namespace tavren::tun {

// The most queues a device has (the kernel allows many more; beyond the cores they only cost).
inline constexpr int kMaxQueues = 16;

enum class Event : int { kUp = 1, kDown = 2, kMTUUpdate = 4 };

class Device {
 public:
  virtual ~Device() = default;
  // Blocks until at least one packet is there; reads up to bufs.size() packets, packet i into
  // bufs[i][offset...] with its length in sizes[i]. Returns the count; after Close an error of kind
  // kClosed.
  virtual Result<int> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) = 0;
  // How many queues ReadQueue serves; 1 for a device without queues.
  virtual int Queues() { return 1; }
  // Read, from one queue only (0 <= queue < Queues()). With several queues, Read takes from any.
  virtual Result<int> ReadQueue(int queue, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                size_t offset) {
    (void)queue;  // one queue: it is the whole device
    return Read(bufs, sizes, offset);
  }
  // Writes packet i from bufs[i][offset...]; returns the number written. Safe from several threads.
  virtual Result<int> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
  virtual Result<int> MTU() = 0;
  virtual Result<std::string> Name() = 0;
  // Blocks until the next event, or returns nullopt once the device is closed or stop is requested.
  virtual std::optional<Event> NextEvent(std::stop_token stop) = 0;
  virtual int BatchSize() = 0;
  // Unblocks Read and NextEvent; calling it twice is harmless.
  virtual Error Close() = 0;
};

}  // namespace tavren::tun
