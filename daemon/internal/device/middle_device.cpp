#include "daemon/internal/device/middle_device.h"

#include <algorithm>
#include <cstring>

#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/packet/ip.h"

namespace tavren::device {

namespace {

using namespace std::chrono_literals;

// Set while this thread runs a rule handler: RemoveRule called from a handler must not wait for the
// passes, its own included.
thread_local int tl_handler_depth = 0;

std::span<uint8_t> PacketAt(std::span<uint8_t> buf, size_t offset, size_t size) { return buf.subspan(offset, size); }

}  // namespace

const Error& ErrEOF() {
  static const Error e = Error::New("EOF", ErrorKind::kClosed);
  return e;
}

bool IsLeakedPathTestDatagram(std::span<const uint8_t> p) {
  if (p.size() < 20) return false;
  size_t payload;
  switch (p[0] >> 4) {
    case 4: {
      size_t hl = static_cast<size_t>(p[0] & 0x0f) * 4;
      if (hl < 20 || p.size() < hl + 8 || p[9] != packet::kProtoUDP) return false;
      payload = hl + 8;
      break;
    }
    case 6:
      if (p.size() < 48 || p[6] != packet::kProtoUDP) return false;
      payload = 48;
      break;
    default: return false;
  }
  if (p.size() - payload < kPathTestDatagramLen) return false;
  auto marker = std::string_view(reinterpret_cast<const char*>(p.data() + payload), kPathTestRequestMarker.size());
  return marker == kPathTestRequestMarker || marker == kPathTestResponseMarker;
}

// ---------------------------------------------------------------------------------------------
// closeAwareDevice

closeAwareDevice::closeAwareDevice(std::shared_ptr<tun::Device> dev, EventSink sink)
    : dev_(std::move(dev)), sink_(std::move(sink)) {
  wg_ = std::jthread([this](std::stop_token) { ForwardEvents(closeEventCh_.get_token()); });
}

// A destructor: the device is released whatever its close reports.
closeAwareDevice::~closeAwareDevice() { (void)Close(); }

void closeAwareDevice::ForwardEvents(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto ev = dev_->NextEvent(stop);
    if (!ev) return;
    if (*ev == tun::Event::kDown) continue;  // WireGuard must not take the tunnel down with the utun
    if (!sink_(*ev, stop)) return;
  }
}

Error closeAwareDevice::Close() {
  Error err;
  std::call_once(closeOnce_, [&] {
    isClosed_ = true;
    closeEventCh_.request_stop();
    err = dev_->Close();
    if (wg_.joinable()) wg_.join();
  });
  return err;
}

// ---------------------------------------------------------------------------------------------
// MiddleDevice: construction, devices

MiddleDevice::MiddleDevice(async::Clock& clock, size_t queues) : clock_(clock), rules_(std::make_shared<RuleSet>()) {
  for (size_t q = 0; q < queues; q++) readChs_.push_back(std::make_unique<ReadChannel>());
}

std::shared_ptr<MiddleDevice> MiddleDevice::NewMiddleDevice(std::shared_ptr<tun::Device> dev, async::Clock& clock) {
  const size_t queues = dev ? size_t(std::clamp(dev->Queues(), 1, tun::kMaxQueues)) : 1;
  auto d = std::shared_ptr<MiddleDevice>(new MiddleDevice(clock, queues));
  if (dev) d->AddDevice(std::move(dev));
  return d;
}

MiddleDevice::~MiddleDevice() {
  // A destructor: the devices are released whatever their close reports.
  (void)Close();
  pumps_.Wait();
}

void MiddleDevice::AddDevice(std::shared_ptr<tun::Device> dev) {
  std::shared_ptr<closeAwareDevice> previous;
  {
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      // The device arrived after the close and is not kept; a failed close leaves nothing to undo.
      (void)dev->Close();
      return;
    }
    if (!devices_.empty()) previous = devices_.back();
    auto w = std::make_shared<closeAwareDevice>(
        std::move(dev), [this](tun::Event ev, std::stop_token stop) { return OfferEvent(ev, stop); });
    devices_.assign(1, w);
    for (int q = 0; q < w->Queues(); q++) {
      const size_t target = size_t(q) % readChs_.size();
      pumps_.Go([this, w, q, target](std::stop_token) { Pump(w, q, target); });
    }
    cond_.notify_all();
  }
  if (previous) {
    logger::Debug("MiddleDevice: Closing previous device");
    if (auto err = previous->Close()) logger::Debug("MiddleDevice: Error closing previous device: %v", err);
  }
}

