// The way in: receives batches of datagrams from one receive function of the binding. Handshake
// messages go to the handshake worker's queue; transport messages are matched to their keypair
// through the index table, opened in place (the receive pool shares the AEAD work), checked against
// the replay window and the sender's allowed IPs, and written to the packet device on a stage of
// their own while the next batch is received and opened in the other slot. Roaming and the timers are
// updated once per run of messages from one peer.
//
// Threads: one Receiver per receive function, used by one thread (Run), with its buffers and stage its
// own. Several Receivers feed the same peers: everything shared is in the core, the handshake worker
// and the peers, which lock themselves.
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
    explicit Slot(size_t n) : bufs(n) { deliver.reserve(n); }
    AlignedBuffers bufs;
    std::vector<std::span<uint8_t>> deliver;  // opened packets for the packet device, header in front
  };
  static constexpr size_t kSlots = 2;  // one being received and opened, the other on its way to the TUN

  // Receives into the slot; the datagram count, or -1 when the binding is gone.
  int Receive(Slot& slot, int* errors);
  // Handshake messages to the worker; transport messages matched to their peer and keypair (in
  // transport_ for the next passes).
  void Classify(Slot& slot, int n);
  // Authenticates and decrypts the transport messages in place; opened_[i] tells which did.
  void OpenAll(Slot& slot);
  // In arrival order: replay window, session confirmation, inner checks; delivers to the slot.
  void Accept(Slot& slot);
  // The inner packet's length when it is a whole IPv4 or IPv6 packet from the peer's allowed IPs; 0
  // otherwise.
  size_t InnerPacketLength(const uint8_t* body, size_t len, const Peer* peer) const;
  // Roaming and timers for the run of messages from run_peer_ that just ended.
  void EndRun();

  DeviceCore& core_;
  HandshakeWorker& handshakes_;
  tun::Device& tun_;
  const conn::ReceiveFunc fn_;
  const std::atomic<bool>& stopping_;
  const size_t batch_;
  std::unique_ptr<Slot> slots_[kSlots];
  std::vector<size_t> sizes_;
  std::vector<conn::Endpoint> eps_;
  std::vector<std::span<uint8_t>> recv_spans_;
  std::vector<std::shared_ptr<Peer>> peer_;
  std::vector<std::shared_ptr<Keypair>> keypair_;
  std::vector<size_t> transport_;  // indices of the batch's transport messages
  std::vector<char> opened_;
  // The run of messages from one peer in Accept.
  std::shared_ptr<Peer> run_peer_;
  bool run_data_ = false;
  size_t run_src_ = 0;
  SendStage stage_;  // last: its thread starts once the slots exist
};

}  // namespace tavren::wireguard
