/*
 * Runs the WireGuard session with one remote peer: handshakes yield keypairs, outgoing packets
 * wait in a queue until a keypair can seal them, and timers drive retries, keepalives and key
 * removal. SendStagedPackets seals with current_ or falls back to SendHandshakeInitiation, and the
 * message that confirms a new keypair in ReceivedTransport sends the queue again. Sending and
 * receiving report to the Timers methods, which arm or cancel the timers; their Expired methods
 * lead back to sending or drop the keys. handshakeMu_ comes before keypairsMu_, so several methods
 * close one scope before opening the next.
 */
#include "platform/wireguard/peer.h"

#include <cstring>

#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/wireguard/transport.h"

namespace tavren::wireguard {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

namespace {
int64_t Nanos(async::TimePoint t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }
int64_t Nanos(async::Duration d) { return duration_cast<nanoseconds>(d).count(); }
}  // namespace

std::string ShortKey(const Key& k) { return base::Base64Encode(k).substr(0, 8); }

// ---- life cycle and configuration ----

std::shared_ptr<Peer> Peer::New(DeviceCore& core, std::shared_ptr<Gate> gate, const Key& public_key) {
  auto peer = std::make_shared<Peer>(core, std::move(gate), public_key);
  // Not done in the constructor, because weak_from_this yields an empty pointer until a shared_ptr
  // owns the peer, and the callbacks would then have nothing to lock.
  peer->InitTimers();
  return peer;
}

Peer::Peer(DeviceCore& core, std::shared_ptr<Gate> gate, const Key& pk)
    : core_(core), gate_(std::move(gate)), publicKey_(pk), cookieGenerator_(core.clock) {
  cookieGenerator_.Init(pk);
  handshake_.remote_static = pk;
}

Peer::~Peer() {
  for (PeerTimer* t :
       {&retransmitHandshake_, &sendKeepalive_, &newHandshake_, &zeroKeyMaterial_, &persistentKeepalive_})
    t->Shutdown();
}

void Peer::InitTimers() {
  // The callbacks hold a weak pointer, so an armed timer does not keep the peer alive. While a
  // callback runs, p does, and with it the timer behind tp.
  std::weak_ptr<Peer> wp = weak_from_this();
  auto bind = [this, wp](PeerTimer& t, void (Peer::*expired)()) {
    PeerTimer* tp = &t;
    t.Init(&core_.clock, [wp, tp, expired] {
      auto p = wp.lock();
      if (!p) return;
      // A successful Enter needs its Exit, so nothing between them may return early. running_ is
      // read again because a callback may already be under way when Stop deletes the timers.
      if (!p->gate_->Enter()) return;
      if (tp->TakeDue() && p->running_.load()) ((*p).*expired)();
      p->gate_->Exit();
    });
  };
  bind(retransmitHandshake_, &Peer::ExpiredRetransmitHandshake);
  bind(sendKeepalive_, &Peer::ExpiredSendKeepalive);
  bind(newHandshake_, &Peer::ExpiredNewHandshake);
  bind(zeroKeyMaterial_, &Peer::ExpiredZeroKeyMaterial);
  bind(persistentKeepalive_, &Peer::ExpiredPersistentKeepalive);
}

// Backdates the last initiation so that the interval test in SendHandshakeInitiation passes at
// once. With a RekeyTimeout of 5 s and the clock at 100 s it stores 94 s, and 100 - 94 = 6 is not
// below 5.
void Peer::AllowImmediateInitiation() {
  lastSentHandshake_.store(Nanos(core_.clock.Now()) - Nanos(core_.timing.RekeyTimeout + std::chrono::seconds(1)));
}

void Peer::Start() {
  if (running_.load()) return;
  {
    std::lock_guard g(handshakeMu_);
    // Allow an initiation at once after a restart.
    AllowImmediateInitiation();
  }
  handshakeAttempts_ = 0;
  needAnotherKeepalive_ = false;
  sentLastminuteHandshake_ = false;
  running_ = true;
}

void Peer::Stop() {
  // The exchange lets one of several callers do the teardown. running_ drops before the timers are
  // deleted, so that TimersActive refuses to arm them again.
  if (!running_.exchange(false)) return;
  for (PeerTimer* t :
       {&retransmitHandshake_, &sendKeepalive_, &newHandshake_, &zeroKeyMaterial_, &persistentKeepalive_})
    t->Del();
  ZeroAndFlushAll();
}

void Peer::DropHandshakeIndexLocked() {
  if (handshake_.local_index != 0) core_.index.Delete(handshake_.local_index);
  handshake_.local_index = 0;
}

// Forgets every keypair and the handshake in progress, with their receive indices.
void Peer::ZeroKeys() {
  // The block ends before handshakeMu_ is taken, since the lock order forbids taking that one
  // while holding keypairsMu_.
  std::shared_ptr<Keypair> p, c, n;
  {
    std::lock_guard g(keypairsMu_);
    p = std::move(previous_);
    c = std::move(current_);
    n = std::move(next_);
  }
  for (auto* kp : {&p, &c, &n})
    if (*kp) core_.index.Delete((*kp)->local_index);
  std::lock_guard g(handshakeMu_);
  DropHandshakeIndexLocked();
  handshake_.Clear();
}

void Peer::ZeroAndFlushAll() {
  ZeroKeys();
  FlushStaged();
}

void Peer::SetLocalPrivateKey(const Key* private_key) {
  std::lock_guard g(handshakeMu_);
  if (private_key == nullptr || !DH(*private_key, publicKey_, &handshake_.precomputed_static_static))
    Zero(handshake_.precomputed_static_static);
}

// Moves the send counters to the limit instead of dropping the keypairs: SendStagedPackets then
// draws nonces it may not use and seals nothing, while the receive indices stay in the table for
// messages already on their way.
void Peer::ExpireCurrentKeypairs() {
  {
    std::lock_guard g(handshakeMu_);
    DropHandshakeIndexLocked();
    handshake_.Clear();
  }
  AllowImmediateInitiation();
  std::lock_guard g(keypairsMu_);
  if (current_) current_->send_nonce.store(core_.timing.RejectAfterMessages);
  if (next_) next_->send_nonce.store(core_.timing.RejectAfterMessages);
}

void Peer::SetPresharedKey(const Key& psk) {
  std::lock_guard g(handshakeMu_);
  handshake_.preshared_key = psk;
}

Key Peer::PresharedKey() {
  std::lock_guard g(handshakeMu_);
  return handshake_.preshared_key;
}

void Peer::SetEndpoint(const conn::Endpoint& ep) {
  std::lock_guard g(endpointMu_);
  endpoint_ = ep;
}

conn::Endpoint Peer::GetEndpoint() {
  std::lock_guard g(endpointMu_);
  return endpoint_;
}

// The comparison covers the socket address alone, so a packet from the known address leaves the
// stored endpoint untouched.
void Peer::SetEndpointFromPacket(const conn::Endpoint& ep) {
  if (!ep.valid()) return;
  std::lock_guard g(endpointMu_);
  if (endpoint_.sa_len() == ep.sa_len() && std::memcmp(endpoint_.sa(), ep.sa(), ep.sa_len()) == 0) return;
  endpoint_ = ep;
}

Peer::Stats Peer::GetStats() const { return Stats{rxBytes_.load(), txBytes_.load(), lastHandshakeNs_.load()}; }

// ---- handshakes ----

bool Peer::ConsumeInitiation(const MessageInitiation& m, InitiationProgress& p) {
  std::lock_guard g(handshakeMu_);
  Timestamp ts{};
  if (!ConsumeInitiationTimestamp(handshake_, m, p, ts)) return false;
  // TAI64N is big-endian, so comparing bytes compares times. An equal timestamp is refused too, as
  // a repeated message carries the same one.
  if (std::memcmp(ts.data(), handshake_.last_timestamp.data(), ts.size()) <= 0) {
    core_.Verbose(base::Sprintf("peer(%s) - Dropping replayed or old initiation", ShortKey(publicKey_)));
    return false;
  }
  auto now = core_.clock.Now();
  // hasLastInitiation_ keeps the first initiation from being measured against the zero time point.
  // Both records move on only past both checks, so a refused initiation does not delay the next
  // one allowed.
  if (hasLastInitiation_ && now - lastInitiationConsumption_ < core_.timing.HandshakeInitiationRate) return false;
  handshake_.last_timestamp = ts;
  lastInitiationConsumption_ = now;
  hasLastInitiation_ = true;
  DropHandshakeIndexLocked();
  handshake_.chain_key = p.chain_key;
  handshake_.hash = p.hash;
  handshake_.remote_ephemeral = p.remote_ephemeral;
  handshake_.remote_index = LoadLE32(m.data() + initiation::kSender);
  handshake_.stage = HandshakeStage::kInitiationConsumed;
  return true;
}

bool Peer::ConsumeResponse(const Identity& local, uint32_t receiver, const MessageResponse& m,
                           const conn::Endpoint& src) {
  std::lock_guard g(handshakeMu_);
  if (handshake_.local_index != receiver) return false;
  // The qualifier is needed: inside the class the plain name finds this method, not the free
  // function.
  if (!wireguard::ConsumeResponse(local, handshake_, m)) {
    core_.Verbose(base::Sprintf("Received invalid response message from %s", src.DstToString()));
    return false;
  }
  BeginSymmetricSession(true);
  return true;
}

void Peer::ReceivedHandshake(const conn::Endpoint& src, size_t len) {
  SetEndpointFromPacket(src);
  rxBytes_.fetch_add(len, std::memory_order_relaxed);
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketReceived();
}

// Limits initiations to one per RekeyTimeout unless AllowImmediateInitiation has backdated the
// last. A call that is not a retry resets the attempt count even when the message is then
// suppressed, so fresh traffic renews the retry budget.
void Peer::SendHandshakeInitiation(bool is_retry) {
  if (!is_retry) handshakeAttempts_ = 0;
  int64_t now = Nanos(core_.clock.Now());
  int64_t last = lastSentHandshake_.load();
  if (now - last < Nanos(core_.timing.RekeyTimeout)) return;
  // Of several threads that read the same last value, one wins the exchange and sends.
  if (!lastSentHandshake_.compare_exchange_strong(last, now)) return;

  MessageInitiation msg{};
  {
    Identity id;
    if (!core_.CopyIdentity(&id)) return;
    std::lock_guard g(handshakeMu_);
    DropHandshakeIndexLocked();
    uint32_t index = core_.index.NewHandshake(shared_from_this());
    Key eph = GeneratePrivateKey();
    Timestamp ts = TAI64N(core_.clock.WallNow());
    bool ok = CreateInitiation(id, handshake_, eph, ts, index, msg);
    Zero(eph);
    Zero(id.private_key);
    if (!ok) {
      core_.index.Delete(index);
      handshake_.Clear();
      core_.Verbose(base::Sprintf("peer(%s) - Failed to create initiation message", ShortKey(publicKey_)));
      return;
    }
  }
  core_.Verbose(base::Sprintf("peer(%s) - Sending handshake initiation", ShortKey(publicKey_)));
  cookieGenerator_.AddMacs(msg);
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  std::span<const uint8_t> b(msg);
  Error err = SendBuffers({&b, 1});
  if (err)
    core_.Verbose(base::Sprintf("peer(%s) - Failed to send handshake initiation: %v", ShortKey(publicKey_), err));
  // Armed even when the send failed, so that ExpiredRetransmitHandshake tries again.
  TimersHandshakeInitiated();
}

void Peer::SendHandshakeResponse() {
  lastSentHandshake_.store(Nanos(core_.clock.Now()));
  MessageResponse msg{};
  {
    std::lock_guard g(handshakeMu_);
    uint32_t index = core_.index.NewHandshake(shared_from_this());
    Key eph = GeneratePrivateKey();
    bool ok = CreateResponse(handshake_, eph, index, msg);
    Zero(eph);
    if (!ok) {
      core_.index.Delete(index);
      core_.Verbose(base::Sprintf("peer(%s) - Failed to create response message", ShortKey(publicKey_)));
      return;
    }
    // Still under the lock that covered CreateResponse, or another handshake could replace the
    // chain key before the transport keys are derived from it.
    BeginSymmetricSession(false);
  }
  cookieGenerator_.AddMacs(msg);
  TimersSessionDerived();
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  std::span<const uint8_t> b(msg);
  Error err = SendBuffers({&b, 1});
  if (err) core_.Verbose(base::Sprintf("peer(%s) - Failed to send handshake response: %v", ShortKey(publicKey_), err));
}

// ---- keys ----

void Peer::BeginSymmetricSession(bool initiator) {
  auto kp = std::make_shared<Keypair>();
  DeriveTransportKeys(handshake_.chain_key, initiator, kp->send, kp->receive);
  kp->created = core_.clock.Now();
  kp->is_initiator = initiator;
  kp->local_index = handshake_.local_index;
  kp->remote_index = handshake_.remote_index;
  core_.index.SetKeypair(kp->local_index, shared_from_this(), kp);
  handshake_.Clear();

  std::vector<uint32_t> drop;
  {
    std::lock_guard g(keypairsMu_);
    if (initiator) {
      // An unconfirmed next_ is newer than current_, so it is the one kept as previous_. With
      // slots P, C, N and a new K the result is previous N, current K, and P and C lose their
      // indices; without N it is previous C, current K, and only P goes.
      if (next_) {
        if (previous_) drop.push_back(previous_->local_index);
        previous_ = std::move(next_);
        next_.reset();
        if (current_) drop.push_back(current_->local_index);
      } else {
        if (previous_) drop.push_back(previous_->local_index);
        previous_ = std::move(current_);
      }
      current_ = kp;
    } else {
      if (next_) drop.push_back(next_->local_index);
      next_ = kp;
      if (previous_) drop.push_back(previous_->local_index);
      previous_.reset();
    }
  }
  for (uint32_t i : drop) core_.index.Delete(i);
}

// Only the first message under next_ passes the test; it shifts P, C, N to C, N, empty and drops
// the index of P. Later messages find the keypair in another slot and return false.
bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp) {
  uint32_t drop = 0;
  {
    std::lock_guard g(keypairsMu_);
    if (next_ != kp) return false;
    if (previous_) drop = previous_->local_index;
    previous_ = std::move(current_);
    current_ = std::move(next_);
    next_.reset();
  }
  if (drop) core_.index.Delete(drop);
  return true;
}

