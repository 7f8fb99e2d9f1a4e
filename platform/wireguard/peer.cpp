#include "platform/wireguard/peer.h"

#include <cstring>

#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/wireguard/device.h"

namespace tavren::wireguard {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// ---- PeerTimer ----

// The clock timer is armed only when the expiry moves earlier; moving it later (the common case:
// keepalive and handshake timers pushed on every batch) and deleting it touch nothing but this
// object. An early firing re-arms itself for the remaining time.
void PeerTimer::Mod(async::Duration d) {
  std::lock_guard g(mu_);
  if (!clock_) return;
  pending_ = true;
  due_ = clock_->Now() + d;
  if (armed_ && armed_at_ <= due_) return;
  armed_ = true;
  armed_at_ = due_;
  if (timer_) {
    timer_->Reset(d);
  } else {
    auto fire = fire_;
    timer_ = clock_->AfterFunc(d, [fire] { fire(); });
  }
}

void PeerTimer::Del() {
  std::lock_guard g(mu_);
  pending_ = false;
}

bool PeerTimer::Pending() {
  std::lock_guard g(mu_);
  return pending_;
}

void PeerTimer::Shutdown() {
  std::lock_guard g(mu_);
  pending_ = false;
  armed_ = false;
  if (timer_) timer_->Stop();
  timer_.reset();
  clock_ = nullptr;
}

bool PeerTimer::TakeDue() {
  std::lock_guard g(mu_);
  armed_ = false;
  if (!pending_ || clock_ == nullptr) return false;
  auto now = clock_->Now();
  if (now < due_) {
    armed_ = true;
    armed_at_ = due_;
    if (timer_) timer_->Reset(due_ - now);
    return false;
  }
  pending_ = false;
  return true;
}

// ---- Peer ----

Peer::Peer(Device* d, std::shared_ptr<Gate> g, const Key& pk)
    : device(d), gate(std::move(g)), public_key(pk), cookie_generator(d->clock()) {
  cookie_generator.Init(pk);
  handshake.remote_static = pk;
}

Peer::~Peer() {
  for (PeerTimer* t : {&retransmit_handshake, &send_keepalive, &new_handshake, &zero_key_material,
                       &persistent_keepalive})
    t->Shutdown();
}

void Peer::InitTimers() {
  std::weak_ptr<Peer> wp = weak_from_this();
  auto bind = [this, wp](PeerTimer& t, void (Peer::*expired)()) {
    PeerTimer* tp = &t;
    t.Init(&device->clock(), [wp, tp, expired] {
      auto p = wp.lock();
      if (!p) return;
      if (!p->gate->Enter()) return;
      if (tp->TakeDue() && p->running.load()) ((*p).*expired)();
      p->gate->Exit();
    });
  };
  bind(retransmit_handshake, &Peer::ExpiredRetransmitHandshake);
  bind(send_keepalive, &Peer::ExpiredSendKeepalive);
  bind(new_handshake, &Peer::ExpiredNewHandshake);
  bind(zero_key_material, &Peer::ExpiredZeroKeyMaterial);
  bind(persistent_keepalive, &Peer::ExpiredPersistentKeepalive);
}

bool Peer::TimersActive() const { return running.load() && device->IsUp(); }

async::Duration Peer::Jitter() {
  auto max = device->timing().RekeyTimeoutJitterMax.count();
  if (max <= 0) return async::Duration(0);
  return async::Duration(static_cast<int64_t>(RandomU32() % static_cast<uint64_t>(max)));
}

void Peer::Start() {
  if (running.load()) return;
  {
    std::lock_guard g(handshake_mu);
    // Allow an initiation at once after a restart.
    last_sent_handshake.store(duration_cast<nanoseconds>(device->clock().Now().time_since_epoch()).count() -
                              duration_cast<nanoseconds>(device->timing().RekeyTimeout + std::chrono::seconds(1))
                                  .count());
  }
  handshake_attempts = 0;
  need_another_keepalive = false;
  sent_lastminute_handshake = false;
  running = true;
}

void Peer::Stop() {
  if (!running.exchange(false)) return;
  for (PeerTimer* t : {&retransmit_handshake, &send_keepalive, &new_handshake, &zero_key_material,
                       &persistent_keepalive})
    t->Del();
  ZeroAndFlushAll();
}

// Forgets every keypair and the handshake in progress, with their receive indices.
void Peer::ZeroKeys() {
  std::shared_ptr<Keypair> p, c, n;
  {
    std::lock_guard g(keypairs_mu);
    p = std::move(previous);
    c = std::move(current);
    n = std::move(next);
  }
  for (auto* kp : {&p, &c, &n})
    if (*kp) device->DeleteIndex((*kp)->local_index);
  std::lock_guard g(handshake_mu);
  if (handshake.local_index != 0) device->DeleteIndex(handshake.local_index);
  handshake.Clear();
}

void Peer::ZeroAndFlushAll() {
  ZeroKeys();
  FlushStaged();
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::lock_guard g(handshake_mu);
    if (handshake.local_index != 0) device->DeleteIndex(handshake.local_index);
    handshake.Clear();
  }
  last_sent_handshake.store(duration_cast<nanoseconds>(device->clock().Now().time_since_epoch()).count() -
                            duration_cast<nanoseconds>(device->timing().RekeyTimeout + std::chrono::seconds(1)).count());
  std::lock_guard g(keypairs_mu);
  if (current) current->send_nonce.store(device->timing().RejectAfterMessages);
  if (next) next->send_nonce.store(device->timing().RejectAfterMessages);
}

