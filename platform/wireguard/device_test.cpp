// Two of our devices joined by an in-memory network: handshakes, transport, timers (driven by a
// fake clock), roaming, cookies under load, up/down and reconfiguration during traffic.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/encoding.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/device_test_support.h"

namespace tavren::wireguard {
namespace {

std::string Field(const std::string& text, const std::string& key) {
  auto pos = text.find("\n" + key + "=");
  if (pos == std::string::npos) {
    if (text.rfind(key + "=", 0) != 0) return "";
    pos = 0;
  } else {
    pos += 1;
  }
  pos += key.size() + 1;
  return text.substr(pos, text.find('\n', pos) - pos);
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { Build({}, {}); }

  void Build(Timing ta, Timing tb) {
    InitCrypto();
    keyA_ = GeneratePrivateKey();
    keyB_ = GeneratePrivateKey();
    tunA_ = std::make_shared<MemTun>();
    tunB_ = std::make_shared<MemTun>();
    bindA_ = std::make_shared<MemBind>(&net_, "192.0.2.1");
    bindB_ = std::make_shared<MemBind>(&net_, "192.0.2.2");
    net_.filter = [this](const conn::Endpoint& from, const conn::Endpoint& to, std::span<const uint8_t> d) {
      return Observe(from, to, d);
    };
    Logger la, lb;
    if (getenv("WG_TEST_VERBOSE")) {
      la.Verbosef = [](const std::string& s) { fprintf(stderr, "A: %s\n", s.c_str()); };
      lb.Verbosef = [](const std::string& s) { fprintf(stderr, "B: %s\n", s.c_str()); };
    }
    devA_ = Device::NewDevice(tunA_, bindA_, la, clock_, ta);
    devB_ = Device::NewDevice(tunB_, bindB_, lb, clock_, tb);
    ASSERT_FALSE(devA_->IpcSet("private_key=" + base::HexEncode(keyA_) + "\nlisten_port=51820\n"));
    ASSERT_FALSE(devB_->IpcSet("private_key=" + base::HexEncode(keyB_) + "\nlisten_port=51821\n"));
    ASSERT_FALSE(devA_->Up());
    ASSERT_FALSE(devB_->Up());
    ASSERT_FALSE(devA_->IpcSet("public_key=" + base::HexEncode(PublicKeyOf(keyB_)) +
                               "\nendpoint=192.0.2.2:51821\nallowed_ip=10.9.0.2/32\n"));
    ASSERT_FALSE(devB_->IpcSet("public_key=" + base::HexEncode(PublicKeyOf(keyA_)) + "\nallowed_ip=10.9.0.1/32\n"));
  }

  void TearDown() override {
    if (devA_) devA_->Close();
    if (devB_) devB_->Close();
    std::lock_guard g(net_.filter_mu);
    net_.filter = nullptr;
  }

  // Counts datagrams by sender and type; drop_ makes the network lose everything.
  bool Observe(const conn::Endpoint& from, const conn::Endpoint&, std::span<const uint8_t> d) {
    if (d.size() >= 4) {
      bool from_a = from.AddrString() == "192.0.2.1";
      int type = d[0];
      if (type == 1) (from_a ? initA_ : initB_)++;
      if (type == 3) cookies_++;
      if (type == 4 && d.size() == 32) (from_a ? keepaliveA_ : keepaliveB_)++;
    }
    return !drop_.load();
  }

  // Moves fake time in one-second steps, giving the devices' threads a moment between steps to
  // process what the timers sent (the network and the handshake task run in real time).
  void AdvanceInSteps(std::chrono::seconds d) {
    for (auto t = 0s; t < d; t += 1s) {
      clock_.Advance(1s);
      std::this_thread::sleep_for(1ms);
    }
  }

  // Waits (really, bounded) for a condition set by the devices' threads.
  template <typename F>
  static bool WaitUntil(F f) {
    for (int i = 0; i < 500; i++) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }

  // Waits (really, bounded) until a count set by the devices' send threads has stopped moving for
  // 100 ms: what the timers started has reached the network.
  static bool SettledCount(const std::atomic<int>& count) {
    int last = count.load();
    for (int quiet = 0, i = 0; i < 500; i++) {
      std::this_thread::sleep_for(10ms);
      int now = count.load();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
      if (quiet >= 10) return true;
    }
    return false;
  }

  // Sends one packet A -> B (or back) and waits until it comes out on the other side.
  bool Deliver(bool a_to_b, uint8_t fill) {
    auto pkt = a_to_b ? IPv4Packet(kAddrA, kAddrB, 64, fill) : IPv4Packet(kAddrB, kAddrA, 64, fill);
    (a_to_b ? tunA_ : tunB_)->Inject(pkt);
    std::vector<uint8_t> got;
    auto& dst = a_to_b ? tunB_ : tunA_;
    while (dst->WaitWritten(&got, 5s)) {
      if (got == pkt) return true;
    }
    return false;
  }

  // Like Deliver, but lets fake time pass while waiting: after a restart or crossing initiations the
  // protocol recovers through its retransmit and new-handshake timers.
  bool DeliverEventually(bool a_to_b, uint8_t fill) {
    auto pkt = a_to_b ? IPv4Packet(kAddrA, kAddrB, 64, fill) : IPv4Packet(kAddrB, kAddrA, 64, fill);
    auto& src = a_to_b ? tunA_ : tunB_;
    auto& dst = a_to_b ? tunB_ : tunA_;
    std::vector<uint8_t> got;
    for (int i = 0; i < 120; i++) {
      if (i % 5 == 0) src->Inject(pkt);
      while (dst->WaitWritten(&got, 100ms))
        if (got == pkt) return true;
      AdvanceInSteps(1s);
    }
    return false;
  }

  async::FakeClock clock_;
  MemNet net_;
  Key keyA_{}, keyB_{};
  std::shared_ptr<MemTun> tunA_, tunB_;
  std::shared_ptr<MemBind> bindA_, bindB_;
  std::shared_ptr<Device> devA_, devB_;
  std::atomic<int> initA_{0}, initB_{0}, cookies_{0}, keepaliveA_{0}, keepaliveB_{0};
  std::atomic<bool> drop_{false};
};

TEST_F(DeviceTest, HandshakeAndTransportBothWays) {
  ASSERT_TRUE(Deliver(true, 1));
  ASSERT_TRUE(Deliver(false, 2));
  ASSERT_TRUE(Deliver(true, 3));
  EXPECT_EQ(initA_.load(), 1);
  EXPECT_EQ(initB_.load(), 0);
  // A counts what it sent once the binding took it, which may be after B already delivered it.
  std::string a, b;
  EXPECT_TRUE(WaitUntil([&] {
    a = *devA_->IpcGet();
    b = *devB_->IpcGet();
    return Field(a, "tx_bytes") == std::to_string(148 + 2 * 128) && Field(b, "tx_bytes") == std::to_string(92 + 128);
  })) << a
      << b;
  EXPECT_NE(Field(a, "last_handshake_time_sec"), "0");
  EXPECT_NE(Field(b, "last_handshake_time_sec"), "0") << "the responder's session is confirmed by data";
  // B learned A's endpoint from the handshake.
  EXPECT_EQ(Field(b, "endpoint"), "192.0.2.1:51820");
  // Byte counters: A sent 148 + 2 data packets of 84 bytes padded to 96 (+32 overhead; the first,
  // staged during the handshake, confirmed the session); it received the 92-byte response and one
  // data packet.
  EXPECT_EQ(Field(a, "tx_bytes"), std::to_string(148 + 2 * 128));
  EXPECT_EQ(Field(a, "rx_bytes"), std::to_string(92 + 128));
  EXPECT_EQ(Field(b, "rx_bytes"), Field(a, "tx_bytes"));
}

TEST_F(DeviceTest, InnerSourceMustBelongToThePeer) {
  ASSERT_TRUE(Deliver(true, 1));
  const uint8_t spoofed[4] = {10, 9, 0, 77};
  tunA_->Inject(IPv4Packet(spoofed, kAddrB, 32, 9));
  ASSERT_TRUE(Deliver(true, 2));
  EXPECT_EQ(tunB_->WrittenCount(), 0u) << "the spoofed packet must not come out";
}

TEST_F(DeviceTest, RekeyAfterTimeAndExpiredKeys) {
  ASSERT_TRUE(Deliver(true, 1));
  ASSERT_TRUE(Deliver(false, 2));
  int before = initA_.load() + initB_.load();
  AdvanceInSteps(121s);
  // Sending on a keypair older than the rekey time makes the initiator start a new handshake, while
  // the old keys still carry traffic.
  ASSERT_TRUE(Deliver(true, 3));
  EXPECT_TRUE(WaitUntil([&] { return initA_.load() + initB_.load() > before; }));
  ASSERT_TRUE(Deliver(false, 4));
  // Far beyond the reject time the keys are gone; traffic still flows after a fresh handshake.
  AdvanceInSteps(600s);
  ASSERT_TRUE(DeliverEventually(true, 5));
  ASSERT_TRUE(DeliverEventually(false, 6));
}

TEST_F(DeviceTest, RetransmitsTwentyInitiationsThenGivesUp) {
  drop_ = true;
  tunA_->Inject(IPv4Packet(kAddrA, kAddrB, 16));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  for (int i = 0; i < 30; i++) clock_.Advance(6s);
  EXPECT_EQ(initA_.load(), 20);
  // The staged packet was dropped when the attempt gave up: a working network later carries only
  // new packets.
  drop_ = false;
  ASSERT_TRUE(Deliver(true, 7));
  EXPECT_EQ(tunB_->WrittenCount(), 0u);
}

TEST_F(DeviceTest, ReplayedInitiationPastTheRateLimitGetsNoResponse) {
  // Shared with the network's filter, which may still run after this body ends.
  struct Seen {
    std::mutex mu;
    std::vector<uint8_t> initiation;  // A's first, as it went over the wire
    conn::Endpoint from_a, to_b;
    std::atomic<int> responses{0};
  };
  auto seen = std::make_shared<Seen>();
  {
    std::lock_guard g(net_.filter_mu);
    net_.filter = [this, seen](const conn::Endpoint& from, const conn::Endpoint& to, std::span<const uint8_t> d) {
      if (!d.empty() && d[0] == 1 && from.AddrString() == "192.0.2.1") {
        std::lock_guard c(seen->mu);
        if (seen->initiation.empty()) {
          seen->initiation.assign(d.begin(), d.end());
          seen->from_a = from;
          seen->to_b = to;
        }
      }
      if (!d.empty() && d[0] == 2) seen->responses++;
      return Observe(from, to, d);
    };
  }
  ASSERT_TRUE(Deliver(true, 1));
  ASSERT_TRUE(Deliver(false, 2));
  ASSERT_EQ(seen->responses.load(), 1);
  std::vector<uint8_t> captured;
  conn::Endpoint from_a, to_b;
  {
    std::lock_guard c(seen->mu);
    captured = seen->initiation;
    from_a = seen->from_a;
    to_b = seen->to_b;
  }
  ASSERT_EQ(captured.size(), 148u);
  // Well past the initiation rate limit, so only the timestamp can tell the replay from a new one.
  clock_.Advance(2s);
  net_.Deliver(from_a, to_b, captured);
  // B's session with A is untouched by the replay: traffic flows on.
  ASSERT_TRUE(Deliver(false, 3));
  // A genuine new initiation, which B handles after the replay (one queue, in arrival order): once it
  // is answered, B has made up its mind about the replay too. It comes after the rate limit again.
  clock_.Advance(1s);
  ASSERT_FALSE(devA_->Down());
  ASSERT_FALSE(devA_->Up());
  ASSERT_TRUE(Deliver(true, 4));
  EXPECT_EQ(initA_.load(), 3) << "the first, the replay, the new one";
  EXPECT_EQ(seen->responses.load(), 2) << "the replayed initiation was answered";
}

TEST_F(DeviceTest, PassiveKeepaliveAfterUnansweredData) {
  ASSERT_TRUE(Deliver(true, 1));
  int before = keepaliveB_.load();
  clock_.Advance(10s);
  EXPECT_EQ(keepaliveB_.load(), before + 1);
}

TEST_F(DeviceTest, PassiveKeepaliveComesBeforeAnyNewHandshake) {
  // One data packet A -> B: B answers with a keep-alive after 10 s, which reaches A before A's
  // new-handshake timer (keep-alive timeout + rekey timeout = 15 s) would fire, so no initiation
  // follows within 20 s.
  ASSERT_TRUE(Deliver(true, 1));
  const int inits = initA_.load() + initB_.load();
  const int before = keepaliveB_.load();
  const std::string rxBefore = Field(*devA_->IpcGet(), "rx_bytes");
  // B arms its keep-alive timer on its own thread after the packet came out, so the clock may start
  // moving before the timer exists: step until the keep-alive leaves, staying short of A's 15 s.
  for (int s = 0; s < 14 && keepaliveB_.load() == before; s++) {
    clock_.Advance(1s);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return keepaliveB_.load() == before + 1; }));
  // A took the keep-alive in (real time) before its clock moves on.
  ASSERT_TRUE(WaitUntil([&] { return Field(*devA_->IpcGet(), "rx_bytes") != rxBefore; }));
  AdvanceInSteps(10s);
  EXPECT_EQ(initA_.load() + initB_.load(), inits) << "a new handshake started although B answered";
  EXPECT_EQ(keepaliveB_.load(), before + 1);
}

