// The middle TUN device: the packet device WireGuard runs on. It stands between the system TUN device
// and WireGuard, carries packets both ways, lets other parts claim packets by destination address
// through filter rules (the DNS proxy, the peer monitor's probe stack, the exit-node NAT), lets them
// inject packets toward WireGuard or write straight to the system device, and drops path-test
// datagrams that leaked into the tunnel.
//
// Outbound (system -> WireGuard): a pump task per queue of the system device reads batches into fresh
// buffers and queues them (16 batches per queue); injected packets wait in their own queue (100).
// The middle device has as many read queues as its first system device had queues (a flow stays in
// one, see tun/device.h); `ReadQueue(q)` takes from read queue q (queue 0 also takes the injected
// packets, so that they keep their order), copies into WireGuard's buffers and runs the outbound
// filter pass; `Read` takes from any. A later system device with another queue count maps its queue
// j to read queue j modulo the count.
// Inbound (WireGuard -> system): `Write` runs the filter pass and writes what passes.
//
// Rule handlers run on the task that moves the packet, outside every lock of this device, possibly
// concurrently; they see the packet in place (and may rewrite it), must not block, and keep no view
// of it after returning. `RemoveRule` returns only once no handler it removed is still running on
// another task, so the handler's owner may be destroyed right after it. (A handler that calls
// `RemoveRule` itself does not wait; never call `RemoveRule` while holding a lock a handler takes.)
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/clock.h"
#include "platform/async/tasks.h"
#include "platform/base/error.h"
#include "platform/netaddr/addr.h"
#include "platform/tun/device.h"

namespace tavren::device {

using IPAddr = netaddr::Addr;

// Decides on one IP packet (header first, a view into the buffer being moved; valid only during the
// call; may be changed in place). True consumes the packet: it leaves the stream.
using PacketHandler = std::function<bool(std::span<uint8_t> packet)>;

struct FilterRule {
  IPAddr DestIP;  // family is part of the value: 1.2.3.4 never matches ::ffff:1.2.3.4
  PacketHandler Handler;
};

// Path-test datagrams: a 15-byte marker and an 8-byte token.
inline constexpr std::string_view kPathTestRequestMarker = "TAVREN_TEST_REQ";
inline constexpr std::string_view kPathTestResponseMarker = "TAVREN_TEST_RSP";
inline constexpr size_t kPathTestDatagramLen = 23;

// A UDP datagram (IPv4, or IPv6 without extension headers) whose payload begins with a path-test
// marker and holds at least 23 bytes. Ports and addresses are not looked at.
bool IsLeakedPathTestDatagram(std::span<const uint8_t> packet);

// The end-of-file that Read, Write, MTU and Name return once the device is closed (kind kClosed).
const Error& ErrEOF();

// One system TUN device inside the middle device. Forwards everything to the wrapped device, except
// that its events pass through a forwarding task that drops down events, and that it knows whether
// it has been closed (so the middle device can tell an error of an exchanged device from a real one).
class closeAwareDevice {
 public:
  using EventSink = std::function<bool(tun::Event, std::stop_token)>;
  closeAwareDevice(std::shared_ptr<tun::Device> dev, EventSink sink);
  ~closeAwareDevice();

  // Closes the wrapped device once and waits for the event-forwarding task; later calls return nil.
  Error Close();
  bool IsClosed() const { return isClosed_.load(); }
  std::stop_token CloseToken() const { return closeEventCh_.get_token(); }

  int BatchSize() { return dev_->BatchSize(); }
  int Queues() { return std::max(1, dev_->Queues()); }
  Result<int> ReadQueue(int queue, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
    return dev_->ReadQueue(queue, bufs, sizes, offset);
  }
  Result<int> MTU() { return dev_->MTU(); }
  Result<std::string> Name() { return dev_->Name(); }
  Result<int> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
    return dev_->Read(bufs, sizes, offset);
  }
  Result<int> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) { return dev_->Write(bufs, offset); }

 private:
  void ForwardEvents(std::stop_token stop);

  std::shared_ptr<tun::Device> dev_;
  EventSink sink_;
  std::atomic<bool> isClosed_{false};
  std::stop_source closeEventCh_;  // requested when the wrapper closes
  std::once_flag closeOnce_;
  std::jthread wg_;  // the event-forwarding task
};