std::shared_ptr<closeAwareDevice> MiddleDevice::Current() {
  {
    // Every packet looks up the device: readers of the list do not exclude each other.
    std::shared_lock sl(mu_);
    if (closed_) return nullptr;
    if (!devices_.empty()) return devices_.back();
  }
  std::unique_lock lk(mu_);
  cond_.wait(lk, [&] { return closed_ || !devices_.empty(); });
  if (closed_ || devices_.empty()) return nullptr;
  return devices_.back();
}

void MiddleDevice::RetryPause() { clock_.Sleep(1ms); }

// ---------------------------------------------------------------------------------------------
// Pump and events

void MiddleDevice::Pump(std::shared_ptr<closeAwareDevice> w, int queue, size_t target) {
  int batch = std::max(1, w->BatchSize());
  logger::Debug("MiddleDevice: pump started for device");
  std::vector<std::span<uint8_t>> spans;  // reused: its capacity stays after the first read
  for (;;) {
    if (w->IsClosed() || closed_) {
      logger::Debug("MiddleDevice: pump exiting, device is closed");
      return;
    }
    // A batch of its own each time (a batch waiting in the queue is never overwritten), recycled
    // once Read has copied its packets out.
    readResult rr = takeBatch(size_t(batch));
    spans.clear();
    for (size_t i = 0; i < rr.count; i++) spans.emplace_back(rr.buf(i), kPumpBufferSize);
    auto r = w->ReadQueue(queue, spans, rr.sizes, kPumpOffset);
    if (w->IsClosed() || closed_) {
      logger::Debug("MiddleDevice: pump exiting, device closed during read");
      return;
    }
    if (r.ok()) {
      rr.n = std::clamp(*r, 0, batch);
    } else {
      rr.err = r.error();
    }
    Error readErr = rr.err;
    ReadChannel& ch = *readChs_[target];
    bool readerWaits;
    {
      std::unique_lock lk(ch.mu);
      if (queuesClosed_) {
        logger::Debug("MiddleDevice: pump recovered from panic (channel closed)");
        return;
      }
      if (ch.batches.size() >= kReadQueueCapacity) {
        if (w->IsClosed() || closed_) return;
        ch.roomWaiters++;
        ch.room.wait(lk, w->CloseToken(), [&] { return queuesClosed_ || ch.batches.size() < kReadQueueCapacity; });
        ch.roomWaiters--;
        if (queuesClosed_) {
          logger::Debug("MiddleDevice: pump recovered from panic (channel closed)");
          return;
        }
        if (ch.batches.size() >= kReadQueueCapacity) return;  // the wrapper closed
      }
      ch.batches.push_back(std::move(rr));
      readerWaits = ch.dataWaiters > 0;
    }
    WakeReaders(ch, readerWaits);
    if (readErr) {
      logger::Debug("MiddleDevice: pump exiting due to read error: %v", readErr);
      return;
    }
  }
}

bool MiddleDevice::OfferEvent(tun::Event ev, std::stop_token stop) {
  std::unique_lock lk(evmu_);
  evcv_.wait(lk, stop, [&] { return eventsClosed_ || events_.size() < kEventQueueCapacity; });
  if (eventsClosed_ || events_.size() >= kEventQueueCapacity) return false;
  events_.push_back(ev);
  evcv_.notify_all();
  return true;
}

std::optional<tun::Event> MiddleDevice::NextEvent(std::stop_token stop) {
  std::unique_lock lk(evmu_);
  evcv_.wait(lk, stop, [&] { return eventsClosed_ || !events_.empty(); });
  if (eventsClosed_ || events_.empty()) return std::nullopt;
  auto ev = events_.front();
  events_.pop_front();
  evcv_.notify_all();
  return ev;
}

// ---------------------------------------------------------------------------------------------
// Rules

MiddleDevice::RuleSet::~RuleSet() {
  if (!owner) return;  // the current version, going with the device
  // The last pass on a replaced version ended: a RemoveRule may be waiting for it. The entry leaves
  // the list under the lock the waiter checks it under, so everything the pass's handlers did happens
  // before the waiter returns (a look at the reference count alone would not order them). The
  // notification is sent under the lock too: once the waiter can run, this thread touches the
  // device no more.
  std::lock_guard plk(owner->passMu_);
  std::erase_if(owner->retired_, [this](const auto& e) { return e.second == this; });
  owner->passCv_.notify_all();
}

MiddleDevice::Pass::Pass(MiddleDevice& d) {
  std::shared_lock lk(d.rulesMutex_);
  snap_ = d.rules_;
}