TEST_F(DeviceTest, PersistentKeepalive) {
  ASSERT_TRUE(Deliver(true, 1));
  ASSERT_TRUE(Deliver(false, 2));
  AdvanceInSteps(30s);  // the passive keepalives of this exchange are over
  // and have left: a keepalive a timer started reaches the network in real time, from a send thread.
  ASSERT_TRUE(SettledCount(keepaliveB_));
  int before = keepaliveB_.load();
  // Turning it on sends one at once.
  ASSERT_FALSE(
      devB_->IpcSet("public_key=" + base::HexEncode(PublicKeyOf(keyA_)) + "\npersistent_keepalive_interval=25\n"));
  EXPECT_EQ(keepaliveB_.load(), before + 1);
  AdvanceInSteps(25s);
  EXPECT_EQ(keepaliveB_.load(), before + 2);
  AdvanceInSteps(25s);
  EXPECT_EQ(keepaliveB_.load(), before + 3);
  EXPECT_EQ(Field(*devB_->IpcGet(), "persistent_keepalive_interval"), "25");
}

TEST_F(DeviceTest, RoamingFollowsAuthenticatedSource) {
  ASSERT_TRUE(Deliver(true, 1));
  EXPECT_EQ(Field(*devB_->IpcGet(), "endpoint"), "192.0.2.1:51820");
  ASSERT_FALSE(devA_->IpcSet("listen_port=51830\n"));
  ASSERT_TRUE(Deliver(true, 2));
  EXPECT_EQ(Field(*devB_->IpcGet(), "endpoint"), "192.0.2.1:51830");
  ASSERT_TRUE(Deliver(false, 3)) << "replies go to the new endpoint";
}

