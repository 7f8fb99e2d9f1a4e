// The probe stack's filter handler runs for every packet to the tunnel address. Packets it leaves to
// the system must cost only a few header reads and a table look-up; replies it takes are copied into
// the stack. Baseline: a plain copy of the same packet.
#include <benchmark/benchmark.h>

#include <cstring>

#include "daemon/internal/peers/monitor/probe_stack.h"
#include "platform/packet/ip.h"

namespace tavren::peers::monitor {
namespace {

using netstack::IPAddr;

const IPAddr kLocal = IPAddr::V4(100, 64, 0, 5);
const IPAddr kSite = IPAddr::V4(10, 20, 0, 1);

struct Fixture {
  Fixture() {
    stack = netstack::Stack::New();
    (void)stack->AddAddress(kLocal);
    stack->AddDefaultRoute(4);
    ps->setStack(stack);
    conn = ps->dial("udp", "10.20.0.1:51821").value();
  }
  std::shared_ptr<probeStack> ps = std::make_shared<probeStack>(async::RealClock(), kLocal);
  std::shared_ptr<netstack::Stack> stack;
  std::shared_ptr<Conn> conn;
};

// Host traffic to the tunnel address: a 1400-byte datagram on another port.
void BM_HandlePacketPass(benchmark::State& state) {
  Fixture f;
  auto p = packet::BuildUDP({kSite, 443}, {kLocal, 40000}, std::vector<uint8_t>(1372, 0x5a));
  for (auto _ : state) benchmark::DoNotOptimize(f.ps->handlePacket(p));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.size()));
}
BENCHMARK(BM_HandlePacketPass);

// A link-test reply taken into the stack and read by the tester.
void BM_HandlePacketConsume(benchmark::State& state) {
  Fixture f;
  auto reply = BuildLinkTestRequest(1);
  reply[4] = kLinkTestReply;
  auto p = packet::BuildUDP({kSite, 51821}, f.conn->LocalAddr(), reply);
  uint8_t buf[64];
  f.conn->SetReadDeadline(async::RealClock().Now() + std::chrono::hours(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.ps->handlePacket(p));
    benchmark::DoNotOptimize(f.conn->Read(buf));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.size()));
}
BENCHMARK(BM_HandlePacketConsume);

void BM_CopyPacket(benchmark::State& state) {
  auto p = packet::BuildUDP({kSite, 443}, {kLocal, 40000}, std::vector<uint8_t>(1372, 0x5a));
  std::vector<uint8_t> dst(p.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), p.data(), p.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.size()));
}
BENCHMARK(BM_CopyPacket);

}  // namespace
}  // namespace tavren::peers::monitor

BENCHMARK_MAIN();
