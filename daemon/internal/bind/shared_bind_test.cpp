#include "daemon/internal/bind/shared_bind.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <atomic>
#include <vector>

#include "daemon/internal/bind/loopback_endpoint_test_util.h"

namespace tavren::bind {
namespace {

using namespace std::chrono_literals;
using wireguard::conn::ReceiveFunc;

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes WireGuardMessage(uint8_t type, size_t len) {
  Bytes m(len);
  for (size_t i = 0; i < len; i++) m[i] = uint8_t(i * 7 + type);
  m[0] = type;
  m[1] = m[2] = m[3] = 0;
  return m;
}

std::shared_ptr<obfs::Obfuscator> TestObfuscator() {
  std::string_view key = "0123456789abcdef";
  return std::make_shared<obfs::Obfuscator>(
      *obfs::NewSM4Cipher(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size())));
}

struct Received {
  Error err;
  int n = 0;
  Bytes data;
  Endpoint ep;
};

// Guards against a hang: a result that never comes fails the test instead of blocking it.
template <typename T>
T Get(std::future<T>& f) {
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "no result within 10s";
    std::abort();
  }
  return f.get();
}
template <typename T>
bool StillWaiting(std::future<T>& f) {
  return f.wait_for(50ms) == std::future_status::timeout;
}

std::future<Received> ReceiveAsync(ReceiveFunc fn) {
  return std::async(std::launch::async, [fn] {
    Bytes buf(2048);
    std::span<uint8_t> packets[1] = {buf};
    size_t sizes[1] = {0};
    Endpoint eps[1];
    auto r = fn(packets, sizes, eps);
    Received out;
    if (!r.ok()) {
      out.err = r.error();
      return out;
    }
    out.n = *r;
    out.data.assign(buf.begin(), buf.begin() + sizes[0]);
    out.ep = eps[0];
    return out;
  });
}
Bytes ReadOne(UDPConn& c) {
  auto f = std::async(std::launch::async, [&c] {
    Bytes buf(4096);
    auto n = c.ReadFrom(buf, nullptr);
    if (!n.ok()) return Bytes{};
    buf.resize(*n);
    return buf;
  });
  return Get(f);
}
Received Receive(const ReceiveFunc& fn) {
  auto f = ReceiveAsync(fn);
  return Get(f);
}

class SharedBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    obf_ = TestObfuscator();
    auto c = UDPConn::Listen("udp", "", 0);
    ASSERT_TRUE(c.ok()) << c.error().message();
    auto b = SharedBind::New(*c, obf_);
    ASSERT_TRUE(b.ok());
    bind_ = *b;
    auto p = UDPConn::Listen("udp4", "127.0.0.1", 0);
    ASSERT_TRUE(p.ok());
    peer_ = *p;
  }
  void TearDown() override {
    if (bind_ && !bind_->IsClosed()) {
      while (bind_->RefCount() > 0) (void)bind_->Release();
    }
    if (peer_) (void)peer_->Close();  // teardown: nothing left to report to
  }

  ReceiveFunc OpenOne() {
    auto r = bind_->Open(0);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r->fns.size(), 1u);
    return r->fns.at(0);
  }
  void PeerSend(const Bytes& b, uint16_t port = 0) {
    ASSERT_TRUE(peer_->WriteTo(b, Loopback(port ? port : bind_->Port())).ok());
  }
  Bytes PeerRead(Endpoint* from = nullptr) {
    auto f = std::async(std::launch::async, [this, from] {
      Bytes buf(4096);
      auto n = peer_->ReadFrom(buf, from);
      if (!n.ok()) return Bytes{};
      buf.resize(*n);
      return buf;
    });
    return Get(f);
  }

  std::shared_ptr<obfs::Obfuscator> obf_;
  std::shared_ptr<SharedBind> bind_;
  std::shared_ptr<UDPConn> peer_;
};

