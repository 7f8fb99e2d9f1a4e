/*
 * Takes batches of datagrams from one receive function and turns them into IP packets for the TUN
 * device. Run reads into a ring of slots and sorts each batch, passing handshake messages to the
 * worker and transport messages to the open stage. That stage decrypts in parallel, then accepts
 * in order of arrival and hands the survivors to the write stage. The packets stay in the slot's
 * own buffers throughout, so Run may fill a slot again only after both stages have let go of it.
 */
#include "platform/wireguard/receive.h"

#include <chrono>
#include <thread>

#include "platform/base/format.h"
#include "platform/wireguard/peer.h"

namespace tavren::wireguard {

Receiver::Receiver(DeviceCore& core, HandshakeWorker& handshakes, tun::Device& tun, conn::ReceiveFunc fn,
                   const std::atomic<bool>& stopping)
    : core_(core),
      handshakes_(handshakes),
      tun_(tun),
      fn_(std::move(fn)),
      stopping_(stopping),
      batch_(size_t(std::max(1, core.bind.BatchSize()))),
      slots_{std::make_unique<Slot>(batch_)},
      recvSpans_(batch_),
      writeStage_(kSlots,
                  [this](size_t i) {
                    auto w = tun_.Write(slots_[i]->deliver, kMessageTransportHeaderSize);
                    if (!w.ok() && !core_.closed.load())
                      core_.Err(base::Sprintf("Failed to write packets to TUN device: %v", w.error()));
                  }),
      openStage_(kSlots, [this](size_t i) { OpenAndAccept(i); }) {}

void Receiver::Run() {
  size_t cur = 0;
  int errors = 0;
  for (;;) {
    // Free once both stages are done with it (the open stage hands it to the write stage first).
    openStage_.Acquire(cur);
    writeStage_.Acquire(cur);
    // The other slots come with the first batches that need them: a receiver that never gets one
    // (the idle sockets of an address family nobody uses) keeps one.
    if (!slots_[cur]) slots_[cur] = std::make_unique<Slot>(batch_);
    Slot& slot = *slots_[cur];
    int n = Receive(slot, &errors);
    if (n < 0) return;
    Classify(slot, n);
    // With nothing submitted, cur does not move and the same slot takes the next batch.
    if (slot.transport.empty()) continue;
    openStage_.Submit(cur, slot.transport.size() < SendStage::kSmallBatch);
    cur = (cur + 1) % kSlots;
  }
}

int Receiver::Receive(Slot& slot, int* errors) {
  for (size_t i = 0; i < batch_; i++) recvSpans_[i] = slot.bufs[i].subspan(0, kMaxPacketSize);
  auto r = fn_(recvSpans_, slot.sizes, slot.eps);
  if (r.ok()) {
    *errors = 0;
    return *r;
  }
  if (r.error().Is(ErrorKind::kClosed) || stopping_.load() || core_.closed.load()) return -1;
  // Logs the 1st, 101st, 201st failure in a row. The pause grows from 1 ms to 10 ms after ten
  // failures, so a broken socket does not spin the thread.
  if (++*errors % 100 == 1) core_.Verbose(base::Sprintf("Failed to receive packet: %v", r.error()));
  std::this_thread::sleep_for(std::chrono::milliseconds(*errors > 10 ? 10 : 1));
  return 0;
}

void Receiver::Classify(Slot& slot, int n) {
  slot.transport.clear();
  auto now = core_.clock.Now();
  for (int i = 0; i < n; i++) {
    slot.peer[i].reset();
    slot.keypair[i].reset();
    const uint8_t* pkt = slot.bufs[i].data();
    size_t len = slot.sizes[i];
    if (len < 4) continue;
    uint32_t type = LoadLE32(pkt);
    if (HandshakeWorker::Handles(type)) {
      handshakes_.Enqueue({pkt, len}, slot.eps[i]);
      continue;
    }
    if (type != kMessageTransportType || len < kMessageTransportSize) continue;
    auto entry = core_.index.Lookup(LoadLE32(pkt + 4));
    // An index may belong to a handshake that has no keypair yet; such messages are dropped.
    if (!entry.keypair || !entry.keypair->CanReceive(now, core_.timing)) continue;
    slot.peer[i] = std::move(entry.peer);
    slot.keypair[i] = std::move(entry.keypair);
    slot.transport.push_back(size_t(i));
  }
}

void Receiver::OpenAndAccept(size_t i) {
  Slot& slot = *slots_[i];
  slot.deliver.clear();
  OpenAll(slot);
  Accept(slot);
  if (!slot.deliver.empty()) writeStage_.Submit(i, slot.deliver.size() < SendStage::kSmallBatch);
}

// Decrypts in place. Each task touches only its own packet and result, so the order of the tasks
// does not matter; the order of arrival counts again in Accept.
void Receiver::OpenAll(Slot& slot) {
  core_.recv_pool.ParallelFor(
      slot.transport.size(),
      [&](size_t j) {
        size_t i = slot.transport[j];
        uint8_t* pkt = slot.bufs[i].data();
        uint8_t* body = pkt + kMessageTransportHeaderSize;
        slot.opened[i] = Open(slot.keypair[i]->receive, LoadLE64(pkt + 8),
                              {body, slot.sizes[i] - kMessageTransportHeaderSize}, {}, body);
      },
      openStage_.Behind());
}

void Receiver::Accept(Slot& slot) {
  for (size_t i : slot.transport) {
    if (!slot.opened[i]) continue;
    uint8_t* pkt = slot.bufs[i].data();
    size_t len = slot.sizes[i];
    std::shared_ptr<Peer>& peer = slot.peer[i];
    std::shared_ptr<Keypair>& kp = slot.keypair[i];
    {
      // The counter is checked only after the message has opened, or a forged one could advance
      // the replay window. The lock is there because other receivers may accept messages for the
      // same keypair.
      std::lock_guard g(kp->replay_mu);
      if (!kp->replay.ValidateCounter(LoadLE64(pkt + 8), core_.timing.RejectAfterMessages)) continue;
    }
    // Consecutive messages from one peer form a run, and EndRun updates its endpoint and timers
    // once for all of them.
    if (peer != runPeer_) EndRun(slot);
    runPeer_ = peer;
    runSrc_ = i;
    peer->ReceivedTransport(kp, slot.eps[i], len);
    const uint8_t* body = pkt + kMessageTransportHeaderSize;
    size_t plen = len - kMessageTransportHeaderSize - kAEADTagSize;
    if (plen == 0) {
      if (core_.verbose())
        core_.Verbose(base::Sprintf("peer(%s) - Receiving keepalive packet", ShortKey(peer->PublicKey())));
      continue;
    }
    // Set before the inner packet is checked, so a packet refused below still counts as data
    // received for the keepalive timer.
    runData_ = true;
    size_t ip_len = InnerPacketLength(body, plen, peer.get());
    if (ip_len == 0) continue;
    slot.deliver.emplace_back(pkt, kMessageTransportHeaderSize + ip_len);
  }
  EndRun(slot);
}

// Returns the length of the IP packet without the padding, or 0 to refuse it; len must not be 0. A
// 61-byte IPv4 packet padded to 64 gives 61, while IPv6 states its payload only, so 40 is added
// for the header. The source address must belong to the peer whose keys opened the message, or one
// peer could send in another's name.
size_t Receiver::InnerPacketLength(const uint8_t* body, size_t len, const Peer* peer) const {
  int version = body[0] >> 4;
  size_t ip_len = 0;
  const Peer* owner = nullptr;
  if (version == 4 && len >= 20) {
    ip_len = size_t(body[2]) << 8 | body[3];
    if (ip_len < 20 || ip_len > len) return 0;
    owner = core_.allowed_ips.LookupRaw(body + 12, false);
  } else if (version == 6 && len >= 40) {
    ip_len = (size_t(body[4]) << 8 | body[5]) + 40;
    if (ip_len > len) return 0;
    owner = core_.allowed_ips.LookupRaw(body + 8, true);
  } else {
    return 0;
  }
  return owner == peer ? ip_len : 0;
}

// Does nothing when no run is open. The endpoint comes from the last accepted message of the run,
// and the reset keeps the receiver from holding the peer between batches.
void Receiver::EndRun(const Slot& slot) {
  if (!runPeer_) return;
  runPeer_->SetEndpointFromPacket(slot.eps[runSrc_]);
  runPeer_->TimersAnyAuthenticatedPacketTraversal();
  runPeer_->TimersAnyAuthenticatedPacketReceived();
  if (runData_) runPeer_->TimersDataReceived();
  runPeer_.reset();
  runData_ = false;
}

}  // namespace tavren::wireguard