TEST_F(DeviceTest, SamePrivateKeyKeepsSessions) {
  ASSERT_TRUE(Deliver(true, 1));
  ASSERT_TRUE(Deliver(false, 2));
  int before = initA_.load() + initB_.load();
  ASSERT_FALSE(devA_->IpcSet("private_key=" + base::HexEncode(keyA_) + "\n"));
  ASSERT_FALSE(devB_->IpcSet("private_key=" + base::HexEncode(keyB_) + "\n"));
  ASSERT_TRUE(Deliver(true, 3));
  ASSERT_TRUE(Deliver(false, 4));
  EXPECT_EQ(initA_.load() + initB_.load(), before);
}

TEST_F(DeviceTest, NewPrivateKeyNeedsNewHandshake) {
  ASSERT_TRUE(Deliver(true, 1));
  // The initiator confirms a new session with a keepalive unless data did; let it leave before the
  // key changes, or it would start the new handshake before the figure below is read.
  ASSERT_TRUE(SettledCount(initA_));
  ASSERT_TRUE(SettledCount(keepaliveA_));
  Key k = GeneratePrivateKey();
  ASSERT_FALSE(devA_->IpcSet("private_key=" + base::HexEncode(k) + "\n"));
  ASSERT_FALSE(devB_->IpcSet("public_key=" + base::HexEncode(PublicKeyOf(keyA_)) + "\nremove=true\npublic_key=" +
                             base::HexEncode(PublicKeyOf(k)) + "\nallowed_ip=10.9.0.1/32\n"));
  int before = initA_.load();
  ASSERT_TRUE(Deliver(true, 2));
  EXPECT_EQ(initA_.load(), before + 1);
  ASSERT_TRUE(Deliver(false, 3));
}