TEST_F(SharedBindTest, ReceivePathTable) {
  auto fn = OpenOne();
  Bytes token = B("\x01\x02\x03\x04\x05\x06\x07\x08");
  Bytes req30 = B("TAVREN_TEST_REQ");
  req30.insert(req30.end(), token.begin(), token.end());
  req30.insert(req30.end(), {9, 9, 9, 9, 9, 9, 9});
  Bytes req22 = B("TAVREN_TEST_REQ1234567");
  Bytes rsp = B("TAVREN_TEST_RSPabcdefgh");
  Bytes plain = WireGuardMessage(4, 32);
  Bytes initiation = WireGuardMessage(1, 148);
  Bytes junk = B("not wireguard at all, just bytes");

  struct Case {
    const char* name;
    Bytes send;
    std::optional<Bytes> delivered;  // what WireGuard sees; nothing = consumed by the bind
    std::optional<Bytes> answer;     // what the sender gets back
  };
  Bytes answer = B("TAVREN_TEST_RSP");
  answer.insert(answer.end(), token.begin(), token.end());
  std::vector<Case> cases = {
      // clang-format off
      {"22-byte request prefix reaches WireGuard as is", req22, req22, {}},
      {"30-byte request answered with 23 bytes", req30, {}, answer},
      {"response without callback consumed", rsp, {}, {}},
      {"plain WireGuard datagram unchanged", plain, plain, {}},
      {"obfuscated initiation decoded", obf_->Obfuscate(initiation), initiation, {}},
      {"obfuscated transport decoded", obf_->Obfuscate(plain), plain, {}},
      {"other datagram unchanged", junk, junk, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = ReceiveAsync(fn);  // the bind answers requests on its receive task
    PeerSend(c.send);
    if (c.answer) {
      EXPECT_EQ(PeerRead(), *c.answer);
    }
    // A consumed datagram is followed by a marker, which must then be the next thing delivered.
    Bytes want = c.delivered ? *c.delivered : B("marker after consumed datagram");
    if (!c.delivered) PeerSend(want);
    auto got = Get(pending);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.n, 1);
    EXPECT_EQ(got.data, want);
    EXPECT_TRUE(got.ep.IsV4()) << got.ep.DstToString();
    EXPECT_EQ(got.ep, Loopback(peer_->LocalPort()));
  }
}

// Datagrams queued on the socket come up in one receive call, in order: path tests answered and left
// out (the rest closes up), obfuscated ones decoded, foreign ones as they are; more than one batch of
// the socket's read size.
TEST_F(SharedBindTest, ReceiveBatchesWhatIsQueued) {
  auto fn = OpenOne();
  Bytes token = B("12345678");
  Bytes req = B("TAVREN_TEST_REQ");
  req.insert(req.end(), token.begin(), token.end());
  req.insert(req.end(), 7, 0);
  std::vector<Bytes> want;
  size_t requests = 0;
  for (int i = 0; i < int(UDPConn::kMaxReadBatch) + 40; i++) {
    if (i % 9 == 4) {
      PeerSend(req);
      requests++;
      continue;
    }
    if (i % 13 == 7) {
      PeerSend(B("TAVREN_TEST_RSP00000000"));  // no callback: consumed
      continue;
    }
    Bytes m = i % 5 == 0   ? B("foreign datagram " + std::to_string(i))
              : i % 3 == 0 ? WireGuardMessage(1, 148)  // an initiation (padded on the wire)
                           : WireGuardMessage(4, 32 + 7 * i);
    if (m.size() > 24) m[20] = uint8_t(i);  // every datagram different
    PeerSend(i % 2 ? obf_->Obfuscate(m) : m);
    want.push_back(m);
  }
  const size_t batch = 16;
  std::vector<Bytes> bufs(batch, Bytes(2048));
  std::vector<std::span<uint8_t>> packets(bufs.begin(), bufs.end());
  std::vector<size_t> sizes(batch);
  std::vector<Endpoint> eps(batch);
  std::vector<Bytes> got;
  int calls = 0;
  while (got.size() < want.size()) {
    auto f = std::async(std::launch::async, [&] { return fn(packets, sizes, eps); });
    auto r = Get(f);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_GE(*r, 1);
    ASSERT_LE(*r, int(batch));
    calls++;
    for (int i = 0; i < *r; i++) {
      got.emplace_back(bufs[i].begin(), bufs[i].begin() + sizes[i]);
      EXPECT_EQ(eps[i], Loopback(peer_->LocalPort()));
    }
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) ASSERT_TRUE(got[i] == want[i]) << "datagram " << i << " differs";
  EXPECT_LT(calls, int(want.size()) / 2) << "the queued datagrams were not read in batches";
  for (size_t i = 0; i < requests; i++) {
    Bytes answer = B("TAVREN_TEST_RSP");
    answer.insert(answer.end(), token.begin(), token.end());
    EXPECT_EQ(PeerRead(), answer);
  }
}