bool MiddleDevice::Pass::Consumed(std::span<uint8_t> packet) const {
  if (snap_->rules.empty()) return false;
  auto dst = packet::PacketDestination(packet);
  if (!dst) return false;
  for (const auto& rule : snap_->rules) {
    if (rule.DestIP != *dst || !rule.Handler) continue;
    tl_handler_depth++;
    bool consumed = rule.Handler(packet);
    tl_handler_depth--;
    if (consumed) return true;
  }
  return false;
}

std::shared_ptr<const MiddleDevice::RuleSet> MiddleDevice::ReplaceRules(std::shared_ptr<RuleSet> next) {
  next->gen = ++rulesGen_;
  auto old = std::exchange(rules_, std::move(next));
  // Under the write lock: a pass that took the old version holds it already; its destructor tells
  // RemoveRule when the last such pass is over.
  old->owner = this;
  return old;
}

void MiddleDevice::Retire(std::shared_ptr<const RuleSet> old) {
  {
    // `old` keeps the version alive while it is listed, so its destructor always finds its entry.
    std::lock_guard plk(passMu_);
    retired_.emplace_back(old->gen, old.get());
  }
  old.reset();  // outside passMu_: the last reference runs the destructor, which takes it
}

void MiddleDevice::AddRule(const IPAddr& addr, PacketHandler handler) {
  std::shared_ptr<const RuleSet> old;
  {
    std::unique_lock lk(rulesMutex_);
    auto next = std::make_shared<RuleSet>();
    next->rules = rules_->rules;
    next->rules.push_back(FilterRule{addr, std::move(handler)});
    old = ReplaceRules(std::move(next));
  }
  Retire(std::move(old));
}

void MiddleDevice::RemoveRule(const IPAddr& addr) {
  std::shared_ptr<const RuleSet> old;
  uint64_t gen;
  {
    std::unique_lock lk(rulesMutex_);
    auto next = std::make_shared<RuleSet>();
    for (const auto& r : rules_->rules)
      if (r.DestIP != addr) next->rules.push_back(r);
    old = ReplaceRules(std::move(next));
    gen = rulesGen_;
  }
  Retire(std::move(old));
  if (tl_handler_depth > 0) return;
  // Passes that took an older version may still be calling a removed handler; its owner may be
  // freed as soon as we return, so wait for them. Handlers never block, so this is short.
  std::unique_lock plk(passMu_);
  passCv_.wait(plk, [&] {
    return std::none_of(retired_.begin(), retired_.end(), [&](const auto& e) { return e.first < gen; });
  });
}

// ---------------------------------------------------------------------------------------------
// Outbound

int MiddleDevice::FilterOutbound(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                                 int count) {
  Pass pass(*this);
  int out = 0;
  for (int i = 0; i < count; i++) {
    auto pkt = PacketAt(bufs[i], offset, sizes[i]);
    if (IsLeakedPathTestDatagram(pkt)) continue;
    if (pass.Consumed(pkt)) continue;
    if (out != i) {
      if (bufs[out].size() < offset + sizes[i]) continue;  // unequal buffers: it cannot move forward
      std::memmove(bufs[out].data() + offset, pkt.data(), sizes[i]);
      sizes[out] = sizes[i];
    }
    out++;
  }
  return out;
}

uint8_t* readResult::buf(size_t i) const { return arena.get() + i * MiddleDevice::kPumpBufferSize; }

readResult MiddleDevice::takeBatch(size_t batch) {
  readResult rr;
  {
    std::lock_guard lk(freeMu_);
    if (!freeBatches_.empty()) {
      rr = std::move(freeBatches_.back());
      freeBatches_.pop_back();
    }
  }
  if (rr.count != batch) {                                 // none free, or one from a device with another batch size
    rr.arena.reset(new uint8_t[batch * kPumpBufferSize]);  // default-initialised: not written here
    rr.count = batch;
    rr.sizes.assign(batch, 0);
  }
  rr.offset = kPumpOffset;
  rr.n = 0;
  rr.err = Error();
  return rr;
}

void MiddleDevice::recycleBatch(readResult&& rr) {
  std::lock_guard lk(freeMu_);
  if (freeBatches_.size() < kFreeBatches * readChs_.size()) freeBatches_.push_back(std::move(rr));
}

Result<int> MiddleDevice::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  return readFrom(-1, bufs, sizes, offset);
}

Result<int> MiddleDevice::ReadQueue(int queue, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    size_t offset) {
  if (queue < 0 || size_t(queue) >= readChs_.size())
    return base::KindErrorf(ErrorKind::kInvalid, "middle device has no queue %d", queue);
  return readFrom(queue, bufs, sizes, offset);
}

