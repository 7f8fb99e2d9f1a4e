/*
 * Carries packets from one queue of the packet device to their peers. Run reads a batch into a
 * free slot, Route finds each packet's peer, and SealFor collects one peer's packets, numbers them
 * and notes the seal and send work in the slot. Submitting the slot passes it to SendSlot, which
 * seals in place and then sends; Run may touch it again only after Acquire. Packets that lack a
 * usable session go through StageAndSend instead.
 */
#include "platform/wireguard/send.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/base/format.h"
#include "platform/wireguard/peer.h"

namespace tavren::wireguard {

Sender::Sender(DeviceCore& core, tun::Device& device, int queue)
    : core_(core),
      device_(device),
      queue_(queue),
      batch_(size_t(std::max(1, device.BatchSize()))),
      slots_{std::make_unique<Slot>(batch_), std::make_unique<Slot>(batch_)},
      dest_(batch_),
      readSpans_(batch_),
      stage_(kSlots, [this](size_t i) { SendSlot(*slots_[i]); }) {
  order_.reserve(batch_);
}

void Sender::Run(std::stop_token st) {
  size_t cur = 0;
  int errors = 0;
  while (!st.stop_requested()) {
    stage_.Acquire(cur);
    Slot& slot = *slots_[cur];
    int n = Read(slot, &errors);
    if (n < 0) return;
    // The slot was not submitted, so the next round acquires it again at once; packets read while
    // the device is down are dropped here.
    if (n == 0 || !core_.up.load()) continue;
    int mtu = core_.mtu.load(std::memory_order_relaxed);
    slot.out.clear();
    slot.sends.clear();
    slot.seals.clear();
    Route(slot, n);
    // Seal per peer, keeping each peer's packets in order; the sends go out together after.
    for (int i = 0; i < n; i++)
      if (dest_[i]) SealFor(slot, i, n, mtu);
    if (!slot.sends.empty()) {
      stage_.Submit(cur, slot.out.size() < SendStage::kSmallBatch);
      cur = (cur + 1) % kSlots;
    }
  }
}

int Sender::Read(Slot& slot, int* errors) {
  for (size_t i = 0; i < batch_; i++)
    readSpans_[i] = slot.bufs[i].subspan(0, kMessageTransportHeaderSize + kMaxPacketSize);
  // The packet is placed behind room for the transport header, so adding the header and sealing
  // need no copy.
  auto r = device_.ReadQueue(queue_, readSpans_, slot.sizes, kMessageTransportHeaderSize);
  if (r.ok()) {
    *errors = 0;
    return *r;
  }
  bool closed = core_.closed.load();
  if (closed || r.error().Is(ErrorKind::kClosed)) {
    if (!closed) core_.Verbose(base::Sprintf("Routine: TUN reader - stopped: %v", r.error()));
    return -1;
  }
  // Logs failures 1, 101, 201 and so on of an unbroken row; a good read restarts the count.
  if (++*errors % 100 == 1) core_.Err(base::Sprintf("Failed to read packet from TUN device: %v", r.error()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

void Sender::Route(Slot& slot, int n) {
  for (int i = 0; i < n; i++) {
    dest_[i].reset();
    const uint8_t* pkt = slot.bufs[i].data() + kMessageTransportHeaderSize;
    size_t len = slot.sizes[i];
    if (len == 0 || len > kMaxPacketSize) continue;
    int version = pkt[0] >> 4;
    if (version == 4 && len >= 20) {
      dest_[i] = core_.allowed_ips.Lookup(pkt + 16, false);
    } else if (version == 6 && len >= 40) {
      dest_[i] = core_.allowed_ips.Lookup(pkt + 24, true);
    }
  }
}

void Sender::SealFor(Slot& slot, int first, int n, int mtu) {
  // Clearing the matched entries makes Run visit each peer once: with destinations A, B, A, the
  // first call takes packets 0 and 2, the second takes packet 1.
  std::shared_ptr<Peer> peer = dest_[first];
  order_.clear();
  for (int j = first; j < n; j++)
    if (dest_[j] == peer) {
      order_.push_back(size_t(j));
      if (j != first) dest_[j].reset();
    }
  dest_[first].reset();
  // The entries are cleared already, so returning here drops the packets.
  if (!peer->IsRunning()) return;
  if (!peer->GetEndpoint().valid()) return;  // nowhere to send it
  const Timing& t = core_.timing;
  auto kp = peer->CurrentKeypair();
  // Packets already staged are older than these, so these must queue behind them even when the
  // session is usable.
  if (!kp || !kp->CanSend(core_.clock.Now(), t) || peer->HasStaged()) {
    StageAndSend(*peer, slot);
    return;
  }
  const size_t begin = slot.out.size();
  for (size_t j : order_) {
    // Other Senders may number packets with the same keypair; the atomic add gives each packet its
    // own nonce.
    uint64_t nonce = kp->send_nonce.fetch_add(1, std::memory_order_relaxed);
    uint8_t* buf = slot.bufs[j].data();
    size_t len = slot.sizes[j];
    if (nonce >= t.RejectAfterMessages) {
      peer->StagePacket(buf + kMessageTransportHeaderSize, len);
      continue;
    }
    size_t padded = PaddedSize(len, mtu);
    // The buffer is reused, so the padding could otherwise carry bytes of an earlier packet.
    std::memset(buf + kMessageTransportHeaderSize + len, 0, padded - len);
    WriteTransportHeader(buf, kp->remote_index, nonce);
    slot.seals.push_back(SealJob{kp.get(), buf, padded, nonce});
    slot.out.emplace_back(buf, kMessageTransportHeaderSize + padded + kAEADTagSize);
  }
  // Nothing was added when every nonce was past the limit; then no timer may record a send.
  if (slot.out.size() > begin) {
    peer->TimersAnyAuthenticatedPacketTraversal();
    peer->TimersAnyAuthenticatedPacketSent();
    slot.sends.push_back(PeerSend{peer, kp, begin, slot.out.size()});
    peer->TimersDataSent();
  }
  auto now = core_.clock.Now();
  if (kp->WantsRekey(now, t)) peer->SendHandshakeInitiation(false);
  if (kp->send_nonce.load(std::memory_order_relaxed) >= t.RejectAfterMessages) {
    stage_.Drain();
    peer->SendStagedPackets();
  }
}

// Without a usable session the packets join the peer's staged ones, which go out directly (or wait for
// the handshake this starts): never ahead of earlier batches.
void Sender::StageAndSend(Peer& peer, Slot& slot) {
  stage_.Drain();
  for (size_t j : order_) peer.StagePacket(slot.bufs[j].data() + kMessageTransportHeaderSize, slot.sizes[j]);
  peer.SendStagedPackets();
}

void Sender::SendSlot(Slot& s) {
  core_.send_pool.ParallelFor(
      s.seals.size(),
      [&](size_t j) {
        const SealJob& job = s.seals[j];
        SealTransport(job.kp->send, job.nonce, job.buf, job.padded);
      },
      stage_.Behind());
  s.seals.clear();
  for (auto& ps : s.sends) {
    Error err = ps.peer->SendBuffers(std::span(s.out).subspan(ps.begin, ps.end - ps.begin));
    if (err)
      core_.Verbose(base::Sprintf("peer(%s) - Failed to send data packets: %v", ShortKey(ps.peer->PublicKey()), err));
  }
  s.sends.clear();  // the peers and keys are not kept alive by a sent batch
}

}  // namespace tavren::wireguard