TEST_F(SharedBindTest, ResponseHandedToCallback) {
  auto fn = OpenOne();
  std::promise<std::pair<Endpoint, Bytes>> got;
  bind_->SetMagicResponseCallback([&](const Endpoint& src, std::span<const uint8_t> token) {
    got.set_value({src, Bytes(token.begin(), token.end())});
  });
  auto pending = ReceiveAsync(fn);
  PeerSend(B("TAVREN_TEST_RSP87654321 and trailing bytes"));
  auto f = got.get_future();
  auto [src, token] = Get(f);
  EXPECT_EQ(src, Loopback(peer_->LocalPort()));
  EXPECT_EQ(token, B("87654321"));
  bind_->SetMagicResponseCallback(nullptr);
  PeerSend(B("TAVREN_TEST_RSP00000000"));  // no callback now: consumed
  PeerSend(B("next"));
  EXPECT_EQ(Get(pending).data, B("next"));
}

TEST_F(SharedBindTest, SendObfuscatesAndStopsAtFirstError) {
  Bytes init = WireGuardMessage(1, 148), transport = WireGuardMessage(4, 64), other = B("plain text datagram");
  std::span<const uint8_t> bufs[] = {init, transport, other};
  auto before = init;
  ASSERT_FALSE(bind_->Send(bufs, Loopback(peer_->LocalPort())));
  EXPECT_EQ(init, before) << "WireGuard's buffer modified";
  for (const auto& want : {init, transport, other}) {
    Bytes got = PeerRead();
    if (want != other) {
      EXPECT_NE(got, want);
    }
    EXPECT_EQ(got.size() >= want.size(), true);
    got.resize(obf_->Deobfuscate(got));
    EXPECT_EQ(got, want);
  }
  // The second buffer cannot be sent (larger than any UDP datagram): the first went out, the third not.
  Bytes huge(70000, 0xab), first = B("first"), third = B("third");
  std::span<const uint8_t> three[] = {first, huge, third};
  Error err = bind_->Send(three, Loopback(peer_->LocalPort()));
  EXPECT_TRUE(err);
  EXPECT_EQ(PeerRead(), first);
  ASSERT_TRUE(bind_->WriteToUDP(B("after"), Loopback(peer_->LocalPort())).ok());
  EXPECT_EQ(PeerRead(), B("after"));
  // An endpoint without a destination.
  err = bind_->Send(three, Endpoint());
  EXPECT_EQ(err.message(), "could not extract destination address from endpoint");
}