std::shared_ptr<Keypair> Peer::CurrentKeypair() {
  std::lock_guard g(keypairsMu_);
  return current_;
}

// ---- data ----

void Peer::ReceivedTransport(const std::shared_ptr<Keypair>& kp, const conn::Endpoint& src, size_t len) {
  rxBytes_.fetch_add(len, std::memory_order_relaxed);
  if (ReceivedWithKeypair(kp)) {
    SetEndpointFromPacket(src);
    TimersHandshakeComplete();
    SendStagedPackets();
  }
  const Timing& t = core_.timing;
  // Only the initiator renews, so the two sides do not both start a handshake. With WireGuard's
  // usual 180, 10 and 5 seconds this begins at a key age of 165 s, and the flag keeps later
  // messages from repeating it until a handshake completes.
  if (kp->is_initiator && !sentLastminuteHandshake_.load() &&
      core_.clock.Now() - kp->created >= t.RejectAfterTime - t.KeepaliveTimeout - t.RekeyTimeout) {
    sentLastminuteHandshake_ = true;
    SendHandshakeInitiation(false);
  }
}

Error Peer::SendBuffers(std::span<const std::span<const uint8_t>> bufs) {
  conn::Endpoint ep = GetEndpoint();
  if (!ep.valid()) return Error::New("no known endpoint for peer", ErrorKind::kNotFound);
  Error err = core_.bind.Send(bufs, ep);
  if (!err) {
    uint64_t n = 0;
    for (auto& b : bufs) n += b.size();
    txBytes_.fetch_add(n, std::memory_order_relaxed);
  }
  return err;
}

