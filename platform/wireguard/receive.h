// The way in: receives batches of datagrams from one receive function of the binding. Handshake
// messages go to the handshake worker's queue; transport messages are matched to their keypair
// through the index table, opened in place (the receive pool shares the AEAD work), checked against
// the replay window and the sender's allowed IPs, and written to the packet device. Roaming and the
// timers are updated once per run of messages from one peer.
//
// All datagrams from one peer come in through one receive function, so for a busy peer this is the
// narrowest point of the device. It is a pipeline of three threads, each with a batch of its own in
// a slot: the receiving thread takes batch k+2 from the socket and sorts it, the open stage opens and
// checks batch k+1, the write stage writes batch k to the packet device. Batches pass the stages in
// the order received, so the packets of every flow keep their order.
//
// Threads: one Receiver per receive function; Run on one thread, the two stages on threads of their
// own. A slot's contents belong to the thread whose step holds it (the stages hand them over under
// their locks). Several Receivers feed the same peers: everything shared is in the core, the handshake
// worker and the peers, which lock themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "platform/tun/device.h"
#include "platform/wireguard/conn.h"
#include "platform/wireguard/device_core.h"
#include "platform/wireguard/handshake.h"
#include "platform/wireguard/keypair.h"
#include "platform/wireguard/send_stage.h"
#include "platform/wireguard/transport.h"

namespace tavren::wireguard {

class Receiver {
 public:
  // Run returns once fn reports the binding closed, or fails while `stopping` or the device is closed.
  Receiver(DeviceCore& core, HandshakeWorker& handshakes, tun::Device& tun, conn::ReceiveFunc fn,
           const std::atomic<bool>& stopping);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  void Run();

 private:
  struct Slot {
    explicit Slot(size_t n) : bufs(n), sizes(n), eps(n), peer(n), keypair(n), opened(n) {
      transport.reserve(n);
      deliver.reserve(n);
    }
    AlignedBuffers bufs;
    std::vector<size_t> sizes;
    std::vector<conn::Endpoint> eps;
    std::vector<std::shared_ptr<Peer>> peer;
    std::vector<std::shared_ptr<Keypair>> keypair;
    std::vector<size_t> transport;  // indices of the batch's transport messages
    std::vector<char> opened;
    std::vector<std::span<uint8_t>> deliver;  // opened packets for the packet device, header in front
  };
  // One being received, one being opened, one on its way to the packet device.
  static constexpr size_t kSlots = 3;

  // Receives into the slot; the datagram count, or -1 when the binding is gone.
  int Receive(Slot& slot, int* errors);
  // Handshake messages to the worker; transport messages matched to their peer and keypair (in
  // slot.transport for the next steps).
  void Classify(Slot& slot, int n);
  // The open stage's step: opens and checks the slot's transport messages, then hands what is to be
  // delivered to the write stage.
  void OpenAndAccept(size_t slot);
  // Authenticates and decrypts the transport messages in place; slot.opened[i] tells which did.
  void OpenAll(Slot& slot);
  // In arrival order: replay window, session confirmation, inner checks; delivers to the slot.
  void Accept(Slot& slot);
  // The inner packet's length when it is a whole IPv4 or IPv6 packet from the peer's allowed IPs; 0
  // otherwise.
  size_t InnerPacketLength(const uint8_t* body, size_t len, const Peer* peer) const;
  // Roaming and timers for the run of messages from runPeer_ that just ended.
  void EndRun(const Slot& slot);

  DeviceCore& core_;
  HandshakeWorker& handshakes_;
  tun::Device& tun_;
  const conn::ReceiveFunc fn_;
  const std::atomic<bool>& stopping_;
  const size_t batch_;
  std::unique_ptr<Slot> slots_[kSlots];        // made by the receiving thread when first used
  std::vector<std::span<uint8_t>> recvSpans_;  // the receiving thread's
  // The run of messages from one peer in Accept (the open stage's).
  std::shared_ptr<Peer> runPeer_;
  bool runData_ = false;
  size_t runSrc_ = 0;
  // Last, and in this order: their threads start once the slots exist, and the open stage, which
  // feeds the write stage, is stopped first.
  SendStage writeStage_;
  SendStage openStage_;
};

}  // namespace tavren::wireguard