// Hundreds of silent sites on the local link: the kernel holds every datagram to them while it tries
// to resolve the neighbour, charged to the shared socket, until the send queue is full and the working
// tunnel's datagrams wait behind them for seconds. With the queue filling, handshake initiations and
// plain datagrams to destinations that never answered go through the send gate (its budgets are
// send_gate_test.cpp's); the tunnel's traffic and destinations that answered always go out.
TEST_F(SharedBindTest, FillingSendQueueHoldsBackOnlySilentDestinations) {
  auto fn = OpenOne();
  std::atomic<size_t> queued{0};
  bind_->SetSendQueueProbe([&](UDPConn&) { return std::optional<SendQueueLevel>({queued.load(), 1000}); });
  auto silent = UDPConn::Listen("udp4", "127.0.0.1", 0);
  ASSERT_TRUE(silent.ok());
  const Endpoint peer = Loopback(peer_->LocalPort()), quiet = Loopback((*silent)->LocalPort());
  Bytes init = WireGuardMessage(1, 148), response = WireGuardMessage(2, 92), data = WireGuardMessage(4, 64);
  Bytes probe = B("TAVREN_TEST_REQ12345678");
  auto send = [&](const Bytes& b, const Endpoint& to) {
    std::span<const uint8_t> one[] = {b};
    return bind_->Send(one, to);
  };

  struct Case {
    const char* name;
    size_t queued;
    std::function<Error()> op;
    bool sent;
  };
  auto writeProbe = [&](const Endpoint& to) {
    return [&, to] {
      auto r = bind_->WriteToUDP(probe, to);
      return r.ok() ? Error() : r.error();
    };
  };
  std::vector<Case> cases = {
      // clang-format off
      {"initiation to a silent site, queue low", 249, [&] { return send(init, quiet); }, true},
      {"path test to a silent site, queue low", 0, writeProbe(quiet), true},
      {"initiation to a silent site, last quarter", 750, [&] { return send(init, quiet); }, false},
      {"path test to a silent site, last quarter", 900, writeProbe(quiet), false},
      {"transport data, last quarter", 900, [&] { return send(data, quiet); }, true},
      {"handshake response, last quarter", 900, [&] { return send(response, quiet); }, true},
      {"initiation to a site not yet answered, last quarter", 900, [&] { return send(init, peer); }, false},
      {"initiation to a silent site among its first sends, queue filling", 600,
       [&] { return send(init, quiet); }, true},
      {"path test to it among its first sends, queue filling", 600, writeProbe(quiet), true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queued = c.queued;
    Error err = c.op();
    if (c.sent) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_FALSE(ReadOne(**silent).empty());
    } else {
      EXPECT_TRUE(err.Is(ErrorKind::kUnavailable)) << err.message();
    }
  }
  // The site answers a handshake: from then on its initiations and path tests always go out.
  auto pending = ReceiveAsync(fn);
  PeerSend(obf_->Obfuscate(response));
  ASSERT_EQ(Get(pending).data, response);
  queued = 900;
  EXPECT_FALSE(send(init, peer));
  EXPECT_FALSE(PeerRead().empty());
  EXPECT_TRUE(bind_->WriteToUDP(probe, peer).ok());
  EXPECT_EQ(PeerRead(), probe);
  EXPECT_TRUE(send(init, quiet).Is(ErrorKind::kUnavailable)) << "another destination stays held back";
  // A path test from a destination marks it as answering too.
  pending = ReceiveAsync(fn);
  ASSERT_TRUE((*silent)->WriteTo(probe, Loopback(bind_->Port())).ok());
  EXPECT_FALSE(ReadOne(**silent).empty()) << "the request is answered";
  PeerSend(B("marker"));
  (void)Get(pending);
  EXPECT_FALSE(send(init, quiet));
  (void)(*silent)->Close();
}

TEST(SharedBindSendQueue, RealSocketLevelAndClosedSocket) {
  auto c = UDPConn::Listen("udp4", "127.0.0.1", 0);
  ASSERT_TRUE(c.ok());
  auto level = (*c)->SendQueue();
  ASSERT_TRUE(level.has_value());
  EXPECT_GT(level->capacity, 0u);
  EXPECT_LE(level->queued, level->capacity);
  (void)(*c)->Close();
  EXPECT_FALSE((*c)->SendQueue().has_value());
}