TEST_F(DeviceTest, UpDownLoop) {
  ASSERT_TRUE(Deliver(true, 1));
  int closes = bindA_->closes(), opens = bindA_->opens();
  for (int i = 0; i < 10; i++) {
    ASSERT_FALSE(devA_->Down());
    ASSERT_FALSE(devA_->Down());  // idempotent
    ASSERT_FALSE(devA_->Up());
    ASSERT_FALSE(devA_->Up());
  }
  // Each bring-up closes then opens; each take-down closes.
  EXPECT_EQ(bindA_->opens(), opens + 10);
  EXPECT_EQ(bindA_->closes(), closes + 20);
  // The new initiation must carry a later timestamp than the last one B accepted.
  clock_.Advance(1s);
  ASSERT_TRUE(Deliver(true, 2));
  ASSERT_TRUE(Deliver(false, 3));
  int before = bindA_->closes();
  devA_->Close();
  EXPECT_EQ(bindA_->closes(), before + 1) << "closing the device closes the binding once more";
}

TEST_F(DeviceTest, UnderLoadNeedsCookie) {
  devA_->Close();
  devB_->Close();
  Timing loaded;
  loaded.UnderLoadQueueSize = 1;  // every handshake counts as load
  Build({}, loaded);
  tunA_->Inject(IPv4Packet(kAddrA, kAddrB, 16, 5));
  bool delivered = false;
  std::vector<uint8_t> got;
  for (int i = 0; i < 10 && !delivered; i++) {
    if (tunB_->WaitWritten(&got, 300ms)) delivered = true;
    else clock_.Advance(5500ms);
  }
  EXPECT_TRUE(delivered);
  EXPECT_GE(cookies_.load(), 1);
  EXPECT_GE(initA_.load(), 2) << "the first initiation got a cookie reply, a later one carried mac2";
}