// One batch read by a pump: `count` buffers of MiddleDevice::kPumpBufferSize bytes in one block that
// is not cleared, so that pages stay untouched (and out of RSS) until a read fills them.
struct readResult {
  std::unique_ptr<uint8_t[]> arena;
  size_t count = 0;
  uint8_t* buf(size_t i) const;
  std::vector<size_t> sizes;
  size_t offset = 16;
  int n = 0;
  Error err;
};

class MiddleDevice : public tun::Device {
 public:
  static constexpr size_t kPumpBufferSize = 2048;
  static constexpr size_t kPumpOffset = 16;
  static constexpr size_t kReadQueueCapacity = 16;
  static constexpr size_t kInjectQueueCapacity = 100;
  static constexpr size_t kEventQueueCapacity = 16;
  // Batches a consumed read hands back to the pump for reuse: as many as can be in flight (queued, in
  // the pump, in a reader), so that bursts of load do not allocate either. A batch's pages count only
  // once reads have filled them (see readResult). Per read queue.
  static constexpr size_t kFreeBatches = kReadQueueCapacity + 2;

  // With a system device, AddDevice(dev). Without one, every packet operation waits for AddDevice.
  static std::shared_ptr<MiddleDevice> NewMiddleDevice(std::shared_ptr<tun::Device> dev,
                                                       async::Clock& clock = async::RealClock());
  ~MiddleDevice() override;
  MiddleDevice(const MiddleDevice&) = delete;
  MiddleDevice& operator=(const MiddleDevice&) = delete;

  // Makes dev the current system device; the previous one is closed after the new one is in place.
  // After Close, closes dev.
  void AddDevice(std::shared_ptr<tun::Device> dev);

  // ---- tun::Device, for WireGuard ----
  Result<int> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  int Queues() override { return int(readChs_.size()); }
  Result<int> ReadQueue(int queue, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                        size_t offset) override;
  Result<int> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  Result<int> MTU() override;
  Result<std::string> Name() override;
  // The events queue: up and MTU-change events of the system device (never down).
  std::optional<tun::Event> NextEvent(std::stop_token stop) override;
  int BatchSize() override;
  Error Close() override;

  // ---- for the other parts of the packet path ----
  void AddRule(const IPAddr& addr, PacketHandler handler);
  // Removes every rule on addr, whichever part added it.
  void RemoveRule(const IPAddr& addr);
  // Queues one IP packet toward WireGuard as if the system had sent it; the device owns it from now
  // on. Dropped when the queue is full or the device is closed.
  void InjectOutbound(std::vector<uint8_t> packet);
  // Writes to the current system device, bypassing the rules and the leak check.
  Result<int> WriteToTun(std::span<const std::span<uint8_t>> bufs, size_t offset);

  // Exit-node NAT (exit_node_nat.cpp): rewrites the source of IPv4 traffic to target into secondary
  // and translates replies of the rewritten TCP/UDP flows back to primary. Non-IPv4 arguments
  // (IPv6, IPv4-mapped, none) install nothing.
  void ConfigureExitNodeNAT(const IPAddr& target, const IPAddr& secondary, const IPAddr& primary);
  void ClearExitNodeNAT(const IPAddr& target, const IPAddr& secondary);

  bool IsClosed() const { return closed_.load(); }

 private:
  MiddleDevice(async::Clock& clock, size_t queues);

  // One version of the rule list. Filter passes hold the version they started on; a version that has
  // been replaced lives only as long as such passes, and says so when it goes, so that RemoveRule can
  // wait for passes that may still call a removed handler without passes registering anywhere.
  struct RuleSet {
    std::vector<FilterRule> rules;
    uint64_t gen = 0;
    mutable MiddleDevice* owner = nullptr;  // set (under the write lock) once the version is replaced
    ~RuleSet();
  };
  // A filter pass's view of the rules: the version current when it began.
  class Pass {
   public:
    explicit Pass(MiddleDevice& d);
    // Offers the packet to the rules on its destination, in order, until one consumes it.
    bool Consumed(std::span<uint8_t> packet) const;