TEST(SharedBindDestination, FromBytes) {
  struct Case {
    Bytes bytes;
    std::optional<std::string> want;
  } cases[] = {
      // clang-format off
      {{}, std::nullopt},
      {{1, 2, 3, 4, 5}, std::nullopt},
      {{10, 0, 0, 1, 0x20, 0xca}, "10.0.0.1:51744"},
      {{10, 0, 0, 1, 0x2c, 0xca, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "10.0.0.1:51756"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x6c, 0xca}, "[2001:db8::1]:51820"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto ep = SharedBind::DestinationFromBytes(c.bytes);
    ASSERT_EQ(ep.has_value(), c.want.has_value()) << c.bytes.size();
    if (ep) {
      EXPECT_EQ(ep->DstToString(), *c.want);
    }
  }
  // A standard endpoint's own bytes lead back to it.
  auto ep = *Endpoint::Parse("[2001:db8::5]:7");
  EXPECT_EQ(*SharedBind::DestinationFromBytes(ep.DstToBytes()), ep);
}

TEST_F(SharedBindTest, ReferenceCounting) {
  bind_->AddRef();
  EXPECT_FALSE(bind_->Release());
  EXPECT_FALSE(bind_->IsClosed());
  EXPECT_TRUE(bind_->WriteToUDP(B("x"), Loopback(peer_->LocalPort())).ok());
  EXPECT_FALSE(bind_->Release());
  EXPECT_TRUE(bind_->IsClosed());
  EXPECT_TRUE(bind_->WriteToUDP(B("x"), Loopback(peer_->LocalPort())).error().Is(ErrorKind::kClosed));
  Error err = bind_->Release();
  EXPECT_EQ(err.message(), "SharedBind reference count went negative");
  EXPECT_EQ(bind_->RefCount(), 0);
  EXPECT_TRUE(bind_->Open(0).error().Is(ErrorKind::kClosed));
  EXPECT_EQ(bind_->CloseSocket().error().message(), "bind is closed");
  auto c = UDPConn::Listen("udp4", "127.0.0.1", 0);
  EXPECT_EQ(bind_->Rebind(*c).message(), "bind is closed");
  EXPECT_FALSE((*c)->Closed()) << "a refused socket is left to the caller";
}

TEST_F(SharedBindTest, OpenIgnoresRequestedPortAndRejectsNil) {
  auto r = bind_->Open(51820);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->port, bind_->Port());
  EXPECT_NE(r->port, 51820);
  EXPECT_EQ(bind_->BatchSize(), 128);
  EXPECT_FALSE(bind_->SetMark(42));
  EXPECT_EQ(SharedBind::New(nullptr).error().message(), "udpConn cannot be nil");
  EXPECT_EQ(bind_->Rebind(nullptr).message(), "newConn cannot be nil");
  EXPECT_EQ(bind_->ParseEndpoint("[::1]:51820")->DstToString(), "[::1]:51820");
  EXPECT_FALSE(bind_->ParseEndpoint("nope").ok());
}

// The tunnel engine keeps the first reference and adds one per WireGuard device; each device closes
// its binding at bring-up, opens it, and closes it again when it ends. The socket must stay open for
// the next device, and each device's final Close must end its receive function.
TEST_F(SharedBindTest, SocketSurvivesSuccessiveDevices) {
  const uint16_t port = bind_->Port();
  ReceiveFunc previous;
  for (int device = 0; device < 4; device++) {
    SCOPED_TRACE(device);
    bind_->AddRef();
    EXPECT_FALSE(bind_->Close());  // bring-up
    auto fn = OpenOne();
    if (previous) {
      EXPECT_TRUE(Receive(previous).err.Is(ErrorKind::kClosed)) << "old generation still receiving";
    }
    PeerSend(B("to device " + std::to_string(device)));
    auto got = Receive(fn);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.data, B("to device " + std::to_string(device)));
    auto blocked = ReceiveAsync(fn);
    EXPECT_TRUE(StillWaiting(blocked));
    EXPECT_FALSE(bind_->Close());  // the device ends
    auto ended = Get(blocked);
    EXPECT_TRUE(ended.err.Is(ErrorKind::kClosed)) << ended.err.message();
    EXPECT_EQ(ended.n, 0);
    EXPECT_FALSE(bind_->IsClosed());
    EXPECT_EQ(bind_->RefCount(), 1);
    EXPECT_EQ(bind_->Port(), port);
    ASSERT_TRUE(bind_->WriteToUDP(B("still open"), Loopback(peer_->LocalPort())).ok());
    EXPECT_EQ(PeerRead(), B("still open"));
    previous = fn;
  }
  // Datagrams that arrived between devices wait in the socket for the next one.
  PeerSend(B("queued"));
  bind_->AddRef();
  (void)bind_->Close();
  auto fn = OpenOne();
  EXPECT_EQ(Receive(fn).data, B("queued"));
  auto blocked = ReceiveAsync(fn);
  (void)bind_->Close();
  EXPECT_TRUE(Get(blocked).err.Is(ErrorKind::kClosed));
  // The engine's Release closes the socket.
  EXPECT_FALSE(bind_->Release());
  EXPECT_TRUE(bind_->IsClosed());
  EXPECT_TRUE(bind_->WriteToUDP(B("x"), Loopback(peer_->LocalPort())).error().Is(ErrorKind::kClosed));
  auto reuse = UDPConn::Listen("udp", "", port);
  EXPECT_TRUE(reuse.ok()) << "port still held after the last release";
}