bool Peer::HasStaged() {
  std::lock_guard g(stagedMu_);
  return !staged_.empty();
}

void Peer::StagePacket(const uint8_t* pkt, size_t len) {
  std::lock_guard g(stagedMu_);
  if (staged_.size() >= core_.timing.MaxStagedPackets) staged_.pop_front();
  staged_.emplace_back(pkt, pkt + len);
}

void Peer::FlushStaged() {
  std::lock_guard g(stagedMu_);
  staged_.clear();
}

void Peer::SendKeepalive() {
  {
    std::lock_guard g(stagedMu_);
    // An empty entry is a keepalive. None is added when packets already wait, as sending those
    // serves the same purpose.
    if (staged_.empty() && running_.load()) staged_.emplace_back();
  }
  SendStagedPackets();
}

void Peer::SendStagedPackets() {
  std::deque<std::vector<uint8_t>> pkts;
  {
    std::lock_guard g(stagedMu_);
    if (staged_.empty()) return;
    auto kp = CurrentKeypair();
    // Without a session that can carry them they stay staged.
    if (kp && kp->CanSend(core_.clock.Now(), core_.timing)) pkts.swap(staged_);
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
  const auto& t = core_.timing;
  int mtu = core_.mtu.load(std::memory_order_relaxed);
  std::vector<std::vector<uint8_t>> out;
  out.reserve(pkts.size());
  bool data = false;
  for (auto& p : pkts) {
    // The atomic increment gives each packet its own nonce even when several threads send at once.
    // The last usable one is RejectAfterMessages - 1; packets that draw a higher one go back to
    // the queue for the next session.
    uint64_t nonce = kp->send_nonce.fetch_add(1);
    if (nonce >= t.RejectAfterMessages) {
      StagePacket(p.data(), p.size());
      continue;
    }
    size_t padded = PaddedSize(p.size(), mtu);
    std::vector<uint8_t> buf(kMessageTransportHeaderSize + padded + kAEADTagSize, 0);
    WriteTransportHeader(buf.data(), kp->remote_index, nonce);
    if (!p.empty()) std::memcpy(buf.data() + kMessageTransportHeaderSize, p.data(), p.size());
    SealTransport(kp->send, nonce, buf.data(), padded);
    // Keepalives are not data: the peer owes them no answer, so they must not start the wait in
    // TimersDataSent.
    if (!p.empty()) data = true;
    out.push_back(std::move(buf));
  }
  if (out.empty()) return;
  std::vector<std::span<const uint8_t>> spans(out.begin(), out.end());
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  Error err = SendBuffers(spans);
  if (err) core_.Verbose(base::Sprintf("peer(%s) - Failed to send data packets: %v", ShortKey(publicKey_), err));
  if (data) TimersDataSent();
  if (kp->WantsRekey(core_.clock.Now(), t)) SendHandshakeInitiation(false);
}

// ---- timers ----

bool Peer::TimersActive() const { return running_.load() && core_.up.load(); }

async::Duration Peer::Jitter() {
  auto max = core_.timing.RekeyTimeoutJitterMax.count();
  if (max <= 0) return async::Duration(0);
  return async::Duration(static_cast<int64_t>(RandomU32() % static_cast<uint64_t>(max)));
}

void Peer::TimersHandshakeInitiated() {
  if (TimersActive()) retransmitHandshake_.Mod(core_.timing.RekeyTimeout + Jitter());
}

void Peer::TimersHandshakeComplete() {
  if (TimersActive()) retransmitHandshake_.Del();
  handshakeAttempts_ = 0;
  sentLastminuteHandshake_ = false;
  lastHandshakeNs_.store(duration_cast<nanoseconds>(core_.clock.WallNow().time_since_epoch()).count());
}

void Peer::TimersSessionDerived() {
  if (TimersActive()) zeroKeyMaterial_.Mod(core_.timing.RejectAfterTime * 3);
}

// A pending timer is left alone, so the wait runs from the first unanswered data packet. With
// timeouts of 10 s and 5 s, data sent at 0 s and 8 s leads to a handshake at 15 s plus jitter,
// unless an authenticated packet arrives earlier and deletes the timer.
void Peer::TimersDataSent() {
  if (TimersActive() && !newHandshake_.Pending())
    newHandshake_.Mod(core_.timing.KeepaliveTimeout + core_.timing.RekeyTimeout + Jitter());
}

// Sending anything cancels the keepalive armed here. More data while it is armed asks for a second
// round: with a timeout of 10 s, data at 0 s and 4 s gives keepalives at 10 s and 20 s if we send
// nothing else.
void Peer::TimersDataReceived() {
  if (!TimersActive()) return;
  if (!sendKeepalive_.Pending()) sendKeepalive_.Mod(core_.timing.KeepaliveTimeout);
  else needAnotherKeepalive_ = true;
}

void Peer::TimersAnyAuthenticatedPacketSent() {
  if (TimersActive()) sendKeepalive_.Del();
}

void Peer::TimersAnyAuthenticatedPacketReceived() {
  if (TimersActive()) newHandshake_.Del();
}

// Traffic in either direction pushes the persistent keepalive out by a full interval, so it fires
// only on an idle path. An interval of 0 turns it off.
void Peer::TimersAnyAuthenticatedPacketTraversal() {
  uint32_t interval = persistentKeepaliveInterval_.load();
  if (interval > 0 && TimersActive()) persistentKeepalive_.Mod(std::chrono::seconds(interval));
}

void Peer::ExpiredRetransmitHandshake() {
  const Timing& t = core_.timing;
  // The first initiation leaves the count at 0, and MaxTimerHandshakes + 1 retries pass this test.
  // With a limit of 2, expiries at counts 0, 1 and 2 retry and the one at 3 gives up after 4
  // initiations, the limit + 2 of the log line.
  if (handshakeAttempts_.load() > t.MaxTimerHandshakes) {
    core_.Verbose(base::Sprintf("peer(%s) - Handshake did not complete after %d attempts, giving up",
                                ShortKey(publicKey_), t.MaxTimerHandshakes + 2));
    if (TimersActive()) sendKeepalive_.Del();
    FlushStaged();
    if (TimersActive() && !zeroKeyMaterial_.Pending()) zeroKeyMaterial_.Mod(t.RejectAfterTime * 3);
    return;
  }
  handshakeAttempts_++;
  core_.Verbose(base::Sprintf(
      "peer(%s) - Handshake did not complete after %d seconds, retrying (try %d)", ShortKey(publicKey_),
      std::chrono::duration_cast<std::chrono::seconds>(t.RekeyTimeout).count(), handshakeAttempts_.load() + 1));
  // Forget the cached source address: the path may have changed.
  SendHandshakeInitiation(true);
}

void Peer::ExpiredSendKeepalive() {
  SendKeepalive();
  // Armed after the send, because sending deletes this same timer through
  // TimersAnyAuthenticatedPacketSent.
  if (needAnotherKeepalive_.exchange(false) && TimersActive()) sendKeepalive_.Mod(core_.timing.KeepaliveTimeout);
}

void Peer::ExpiredNewHandshake() {
  const Timing& t = core_.timing;
  core_.Verbose(base::Sprintf(
      "peer(%s) - Retrying handshake because we stopped hearing back after %d seconds", ShortKey(publicKey_),
      std::chrono::duration_cast<std::chrono::seconds>(t.KeepaliveTimeout + t.RekeyTimeout).count()));
  SendHandshakeInitiation(false);
}

void Peer::ExpiredZeroKeyMaterial() {
  core_.Verbose(base::Sprintf(
      "peer(%s) - Removing all keys, since we haven't received a new one in %d seconds", ShortKey(publicKey_),
      std::chrono::duration_cast<std::chrono::seconds>(core_.timing.RejectAfterTime * 3).count()));
  ZeroKeys();
}

void Peer::ExpiredPersistentKeepalive() {
  // The interval may have been set to 0 since the timer was armed. The message sent arms the next
  // round through TimersAnyAuthenticatedPacketTraversal.
  if (persistentKeepaliveInterval_.load() > 0) SendKeepalive();
}

}  // namespace tavren::wireguard