TEST_F(DeviceTest, ReconfigurationDuringTraffic) {
  ASSERT_TRUE(Deliver(true, 1));
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    uint8_t i = 0;
    while (!stop) {
      tunA_->Inject(IPv4Packet(kAddrA, kAddrB, 200, i++));
      tunB_->Inject(IPv4Packet(kAddrB, kAddrA, 200, i++));
      std::this_thread::sleep_for(100us);
    }
  });
  std::thread config([&] {
    for (int i = 0; i < 200; i++) {
      Key extra = PublicKeyOf(GeneratePrivateKey());
      (void)devA_->IpcSet("public_key=" + base::HexEncode(extra) + "\nallowed_ip=10.50." + std::to_string(i) +
                          ".0/24\n");
      (void)devA_->IpcSet("public_key=" + base::HexEncode(PublicKeyOf(keyB_)) +
                          "\nreplace_allowed_ips=true\nallowed_ip=10.9.0.2/32\nallowed_ip=10.60.0.0/16\n");
      (void)devA_->IpcGet();
      (void)devA_->IpcSet("public_key=" + base::HexEncode(extra) + "\nremove=true\n");
      if (i % 50 == 0) {
        EXPECT_FALSE(devB_->Down());
        EXPECT_FALSE(devB_->Up());
      }
    }
  });
  config.join();
  stop = true;
  traffic.join();
  // Drain, then the tunnel still works.
  std::vector<uint8_t> got;
  while (tunB_->WaitWritten(&got, 50ms)) {
  }
  while (tunA_->WaitWritten(&got, 50ms)) {
  }
  // A restarted side has lost its keys; the other notices within the new-handshake timeout.
  ASSERT_TRUE(DeliverEventually(true, 200));
  ASSERT_TRUE(DeliverEventually(false, 201));
}

}  // namespace
}  // namespace tavren::wireguard
