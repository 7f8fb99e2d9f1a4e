// The way out: reads batches of packets from one queue of the packet device, routes each to its peer
// by destination address, gives each peer's packets of the batch their nonces and headers in order,
// and hands the batch to a send stage, which seals it (the send pool shares the AEAD work) and gives
// it to the socket while this thread reads the next batch into a second slot. A single flow is one
// queue and one reader: splitting the reading from the sealing and sending lets it use two cores.
// Packets for a peer without a usable session are staged on the peer, which starts a handshake.
//
// Threads: one Sender per queue, used by one thread (Run), with its buffers and stage its own. Several
// Senders feed the same peers: everything shared is in the core and the peers, which lock themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/tun/device.h"
#include "platform/wireguard/device_core.h"
#include "platform/wireguard/keypair.h"
#include "platform/wireguard/send_stage.h"
#include "platform/wireguard/transport.h"

namespace tavren::wireguard {

class Sender {
 public:
  // Reads queue `queue` of the packet device.
  Sender(DeviceCore& core, tun::Device& device, int queue);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Reads and sends until the packet device is closed or stop is requested. The stage sends what was
  // submitted before Run returns.
  void Run(std::stop_token st);

 private:
  // One peer's packets of a batch: out[begin, end) of the batch's slot, sealed with kp.
  struct PeerSend {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> kp;
    size_t begin;
    size_t end;
  };
  struct SealJob {
    const Keypair* kp;  // kept alive by the batch's PeerSend
    uint8_t* buf;
    size_t padded;
    uint64_t nonce;
  };
  struct Slot {
    explicit Slot(size_t n) : bufs(n), sizes(n) {
      out.reserve(n);
      sends.reserve(n);
      seals.reserve(n);
    }
    AlignedBuffers bufs;
    std::vector<size_t> sizes;
    std::vector<std::span<const uint8_t>> out;
    std::vector<PeerSend> sends;
    std::vector<SealJob> seals;  // sealed by the stage before it sends
  };
  static constexpr size_t kSlots = 2;  // one being read and sealed, the other on its way to the socket

  // Reads into the slot; the packet count, or -1 when the device is gone.
  int Read(Slot& slot, int* errors);
  // dest_[i] = the peer that packet i goes to, by destination (none: dropped).
  void Route(Slot& slot, int n);
  // Readies the packets of the batch that go to dest_[first] for sealing, in order; the seals and
  // sends are queued on the slot.
  void SealFor(Slot& slot, int first, int n, int mtu);
  void StageAndSend(Peer& peer, Slot& slot);
  // The stage's step: seals the slot's packets, then sends them.
  void SendSlot(Slot& slot);

  DeviceCore& core_;
  tun::Device& device_;
  const int queue_;
  const size_t batch_;
  std::unique_ptr<Slot> slots_[kSlots];
  std::vector<std::shared_ptr<Peer>> dest_;
  std::vector<size_t> order_;
  std::vector<std::span<uint8_t>> readSpans_;
  SendStage stage_;  // last: its thread starts once the slots exist
};

}  // namespace tavren::wireguard
