// Costs on the packet path: what the middle device adds to a write (filter pass without rules, with
// the exit-node NAT's rules), the NAT's in-place rewrite against a plain copy of the packet, and a
// UDP round trip between two user-space stacks.
#include <benchmark/benchmark.h>

#include <cstring>

#include "daemon/internal/device/exit_node_nat.h"
#include "daemon/internal/device/middle_device.h"
#include "platform/packet/ip.h"
#include "platform/netstack/stack.h"

namespace tavren::device {
namespace {

using netstack::IPAddr;

// A system device that discards what it is given and never has anything to read.
class NullTun : public tun::Device {
 public:
  Result<int> Read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return Error::New("closed", ErrorKind::kClosed);
  }
  Result<int> Write(std::span<const std::span<uint8_t>> bufs, size_t) override { return static_cast<int>(bufs.size()); }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("utun0"); }
  std::optional<tun::Event> NextEvent(std::stop_token stop) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, stop, [&] { return closed_; });
    return std::nullopt;
  }
  int BatchSize() override { return 1; }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;
};

const IPAddr kPrimary = IPAddr::V4(100, 64, 0, 5);
const IPAddr kTarget = IPAddr::V4(203, 0, 113, 10);
const IPAddr kSecondary = IPAddr::V4(100, 90, 1, 2);

// A 1400-byte UDP packet at offset 16; the daemon side uses port 40000, the far side 443.
std::vector<uint8_t> Packet(const IPAddr& src, const IPAddr& dst) {
  std::vector<uint8_t> data(1372, 0x5a);
  bool from_us = src == kPrimary;
  auto p = packet::BuildUDP({src, uint16_t(from_us ? 40000 : 443)}, {dst, uint16_t(from_us ? 443 : 40000)}, data);
  std::vector<uint8_t> buf(16 + p.size());
  std::memcpy(buf.data() + 16, p.data(), p.size());
  return buf;
}

void BM_DirectWrite(benchmark::State& state) {  // the baseline: WireGuard writing to the device itself
  NullTun tun;
  auto buf = Packet(kTarget, kPrimary);
  std::span<uint8_t> spans[1] = {buf};
  for (auto _ : state) benchmark::DoNotOptimize(tun.Write(spans, 16));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size() - 16));
}
BENCHMARK(BM_DirectWrite);

void BM_MiddleWrite(benchmark::State& state) {
  auto md = MiddleDevice::NewMiddleDevice(std::make_shared<NullTun>());
  if (state.range(0)) {
    md->ConfigureExitNodeNAT(kTarget, kSecondary, kPrimary);
    // One outbound packet records the flow, so that the replies below are translated.
    auto out = Packet(kPrimary, kTarget);
    md->InjectOutbound(std::vector<uint8_t>(out.begin() + 16, out.end()));
    std::vector<uint8_t> rbuf(2048);
    std::span<uint8_t> rspans[1] = {rbuf};
    std::vector<size_t> rsizes(1);
    (void)md->Read(rspans, rsizes, 16);
  }
  // A reply of the NAT's flow (translated, then set back for the next round), or a packet with no
  // rules at all.
  auto buf = Packet(kTarget, state.range(0) ? kSecondary : kPrimary);
  std::span<uint8_t> spans[1] = {buf};
  for (auto _ : state) {
    benchmark::DoNotOptimize(md->Write(spans, 16));
    if (state.range(0) && buf[16 + 19] != 5) state.SkipWithError("reply was not translated");
    if (state.range(0)) std::memcpy(&buf[16 + 16], kSecondary.Bytes().data(), 4);  // back for the next round
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size() - 16));
}
BENCHMARK(BM_MiddleWrite)->Arg(0)->Arg(1)->ArgName("nat");

void BM_CopyPacket(benchmark::State& state) {  // baseline for the rewrite: copying the packet once
  auto buf = Packet(kPrimary, kTarget);
  std::vector<uint8_t> dst(buf.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), buf.data(), buf.size());
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_CopyPacket);

void BM_RewriteAddress(benchmark::State& state) {
  auto buf = Packet(kPrimary, kTarget);
  std::span<uint8_t> p(buf.data() + 16, buf.size() - 16);
  IPv4Bytes a = kSecondary.As4(), b = kPrimary.As4();
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RewriteAddress(p, 12, flip ? b : a));
    flip = !flip;
  }
}
BENCHMARK(BM_RewriteAddress);

void BM_InjectAndRead(benchmark::State& state) {
  auto md = MiddleDevice::NewMiddleDevice(std::make_shared<NullTun>());
  auto pkt = Packet(kPrimary, kTarget);
  std::vector<uint8_t> raw(pkt.begin() + 16, pkt.end());
  std::vector<uint8_t> buf(2048);
  std::span<uint8_t> spans[1] = {buf};
  std::vector<size_t> sizes(1);
  for (auto _ : state) {
    md->InjectOutbound(raw);
    benchmark::DoNotOptimize(md->Read(spans, sizes, 16));
  }
}
BENCHMARK(BM_InjectAndRead);

void BM_StackUDPRoundTrip(benchmark::State& state) {
  auto a = netstack::Stack::New(), b = netstack::Stack::New();
  a->AddDefaultRoute(4);
  b->AddDefaultRoute(4);
  (void)a->AddAddress(kPrimary);
  (void)b->AddAddress(kTarget);
  auto server = b->ListenUDP({kTarget, 7}).value();
  auto client = a->DialUDP({}, {kTarget, 7}).value();
  std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 1), buf(2048);
  netstack::AddrPort from;
  for (auto _ : state) {
    (void)client->Write(msg);
    b->InjectInbound(*a->TryReadOutbound());
    auto n = server->ReadFrom(buf, &from);
    (void)server->WriteTo(std::span<const uint8_t>(buf.data(), *n), from);
    a->InjectInbound(*b->TryReadOutbound());
    benchmark::DoNotOptimize(client->Read(buf));
  }
}
BENCHMARK(BM_StackUDPRoundTrip)->Arg(13)->Arg(512)->Arg(1200);

}  // namespace
}  // namespace tavren::device

BENCHMARK_MAIN();