   private:
    std::shared_ptr<const RuleSet> snap_;
  };
  // One read queue: the batches its pumps read, and who waits on it. Injected packets live in queue
  // 0's channel. Each queue has its own lock, so that the pumps and readers of different queues never
  // meet, and a hand-over wakes one waiting reader (or pump), and nobody when nobody waits.
  struct ReadChannel {
    std::mutex mu;  // guards everything below
    std::deque<readResult> batches;
    std::deque<std::vector<uint8_t>> injected;  // queue 0 only
    bool preferInject = false;                  // queue 0 only: alternate when both are ready
    std::condition_variable data;               // readers of this queue wait here
    int dataWaiters = 0;
    std::condition_variable_any room;  // pumps wait here for room (with their wrapper's close token)
    int roomWaiters = 0;
  };

  // Installs next as the current rule version (rulesMutex_ held for writing) and returns the one it
  // replaced, marked as replaced.
  std::shared_ptr<const RuleSet> ReplaceRules(std::shared_ptr<RuleSet> next);
  // Records a replaced version so that RemoveRule can wait for the passes still holding it.
  void Retire(std::shared_ptr<const RuleSet> old);
  std::shared_ptr<closeAwareDevice> Current();  // waits for a device; null once closed
  // Moves batches of the device's queue `queue` to read queue `target`.
  void Pump(std::shared_ptr<closeAwareDevice> w, int queue, size_t target);
  // What a reader takes from the read queues: a batch, an injected packet, or nothing (closed).
  struct Taken {
    std::optional<readResult> batch;
    std::optional<std::vector<uint8_t>> injected;
  };
  // Takes from channel q when it has something for a reader (queue 0 also holds the injected
  // packets); the caller holds the channel's lock.
  static bool TakeLocked(ReadChannel& ch, bool takesInjected, Taken& out);
  // Waits for and takes the next batch or injected packet of read queue `queue`, or of any when it
  // is negative. Nothing taken means the queues closed.
  Taken TakeFrom(int queue);
  Taken TakeAny();
  // After a hand-over to channel ch: wakes one of its readers and any reader of any queue.
  void WakeReaders(ReadChannel& ch, bool readerWaits);
  // Read from read queue `queue`, or from any when it is negative.
  Result<int> readFrom(int queue, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset);
  // A batch for the pump: a recycled one when free, else a new one.
  readResult takeBatch(size_t batch);
  void recycleBatch(readResult&& rr);
  bool OfferEvent(tun::Event ev, std::stop_token stop);
  int FilterOutbound(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset, int count);
  Result<int> WriteThrough(std::span<const std::span<uint8_t>> bufs, size_t offset, bool filter);
  void RetryPause();

  async::Clock& clock_;
  std::atomic<bool> closed_{false};

  // Guards devices. Shared by the packet paths that only look up the current device, exclusive
  // for changes and for waiting until a device comes.
  std::shared_mutex mu_;
  std::condition_variable_any cond_;
  std::vector<std::shared_ptr<closeAwareDevice>> devices_;

  std::shared_mutex rulesMutex_;  // guards rules_
  std::shared_ptr<const RuleSet> rules_;
  uint64_t rulesGen_ = 0;
  std::mutex passMu_;               // guards retired_ (never held around a handler)
  std::condition_variable passCv_;  // a replaced rule version went
  // Replaced rule versions that passes may still hold, by generation; a version takes itself off
  // when its last pass ends.
  std::vector<std::pair<uint64_t, const RuleSet*>> retired_;

  std::vector<std::unique_ptr<ReadChannel>> readChs_;  // one per read queue; the count is fixed at creation
  std::atomic<bool> queuesClosed_{false};              // set once by Close, which then wakes every waiter
  // Readers of any queue (Read) wait here; hand-overs wake them only while one waits.
  std::mutex anyMu_;  // taken before a channel's lock, never after
  std::condition_variable anyCv_;
  std::atomic<int> anyWaiters_{0};
  std::atomic<size_t> nextAny_{0};  // where Read without a queue looks first, so that no queue starves
  std::mutex freeMu_;               // guards freeBatches_
  // Batches whose packets were copied out, for the pump's next read: no allocation per read.
  std::vector<readResult> freeBatches_;

  std::mutex evmu_;  // guards events_
  std::condition_variable_any evcv_;
  std::deque<tun::Event> events_;
  bool eventsClosed_ = false;

  async::TaskGroup pumps_;  // last: joined first on destruction
};

}  // namespace tavren::device
