#include "platform/wireguard/device.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/wireguard/peer.h"
#include "platform/wireguard/send_stage.h"

namespace tavren::wireguard {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

namespace {
// Largest datagram or packet the data path handles, with room for the transport header in front and
// padding plus tag behind.
constexpr size_t kMaxPacketSize = 65535;
constexpr size_t kBufferSize = kMaxPacketSize + kMessageTransportHeaderSize + 2 * kAEADTagSize;

std::string ShortKey(const Key& k) { return base::Base64Encode(k).substr(0, 8); }

// Batches smaller than this leave from the thread that made them when nothing is in flight: sparse
// traffic keeps its latency, bulk traffic gets the overlap.
constexpr size_t kSmallBatch = 8;

size_t PaddedSize(size_t len, int mtu) {
  size_t padded = (len + 15) & ~size_t(15);
  if (mtu > 0 && padded > size_t(mtu)) padded = len > size_t(mtu) ? len : size_t(mtu);
  return padded;
}

// One anonymous mapping per batch of buffers: pages are committed only when a packet first touches
// them, so an idle device holds little memory however large the largest packet may be.
struct AlignedBuffers {
  explicit AlignedBuffers(size_t n) : spans(n) {
    size_t stride = (kBufferSize + 63) & ~size_t(63);
    size = stride * n;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < n; i++) spans[i] = std::span<uint8_t>(base + i * stride, kBufferSize);
  }
  ~AlignedBuffers() { ::munmap(base, size); }
  AlignedBuffers(const AlignedBuffers&) = delete;
  AlignedBuffers& operator=(const AlignedBuffers&) = delete;
  uint8_t* base = nullptr;
  size_t size = 0;
  std::vector<std::span<uint8_t>> spans;
};
}  // namespace

std::shared_ptr<Device> Device::NewDevice(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind,
                                          Logger logger, async::Clock& clock, Timing timing) {
  InitCrypto();
  std::shared_ptr<Device> d(new Device(std::move(tun), std::move(bind), std::move(logger), clock, timing));
  d->self_ = d;
  d->Start();
  return d;
}

Device::Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind, Logger logger,
               async::Clock& clock, Timing timing)
    : tun_(std::move(tun)),
      bind_(std::move(bind)),
      log_(std::move(logger)),
      clock_(clock),
      timing_(timing),
      cookie_checker_(clock),
      gate_(std::make_shared<Gate>()) {
  // A few helpers per direction share the AEAD work of large batches.
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  size_t helpers = std::min<size_t>(2, cores > 2 ? (cores - 2) / 2 : 0);
  send_pool_ = std::make_unique<CryptoPool>(helpers);
  recv_pool_ = std::make_unique<CryptoPool>(helpers);
}

void Device::Start() {
  if (auto m = tun_->MTU(); m.ok() && *m > 0) mtu_ = *m;
  tun_reader_ = std::jthread([this](std::stop_token st) { RoutineReadFromTUN(st); });
  tun_events_ = std::jthread([this](std::stop_token st) { RoutineTUNEvents(st); });
  handshake_worker_ = std::jthread([this](std::stop_token st) { RoutineHandshake(st); });
}

Device::~Device() { Close(); }

Key Device::PublicKey() const {
  std::shared_lock g(static_mu_);
  return identity_.public_key;
}

bool Device::IdentityLocked(Identity* out) {
  std::shared_lock g(static_mu_);
  if (!has_identity_) return false;
  *out = identity_;
  return true;
}

// ---- state ----

Error Device::Up() {
  std::lock_guard g(state_mu_);
  Error err;
  UpLocked(&err);
  return err;
}

