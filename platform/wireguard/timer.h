// The peers' timers: re-armable timers on the device's clock, and the gate that lets their callbacks
// run only while the device is alive.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/async/clock.h"
#include "platform/async/gate.h"

namespace tavren::wireguard {

// Close() of the device shuts the gate and waits for the callbacks inside it; later callbacks find it
// shut and do nothing.
using Gate = async::Gate;

// A re-armable timer on the device's clock. The callback is skipped when the timer was deleted or
// re-armed to a later time after it came due. Threads: any; one lock.
class PeerTimer {
 public:
  void Init(async::Clock* clock, std::function<void()> fire) {
    clock_ = clock;
    fire_ = std::move(fire);
  }
  void Mod(async::Duration d);
  void Del();
  bool Pending();
  // Called by the armed callback: true (and no longer pending) when the expiry should run now.
  bool TakeDue();
  // Must be called once, when the owner dies, so the armed callback finds nothing to do.
  void Shutdown();

 private:
  std::mutex mu_;
  async::Clock* clock_ = nullptr;
  std::shared_ptr<async::Timer> timer_;
  std::function<void()> fire_;
  bool pending_ = false;
  async::TimePoint due_{};
  bool armed_ = false;  // the clock timer is scheduled, at armedAt_
  async::TimePoint armedAt_{};
};

}  // namespace tavren::wireguard