bool MiddleDevice::TakeLocked(ReadChannel& ch, bool takesInjected, Taken& out) {
  const bool batchReady = !ch.batches.empty();
  const bool injectReady = takesInjected && !ch.injected.empty();
  if (!batchReady && !injectReady) return false;
  // Neither has priority: alternate when both are ready.
  const bool inject = injectReady && (!batchReady || ch.preferInject);
  if (injectReady && batchReady) ch.preferInject = !ch.preferInject;
  if (inject) {
    out.injected = std::move(ch.injected.front());
    ch.injected.pop_front();
  } else {
    out.batch = std::move(ch.batches.front());
    ch.batches.pop_front();
  }
  return true;
}

MiddleDevice::Taken MiddleDevice::TakeFrom(int queue) {
  if (queue < 0) return TakeAny();
  ReadChannel& ch = *readChs_[size_t(queue)];
  // Injected packets go to one reader only (queue 0, or any-queue readers), so that they keep their
  // order as a flow's packets do.
  const bool takesInjected = queue == 0;
  Taken out;
  bool pumpWaits;
  {
    std::unique_lock lk(ch.mu);
    while (!queuesClosed_ && !TakeLocked(ch, takesInjected, out)) {
      ch.dataWaiters++;
      ch.data.wait(lk);
      ch.dataWaiters--;
    }
    pumpWaits = out.batch && ch.roomWaiters > 0;
  }
  if (pumpWaits) ch.room.notify_one();  // room for a waiting pump
  return out;
}

MiddleDevice::Taken MiddleDevice::TakeAny() {
  Taken out;
  const size_t n = readChs_.size();
  // One sweep over the channels from where the last any-reader stopped; true when it took something.
  auto sweep = [&] {
    const size_t first = nextAny_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; i++) {
      const size_t q = (first + i) % n;
      ReadChannel& ch = *readChs_[q];
      bool pumpWaits;
      {
        std::lock_guard lk(ch.mu);
        if (!TakeLocked(ch, q == 0, out)) continue;
        pumpWaits = out.batch && ch.roomWaiters > 0;
      }
      nextAny_.store((q + 1) % n, std::memory_order_relaxed);
      if (pumpWaits) ch.room.notify_one();
      return true;
    }
    return false;
  };
  for (;;) {
    if (queuesClosed_ || sweep()) return out;
    std::unique_lock lk(anyMu_);
    // Counted before the second look: a hand-over either comes before it (and the look finds it) or
    // sees the count and wakes us under anyMu_, which we hold until we wait.
    anyWaiters_++;
    if (!queuesClosed_ && !sweep()) anyCv_.wait(lk);
    anyWaiters_--;
    if (out.batch || out.injected) return out;
  }
}

void MiddleDevice::WakeReaders(ReadChannel& ch, bool readerWaits) {
  if (readerWaits) ch.data.notify_one();  // one batch or packet: one reader
  if (anyWaiters_ > 0) {
    { std::lock_guard lk(anyMu_); }  // orders the wake after a waiter's second look
    anyCv_.notify_all();
  }
}

Result<int> MiddleDevice::readFrom(int queue, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                   size_t offset) {
  for (;;) {
    if (closed_) {
      logger::Debug("MiddleDevice: Read returning io.EOF, device closed");
      return ErrEOF();
    }
    auto w = Current();
    if (!w) return ErrEOF();

    Taken t = TakeFrom(queue);
    if (t.injected) {
      std::vector<uint8_t>& pkt = *t.injected;
      if (bufs.empty() || sizes.empty()) return 0;
      if (offset > bufs[0].size() || pkt.size() > bufs[0].size() - offset) return 0;  // lost
      std::memcpy(bufs[0].data() + offset, pkt.data(), pkt.size());
      sizes[0] = pkt.size();
      return FilterOutbound(bufs, sizes, offset, 1);
    }
    if (!t.batch) return ErrEOF();  // the queues closed

    readResult& rr = *t.batch;
    if (rr.err) {
      if (!w->IsClosed()) {
        logger::Debug("MiddleDevice: Read returning error from pump: %v", rr.err);
        return rr.err;
      }
      RetryPause();  // the device was exchanged: its error is not ours
      continue;
    }
    int j = 0;
    size_t slots = std::min(bufs.size(), sizes.size());
    for (int i = 0; i < rr.n && static_cast<size_t>(j) < slots; i++) {
      size_t n = rr.sizes[i];
      if (n > kPumpBufferSize - rr.offset) continue;
      if (offset > bufs[j].size() || n > bufs[j].size() - offset) continue;  // dropped; the next takes the slot
      std::memcpy(bufs[j].data() + offset, rr.buf(size_t(i)) + rr.offset, n);
      sizes[j] = n;
      j++;
    }
    recycleBatch(std::move(rr));
    return FilterOutbound(bufs, sizes, offset, j);
  }
}

