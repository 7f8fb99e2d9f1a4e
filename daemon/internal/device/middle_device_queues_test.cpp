// The middle device over a multi-queue system device: a reader per queue, each flow read by one of
// them and in order; injected packets only through queue 0; a later device with another queue count
// is read whole.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "daemon/internal/device/middle_device.h"
#include "platform/packet/ip.h"
#include "platform/tun/flow_queue.h"
#include "tests/support/fake_tun.h"
#include "tests/support/addr_literal.h"

namespace tavren::device {
namespace {

using namespace std::chrono_literals;
using packet::BuildUDP;
using testing::FakeTun;

using tavren::testsupport::A;

// Flow f, packet i: UDP from port 1000 + f carrying i.
std::vector<uint8_t> FlowPacket(int f, int i) {
  return BuildUDP({A("100.64.0.5"), uint16_t(1000 + f)}, {A("10.20.0.1"), 80}, std::vector<uint8_t>{uint8_t(i)});
}

// Per flow (source port): (reader, packet number) in the order read.
using Seen = std::map<uint16_t, std::vector<std::pair<int, int>>>;

// One reader per queue (queue -1: a single reader of any queue) until `want` packets came.
Seen ReadAll(MiddleDevice& md, const std::vector<int>& queues, size_t want) {
  std::mutex mu;
  Seen seen;
  size_t total = 0;
  std::vector<std::thread> readers;
  for (int q : queues) {
    readers.emplace_back([&, q] {
      std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(2048));
      std::vector<std::span<uint8_t>> spans(store.begin(), store.end());
      std::vector<size_t> sizes(8);
      for (;;) {
        auto n = q < 0 ? md.Read(spans, sizes, 16) : md.ReadQueue(q, spans, sizes, 16);
        if (!n.ok()) return;
        std::lock_guard g(mu);
        for (int i = 0; i < *n; i++) {
          auto udp = packet::ParseUDP({store[i].data() + 16, sizes[i]});
          if (!udp) continue;
          seen[udp->src.port].emplace_back(q, udp->payload.empty() ? -1 : udp->payload[0]);
          total++;
        }
      }
    });
  }
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard g(mu);
      if (total >= want) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  (void)md.Close();
  for (auto& t : readers) t.join();
  return seen;
}

// Every flow whole, from one reader, in order; returns the readers that got flows.
std::set<int> ExpectFlowsKept(const Seen& seen, int flows, int count) {
  std::set<int> used;
  EXPECT_EQ(int(seen.size()), flows);
  for (const auto& [port, got] : seen) {
    SCOPED_TRACE(port);
    EXPECT_EQ(int(got.size()), count);
    if (got.empty()) continue;
    used.insert(got[0].first);
    for (size_t i = 1; i < got.size(); i++) {
      EXPECT_EQ(got[i].first, got[0].first) << "a flow was read by two readers";
      EXPECT_EQ(got[i].second, got[i - 1].second + 1) << "a flow's packets out of order";
    }
  }
  return used;
}

TEST(MiddleDeviceQueues, AReaderPerQueueKeepsEachFlowInOrder) {
  constexpr int kFlows = 16, kCount = 100;
  auto sys = std::make_shared<FakeTun>("utun4", 1420, 8, 4);
  auto md = MiddleDevice::NewMiddleDevice(sys);
  ASSERT_EQ(md->Queues(), 4);
  for (int i = 0; i < kCount; i++)
    for (int f = 0; f < kFlows; f++) sys->Inject(FlowPacket(f, i));
  Seen seen = ReadAll(*md, {0, 1, 2, 3}, kFlows * kCount);
  auto used = ExpectFlowsKept(seen, kFlows, kCount);
  EXPECT_EQ(used.size(), 4u);
  // Each flow came through the reader of the queue the system sent it on.
  for (const auto& [port, got] : seen)
    if (!got.empty()) EXPECT_EQ(size_t(got[0].first), tun::FlowQueue(FlowPacket(port - 1000, 0), 4));
  EXPECT_TRUE(md->ReadQueue(4, {}, {}, 16).error().Is(ErrorKind::kInvalid));
}

// Injected packets (the DNS proxy's answers, the probe stack's) keep their order: only queue 0's
// reader (or one reading any queue) takes them.
TEST(MiddleDeviceQueues, InjectedPacketsGoThroughQueueZeroOnly) {
  auto sys = std::make_shared<FakeTun>("utun4", 1420, 8, 4);
  auto md = MiddleDevice::NewMiddleDevice(sys);
  constexpr int kCount = 60;
  for (int i = 0; i < kCount; i++) md->InjectOutbound(FlowPacket(99, i));
  Seen seen = ReadAll(*md, {0, 1, 2, 3}, kCount);
  ASSERT_EQ(seen.size(), 1u);
  auto& got = seen.begin()->second;
  ASSERT_EQ(int(got.size()), kCount);
  for (int i = 0; i < kCount; i++) {
    EXPECT_EQ(got[i].first, 0);
    EXPECT_EQ(got[i].second, i);
  }
}

// A device exchanged for one with more queues: its queue j feeds read queue j mod 2, nothing is
// stranded; a single reader of any queue still gets every flow in order.
TEST(MiddleDeviceQueues, ExchangedDeviceWithOtherQueueCountIsReadWhole) {
  constexpr int kFlows = 16, kCount = 40;
  for (bool anyReader : {false, true}) {
    SCOPED_TRACE(anyReader);
    auto md = MiddleDevice::NewMiddleDevice(std::make_shared<FakeTun>("utun4", 1420, 8, 2));
    auto bigger = std::make_shared<FakeTun>("utun5", 1420, 8, 4);
    md->AddDevice(bigger);
    for (int i = 0; i < kCount; i++)
      for (int f = 0; f < kFlows; f++) bigger->Inject(FlowPacket(f, i));
    Seen seen = ReadAll(*md, anyReader ? std::vector<int>{-1} : std::vector<int>{0, 1}, kFlows * kCount);
    ExpectFlowsKept(seen, kFlows, kCount);
  }
}

// Packets that arrive while the readers already wait, a few at a time: each hand-over must wake a
// reader that can take it (a reader of its queue, or one reading any queue), and a pump held by a
// full read queue must be let go once a reader makes room. Batches of one packet, so that the 16
// batches of a read queue fill up while the readers are slower than the system.
TEST(MiddleDeviceQueues, ReadersWaitingBeforePacketsComeAreWoken) {
  constexpr int kFlows = 8, kCount = 60, kInjected = 30;
  struct Case {
    const char* name;
    std::vector<int> readers;
    bool oneReaderPerQueue;  // else several readers share packets: every packet counts, order does not
  } cases[] = {
      {"a reader per queue", {0, 1, 2, 3}, true},
      {"one reader of any queue", {-1}, true},
      {"two readers per queue", {0, 0, 1, 1, 2, 2, 3, 3}, false},
      {"readers of any queue beside queue readers", {-1, 0, -1, 1, 2, 3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sys = std::make_shared<FakeTun>("utun4", 1420, 1, 4);
    auto md = MiddleDevice::NewMiddleDevice(sys);
    std::jthread feeder([&] {
      std::this_thread::sleep_for(20ms);  // the readers are waiting by now
      for (int i = 0; i < kCount; i++) {
        for (int f = 0; f < kFlows; f++) sys->Inject(FlowPacket(f, i));
        if (i < kInjected) md->InjectOutbound(FlowPacket(99, i));
        if (i % 8 == 0) std::this_thread::sleep_for(2ms);
      }
    });
    Seen seen = ReadAll(*md, c.readers, kFlows * kCount + kInjected);
    auto injected = seen[1099];
    seen.erase(1099);
    if (c.oneReaderPerQueue) {
      ExpectFlowsKept(seen, kFlows, kCount);
      ASSERT_EQ(int(injected.size()), kInjected);
      for (int i = 0; i < kInjected; i++) EXPECT_EQ(injected[i].second, i) << "injected packets out of order";
      continue;
    }
    EXPECT_EQ(int(seen.size()), kFlows);
    seen[1099] = injected;
    for (const auto& [port, got] : seen) {
      std::set<int> numbers;
      for (const auto& [reader, n] : got) numbers.insert(n);
      EXPECT_EQ(int(numbers.size()), port == 1099 ? kInjected : kCount) << "flow " << port << " lost packets";
    }
  }
}

// A read queue holds 16 batches: a pump that meets a full queue waits, and goes on once a reader
// has taken a batch; nothing is dropped on the way.
TEST(MiddleDeviceQueues, AFullReadQueueHoldsItsPumpUntilAReaderMakesRoom) {
  constexpr int kCount = 3 * int(MiddleDevice::kReadQueueCapacity);
  auto sys = std::make_shared<FakeTun>("utun4", 1420, 1, 1);
  auto md = MiddleDevice::NewMiddleDevice(sys);
  for (int i = 0; i < kCount; i++) sys->Inject(FlowPacket(0, i));
  std::this_thread::sleep_for(50ms);  // the pump has filled the queue and waits
  Seen seen = ReadAll(*md, {0}, kCount);
  ExpectFlowsKept(seen, 1, kCount);
}

}  // namespace
}  // namespace tavren::device
