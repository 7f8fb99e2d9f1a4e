// Random, truncated and mutated datagrams fed to the receive path: nothing crashes or leaks (run
// under the asan preset), nothing invalid reaches the packet device, and the tunnel still works.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/base/encoding.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/memnet_test_util.h"

namespace tavren::wireguard {
namespace {

using namespace std::chrono_literals;

TEST(FuzzTest, RandomTruncatedAndMutatedDatagrams) {
  InitCrypto();
  async::FakeClock clock;
  testing::MemNet net;
  std::mutex captured_mu;
  std::vector<std::vector<uint8_t>> captured;  // real traffic from A, to mutate
  net.filter = [&](const conn::Endpoint& from, const conn::Endpoint&, std::span<const uint8_t> d) {
    if (from.AddrString() == "192.0.2.1") {
      std::lock_guard g(captured_mu);
      if (captured.size() < 64) captured.emplace_back(d.begin(), d.end());
    }
    return true;
  };
  auto tun_a = std::make_shared<testing::MemTun>(), tun_b = std::make_shared<testing::MemTun>();
  auto bind_a = std::make_shared<testing::MemBind>(&net, "192.0.2.1");
  auto bind_b = std::make_shared<testing::MemBind>(&net, "192.0.2.2");
  auto a = Device::NewDevice(tun_a, bind_a, {}, clock);
  auto b = Device::NewDevice(tun_b, bind_b, {}, clock);
  Key ka = GeneratePrivateKey(), kb = GeneratePrivateKey();
  ASSERT_FALSE(a->IpcSet("private_key=" + base::HexEncode(ka) + "\nlisten_port=51820\npublic_key=" +
                         base::HexEncode(PublicKeyOf(kb)) + "\nendpoint=192.0.2.2:51821\nallowed_ip=10.9.0.2/32\n"));
  ASSERT_FALSE(b->IpcSet("private_key=" + base::HexEncode(kb) + "\nlisten_port=51821\npublic_key=" +
                         base::HexEncode(PublicKeyOf(ka)) + "\nallowed_ip=10.9.0.1/32\n"));
  ASSERT_FALSE(a->Up());
  ASSERT_FALSE(b->Up());
  const uint8_t src[4] = {10, 9, 0, 1}, dst[4] = {10, 9, 0, 2};
  for (int i = 0; i < 4; i++) tun_a->Inject(testing::IPv4Packet(src, dst, 100, uint8_t(i)));
  std::vector<uint8_t> got;
  for (int i = 0; i < 4; i++) ASSERT_TRUE(tun_b->WaitWritten(&got, 5s));

  std::mt19937 rng(12345);
  auto from = *conn::Endpoint::Parse("192.0.2.66:999");
  std::vector<std::vector<uint8_t>> seeds;
  {
    std::lock_guard g(captured_mu);
    seeds = captured;
  }
  ASSERT_FALSE(seeds.empty());
  for (int i = 0; i < 20000; i++) {
    std::vector<uint8_t> d;
    int mode = i % 4;
    if (mode == 0) {
      d.resize(rng() % 200);
      for (auto& x : d) x = uint8_t(rng());
      if (!d.empty()) d[0] = uint8_t(rng() % 6);  // mostly valid-looking types
      if (d.size() >= 4) d[1] = d[2] = d[3] = 0;
    } else {
      d = seeds[rng() % seeds.size()];
      if (mode == 1) d.resize(rng() % (d.size() + 1));                               // truncated
      if (mode == 2 && !d.empty()) d[rng() % d.size()] ^= uint8_t(1 + rng() % 255);  // one flipped byte
      // mode 3: a replay as captured
    }
    bind_b->Push(mode == 3 ? bind_a->Self() : from, d);
  }
  // Let the receive path drain, then the tunnel still carries traffic and nothing forged came out.
  (void)b->IpcGet();
  std::this_thread::sleep_for(200ms);
  while (tun_b->WaitWritten(&got, 100ms)) {
    ADD_FAILURE() << "a fuzzed datagram reached the packet device";
  }
  tun_a->Inject(testing::IPv4Packet(src, dst, 100, 0x77));
  ASSERT_TRUE(tun_b->WaitWritten(&got, 5s));
  EXPECT_EQ(got[30], 0x77);
  a->Close();
  b->Close();
  std::lock_guard g(net.filter_mu);
  net.filter = nullptr;
}

}  // namespace
}  // namespace tavren::wireguard