void MiddleDevice::InjectOutbound(std::vector<uint8_t> packet) {
  if (closed_) return;
  ReadChannel& ch = *readChs_[0];
  bool readerWaits;
  {
    std::lock_guard lk(ch.mu);
    if (queuesClosed_) {
      logger::Debug("MiddleDevice: InjectOutbound recovered from panic (channel closed)");
      return;
    }
    if (ch.injected.size() >= kInjectQueueCapacity) {
      logger::Debug("MiddleDevice: InjectOutbound dropping packet, channel full");
      return;
    }
    ch.injected.push_back(std::move(packet));
    readerWaits = ch.dataWaiters > 0;
  }
  WakeReaders(ch, readerWaits);
}

// ---------------------------------------------------------------------------------------------
// Inbound

Result<int> MiddleDevice::WriteThrough(std::span<const std::span<uint8_t>> bufs, size_t offset, bool filter) {
  while (!closed_) {
    auto w = Current();
    if (!w) break;
    std::span<const std::span<uint8_t>> out = bufs;
    std::vector<std::span<uint8_t>> passing;
    if (filter) {
      Pass pass(*this);
      bool dropped = false;
      for (size_t i = 0; i < bufs.size(); i++) {
        bool keep = bufs[i].size() > offset;
        if (keep) {
          auto pkt = bufs[i].subspan(offset);
          keep = !IsLeakedPathTestDatagram(pkt) && !pass.Consumed(pkt);
        }
        if (keep && dropped) passing.push_back(bufs[i]);
        if (!keep && !dropped) {  // the list is built only once something was dropped
          dropped = true;
          passing.assign(bufs.begin(), bufs.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (dropped) out = passing;
      if (out.empty()) return static_cast<int>(bufs.size());
    }
    auto r = w->Write(out, offset);
    if (r.ok()) return r;
    if (!w->IsClosed()) return r.error();
    RetryPause();  // exchanged under us: write to the new device
  }
  return ErrEOF();
}

Result<int> MiddleDevice::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  return WriteThrough(bufs, offset, true);
}

Result<int> MiddleDevice::WriteToTun(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  return WriteThrough(bufs, offset, false);
}

// ---------------------------------------------------------------------------------------------
// Properties and close

Result<int> MiddleDevice::MTU() {
  for (;;) {
    auto w = Current();
    if (!w) return ErrEOF();
    auto r = w->MTU();
    if (r.ok() || !w->IsClosed()) return r;
    RetryPause();
  }
}

Result<std::string> MiddleDevice::Name() {
  for (;;) {
    auto w = Current();
    if (!w) return ErrEOF();
    auto r = w->Name();
    if (r.ok() || !w->IsClosed()) return r;
    RetryPause();
  }
}

int MiddleDevice::BatchSize() {
  std::shared_ptr<closeAwareDevice> w;
  {
    std::shared_lock lk(mu_);
    if (closed_ || devices_.empty()) return 1;
    w = devices_.back();
  }
  return std::max(1, w->BatchSize());
}

Error MiddleDevice::Close() {
  if (closed_.exchange(true)) return {};
  std::vector<std::shared_ptr<closeAwareDevice>> devices;
  {
    std::lock_guard lk(mu_);
    devices.swap(devices_);
    cond_.notify_all();
  }
  logger::Debug("MiddleDevice: Closing %d devices", devices.size());
  Error last;
  for (auto& w : devices) {
    if (auto err = w->Close()) {
      logger::Debug("MiddleDevice: Error closing device: %v", err);
      last = err;
    }
  }
  queuesClosed_ = true;
  for (auto& ch : readChs_) {
    {
      // Under the channel's lock: a reader or pump that saw the queues open is waiting by now.
      std::lock_guard lk(ch->mu);
      ch->batches.clear();
      ch->injected.clear();
    }
    ch->data.notify_all();
    ch->room.notify_all();
  }
  { std::lock_guard lk(anyMu_); }
  anyCv_.notify_all();
  {
    std::lock_guard lk(evmu_);
    eventsClosed_ = true;
    evcv_.notify_all();
  }
  return last;
}

}  // namespace tavren::device
