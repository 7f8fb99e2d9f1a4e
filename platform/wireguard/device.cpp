/*
 * Runs a tunnel's lifecycle: its threads, its UDP bind, its peers and its identity. TUN reader and
 * event threads live from Start to Close, while receiver threads exist only as long as the bind is
 * open. Interface events drive Up and Down, which open or close the bind and start or stop the
 * peers under stateMu_. The peer map has its own lock, and the private key sits under the core's
 * identity_mu, taken before peersMu_ where both are held.
 */
#include "platform/wireguard/device.h"

#include <algorithm>
#include <cstring>

#include "platform/base/format.h"
#include "platform/wireguard/device_core.h"
#include "platform/wireguard/handshake.h"
#include "platform/wireguard/peer.h"
#include "platform/wireguard/receive.h"
#include "platform/wireguard/send.h"
#include "platform/wireguard/timer.h"

namespace tavren::wireguard {

// Uses the key's leading bytes as the hash, which suffices because Curve25519 public keys are
// already well spread.
size_t Device::KeyHash::operator()(const Key& k) const {
  size_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

std::shared_ptr<Device> Device::NewDevice(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind,
                                          Logger logger, async::Clock& clock, Timing timing) {
  // Must come first, as the other crypto functions assume it ran. Threads begin in Start, after
  // the constructor has finished, so none sees a half-built device.
  InitCrypto();
  std::shared_ptr<Device> d(new Device(std::move(tun), std::move(bind), std::move(logger), clock, timing));
  d->Start();
  return d;
}

Device::Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind, Logger logger, async::Clock& clock,
               Timing timing)
    : tun_(std::move(tun)),
      bind_(std::move(bind)),
      core_(std::make_unique<DeviceCore>(*bind_, std::move(logger), clock, timing)),
      gate_(std::make_shared<Gate>()),
      handshakes_(std::make_unique<HandshakeWorker>(*core_, [this](const Key& pk) { return LookupPeer(pk); })) {}

void Device::Start() {
  // A failed or non-positive MTU leaves the core's value unchanged.
  if (auto m = tun_->MTU(); m.ok() && *m > 0) core_->mtu = *m;
  const int queues = std::clamp(tun_->Queues(), 1, tun::kMaxQueues);
  for (int q = 0; q < queues; q++)
    tunReaders_.emplace_back([this, q](std::stop_token st) { Sender(*core_, *tun_, q).Run(st); });
  tunEvents_ = std::jthread([this](std::stop_token st) { RoutineTUNEvents(st); });
  handshakes_->Start();
}

Device::~Device() { Close(); }

bool Device::IsClosed() const { return core_->closed.load(); }
bool Device::IsUp() const { return core_->up.load(); }

Key Device::PublicKey() const {
  std::shared_lock g(core_->identity_mu);
  return core_->identity.public_key;
}

// ---- state ----

Error Device::Up() {
  std::lock_guard g(stateMu_);
  Error err;
  UpLocked(&err);
  return err;
}

void Device::UpLocked(Error* err) {
  if (core_->closed) {
    *err = Error::New("device closed", ErrorKind::kClosed);
    return;
  }
  // Already up counts as success: err stays empty and the peers are not started again.
  if (core_->up) return;
  core_->up = true;  // timers armed by the peers' start need it
  *err = BindUpdateLocked();
  if (*err) {
    core_->up = false;
    return;
  }
  // Peers start after the bind is open, so a first keepalive has a socket to leave by.
  for (auto& p : Peers()) {
    p->Start();
    if (p->PersistentKeepaliveInterval() > 0) p->SendKeepalive();
  }
  core_->Verbose("Interface state was Down, requested Up, now Up");
}

Error Device::Down() {
  std::lock_guard g(stateMu_);
  if (!core_->up) return Error();
  DownLocked();
  core_->Verbose("Interface state was Up, requested Down, now Down");
  return Error();
}

void Device::DownLocked() {
  core_->up = false;
  // Joins the receivers before the peers stop, so no receiver is running while they shut down.
  CloseBindLocked();
  for (auto& p : Peers()) p->Stop();
}

void Device::CloseBindLocked() {
  // Raised before the bind closes, so a receiver whose read ends because of it can already see the
  // flag. It is lowered only after every receiver has been joined.
  receiversStopping_ = true;
  Error err = bind_->Close();
  if (err) core_->Verbose(base::Sprintf("Bind close failed: %v", err));
  for (auto& t : receivers_)
    if (t.joinable()) t.join();
  receivers_.clear();
  receiversStopping_ = false;
  boundPort_ = 0;
}

Error Device::BindUpdateLocked() {
  // Closing first makes this a rebind when a bind is already open. If the device is down it ends
  // there, with success and nothing bound.
  CloseBindLocked();
  if (!core_->up) return Error();
  auto r = bind_->Open(listenPort_);
  if (!r.ok()) {
    return r.error();
  }
  boundPort_ = r->port;
  if (fwmark_ != 0) {
    if (Error e = bind_->SetMark(fwmark_); e) {
      // Undoes the Open above, so a failed mark leaves no socket behind.
      CloseBindLocked();
      return e;
    }
  }
  // One thread per receive function. The lambda copies fn because r is gone once this method
  // returns.
  for (auto& fn : r->fns)
    receivers_.emplace_back([this, fn] { Receiver(*core_, *handshakes_, *tun_, fn, receiversStopping_).Run(); });
  core_->Verbose(base::Sprintf("UDP bind has been updated"));
  return Error();
}

void Device::Close() {
  {
    std::lock_guard ig(ipcMu_);
    std::lock_guard g(stateMu_);
    // The exchange lets exactly one caller do the shutdown; a later one, such as the destructor
    // after an explicit Close, returns here.
    if (core_->closed.exchange(true)) return;
    core_->Verbose("Device closing");
    if (Error e = tun_->Close()) core_->Err(base::Sprintf("Failed to close TUN device: %v", e));
    DownLocked();
  }
  // From here on the locks are released: the event thread may be waiting for stateMu_ inside Up or
  // Down, and joining it with the lock held would deadlock.
  gate_->CloseAndWait();
  for (auto& t : tunReaders_) t.request_stop();
  tunEvents_.request_stop();
  handshakes_->Stop();
  // Close may be running on one of these threads, and a thread cannot join itself.
  for (auto& t : tunReaders_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  if (tunEvents_.joinable() && tunEvents_.get_id() != std::this_thread::get_id()) tunEvents_.join();
  RemoveAllPeers();
  core_->Verbose("Device closed");
}

void Device::RoutineTUNEvents(std::stop_token st) {
  while (!st.stop_requested()) {
    auto ev = tun_->NextEvent(st);
    if (!ev) return;
    if (*ev == tun::Event::kMTUUpdate) {
      if (auto m = tun_->MTU(); m.ok() && *m > 0) {
        core_->mtu = *m;
        core_->Verbose(base::Sprintf("MTU updated: %d", *m));
      }
    }
    if (*ev == tun::Event::kUp) {
      if (auto m = tun_->MTU(); m.ok() && *m > 0) core_->mtu = *m;
      core_->Verbose("Interface up requested");
      // An Up that loses the race with Close fails with "device closed", which is not worth
      // logging as an error.
      if (Error e = Up(); e && !core_->closed) core_->Err(base::Sprintf("Failed to bring up device: %v", e));
    }
    if (*ev == tun::Event::kDown) {
      core_->Verbose("Interface down requested");
      if (Error e = Down()) core_->Err(base::Sprintf("Failed to bring device down: %v", e));
    }
  }
}

// ---- peers ----

std::shared_ptr<Peer> Device::NewPeer(const Key& pk) {
  auto peer = Peer::New(*core_, gate_, pk);
  {
    // Held across both the key copy and the insertion. SetPrivateKey takes this lock exclusively,
    // so a new peer either reads the new key here or is already in the map when the key is handed
    // out.
    std::shared_lock sg(core_->identity_mu);
    peer->SetLocalPrivateKey(core_->has_identity ? &core_->identity.private_key : nullptr);
    std::unique_lock pg(peersMu_);
    peers_[pk] = peer;
  }
  // When the device is down, the peer waits for UpLocked to start it.
  if (core_->up) peer->Start();
  return peer;
}

std::shared_ptr<Peer> Device::LookupPeer(const Key& pk) {
  std::shared_lock g(peersMu_);
  auto it = peers_.find(pk);
  return it == peers_.end() ? nullptr : it->second;
}

// Returns a snapshot, so callers can work on peers without holding peersMu_, and a peer removed
// meanwhile stays alive until they finish.
std::vector<std::shared_ptr<Peer>> Device::Peers() {
  std::shared_lock g(peersMu_);
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(peers_.size());
  for (auto& [k, p] : peers_) out.push_back(p);
  return out;
}

void Device::RemovePeer(const Key& pk) {
  std::shared_ptr<Peer> peer;
  {
    std::unique_lock g(peersMu_);
    auto it = peers_.find(pk);
    if (it == peers_.end()) return;
    peer = it->second;
    peers_.erase(it);
  }
  // The peer is already out of the map; its allowed IPs go next, so neither lookup leads to it by
  // the time it stops.
  core_->allowed_ips.RemoveByPeer(peer.get());
  peer->Stop();
  peer->ZeroAndFlushAll();
}

void Device::RemoveAllPeers() {
  std::unordered_map<Key, std::shared_ptr<Peer>, KeyHash> peers;
  {
    std::unique_lock g(peersMu_);
    // Swapping empties the map in one step and lets the slower Stop calls run without peersMu_.
    peers.swap(peers_);
  }
  for (auto& [k, p] : peers) {
    core_->allowed_ips.RemoveByPeer(p.get());
    p->Stop();
    p->ZeroAndFlushAll();
  }
}

Error Device::SetPrivateKey(const Key& sk_in) {
  Key sk = sk_in;
  // An all-zero key means no identity. Clamping would set its last byte to 64 and turn it into a
  // usable key, so it is left alone.
  if (!IsZero(sk)) ClampPrivateKey(sk);
  std::unique_lock sg(core_->identity_mu);
  // Compared after clamping, so setting the same key again changes nothing and keeps current
  // sessions.
  if (Equal(core_->identity.private_key, sk) && core_->has_identity == !IsZero(sk)) return Error();
  Key pub{};
  if (!IsZero(sk)) pub = PublicKeyOf(sk);
  // A peer with our own new public key would be a dummy; drop it.
  if (!IsZero(sk) && LookupPeer(pub)) {
    sg.unlock();
    RemovePeer(pub);
    sg.lock();
  }
  core_->identity.private_key = sk;
  core_->identity.public_key = pub;
  core_->has_identity = !IsZero(sk);
  handshakes_->SetPublicKey(pub);
  auto peers = Peers();
  for (auto& p : peers) p->SetLocalPrivateKey(core_->has_identity ? &sk : nullptr);
  sg.unlock();
  // Keypairs in use were negotiated under the old identity, so they are expired once every peer
  // has the new key.
  for (auto& p : peers) p->ExpireCurrentKeypairs();
  return Error();
}

}  // namespace tavren::wireguard
