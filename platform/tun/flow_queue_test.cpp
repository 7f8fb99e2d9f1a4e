#include "platform/tun/flow_queue.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/packet/ip.h"

namespace tavren::tun {
namespace {

netaddr::AddrPort AP(const char* text) { return *netaddr::AddrPort::Parse(text); }

std::vector<uint8_t> UDP(const char* src, const char* dst) {
  return packet::BuildUDP(AP(src), AP(dst), std::vector<uint8_t>{1, 2, 3});
}

// Both directions of a flow land on one queue; the ports pick the queue; a packet without readable
// ports still gets a queue in range, and one queue (or none) is always queue 0.
TEST(FlowQueueTest, SymmetricPerFlowAndInRange) {
  struct Case {
    const char* a;
    const char* b;
  } cases[] = {
      // clang-format off
      {"10.0.0.1:1000", "10.0.0.2:80"},
      {"10.0.0.2:80", "10.0.0.1:1000"},
      {"[2001:db8::1]:5353", "[2001:db8::2]:53"},
      {"192.168.1.1:40000", "192.168.1.1:40001"},  // same address, ports decide the order
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " <-> " + c.b);
    for (size_t n : {2u, 3u, 4u, 16u}) {
      size_t q = FlowQueue(UDP(c.a, c.b), n);
      EXPECT_LT(q, n);
      EXPECT_EQ(q, FlowQueue(UDP(c.b, c.a), n));
    }
    EXPECT_EQ(FlowQueue(UDP(c.a, c.b), 1), 0u);
    EXPECT_EQ(FlowQueue(UDP(c.a, c.b), 0), 0u);
  }
  // Flows that differ only by a port spread over the queues.
  std::set<size_t> used;
  for (uint16_t port = 1000; port < 1064; port++) {
    auto src = netaddr::AddrPort{*netaddr::Addr::Parse("10.0.0.1"), port};
    used.insert(FlowQueue(packet::BuildUDP(src, AP("10.0.0.2:80"), std::vector<uint8_t>{1}), 4));
  }
  EXPECT_EQ(used.size(), 4u);
  // Fragments hash by address only, so the first and the later fragments of a datagram agree.
  auto first = UDP("10.0.0.1:1000", "10.0.0.2:80");
  first[6] |= 0x20;  // more fragments
  auto later = packet::BuildIPv4(*netaddr::Addr::Parse("10.0.0.1"), *netaddr::Addr::Parse("10.0.0.2"), 17,
                                 std::vector<uint8_t>{9, 9, 9, 9, 9, 9, 9, 9});
  later[7] = 10;  // offset 80 bytes
  EXPECT_EQ(FlowQueue(first, 16), FlowQueue(later, 16));
  // Not IP, or cut short: queue 0, never out of range.
  EXPECT_EQ(FlowQueue(std::vector<uint8_t>{0x45, 0, 0}, 4), 0u);
  EXPECT_EQ(FlowQueue(std::vector<uint8_t>(40, 0x00), 4), 0u);
  EXPECT_EQ(FlowQueue({}, 4), 0u);
}

}  // namespace
}  // namespace tavren::tun
