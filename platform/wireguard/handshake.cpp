/*
 * Takes handshake messages from a bounded queue and carries each through admission to its peer,
 * one at a time on one thread. Enqueue copies a well-sized message under mu_; Run takes it out,
 * judges the load and passes it to Handle. Initiations and responses must pass Admit before the
 * private key is copied out for them, while cookie replies go straight to the peer their index
 * names. An accepted initiation is answered with a response, an accepted response with a
 * keepalive.
 */
#include "platform/wireguard/handshake.h"

#include <cstring>

#include "platform/base/format.h"
#include "platform/wireguard/peer.h"

namespace tavren::wireguard {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

namespace {
// Gives 0 for an unknown type. Enqueue has already asked for 4 bytes, so no message can match 0
// and unknown types are dropped there.
size_t SizeOf(uint32_t type) {
  switch (type) {
    case kMessageInitiationType: return kMessageInitiationSize;
    case kMessageResponseType: return kMessageResponseSize;
    case kMessageCookieReplyType: return kMessageCookieReplySize;
    default: return 0;
  }
}
}  // namespace

HandshakeWorker::HandshakeWorker(DeviceCore& core, PeerLookup lookup)
    : core_(core), lookup_(std::move(lookup)), cookieChecker_(core.clock), rateLimiter_(core.clock, core.timing) {}

HandshakeWorker::~HandshakeWorker() { Stop(); }

void HandshakeWorker::Start() {
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

void HandshakeWorker::Stop() {
  thread_.request_stop();
  cv_.notify_all();
  // A thread never started is not joinable, so Stop before Start does nothing. The worker cannot
  // join itself, so there it only requests the stop.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void HandshakeWorker::Enqueue(std::span<const uint8_t> msg, const conn::Endpoint& src) {
  // The 4 bytes are checked first because the type is read from them. The exact size lets the copy
  // fit in Item and lets the handlers read fixed offsets without checks of their own.
  if (msg.size() < 4 || msg.size() != SizeOf(LoadLE32(msg.data()))) return;
  std::lock_guard g(mu_);
  if (queue_.size() >= core_.timing.HandshakeQueueSize) return;
  Item& item = queue_.emplace_back();
  std::memcpy(item.data.data(), msg.data(), msg.size());
  item.len = msg.size();
  item.src = src;
  cv_.notify_one();
}

void HandshakeWorker::Run(std::stop_token st) {
  for (;;) {
    Item item;
    size_t queued = 0;
    {
      std::unique_lock g(mu_);
      cv_.wait(g, st, [&] { return !queue_.empty(); });
      if (st.stop_requested()) return;
      // Counted before the pop, so the message being taken is included. With UnderLoadQueueSize at
      // 8, finding 8 queued starts the load period, and each later long queue extends it.
      queued = queue_.size();
      item = queue_.front();
      queue_.pop_front();
    }
    int64_t now = duration_cast<nanoseconds>(core_.clock.Now().time_since_epoch()).count();
    if (queued >= core_.timing.UnderLoadQueueSize)
      underLoadUntil_ = now + duration_cast<nanoseconds>(core_.timing.UnderLoadAfterTime).count();
    bool under_load = now < underLoadUntil_;
    if (!core_.up.load()) continue;
    Handle(item, under_load);
  }
}

void HandshakeWorker::Handle(const Item& item, bool under_load) {
  std::span<const uint8_t> msg(item.data.data(), item.len);
  uint32_t type = LoadLE32(msg.data());
  // A cookie reply carries no macs: it is good when it opens with the mac1 we last sent.
  if (type == kMessageCookieReplyType) {
    HandleCookieReply(msg);
    return;
  }
  if (!Admit(msg, item.src, under_load)) return;
  if (type == kMessageInitiationType) HandleInitiation(msg, item.src);
  if (type == kMessageResponseType) HandleResponse(msg, item.src);
}

bool HandshakeWorker::Admit(std::span<const uint8_t> msg, const conn::Endpoint& src, bool under_load) {
  if (!cookieChecker_.CheckMAC1(msg)) {
    core_.Verbose("Received packet with invalid mac1");
    return false;
  }
  if (!under_load) return true;
  auto src_bytes = src.DstToBytes();
  if (!cookieChecker_.CheckMAC2(msg, src_bytes)) {
    MessageCookieReply reply;
    // Initiation and response both carry their sender's index at offset 4; the reply is addressed
    // to it.
    cookieChecker_.CreateReply(msg, LoadLE32(msg.data() + 4), src_bytes, reply);
    std::span<const uint8_t> b(reply);
    (void)core_.bind.Send({&b, 1}, src);  // a lost cookie reply is recovered by the sender's retry
    return false;
  }
  // Reached only under load and with a valid mac2, so a forged source address cannot use up
  // another's allowance.
  return rateLimiter_.Allow(src);
}

void HandshakeWorker::HandleCookieReply(std::span<const uint8_t> msg) {
  MessageCookieReply reply;
  std::memcpy(reply.data(), msg.data(), reply.size());
  auto entry = core_.index.Lookup(LoadLE32(msg.data() + cookie_reply::kReceiver));
  if (!entry.peer) return;
  if (!entry.peer->ConsumeCookieReply(reply)) core_.Verbose(base::Sprintf("Could not decrypt invalid cookie response"));
}

void HandshakeWorker::HandleInitiation(std::span<const uint8_t> msg, const conn::Endpoint& src) {
  MessageInitiation m;
  std::memcpy(m.data(), msg.data(), m.size());
  Identity id;
  if (!core_.CopyIdentity(&id)) return;
  InitiationProgress p;
  bool ok = ConsumeInitiationStatic(id, m, p);
  Zero(id.private_key);
  if (!ok) {
    core_.Verbose(base::Sprintf("Received invalid initiation message from %s", src.DstToString()));
    return;
  }
  // The sender is unknown until its static key has been decrypted, so the initiation is consumed
  // in two steps with the peer lookup between them.
  auto peer = lookup_(p.remote_static);
  ok = peer && peer->IsRunning() && peer->ConsumeInitiation(m, p);
  Zero(p.chain_key);
  if (!ok) return;
  peer->ReceivedHandshake(src, msg.size());
  core_.Verbose(base::Sprintf("peer(%s) - Received handshake initiation", ShortKey(peer->PublicKey())));
  peer->SendHandshakeResponse();
}

void HandshakeWorker::HandleResponse(std::span<const uint8_t> msg, const conn::Endpoint& src) {
  MessageResponse m;
  std::memcpy(m.data(), msg.data(), m.size());
  uint32_t receiver = LoadLE32(msg.data() + response::kReceiver);
  auto entry = core_.index.Lookup(receiver);
  // Only an index naming a handshake in flight can be answered.
  if (!entry.peer || entry.keypair || !entry.peer->IsRunning()) return;
  Identity id;
  if (!core_.CopyIdentity(&id)) return;
  bool ok = entry.peer->ConsumeResponse(id, receiver, m, src);
  Zero(id.private_key);
  if (!ok) return;
  // entry keeps its shared_ptr for the rest of the function, so this reference stays valid even if
  // the index is deleted meanwhile.
  Peer& peer = *entry.peer;
  peer.ReceivedHandshake(src, msg.size());
  core_.Verbose(base::Sprintf("peer(%s) - Received handshake response", ShortKey(peer.PublicKey())));
  peer.TimersHandshakeComplete();
  peer.TimersSessionDerived();
  // Confirm the session at once: staged packets, or a keepalive.
  peer.SendKeepalive();
}

}  // namespace tavren::wireguard
