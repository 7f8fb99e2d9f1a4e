#include "daemon/internal/bind/shared_bind.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::bind {

using wireguard::conn::ErrNetClosing;
using wireguard::conn::OpenResult;

namespace {
// WireGuard's handshake messages as they are before obfuscation: type, then the fixed size.
constexpr uint32_t kInitiationType = 1;
constexpr uint32_t kResponseType = 2;
constexpr size_t kInitiationSize = 148;
constexpr size_t kResponseSize = 92;

uint32_t MessageType(std::span<const uint8_t> d) {
  if (d.size() < 4) return 0;
  return uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
}

bool IsHandshake(std::span<const uint8_t> d) {
  uint32_t t = MessageType(d);
  return (t == kInitiationType && d.size() == kInitiationSize) || (t == kResponseType && d.size() == kResponseSize);
}

Error ErrSendQueueBusy() {
  return Error::New("send queue busy: datagram to a destination that never answered held back",
                    ErrorKind::kUnavailable);
}
}  // namespace

// The receive functions handed out by one Open. Close of the binding ends them (a read in progress is
// woken through the eventfd) while the socket stays open for the next Open.
struct SharedBind::Generation {
  Generation() : efd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Generation() {
    if (efd >= 0) ::close(efd);
  }
  void End() {
    ended.store(true);
    uint64_t one = 1;
    if (efd >= 0) [[maybe_unused]]
      ssize_t w = ::write(efd, &one, sizeof one);
  }
  const int efd;
  std::atomic<bool> ended{false};
};

Result<std::shared_ptr<SharedBind>> SharedBind::New(std::shared_ptr<UDPConn> udpConn) {
  return New(std::move(udpConn), obfs::Obfuscator::NewDefault());
}

Result<std::shared_ptr<SharedBind>> SharedBind::New(std::shared_ptr<UDPConn> udpConn,
                                                    std::shared_ptr<const obfs::Obfuscator> obfuscator,
                                                    async::Clock& clock) {
  if (!udpConn) return Error::New("udpConn cannot be nil", ErrorKind::kInvalid);
  if (!obfuscator) obfuscator = std::make_shared<obfs::Obfuscator>(std::nullopt);
  return std::shared_ptr<SharedBind>(new SharedBind(std::move(udpConn), std::move(obfuscator), clock));
}

SharedBind::SharedBind(std::shared_ptr<UDPConn> conn, std::shared_ptr<const obfs::Obfuscator> obfuscator,
                       async::Clock& clock)
    : udpConn_(std::move(conn)), obfuscator_(std::move(obfuscator)), gate_(clock) {
  port_ = udpConn_->LocalPort();
}

SharedBind::~SharedBind() {
  // A holder that never released: the socket must not outlive the bind.
  if (udpConn_) (void)udpConn_->Close();  // destructor: the socket goes either way
  if (gen_) gen_->End();
}

void SharedBind::AddRef() { refCount_.fetch_add(1); }

Error SharedBind::Release() {
  int32_t v = refCount_.load();
  do {
    if (v <= 0) {
      refCount_.store(0);
      return Error::New("SharedBind reference count went negative");
    }
  } while (!refCount_.compare_exchange_weak(v, v - 1));
  if (v - 1 == 0) return closeBind();
  return {};
}

Error SharedBind::closeBind() {
  if (closed_.exchange(true)) return {};
  std::shared_ptr<UDPConn> conn;
  Error err;
  {
    std::unique_lock lock(mu_);
    rebinding_ = false;
    rebindingCond_.notify_all();
    conn = std::move(udpConn_);
    udpConn_.reset();
    if (conn) err = conn->Close();
  }
  return err;
}

uint16_t SharedBind::Port() const {
  std::shared_lock lock(mu_);
  return port_;
}