TEST_F(SharedBindTest, RebindWhileReceiverBlocked) {
  auto fn = OpenOne();
  auto blocked = ReceiveAsync(fn);
  EXPECT_TRUE(StillWaiting(blocked));
  const uint16_t old_port = bind_->Port();
  auto released = bind_->CloseSocket();
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(*released, old_port);
  EXPECT_TRUE(StillWaiting(blocked)) << "receive function returned during the swap";
  auto nc = UDPConn::Listen("udp4", "", 0);
  ASSERT_TRUE(nc.ok());
  ASSERT_NE((*nc)->LocalPort(), old_port);
  ASSERT_FALSE(bind_->Rebind(*nc));
  EXPECT_EQ(bind_->Port(), (*nc)->LocalPort());
  PeerSend(B("on the new socket"));
  auto got = Get(blocked);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.data, B("on the new socket"));
  // Path-test requests are answered from the new socket.
  auto next = ReceiveAsync(fn);
  PeerSend(B("TAVREN_TEST_REQabcdefgh"));
  Endpoint from;
  EXPECT_EQ(PeerRead(&from), B("TAVREN_TEST_RSPabcdefgh"));
  EXPECT_EQ(from.Port(), bind_->Port());
  PeerSend(B("done"));
  EXPECT_EQ(Get(next).data, B("done"));
}

