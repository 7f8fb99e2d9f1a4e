// A device on a packet device with several queues runs a sender per queue: many flows go out at once
// and each arrives at the peer whole and in order.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/base/encoding.h"
#include "platform/tun/flow_queue.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/device_test_support.h"
#include "tests/support/fake_tun.h"

namespace tavren::wireguard {
namespace {

// UDP from A's port 2000 + flow to B, numbered `seq`.
std::vector<uint8_t> FlowPacket(int flow, int seq) {
  auto p = IPv4Packet(kAddrA, kAddrB, 64);
  p[20] = uint8_t((2000 + flow) >> 8);
  p[21] = uint8_t(2000 + flow);
  p[22] = 0x1f;
  p[23] = 0x90;
  p[28] = uint8_t(seq >> 8);
  p[29] = uint8_t(seq);
  return p;
}

TEST(DeviceQueues, EachFlowArrivesInOrderWithASenderPerQueue) {
  InitCrypto();
  async::FakeClock clock;
  MemNet net;
  Key ka = GeneratePrivateKey(), kb = GeneratePrivateKey();
  auto tun_a = std::make_shared<::tavren::testing::FakeTun>("a", 1420, 8, 4);
  auto tun_b = std::make_shared<MemTun>();
  auto dev_a = Device::NewDevice(tun_a, std::make_shared<MemBind>(&net, "192.0.2.1"), {}, clock);
  auto dev_b = Device::NewDevice(tun_b, std::make_shared<MemBind>(&net, "192.0.2.2"), {}, clock);
  ASSERT_FALSE(dev_a->IpcSet("private_key=" + base::HexEncode(ka) + "\nlisten_port=51820\n"));
  ASSERT_FALSE(dev_b->IpcSet("private_key=" + base::HexEncode(kb) + "\nlisten_port=51821\n"));
  ASSERT_FALSE(dev_a->Up());
  ASSERT_FALSE(dev_b->Up());
  ASSERT_FALSE(dev_a->IpcSet("public_key=" + base::HexEncode(PublicKeyOf(kb)) +
                             "\nendpoint=192.0.2.2:51821\nallowed_ip=10.9.0.2/32\n"));
  ASSERT_FALSE(dev_b->IpcSet("public_key=" + base::HexEncode(PublicKeyOf(ka)) + "\nallowed_ip=10.9.0.1/32\n"));
  // The handshake first (its packet is staged, then sent).
  tun_a->Inject(FlowPacket(99, 0));
  std::vector<uint8_t> got;
  ASSERT_TRUE(tun_b->WaitWritten(&got, 10s));

  constexpr int kFlows = 16, kCount = 300;
  for (int i = 0; i < kCount; i++)
    for (int f = 0; f < kFlows; f++) tun_a->Inject(FlowPacket(f, i));
  std::map<int, std::vector<int>> seen;  // flow -> sequence numbers in arrival order
  for (int n = 0; n < kFlows * kCount && tun_b->WaitWritten(&got, 10s); n++)
    seen[(got[20] << 8 | got[21]) - 2000].push_back(got[28] << 8 | got[29]);
  dev_a->Close();
  dev_b->Close();

  ASSERT_EQ(int(seen.size()), kFlows);
  for (auto& [flow, seqs] : seen) {
    SCOPED_TRACE(flow);
    ASSERT_EQ(int(seqs.size()), kCount) << "packets lost";
    for (int i = 0; i < kCount; i++) ASSERT_EQ(seqs[i], i) << "a flow's packets out of order";
  }
  // Every queue had a reader of its own.
  for (int reads : tun_a->QueueReads()) EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace tavren::wireguard
