// Two WireGuard devices, each on its own shared bind over loopback, with in-memory packet devices.
// The tunnel engine's pattern is followed: one reference held for the run, one added per device,
// devices closed and recreated on the same bind, the socket swapped under a running device.
#include <gtest/gtest.h>

#include <thread>

#include "daemon/internal/bind/shared_bind.h"
#include "platform/base/encoding.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/memnet_test_util.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using wireguard::testing::IPv4Packet;
using wireguard::testing::MemTun;

const uint8_t kAddrA[4] = {10, 9, 0, 1};
const uint8_t kAddrB[4] = {10, 9, 0, 2};

std::string Hex(const wireguard::Key& k) { return base::HexEncode(k); }

struct Side {
  std::shared_ptr<bind::SharedBind> sb;
  std::shared_ptr<MemTun> tun;
  std::shared_ptr<wireguard::Device> dev;
  wireguard::Key key;
};

class BindWireGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wireguard::InitCrypto();
    std::string_view key = "0123456789abcdef";
    obf_ = std::make_shared<obfs::Obfuscator>(
        *obfs::NewSM4Cipher(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size())));
    for (Side* s : {&a_, &b_}) {
      auto c = bind::UDPConn::Listen("udp4", "127.0.0.1", 0);
      ASSERT_TRUE(c.ok());
      s->sb = *bind::SharedBind::New(*c, obf_);
      s->key = wireguard::GeneratePrivateKey();
    }
  }
  void TearDown() override {
    for (Side* s : {&a_, &b_}) {
      if (s->dev) s->dev->Close();
      if (s->sb && !s->sb->IsClosed()) (void)s->sb->Release();
    }
  }

  // What the engine does for each device: one more reference, then the device on the bind.
  void NewDevice(Side& s) {
    s.sb->AddRef();
    s.tun = std::make_shared<MemTun>();
    s.dev = wireguard::Device::NewDevice(s.tun, s.sb, {});
    ASSERT_FALSE(s.dev->IpcSet("private_key=" + Hex(s.key) + "\n"));
    ASSERT_FALSE(s.dev->Up());
  }
  void Configure() {
    ASSERT_FALSE(a_.dev->IpcSet("public_key=" + Hex(wireguard::PublicKeyOf(b_.key)) + "\nendpoint=127.0.0.1:" +
                                std::to_string(b_.sb->Port()) + "\nallowed_ip=10.9.0.2/32\n"));
    ASSERT_FALSE(b_.dev->IpcSet("public_key=" + Hex(wireguard::PublicKeyOf(a_.key)) + "\nallowed_ip=10.9.0.1/32\n"));
  }
  static bool Deliver(Side& from, Side& to, const uint8_t* src, const uint8_t* dst, uint8_t fill) {
    auto pkt = IPv4Packet(src, dst, 64, fill);
    from.tun->Inject(pkt);
    std::vector<uint8_t> got;
    while (to.tun->WaitWritten(&got, 5s)) {
      if (got == pkt) return true;
    }
    return false;
  }

  std::shared_ptr<obfs::Obfuscator> obf_;
  Side a_, b_;
};

TEST_F(BindWireGuardTest, SocketOutlivesDeviceRebuildsAndSwaps) {
  NewDevice(a_);
  NewDevice(b_);
  Configure();
  EXPECT_EQ(a_.sb->RefCount(), 1) << "the device's bring-up gave its reference back";
  ASSERT_TRUE(Deliver(a_, b_, kAddrA, kAddrB, 1));
  ASSERT_TRUE(Deliver(b_, a_, kAddrB, kAddrA, 2));

  const uint16_t port = a_.sb->Port();
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    // Handshake timestamps are coarse (about 16 ms): a new device's initiation within the same step
    // as the last one would be taken for a replay. Real rebuilds are never this quick.
    std::this_thread::sleep_for(100ms);
    a_.dev->Close();
    EXPECT_FALSE(a_.sb->IsClosed());
    EXPECT_EQ(a_.sb->RefCount(), 1);
    NewDevice(a_);
    Configure();
    EXPECT_EQ(a_.sb->Port(), port);
    ASSERT_TRUE(Deliver(a_, b_, kAddrA, kAddrB, uint8_t(10 + i)));
    ASSERT_TRUE(Deliver(b_, a_, kAddrB, kAddrA, uint8_t(20 + i)));
  }

  // A socket swap under the running device: B follows A to the new port (roaming).
  ASSERT_TRUE(a_.sb->CloseSocket().ok());
  auto nc = bind::UDPConn::Listen("udp4", "127.0.0.1", 0);
  ASSERT_TRUE(nc.ok());
  ASSERT_FALSE(a_.sb->Rebind(*nc));
  ASSERT_NE(a_.sb->Port(), port);
  ASSERT_TRUE(Deliver(a_, b_, kAddrA, kAddrB, 30));
  ASSERT_TRUE(Deliver(b_, a_, kAddrB, kAddrA, 31));

  // End of the run: devices first, then the engine's reference closes the socket.
  a_.dev->Close();
  a_.dev.reset();
  EXPECT_FALSE(a_.sb->IsClosed());
  EXPECT_FALSE(a_.sb->Release());
  EXPECT_TRUE(a_.sb->IsClosed());
}

}  // namespace
}  // namespace tavren