Result<OpenResult> SharedBind::Open(uint16_t /*port*/) {
  if (closed_.load()) return ErrNetClosing();
  auto gen = std::make_shared<Generation>();
  if (gen->efd < 0)
    return base::KindErrorf(ErrorKind::kIO, "failed to create wake-up descriptor: %s", std::strerror(errno));
  uint16_t port;
  size_t sockets;
  {
    std::unique_lock lock(mu_);
    if (!udpConn_ || closed_.load()) return ErrNetClosing();
    // One generation at a time: a second Open without Close ends the first one's receive functions.
    if (gen_) gen_->End();
    gen_ = gen;
    port = port_;
    sockets = udpConn_->Sockets();
    rebindingCond_.notify_all();
  }
  OpenResult r;
  r.port = port;
  // One receive function per socket of the group. Function i reads sockets i, i + n, ...: a socket
  // swapped in with more sockets than this Open saw is still read whole, one with fewer leaves the
  // extra functions waiting.
  for (size_t i = 0; i < sockets; i++) {
    r.fns.push_back([self = shared_from_this(), gen, i, sockets](std::span<const std::span<uint8_t>> packets,
                                                                 std::span<size_t> sizes, std::span<Endpoint> eps) {
      return self->receive(*gen, ReadPart{i, sockets}, packets, sizes, eps);
    });
  }
  return r;
}

Error SharedBind::Close() {
  {
    std::unique_lock lock(mu_);
    if (gen_) {
      gen_->End();
      gen_.reset();
      rebindingCond_.notify_all();  // receive functions waiting for a socket end too
    }
  }
  // Give back a device's hold, never the last reference (see the header).
  int32_t v = refCount_.load();
  while (v > 1 && !refCount_.compare_exchange_weak(v, v - 1)) {
  }
  return {};
}

Result<int> SharedBind::receive(Generation& gen, ReadPart part, std::span<const std::span<uint8_t>> packets,
                                std::span<size_t> sizes, std::span<Endpoint> eps) {
  if (packets.empty() || sizes.empty() || eps.empty()) return 0;
  auto over = [&] { return closed_.load() || gen.ended.load(); };
  for (;;) {
    if (over()) return ErrNetClosing();
    std::shared_ptr<UDPConn> conn;
    {
      std::shared_lock lock(mu_);
      conn = udpConn_;
    }
    if (conn) {
      size_t count = 0;
      Error err = readBatch(*conn, gen, part, packets, sizes, eps, count);
      if (!err) return int(count);
      if (over()) return ErrNetClosing();
      bool swapping;
      {
        std::shared_lock lock(mu_);
        // A socket that was swapped out under the read counts as a swap even when the new socket is
        // already installed: the error belongs to the old socket, not to this binding.
        swapping = rebinding_ || udpConn_ != conn;
      }
      if (!swapping) return err;
      logger::Debug("Receive got error during rebind, waiting for new socket: %v", err);
    }
    {
      std::unique_lock lock(mu_);
      if (!conn && !over() && (rebinding_ || !udpConn_)) {
        logger::Debug("Receive function waiting for the socket swap to finish");
      }
      rebindingCond_.wait(lock, [&] { return over() || (!rebinding_ && udpConn_ != nullptr); });
    }
    if (over()) return ErrNetClosing();
  }
}