conn::Endpoint Peer::GetEndpoint() {
  std::lock_guard g(endpoint_mu);
  return endpoint;
}

void Peer::SetEndpointFromPacket(const conn::Endpoint& ep) {
  if (!ep.valid()) return;
  std::lock_guard g(endpoint_mu);
  if (endpoint.sa_len() == ep.sa_len() && std::memcmp(endpoint.sa(), ep.sa(), ep.sa_len()) == 0) return;
  endpoint = ep;
}

Error Peer::SendBuffers(std::span<const std::span<const uint8_t>> bufs) {
  conn::Endpoint ep = GetEndpoint();
  if (!ep.valid()) return Error::New("no known endpoint for peer", ErrorKind::kNotFound);
  Error err = device->bind().Send(bufs, ep);
  if (!err) {
    uint64_t n = 0;
    for (auto& b : bufs) n += b.size();
    tx_bytes.fetch_add(n, std::memory_order_relaxed);
  }
  return err;
}

void Peer::SendHandshakeInitiation(bool is_retry) {
  if (!is_retry) handshake_attempts = 0;
  auto& clock = device->clock();
  int64_t now = duration_cast<nanoseconds>(clock.Now().time_since_epoch()).count();
  int64_t last = last_sent_handshake.load();
  if (now - last < duration_cast<nanoseconds>(device->timing().RekeyTimeout).count()) return;
  if (!last_sent_handshake.compare_exchange_strong(last, now)) return;

  MessageInitiation msg{};
  {
    Identity id;
    if (!device->IdentityLocked(&id)) return;
    std::lock_guard g(handshake_mu);
    if (handshake.local_index != 0) device->DeleteIndex(handshake.local_index);
    handshake.local_index = 0;
    uint32_t index = device->NewHandshakeIndex(shared_from_this());
    Key eph = GeneratePrivateKey();
    Timestamp ts = TAI64N(clock.WallNow());
    bool ok = CreateInitiation(id, handshake, eph, ts, index, msg);
    Zero(eph);
    Zero(id.private_key);
    if (!ok) {
      device->DeleteIndex(index);
      handshake.Clear();
      device->Verbose(base::Sprintf("peer(%s) - Failed to create initiation message",
                                    base::Base64Encode(public_key).substr(0, 8)));
      return;
    }
  }
  device->Verbose(base::Sprintf("peer(%s) - Sending handshake initiation", base::Base64Encode(public_key).substr(0, 8)));
  cookie_generator.AddMacs(msg);
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  std::span<const uint8_t> b(msg);
  Error err = SendBuffers({&b, 1});
  if (err)
    device->Verbose(base::Sprintf("peer(%s) - Failed to send handshake initiation: %v",
                                  base::Base64Encode(public_key).substr(0, 8), err));
  TimersHandshakeInitiated();
}

void Peer::SendHandshakeResponse() {
  auto& clock = device->clock();
  last_sent_handshake.store(duration_cast<nanoseconds>(clock.Now().time_since_epoch()).count());
  MessageResponse msg{};
  {
    std::lock_guard g(handshake_mu);
    uint32_t index = device->NewHandshakeIndex(shared_from_this());
    Key eph = GeneratePrivateKey();
    bool ok = CreateResponse(handshake, eph, index, msg);
    Zero(eph);
    if (!ok) {
      device->DeleteIndex(index);
      device->Verbose(base::Sprintf("peer(%s) - Failed to create response message",
                                    base::Base64Encode(public_key).substr(0, 8)));
      return;
    }
    BeginSymmetricSession(false);
  }
  cookie_generator.AddMacs(msg);
  TimersSessionDerived();
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  std::span<const uint8_t> b(msg);
  Error err = SendBuffers({&b, 1});
  if (err)
    device->Verbose(base::Sprintf("peer(%s) - Failed to send handshake response: %v",
                                  base::Base64Encode(public_key).substr(0, 8), err));
}