TEST_F(SharedBindTest, AbortedRebindWaitsForALaterOne) {
  auto fn = OpenOne();
  const uint16_t old_port = bind_->Port();
  ASSERT_EQ(*bind_->CloseSocket(), old_port);
  bind_->AbortRebind();
  auto blocked = ReceiveAsync(fn);
  Bytes msg = B("x");
  std::span<const uint8_t> one[] = {msg};
  EXPECT_TRUE(bind_->Send(one, Loopback(peer_->LocalPort())).Is(ErrorKind::kClosed));
  EXPECT_TRUE(bind_->WriteToUDP(msg, Loopback(peer_->LocalPort())).error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(bind_->Open(0).error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(StillWaiting(blocked));
  auto again = bind_->CloseSocket();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, old_port);
  auto nc = UDPConn::Listen("udp", "", old_port);  // the released port is free again
  ASSERT_TRUE(nc.ok()) << nc.error().message();
  ASSERT_FALSE(bind_->Rebind(*nc));
  PeerSend(B("resumed"));
  EXPECT_EQ(Get(blocked).data, B("resumed"));
}

// After an aborted swap the receive function sleeps on the condition variable; it does not poll.
TEST_F(SharedBindTest, ReceiverWaitingForSocketUsesNoProcessorTime) {
  auto fn = OpenOne();
  ASSERT_TRUE(bind_->CloseSocket().ok());
  bind_->AbortRebind();
  std::promise<clockid_t> cpu_clock;
  auto waiting = std::async(std::launch::async, [&] {
    clockid_t id;
    pthread_getcpuclockid(pthread_self(), &id);
    cpu_clock.set_value(id);
    Bytes buf(64);
    std::span<uint8_t> packets[1] = {buf};
    size_t sizes[1];
    Endpoint eps[1];
    return fn(packets, sizes, eps).error();
  });
  clockid_t id = cpu_clock.get_future().get();
  auto cpu = [id] {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  std::this_thread::sleep_for(20ms);
  auto before = cpu();
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(cpu() - before, 50ms) << "the waiting receive function spins";
  EXPECT_FALSE(bind_->Release());
  EXPECT_TRUE(Get(waiting).Is(ErrorKind::kClosed));
}

// Many swaps under a steady stream: the receive function never reports an error of a socket that
// was swapped out, whether the swap completed before or after it looked.
TEST_F(SharedBindTest, SwapsUnderTrafficNeverSurfaceErrors) {
  auto fn = OpenOne();
  std::atomic<bool> stop{false};
  std::atomic<int> received{0};
  auto receiver = std::async(std::launch::async, [&] {
    Bytes buf(256);
    std::span<uint8_t> packets[1] = {buf};
    size_t sizes[1];
    Endpoint eps[1];
    for (;;) {
      auto r = fn(packets, sizes, eps);
      if (!r.ok()) return r.error();
      received++;
    }
  });
  auto sender = std::async(std::launch::async, [&] {
    Bytes msg = B("datagram");
    while (!stop.load()) (void)peer_->WriteTo(msg, Loopback(bind_->Port()));
  });
  struct StopSender {
    std::atomic<bool>& stop;
    ~StopSender() { stop = true; }
  } stop_sender{stop};
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(bind_->CloseSocket().ok());
    auto nc = UDPConn::Listen(i % 2 ? "udp" : "udp4", "", 0);
    ASSERT_TRUE(nc.ok());
    ASSERT_FALSE(bind_->Rebind(*nc));
    // Let traffic reach the new socket before the next swap.
    int seen = received.load();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (received.load() == seen && receiver.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_NE(receiver.wait_for(0s), std::future_status::ready)
        << "receive function ended: " << receiver.get().message();
    ASSERT_GT(received.load(), seen) << "nothing received on the new socket";
  }
  stop = true;
  Get(sender);
  EXPECT_FALSE(bind_->Release());
  Error err = Get(receiver);
  EXPECT_TRUE(err.Is(ErrorKind::kClosed)) << err.message();
}

TEST_F(SharedBindTest, ClosingEndsWaitingReceivers) {
  struct Case {
    const char* name;
    bool swap;               // the receiver waits for a socket swap rather than in a read
    bool release_not_close;  // the bind closes (last Release) rather than the device closing its binding
  } cases[] = {
      // clang-format off
      {"last release while reading", false, true},
      {"last release while waiting for the swap", true, true},
      {"device close while reading", false, false},
      {"device close while waiting for the swap", true, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto fn = OpenOne();
    if (c.swap) {
      ASSERT_TRUE(bind_->CloseSocket().ok());
    }
    auto blocked = ReceiveAsync(fn);
    EXPECT_TRUE(StillWaiting(blocked));
    if (c.release_not_close) {
      EXPECT_FALSE(bind_->Release());
    } else {
      EXPECT_FALSE(bind_->Close());
    }
    auto got = Get(blocked);
    EXPECT_EQ(got.n, 0);
    EXPECT_TRUE(got.err.Is(ErrorKind::kClosed)) << got.err.message();
    EXPECT_EQ(bind_->IsClosed(), c.release_not_close);
    TearDown();
  }
}

// Two binds on loopback, as the daemon and a site would be.
TEST(SharedBindLoopback, TwoBindsExchangeObfuscatedDatagramsAndPathTests) {
  auto obf = TestObfuscator();
  auto ca = UDPConn::Listen("udp4", "127.0.0.1", 0), cb = UDPConn::Listen("udp", "", 0);
  ASSERT_TRUE(ca.ok() && cb.ok());
  auto a = *SharedBind::New(*ca, obf), b = *SharedBind::New(*cb, obf);
  auto fa = a->Open(0)->fns[0], fb = b->Open(0)->fns[0];
  Bytes init = WireGuardMessage(1, 148), resp = WireGuardMessage(2, 92);
  std::span<const uint8_t> one[] = {init};
  ASSERT_FALSE(a->Send(one, Loopback(b->Port())));
  auto got = Receive(fb);
  EXPECT_EQ(got.data, init);
  std::span<const uint8_t> back[] = {resp};
  ASSERT_FALSE(b->Send(back, got.ep));
  EXPECT_EQ(Receive(fa).data, resp);

  std::promise<Bytes> token;
  a->SetMagicResponseCallback([&](const Endpoint& src, std::span<const uint8_t> t) {
    EXPECT_EQ(src.Port(), b->Port());
    token.set_value(Bytes(t.begin(), t.end()));
  });
  auto receiving_a = ReceiveAsync(fa);  // a's receive task delivers the response
  auto receiving_b = ReceiveAsync(fb);  // b's receive task answers the request
  ASSERT_TRUE(a->WriteToUDP(B("TAVREN_TEST_REQtoken-42"), Loopback(b->Port())).ok());
  auto f = token.get_future();
  EXPECT_EQ(Get(f), B("token-42"));
  a->SetMagicResponseCallback(nullptr);
  EXPECT_FALSE(a->Release());
  EXPECT_FALSE(b->Release());
  EXPECT_TRUE(Get(receiving_a).err.Is(ErrorKind::kClosed));
  EXPECT_TRUE(Get(receiving_b).err.Is(ErrorKind::kClosed));
}

// A batch as the device sends it under load (a handshake, then a run of equal transport messages and a
// shorter one) crosses two binds intact and in order, with UDP GSO/GRO on (the run leaves as one
// segmented send and arrives as one coalesced read, split before deobfuscation) and forced off.
TEST(SharedBindLoopback, ObfuscatedBatchRoundTripWithAndWithoutOffloads) {
  for (bool force_off : {false, true}) {
    SCOPED_TRACE(force_off ? "offloads forced off" : "offloads on");
    sys::udp::ForceUnsupported(force_off, force_off);
    auto ca = UDPConn::Listen("udp4", "127.0.0.1", 0), cb = UDPConn::Listen("udp", "", 0);
    sys::udp::ForceUnsupported(false, false);
    ASSERT_TRUE(ca.ok() && cb.ok());
    // Every kernel this runs on (4.18 and later) has both.
    EXPECT_EQ((*ca)->GsoEnabled(), !force_off);
    EXPECT_EQ((*cb)->GroEnabled(), !force_off);
    auto obf = TestObfuscator();
    auto a = *SharedBind::New(*ca, obf), b = *SharedBind::New(*cb, obf);
    auto fb = b->Open(0)->fns[0];
    std::vector<Bytes> batch = {WireGuardMessage(1, 148)};
    for (int i = 0; i < 40; i++) {
      batch.push_back(WireGuardMessage(4, 1440));
      batch.back()[4] = uint8_t(i);  // receiver index: tells the datagrams apart
    }
    batch.push_back(WireGuardMessage(4, 96));
    std::vector<std::span<const uint8_t>> out(batch.begin(), batch.end());
    ASSERT_FALSE(a->Send(out, Loopback(b->Port())));

    std::vector<Bytes> storage(128, Bytes(2048));
    std::vector<std::span<uint8_t>> packets(storage.begin(), storage.end());
    std::vector<size_t> sizes(128);
    std::vector<Endpoint> eps(128);
    std::vector<Bytes> got;
    while (got.size() < batch.size()) {
      auto f = std::async(std::launch::async, [&] { return fb(packets, sizes, eps); });
      auto n = Get(f);
      ASSERT_TRUE(n.ok()) << n.error().message();
      for (int i = 0; i < *n; i++) {
        got.emplace_back(storage[i].begin(), storage[i].begin() + ptrdiff_t(sizes[i]));
        EXPECT_EQ(eps[i].Port(), a->Port());
      }
    }
    ASSERT_EQ(got.size(), batch.size());
    for (size_t i = 0; i < batch.size(); i++) EXPECT_EQ(got[i], batch[i]) << "datagram " << i;
    EXPECT_FALSE(a->Release());
    EXPECT_FALSE(b->Release());
  }
}

}  // namespace
}  // namespace tavren::bind