Error SharedBind::readBatch(UDPConn& conn, Generation& gen, ReadPart part, std::span<const std::span<uint8_t>> packets,
                            std::span<size_t> sizes, std::span<Endpoint> eps, size_t& count) {
  constexpr size_t kMax = UDPConn::kMaxReadBatch;
  const size_t want = std::min({packets.size(), sizes.size(), eps.size(), kMax});
  std::array<Endpoint, kMax> src;
  std::array<std::span<uint8_t>, kMax> kept;
  std::array<std::optional<size_t>, kMax> lens;
  for (;;) {
    // A generation that has ended takes no more datagrams: they stay queued for the next Open.
    if (gen.ended.load() || closed_.load()) return ErrNetClosing();
    auto n = conn.ReadSockets(part.first, part.stride, packets.first(want), sizes.first(want),
                              std::span(src.data(), want), gen.efd);
    if (!n.ok()) {
      const std::string& msg = n.error().message();
      if (base::Contains(msg, "10054") || base::Contains(base::ToLower(msg), "forcibly closed")) continue;
      return n.error();
    }
    // Path tests are answered here and never reach WireGuard; the others close up to the front.
    size_t k = 0;
    for (size_t i = 0; i < *n; i++) {
      auto d = packets[i].first(sizes[i]);
      if (handlePathTest(d, src[i])) continue;
      size_t len = d.size();
      if (k != i) {
        len = std::min(len, packets[k].size());
        std::memmove(packets[k].data(), d.data(), len);
        src[k] = src[i];
      }
      kept[k] = packets[k].first(len);
      k++;
    }
    if (k == 0) continue;
    obfuscator_->TryDeobfuscateBatch(std::span(kept.data(), k), std::span(lens.data(), k));
    for (size_t i = 0; i < k; i++) {
      sizes[i] = lens[i].value_or(kept[i].size());
      if (src[i].valid()) eps[i] = src[i];
      if (IsHandshake(packets[i].first(std::min(sizes[i], packets[i].size())))) gate_.Answered(src[i]);
    }
    count = k;
    return {};
  }
}

bool SharedBind::handlePathTest(std::span<const uint8_t> d, const Endpoint& src) {
  if (d.size() < kTestDatagramSize) return false;
  if (std::memcmp(d.data(), kTestRequestMarker.data(), kTestMarkerSize) == 0) {
    std::array<uint8_t, kTestDatagramSize> rsp;
    std::memcpy(rsp.data(), kTestResponseMarker.data(), kTestMarkerSize);
    std::memcpy(rsp.data() + kTestMarkerSize, d.data() + kTestMarkerSize, kTestTokenSize);
    std::shared_ptr<UDPConn> conn;
    {
      std::shared_lock lock(mu_);
      conn = udpConn_;
    }
    gate_.Answered(src);
    // A lost answer is what UDP allows: the peer asks again.
    if (conn && src.valid()) (void)conn->WriteTo(rsp, src);
    return true;
  }
  if (std::memcmp(d.data(), kTestResponseMarker.data(), kTestMarkerSize) == 0) {
    gate_.Answered(src);
    auto cb = magicResponseCallback_.load();
    if (cb && *cb) {
      (*cb)(src, d.subspan(kTestMarkerSize, kTestTokenSize));
    } else {
      logger::Debug("Magic response received but no callback registered");
    }
    return true;
  }
  return false;
}

std::optional<Endpoint> SharedBind::DestinationFromBytes(std::span<const uint8_t> b) {
  if (b.size() < 6) return std::nullopt;
  if (b.size() < 18) return Endpoint::FromV4(b.data(), uint16_t(b[4] | (b[5] << 8)));
  return Endpoint::FromV6(b.data(), uint16_t(b[16] | (b[17] << 8)));
}