void Peer::BeginSymmetricSession(bool initiator) {
  auto kp = std::make_shared<Keypair>();
  DeriveTransportKeys(handshake.chain_key, initiator, kp->send, kp->receive);
  kp->created = device->clock().Now();
  kp->is_initiator = initiator;
  kp->local_index = handshake.local_index;
  kp->remote_index = handshake.remote_index;
  device->SetIndexKeypair(kp->local_index, shared_from_this(), kp);
  handshake.Clear();

  std::vector<uint32_t> drop;
  {
    std::lock_guard g(keypairs_mu);
    if (initiator) {
      if (next) {
        if (previous) drop.push_back(previous->local_index);
        previous = std::move(next);
        next.reset();
        if (current) drop.push_back(current->local_index);
      } else {
        if (previous) drop.push_back(previous->local_index);
        previous = std::move(current);
      }
      current = kp;
    } else {
      if (next) drop.push_back(next->local_index);
      next = kp;
      if (previous) drop.push_back(previous->local_index);
      previous.reset();
    }
  }
  for (uint32_t i : drop) device->DeleteIndex(i);
}

bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp) {
  uint32_t drop = 0;
  {
    std::lock_guard g(keypairs_mu);
    if (next != kp) return false;
    if (previous) drop = previous->local_index;
    previous = std::move(current);
    current = std::move(next);
    next.reset();
  }
  if (drop) device->DeleteIndex(drop);
  return true;
}

std::shared_ptr<Keypair> Peer::CurrentKeypair() {
  std::lock_guard g(keypairs_mu);
  return current;
}

void Peer::StagePacket(const uint8_t* pkt, size_t len) {
  std::lock_guard g(staged_mu);
  if (staged.size() >= device->timing().MaxStagedPackets) staged.pop_front();
  staged.emplace_back(pkt, pkt + len);
}

void Peer::FlushStaged() {
  std::lock_guard g(staged_mu);
  staged.clear();
}

void Peer::SendKeepalive() {
  {
    std::lock_guard g(staged_mu);
    if (staged.empty() && running.load()) staged.emplace_back();
  }
  SendStagedPackets();
}

namespace {
size_t PaddedSize(size_t len, int mtu) {
  size_t padded = (len + 15) & ~size_t(15);
  if (mtu > 0 && padded > size_t(mtu)) padded = len > size_t(mtu) ? len : size_t(mtu);
  return padded;
}
}  // namespace

void Peer::SendStagedPackets() {
  std::deque<std::vector<uint8_t>> pkts;
  {
    std::lock_guard g(staged_mu);
    if (staged.empty()) return;
    auto kp = CurrentKeypair();
    const auto& t = device->timing();
    if (!kp || device->clock().Now() - kp->created >= t.RejectAfterTime ||
        kp->send_nonce.load() >= t.RejectAfterMessages) {
      // keep them staged
      pkts.clear();
    } else {
      pkts.swap(staged);
    }
  }
  if (pkts.empty()) {
    SendHandshakeInitiation(false);
    return;
  }
  auto kp = CurrentKeypair();
  if (!kp) {
    SendHandshakeInitiation(false);
    return;
  }
  const auto& t = device->timing();
  int mtu = device->mtu();
  std::vector<std::vector<uint8_t>> out;
  out.reserve(pkts.size());
  bool data = false;
  for (auto& p : pkts) {
    uint64_t nonce = kp->send_nonce.fetch_add(1);
    if (nonce >= t.RejectAfterMessages) {
      StagePacket(p.data(), p.size());
      continue;
    }
    size_t padded = PaddedSize(p.size(), mtu);
    std::vector<uint8_t> buf(kMessageTransportHeaderSize + padded + kAEADTagSize, 0);
    StoreLE32(buf.data(), kMessageTransportType);
    StoreLE32(buf.data() + 4, kp->remote_index);
    StoreLE64(buf.data() + 8, nonce);
    if (!p.empty()) std::memcpy(buf.data() + kMessageTransportHeaderSize, p.data(), p.size());
    Seal(kp->send, nonce, {buf.data() + kMessageTransportHeaderSize, padded}, {},
         buf.data() + kMessageTransportHeaderSize);
    if (!p.empty()) data = true;
    out.push_back(std::move(buf));
  }
  if (out.empty()) return;
  std::vector<std::span<const uint8_t>> spans(out.begin(), out.end());
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  Error err = SendBuffers(spans);
  if (err)
    device->Verbose(base::Sprintf("peer(%s) - Failed to send data packets: %v",
                                  base::Base64Encode(public_key).substr(0, 8), err));
  if (data) TimersDataSent();
  uint64_t nonce = kp->send_nonce.load();
  if (nonce > t.RekeyAfterMessages || (kp->is_initiator && device->clock().Now() - kp->created >= t.RekeyAfterTime))
    SendHandshakeInitiation(false);
}