void Device::UpLocked(Error* err) {
  if (closed_) {
    *err = Error::New("device closed", ErrorKind::kClosed);
    return;
  }
  if (up_) return;
  up_ = true;  // timers armed by the peers' start need it
  *err = BindUpdateLocked();
  if (*err) {
    up_ = false;
    return;
  }
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock pg(peers_mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  for (auto& p : peers) {
    p->Start();
    if (p->persistent_keepalive_interval.load() > 0) p->SendKeepalive();
  }
  Verbose("Interface state was Down, requested Up, now Up");
}

Error Device::Down() {
  std::lock_guard g(state_mu_);
  if (!up_) return Error();
  DownLocked();
  Verbose("Interface state was Up, requested Down, now Down");
  return Error();
}

void Device::DownLocked() {
  up_ = false;
  CloseBindLocked();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock pg(peers_mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  for (auto& p : peers) p->Stop();
}

void Device::CloseBindLocked() {
  receivers_stopping_ = true;
  Error err = bind_->Close();
  if (err) Verbose(base::Sprintf("Bind close failed: %v", err));
  for (auto& t : receivers_)
    if (t.joinable()) t.join();
  receivers_.clear();
  receivers_stopping_ = false;
  bound_port_ = 0;
}

Error Device::BindUpdateLocked() {
  CloseBindLocked();
  if (!up_) return Error();
  auto r = bind_->Open(listen_port_);
  if (!r.ok()) {
    return r.error();
  }
  bound_port_ = r->port;
  if (fwmark_ != 0) {
    if (Error e = bind_->SetMark(fwmark_); e) {
      CloseBindLocked();
      return e;
    }
  }
  for (auto& fn : r->fns) receivers_.emplace_back([this, fn] { RoutineReceive(fn); });
  Verbose(base::Sprintf("UDP bind has been updated"));
  return Error();
}

void Device::Close() {
  {
    std::lock_guard ig(ipc_mu_);
    std::lock_guard g(state_mu_);
    if (closed_.exchange(true)) return;
    Verbose("Device closing");
    if (Error e = tun_->Close()) Err(base::Sprintf("Failed to close TUN device: %v", e));
    DownLocked();
  }
  gate_->CloseAndWait();
  tun_reader_.request_stop();
  tun_events_.request_stop();
  handshake_worker_.request_stop();
  hq_cv_.notify_all();
  if (tun_reader_.joinable() && tun_reader_.get_id() != std::this_thread::get_id()) tun_reader_.join();
  if (tun_events_.joinable() && tun_events_.get_id() != std::this_thread::get_id()) tun_events_.join();
  if (handshake_worker_.joinable() && handshake_worker_.get_id() != std::this_thread::get_id())
    handshake_worker_.join();
  RemoveAllPeers();
  Verbose("Device closed");
}

// ---- peers and indices ----

std::shared_ptr<Peer> Device::NewPeer(const Key& pk) {
  auto peer = std::make_shared<Peer>(this, gate_, pk);
  peer->InitTimers();
  {
    std::shared_lock sg(static_mu_);
    std::lock_guard hg(peer->handshake_mu);
    if (has_identity_) {
      if (!DH(identity_.private_key, pk, &peer->handshake.precomputed_static_static))
        Zero(peer->handshake.precomputed_static_static);
    }
    std::unique_lock pg(peers_mu_);
    peers_[pk] = peer;
  }
  if (up_) peer->Start();
  return peer;
}

std::shared_ptr<Peer> Device::LookupPeer(const Key& pk) {
  std::shared_lock g(peers_mu_);
  auto it = peers_.find(pk);
  return it == peers_.end() ? nullptr : it->second;
}

void Device::RemovePeer(const Key& pk) {
  std::shared_ptr<Peer> peer;
  {
    std::unique_lock g(peers_mu_);
    auto it = peers_.find(pk);
    if (it == peers_.end()) return;
    peer = it->second;
    peers_.erase(it);
  }
  allowed_ips_.RemoveByPeer(peer.get());
  peer->Stop();
  peer->ZeroAndFlushAll();
}

void Device::RemoveAllPeers() {
  std::unordered_map<Key, std::shared_ptr<Peer>, KeyHash> peers;
  {
    std::unique_lock g(peers_mu_);
    peers.swap(peers_);
  }
  for (auto& [k, p] : peers) {
    allowed_ips_.RemoveByPeer(p.get());
    p->Stop();
    p->ZeroAndFlushAll();
  }
}

uint32_t Device::NewHandshakeIndex(const std::shared_ptr<Peer>& peer) {
  std::unique_lock g(index_mu_);
  for (;;) {
    uint32_t i = RandomU32();
    if (i == 0 || index_.count(i)) continue;
    index_[i] = IndexEntry{peer, nullptr};
    return i;
  }
}

void Device::DeleteIndex(uint32_t index) {
  std::unique_lock g(index_mu_);
  index_.erase(index);
}

void Device::SetIndexKeypair(uint32_t index, const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& kp) {
  std::unique_lock g(index_mu_);
  index_[index] = IndexEntry{peer, kp};
}

Error Device::SetPrivateKey(const Key& sk_in) {
  Key sk = sk_in;
  if (!IsZero(sk)) ClampPrivateKey(sk);
  std::unique_lock sg(static_mu_);
  if (Equal(identity_.private_key, sk) && has_identity_ == !IsZero(sk)) return Error();
  Key pub{};
  if (!IsZero(sk)) pub = PublicKeyOf(sk);
  // A peer with our own new public key would be a dummy; drop it.
  std::shared_ptr<Peer> same;
  {
    std::shared_lock pg(peers_mu_);
    auto it = peers_.find(pub);
    if (it != peers_.end() && !IsZero(sk)) same = it->second;
  }
  if (same) {
    sg.unlock();
    RemovePeer(pub);
    sg.lock();
  }
  identity_.private_key = sk;
  identity_.public_key = pub;
  has_identity_ = !IsZero(sk);
  cookie_checker_.Init(pub);
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock pg(peers_mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  for (auto& p : peers) {
    {
      std::lock_guard hg(p->handshake_mu);
      if (!has_identity_ || !DH(sk, p->public_key, &p->handshake.precomputed_static_static))
        Zero(p->handshake.precomputed_static_static);
    }
  }
  sg.unlock();
  for (auto& p : peers) p->ExpireCurrentKeypairs();
  return Error();
}

// ---- packet device -> peers ----

void Device::RoutineReadFromTUN(std::stop_token st) {
  const size_t batch = size_t(std::max(1, tun_->BatchSize()));
  // One peer's sealed packets of a batch: out[begin, end) of the batch's slot.
  struct PeerSend {
    std::shared_ptr<Peer> peer;
    size_t begin;
    size_t end;
  };
  struct Slot {
    explicit Slot(size_t n) : bufs(n), sizes(n) {
      out.reserve(n);
      sends.reserve(n);
    }
    AlignedBuffers bufs;
    std::vector<size_t> sizes;
    std::vector<std::span<const uint8_t>> out;
    std::vector<PeerSend> sends;
  };
  // Two slots: one being read and sealed here while the other is on its way to the socket.
  constexpr size_t kSlots = 2;
  std::unique_ptr<Slot> slots[kSlots] = {std::make_unique<Slot>(batch), std::make_unique<Slot>(batch)};
  std::vector<std::shared_ptr<Peer>> dest(batch);
  std::vector<size_t> order;
  order.reserve(batch);
  struct SealJob {
    uint8_t* buf;
    size_t padded;
    uint64_t nonce;
  };
  std::vector<SealJob> seal_jobs;
  seal_jobs.reserve(batch);
  std::vector<std::span<uint8_t>> read_spans(batch);
  SendStage stage(kSlots, [&](size_t i) {
    Slot& s = *slots[i];
    for (auto& ps : s.sends) {
      Error err = ps.peer->SendBuffers(std::span(s.out).subspan(ps.begin, ps.end - ps.begin));
      if (err) Verbose(base::Sprintf("peer(%s) - Failed to send data packets: %v", ShortKey(ps.peer->public_key), err));
    }
    s.sends.clear();  // the peers are not kept alive by a sent batch
  });
  size_t cur = 0;
  int errors = 0;
  while (!st.stop_requested()) {
    stage.Acquire(cur);
    Slot& slot = *slots[cur];
    auto& bufs = slot.bufs;
    auto& sizes = slot.sizes;
    for (size_t i = 0; i < batch; i++)
      read_spans[i] = bufs.spans[i].subspan(0, kMessageTransportHeaderSize + kMaxPacketSize);
    auto r = tun_->Read(read_spans, sizes, kMessageTransportHeaderSize);
    if (!r.ok()) {
      if (closed_ || r.error().Is(ErrorKind::kClosed)) {
        if (!closed_) Verbose(base::Sprintf("Routine: TUN reader - stopped: %v", r.error()));
        return;
      }
      if (++errors % 100 == 1) Err(base::Sprintf("Failed to read packet from TUN device: %v", r.error()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    errors = 0;
    int n = *r;
    if (!up_) continue;
    int mtu = mtu_.load(std::memory_order_relaxed);
    slot.out.clear();
    slot.sends.clear();
    // Route each packet to its peer by destination.
    for (int i = 0; i < n; i++) {
      dest[i].reset();
      uint8_t* pkt = bufs.spans[i].data() + kMessageTransportHeaderSize;
      size_t len = sizes[i];
      if (len == 0 || len > kMaxPacketSize) continue;
      int version = pkt[0] >> 4;
      if (version == 4 && len >= 20) {
        dest[i] = allowed_ips_.Lookup(pkt + 16, false);
      } else if (version == 6 && len >= 40) {
        dest[i] = allowed_ips_.Lookup(pkt + 24, true);
      }
    }
    // Encrypt per peer, keeping each peer's packets in order; the sends go out together after.
    for (int i = 0; i < n; i++) {
      if (!dest[i]) continue;
      std::shared_ptr<Peer> peer = dest[i];
      order.clear();
      for (int j = i; j < n; j++)
        if (dest[j] == peer) {
          order.push_back(size_t(j));
          if (j != i) dest[j].reset();
        }
      dest[i].reset();
      if (!peer->running.load()) continue;
      if (!peer->GetEndpoint().valid()) continue;  // nowhere to send it
      auto kp = peer->CurrentKeypair();
      auto now = clock_.Now();
      bool usable = kp && now - kp->created < timing_.RejectAfterTime &&
                    kp->send_nonce.load(std::memory_order_relaxed) < timing_.RejectAfterMessages;
      {
        std::lock_guard sg(peer->staged_mu);
        usable = usable && peer->staged.empty();
      }
      if (!usable) {
        stage.Drain();  // staged packets go out directly: not ahead of earlier batches
        for (size_t j : order)
          peer->StagePacket(bufs.spans[j].data() + kMessageTransportHeaderSize, sizes[j]);
        peer->SendStagedPackets();
        continue;
      }
      const size_t begin = slot.out.size();
      for (size_t j : order) {
        uint64_t nonce = kp->send_nonce.fetch_add(1, std::memory_order_relaxed);
        uint8_t* buf = bufs.spans[j].data();
        size_t len = sizes[j];
        if (nonce >= timing_.RejectAfterMessages) {
          peer->StagePacket(buf + kMessageTransportHeaderSize, len);
          continue;
        }
        size_t padded = PaddedSize(len, mtu);
        std::memset(buf + kMessageTransportHeaderSize + len, 0, padded - len);
        StoreLE32(buf, kMessageTransportType);
        StoreLE32(buf + 4, kp->remote_index);
        StoreLE64(buf + 8, nonce);
        seal_jobs.push_back(SealJob{buf, padded, nonce});
        slot.out.emplace_back(buf, kMessageTransportHeaderSize + padded + kAEADTagSize);
      }
      send_pool_->ParallelFor(seal_jobs.size(), [&](size_t j) {
        const SealJob& job = seal_jobs[j];
        Seal(kp->send, job.nonce, {job.buf + kMessageTransportHeaderSize, job.padded}, {},
             job.buf + kMessageTransportHeaderSize);
      });
      seal_jobs.clear();
      if (slot.out.size() > begin) {
        peer->TimersAnyAuthenticatedPacketTraversal();
        peer->TimersAnyAuthenticatedPacketSent();
        slot.sends.push_back(PeerSend{peer, begin, slot.out.size()});
        peer->TimersDataSent();
      }
      uint64_t nonce = kp->send_nonce.load(std::memory_order_relaxed);
      if (nonce > timing_.RekeyAfterMessages ||
          (kp->is_initiator && clock_.Now() - kp->created >= timing_.RekeyAfterTime))
        peer->SendHandshakeInitiation(false);
      if (nonce >= timing_.RejectAfterMessages) {
        stage.Drain();
        peer->SendStagedPackets();
      }
    }
    if (!slot.sends.empty()) {
      stage.Submit(cur, slot.out.size() < kSmallBatch);
      cur = (cur + 1) % kSlots;
    }
  }
}

void Device::RoutineTUNEvents(std::stop_token st) {
  while (!st.stop_requested()) {
    auto ev = tun_->NextEvent(st);
    if (!ev) return;
    if (*ev == tun::Event::kMTUUpdate) {
      if (auto m = tun_->MTU(); m.ok() && *m > 0) {
        mtu_ = *m;
        Verbose(base::Sprintf("MTU updated: %d", *m));
      }
    }
    if (*ev == tun::Event::kUp) {
      if (auto m = tun_->MTU(); m.ok() && *m > 0) mtu_ = *m;
      Verbose("Interface up requested");
      if (Error e = Up(); e && !closed_) Err(base::Sprintf("Failed to bring up device: %v", e));
    }
    if (*ev == tun::Event::kDown) {
      Verbose("Interface down requested");
      if (Error e = Down()) Err(base::Sprintf("Failed to bring device down: %v", e));
    }
  }
}

// ---- binding -> peers ----

void Device::RoutineReceive(conn::ReceiveFunc fn) {
  const size_t batch = size_t(std::max(1, bind_->BatchSize()));
  // Two slots, as on the way out: the packets of one go to the TUN on a thread of their own while
  // the next batch is received and opened in the other.
  struct Slot {
    explicit Slot(size_t n) : bufs(n) { deliver.reserve(n); }
    AlignedBuffers bufs;
    std::vector<std::span<uint8_t>> deliver;
  };
  constexpr size_t kSlots = 2;
  std::unique_ptr<Slot> slots[kSlots] = {std::make_unique<Slot>(batch), std::make_unique<Slot>(batch)};
  std::vector<size_t> sizes(batch);
  std::vector<conn::Endpoint> eps(batch);
  std::vector<std::span<uint8_t>> recv_spans(batch);
  std::vector<std::shared_ptr<Peer>> slot_peer(batch);
  std::vector<std::shared_ptr<Keypair>> slot_kp(batch);
  std::vector<size_t> data_idx;
  data_idx.reserve(batch);
  std::vector<char> opened(batch);
  SendStage stage(kSlots, [&](size_t i) {
    auto w = tun_->Write(slots[i]->deliver, kMessageTransportHeaderSize);
    if (!w.ok() && !closed_) Err(base::Sprintf("Failed to write packets to TUN device: %v", w.error()));
  });
  size_t cur = 0;
  int errors = 0;
  for (;;) {
    stage.Acquire(cur);
    AlignedBuffers& bufs = slots[cur]->bufs;
    std::vector<std::span<uint8_t>>& deliver = slots[cur]->deliver;
    for (size_t i = 0; i < batch; i++) recv_spans[i] = bufs.spans[i].subspan(0, kMaxPacketSize);
    auto r = fn(recv_spans, sizes, eps);
    if (!r.ok()) {
      if (r.error().Is(ErrorKind::kClosed) || receivers_stopping_ || closed_) return;
      if (++errors % 100 == 1) Verbose(base::Sprintf("Failed to receive packet: %v", r.error()));
      std::this_thread::sleep_for(std::chrono::milliseconds(errors > 10 ? 10 : 1));
      continue;
    }
    errors = 0;
    int n = *r;
    deliver.clear();
    int mtu_unused = 0;
    (void)mtu_unused;
    std::shared_ptr<Peer> last_peer;
    bool last_data = false;
    size_t last_src = 0;
    // Endpoint and timers once per run of packets from one peer.
    auto flush_timers = [&] {
      if (!last_peer) return;
      last_peer->SetEndpointFromPacket(eps[last_src]);
      last_peer->TimersAnyAuthenticatedPacketTraversal();
      last_peer->TimersAnyAuthenticatedPacketReceived();
      if (last_data) last_peer->TimersDataReceived();
      last_peer.reset();
      last_data = false;
    };
    // Pass 1: handshake messages to their queue; transport messages matched to their keypair.
    data_idx.clear();
    for (int i = 0; i < n; i++) {
      slot_peer[i].reset();
      slot_kp[i].reset();
      uint8_t* pkt = bufs.spans[i].data();
      size_t len = sizes[i];
      if (len < 4) continue;
      uint32_t type = LoadLE32(pkt);
      if (type == kMessageInitiationType || type == kMessageResponseType || type == kMessageCookieReplyType) {
        size_t want = type == kMessageInitiationType  ? kMessageInitiationSize
                      : type == kMessageResponseType ? kMessageResponseSize
                                                      : kMessageCookieReplySize;
        if (len != want) continue;
        std::lock_guard g(hq_mu_);
        if (hq_.size() >= timing_.HandshakeQueueSize) continue;
        hq_.emplace_back();
        auto& item = hq_.back();
        std::memcpy(item.data.data(), pkt, len);
        item.len = len;
        item.src = eps[i];
        hq_cv_.notify_one();
        continue;
      }
      if (type != kMessageTransportType || len < kMessageTransportSize) continue;
      uint32_t receiver = LoadLE32(pkt + 4);
      {
        std::shared_lock g(index_mu_);
        auto it = index_.find(receiver);
        if (it == index_.end() || !it->second.keypair) continue;
        slot_peer[i] = it->second.peer;
        slot_kp[i] = it->second.keypair;
      }
      if (clock_.Now() - slot_kp[i]->created >= timing_.RejectAfterTime) continue;
      data_idx.push_back(size_t(i));
    }
    // Pass 2: authentication and decryption, in place, shared with the crypto workers.
    recv_pool_->ParallelFor(data_idx.size(), [&](size_t j) {
      size_t i = data_idx[j];
      uint8_t* pkt = bufs.spans[i].data();
      uint8_t* body = pkt + kMessageTransportHeaderSize;
      opened[i] = Open(slot_kp[i]->receive, LoadLE64(pkt + 8), {body, sizes[i] - kMessageTransportHeaderSize}, {},
                       body);
    });
    // Pass 3, in arrival order: replay window, roaming, timers, inner checks, delivery.
    for (size_t i : data_idx) {
      if (!opened[i]) continue;
      uint8_t* pkt = bufs.spans[i].data();
      size_t len = sizes[i];
      std::shared_ptr<Peer>& peer = slot_peer[i];
      std::shared_ptr<Keypair>& kp = slot_kp[i];
      uint64_t counter = LoadLE64(pkt + 8);
      uint8_t* body = pkt + kMessageTransportHeaderSize;
      size_t body_len = len - kMessageTransportHeaderSize;
      {
        std::lock_guard g(kp->replay_mu);
        if (!kp->replay.ValidateCounter(counter, timing_.RejectAfterMessages)) continue;
      }
      if (peer != last_peer) flush_timers();
      last_peer = peer;
      last_src = i;
      peer->rx_bytes.fetch_add(len, std::memory_order_relaxed);
      if (peer->ReceivedWithKeypair(kp)) {
        peer->SetEndpointFromPacket(eps[i]);
        peer->TimersHandshakeComplete();
        peer->SendStagedPackets();
      }
      if (kp->is_initiator && !peer->sent_lastminute_handshake.load() &&
          clock_.Now() - kp->created >=
              timing_.RejectAfterTime - timing_.KeepaliveTimeout - timing_.RekeyTimeout) {
        peer->sent_lastminute_handshake = true;
        peer->SendHandshakeInitiation(false);
      }
      size_t plen = body_len - kAEADTagSize;
      if (plen == 0) {
        if (log_.Verbosef) Verbose(base::Sprintf("peer(%s) - Receiving keepalive packet", ShortKey(peer->public_key)));
        continue;
      }
      last_data = true;
      int version = body[0] >> 4;
      size_t ip_len = 0;
      const Peer* src_owner = nullptr;
      if (version == 4 && plen >= 20) {
        ip_len = size_t(body[2]) << 8 | body[3];
        if (ip_len < 20 || ip_len > plen) continue;
        src_owner = allowed_ips_.LookupRaw(body + 12, false);
      } else if (version == 6 && plen >= 40) {
        ip_len = (size_t(body[4]) << 8 | body[5]) + 40;
        if (ip_len > plen) continue;
        src_owner = allowed_ips_.LookupRaw(body + 8, true);
      } else {
        continue;
      }
      if (src_owner != peer.get()) continue;
      deliver.emplace_back(pkt, kMessageTransportHeaderSize + ip_len);
    }
    flush_timers();
    if (!deliver.empty()) {
      stage.Submit(cur, deliver.size() < kSmallBatch);
      cur = (cur + 1) % kSlots;
    }
  }
}

// ---- handshakes ----

bool Device::AllowUnderLoad(const conn::Endpoint& src) {
  // 20 per second with a burst of 5, per source address.
  std::string key = src.AddrString();
  std::lock_guard g(rate_mu_);
  auto now = clock_.Now();
  if (rate_buckets_.size() > 4096) rate_buckets_.clear();
  auto [it, inserted] = rate_buckets_.try_emplace(key, Bucket{5.0, now});
  Bucket& b = it->second;
  if (!inserted) {
    double secs = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(5.0, b.tokens + secs * 20.0);
    b.last = now;
  }
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

void Device::RoutineHandshake(std::stop_token st) {
  for (;;) {
    HandshakeItem item;
    size_t queued = 0;
    {
      std::unique_lock g(hq_mu_);
      hq_cv_.wait(g, st, [&] { return !hq_.empty(); });
      if (st.stop_requested()) return;
      queued = hq_.size();
      item = hq_.front();
      hq_.pop_front();
    }
    int64_t now = duration_cast<nanoseconds>(clock_.Now().time_since_epoch()).count();
    if (queued >= timing_.UnderLoadQueueSize)
      under_load_until_ = now + duration_cast<nanoseconds>(timing_.UnderLoadAfterTime).count();
    bool under_load = now < under_load_until_.load();
    if (!up_) continue;
    HandleHandshakeMessage(item.data.data(), item.len, item.src, under_load);
  }
}

void Device::HandleHandshakeMessage(const uint8_t* data, size_t len, const conn::Endpoint& src, bool under_load) {
  uint32_t type = LoadLE32(data);
  if (type == kMessageCookieReplyType) {
    MessageCookieReply reply;
    std::memcpy(reply.data(), data, reply.size());
    uint32_t receiver = LoadLE32(data + cookie_reply::kReceiver);
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock g(index_mu_);
      auto it = index_.find(receiver);
      if (it == index_.end()) return;
      peer = it->second.peer;
    }
    if (!peer->cookie_generator.ConsumeReply(reply))
      Verbose(base::Sprintf("Could not decrypt invalid cookie response"));
    return;
  }
  std::span<const uint8_t> msg(data, len);
  if (!cookie_checker_.CheckMAC1(msg)) {
    Verbose("Received packet with invalid mac1");
    return;
  }
  if (under_load) {
    auto src_bytes = src.DstToBytes();
    if (!cookie_checker_.CheckMAC2(msg, src_bytes)) {
      MessageCookieReply reply;
      cookie_checker_.CreateReply(msg, LoadLE32(data + 4), src_bytes, reply);
      std::span<const uint8_t> b(reply);
      (void)bind_->Send({&b, 1}, src);  // a lost cookie reply is recovered by the sender's retry
      return;
    }
    if (!AllowUnderLoad(src)) return;
  }

  if (type == kMessageInitiationType) {
    MessageInitiation m;
    std::memcpy(m.data(), data, m.size());
    Identity id;
    if (!IdentityLocked(&id)) return;
    InitiationProgress p;
    bool ok = ConsumeInitiationStatic(id, m, p);
    Zero(id.private_key);
    if (!ok) {
      Verbose(base::Sprintf("Received invalid initiation message from %s", src.DstToString()));
      return;
    }
    auto peer = LookupPeer(p.remote_static);
    if (!peer || !peer->running.load()) return;
    {
      std::lock_guard g(peer->handshake_mu);
      Timestamp ts{};
      if (!ConsumeInitiationTimestamp(peer->handshake, m, p, ts)) return;
      if (std::memcmp(ts.data(), peer->handshake.last_timestamp.data(), ts.size()) <= 0) {
        Verbose(base::Sprintf("peer(%s) - Dropping replayed or old initiation", ShortKey(peer->public_key)));
        return;
      }
      auto now = clock_.Now();
      if (peer->has_last_initiation && now - peer->last_initiation_consumption < timing_.HandshakeInitiationRate)
        return;
      peer->handshake.last_timestamp = ts;
      peer->last_initiation_consumption = now;
      peer->has_last_initiation = true;
      if (peer->handshake.local_index != 0) DeleteIndex(peer->handshake.local_index);
      peer->handshake.local_index = 0;
      peer->handshake.chain_key = p.chain_key;
      peer->handshake.hash = p.hash;
      peer->handshake.remote_ephemeral = p.remote_ephemeral;
      peer->handshake.remote_index = LoadLE32(data + initiation::kSender);
      peer->handshake.stage = HandshakeStage::kInitiationConsumed;
    }
    Zero(p.chain_key);
    peer->SetEndpointFromPacket(src);
    peer->rx_bytes.fetch_add(len, std::memory_order_relaxed);
    peer->TimersAnyAuthenticatedPacketTraversal();
    peer->TimersAnyAuthenticatedPacketReceived();
    Verbose(base::Sprintf("peer(%s) - Received handshake initiation", ShortKey(peer->public_key)));
    peer->SendHandshakeResponse();
    return;
  }

  if (type == kMessageResponseType) {
    MessageResponse m;
    std::memcpy(m.data(), data, m.size());
    uint32_t receiver = LoadLE32(data + response::kReceiver);
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock g(index_mu_);
      auto it = index_.find(receiver);
      if (it == index_.end() || it->second.keypair) return;
      peer = it->second.peer;
    }
    if (!peer->running.load()) return;
    Identity id;
    if (!IdentityLocked(&id)) return;
    {
      std::lock_guard g(peer->handshake_mu);
      if (peer->handshake.local_index != receiver) return;
      bool ok = ConsumeResponse(id, peer->handshake, m);
      Zero(id.private_key);
      if (!ok) {
        Verbose(base::Sprintf("Received invalid response message from %s", src.DstToString()));
        return;
      }
      peer->BeginSymmetricSession(true);
    }
    peer->SetEndpointFromPacket(src);
    peer->rx_bytes.fetch_add(len, std::memory_order_relaxed);
    Verbose(base::Sprintf("peer(%s) - Received handshake response", ShortKey(peer->public_key)));
    peer->TimersAnyAuthenticatedPacketTraversal();
    peer->TimersAnyAuthenticatedPacketReceived();
    peer->TimersHandshakeComplete();
    peer->TimersSessionDerived();
    // Confirm the session at once: staged packets, or a keepalive.
    peer->SendKeepalive();
  }
}

}  // namespace tavren::wireguard