Error SharedBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  if (closed_.load()) return ErrNetClosing();
  std::optional<Endpoint> dst;
  if (ep.valid()) {
    dst = ep;
  } else {
    auto bytes = ep.DstToBytes();
    dst = DestinationFromBytes(bytes);
  }
  if (!dst || !dst->valid())
    return Error::New("could not extract destination address from endpoint", ErrorKind::kInvalid);
  std::shared_ptr<UDPConn> conn;
  {
    std::shared_lock lock(mu_);
    conn = udpConn_;
  }
  if (!conn) return ErrNetClosing();
  // A handshake initiation alone may be background traffic (a site that never answered); data,
  // responses and keepalives always go out.
  if (bufs.size() == 1 && MessageType(bufs[0]) == kInitiationType && bufs[0].size() == kInitiationSize &&
      !admit(*conn, *dst))
    return ErrSendQueueBusy();
  // Obfuscated copies go to a per-thread scratch buffer (WireGuard's buffers stay untouched), up to
  // kBatchBlocks datagrams per pass so that their heads are encrypted together; each pass leaves in one
  // sendmmsg. The buffer grows to the
  // largest pass a thread has sent and is reused after that: no allocation per datagram.
  constexpr size_t kBatch = obfs::Obfuscator::kBatchBlocks;
  constexpr size_t kSlot = 2048;  // fits any datagram WireGuard sends on a normal MTU
  thread_local std::vector<uint8_t> scratch;
  std::array<std::span<uint8_t>, kBatch> outs;
  std::array<size_t, kBatch> lens;
  std::array<std::span<const uint8_t>, kBatch> wire;
  for (size_t i = 0; i < bufs.size(); i += kBatch) {
    const auto batch = bufs.subspan(i, std::min(kBatch, bufs.size() - i));
    size_t need = 0;
    for (const auto& b : batch) need += std::max(kSlot, b.size() + obfs::kMaxPadding);
    if (scratch.size() < need) scratch.resize(need);
    size_t off = 0;
    for (size_t j = 0; j < batch.size(); j++) {
      const size_t slot = std::max(kSlot, batch[j].size() + obfs::kMaxPadding);
      outs[j] = std::span<uint8_t>(scratch.data() + off, slot);
      off += slot;
    }
    obfuscator_->ObfuscateBatch(batch, std::span(outs.data(), batch.size()), std::span(lens.data(), batch.size()));
    for (size_t j = 0; j < batch.size(); j++) {
      wire[j] = lens[j] ? std::span<const uint8_t>(outs[j].first(lens[j])) : batch[j];
    }
    if (Error err = conn->WriteBatch(std::span(wire.data(), batch.size()), *dst)) return err;
  }
  return {};
}

Result<Endpoint> SharedBind::ParseEndpoint(std::string_view text) { return Endpoint::Parse(text); }

Result<uint16_t> SharedBind::CloseSocket() {
  std::unique_lock lock(mu_);
  if (closed_.load()) return Error::New("bind is closed", ErrorKind::kClosed);
  rebinding_ = true;
  if (udpConn_) {
    logger::Debug("Closing UDP connection to release port %d (rebinding)", port_);
    // The socket is replaced; a failed close leaves nothing to undo.
    (void)udpConn_->Close();
    udpConn_.reset();
  }
  return port_;
}

Error SharedBind::Rebind(std::shared_ptr<UDPConn> newConn) {
  if (!newConn) return Error::New("newConn cannot be nil", ErrorKind::kInvalid);
  std::unique_lock lock(mu_);
  if (closed_.load()) return Error::New("bind is closed", ErrorKind::kClosed);
  if (udpConn_) {
    logger::Debug("Closing old UDP connection during rebind");
    // The socket is replaced; a failed close leaves nothing to undo.
    (void)udpConn_->Close();
  }
  udpConn_ = std::move(newConn);
  port_ = udpConn_->LocalPort();
  logger::Info("Rebound UDP socket to port %d", port_);
  rebinding_ = false;
  rebindingCond_.notify_all();
  logger::Debug("Rebind complete, woke up waiting receive functions");
  return {};
}

void SharedBind::AbortRebind() {
  std::unique_lock lock(mu_);
  rebinding_ = false;
  rebindingCond_.notify_all();
}

Result<size_t> SharedBind::WriteToUDP(std::span<const uint8_t> bytes, const Endpoint& addr) {
  if (closed_.load()) return ErrNetClosing();
  std::shared_ptr<UDPConn> conn;
  {
    std::shared_lock lock(mu_);
    conn = udpConn_;
  }
  if (!conn) return ErrNetClosing();
  if (!admit(*conn, addr)) return ErrSendQueueBusy();
  return conn->WriteTo(bytes, addr);
}

bool SharedBind::admit(UDPConn& conn, const Endpoint& dst) {
  return gate_.Admit(dst, sendQueueProbe_ ? sendQueueProbe_(conn) : conn.SendQueue());
}

void SharedBind::SetMagicResponseCallback(MagicResponseCallback callback) {
  if (callback) {
    magicResponseCallback_.store(std::make_shared<const MagicResponseCallback>(std::move(callback)));
  } else {
    magicResponseCallback_.store(nullptr);
  }
}

}  // namespace tavren::bind