// ---- timers ----

void Peer::TimersHandshakeInitiated() {
  if (TimersActive()) retransmit_handshake.Mod(device->timing().RekeyTimeout + Jitter());
}

void Peer::TimersHandshakeComplete() {
  if (TimersActive()) retransmit_handshake.Del();
  handshake_attempts = 0;
  sent_lastminute_handshake = false;
  last_handshake_ns.store(duration_cast<nanoseconds>(device->clock().WallNow().time_since_epoch()).count());
}

void Peer::TimersSessionDerived() {
  if (TimersActive()) zero_key_material.Mod(device->timing().RejectAfterTime * 3);
}

void Peer::TimersDataSent() {
  if (TimersActive() && !new_handshake.Pending())
    new_handshake.Mod(device->timing().KeepaliveTimeout + device->timing().RekeyTimeout + Jitter());
}

void Peer::TimersDataReceived() {
  if (!TimersActive()) return;
  if (!send_keepalive.Pending())
    send_keepalive.Mod(device->timing().KeepaliveTimeout);
  else
    need_another_keepalive = true;
}

void Peer::TimersAnyAuthenticatedPacketSent() {
  if (TimersActive()) send_keepalive.Del();
}

void Peer::TimersAnyAuthenticatedPacketReceived() {
  if (TimersActive()) new_handshake.Del();
}

void Peer::TimersAnyAuthenticatedPacketTraversal() {
  uint32_t interval = persistent_keepalive_interval.load();
  if (interval > 0 && TimersActive()) persistent_keepalive.Mod(std::chrono::seconds(interval));
}

void Peer::ExpiredRetransmitHandshake() {
  if (handshake_attempts.load() > device->timing().MaxTimerHandshakes) {
    device->Verbose(base::Sprintf("peer(%s) - Handshake did not complete after %d attempts, giving up",
                                  base::Base64Encode(public_key).substr(0, 8), device->timing().MaxTimerHandshakes + 2));
    if (TimersActive()) send_keepalive.Del();
    FlushStaged();
    if (TimersActive() && !zero_key_material.Pending()) zero_key_material.Mod(device->timing().RejectAfterTime * 3);
    return;
  }
  handshake_attempts++;
  device->Verbose(base::Sprintf("peer(%s) - Handshake did not complete after %d seconds, retrying (try %d)",
                                base::Base64Encode(public_key).substr(0, 8),
                                std::chrono::duration_cast<std::chrono::seconds>(device->timing().RekeyTimeout).count(),
                                handshake_attempts.load() + 1));
  // Forget the cached source address: the path may have changed.
  SendHandshakeInitiation(true);
}

void Peer::ExpiredSendKeepalive() {
  SendKeepalive();
  if (need_another_keepalive.exchange(false) && TimersActive())
    send_keepalive.Mod(device->timing().KeepaliveTimeout);
}

void Peer::ExpiredNewHandshake() {
  device->Verbose(base::Sprintf("peer(%s) - Retrying handshake because we stopped hearing back after %d seconds",
                                base::Base64Encode(public_key).substr(0, 8),
                                std::chrono::duration_cast<std::chrono::seconds>(device->timing().KeepaliveTimeout +
                                                                                 device->timing().RekeyTimeout)
                                    .count()));
  SendHandshakeInitiation(false);
}

void Peer::ExpiredZeroKeyMaterial() {
  device->Verbose(base::Sprintf("peer(%s) - Removing all keys, since we haven't received a new one in %d seconds",
                                base::Base64Encode(public_key).substr(0, 8),
                                std::chrono::duration_cast<std::chrono::seconds>(device->timing().RejectAfterTime * 3)
                                    .count()));
  ZeroKeys();
}

void Peer::ExpiredPersistentKeepalive() {
  if (persistent_keepalive_interval.load() > 0) SendKeepalive();
}

}  // namespace tavren::wireguard
