// SM4-CTR throughput of our cipher against OpenSSL's EVP sm4-ctr on the same buffers, single-block
// latency, and the cost of disguising and restoring one datagram (transport data and handshake).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <optional>
#include <span>
#include <random>
#include <vector>

#include "daemon/internal/obfs/obfuscator.h"
#include "daemon/internal/obfs/sm4.h"

namespace {

using tavren::obfs::NewSM4Cipher;
using tavren::obfs::Obfuscator;
using tavren::obfs::SM4Cipher;

const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                          0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const uint8_t kIV[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

SM4Cipher Cipher() { return *NewSM4Cipher(kKey); }

void BM_CTR_Ours(benchmark::State& state) {
  auto c = Cipher();
  auto in = RandomBytes(size_t(state.range(0)));
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    tavren::obfs::XORKeyStreamCTR(c, kIV, out, in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Each kernel this CPU has, on the same buffers (the default above is the preferred one).
void BM_CTR_Kernel(benchmark::State& state, tavren::obfs::SM4Impl impl) {
  auto c = NewSM4Cipher(kKey, impl);
  if (!c.ok()) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  auto in = RandomBytes(size_t(state.range(0)));
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    tavren::obfs::XORKeyStreamCTR(*c, kIV, out, in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_CTR_OpenSSL(benchmark::State& state) {
  auto in = RandomBytes(size_t(state.range(0)));
  std::vector<uint8_t> out(in.size());
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-CTR", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, cipher, kKey, kIV, nullptr);
  for (auto _ : state) {
    // Same work as ours: restart at the IV for every buffer, key schedule kept.
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, kIV, nullptr);
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

void BM_Block_Latency_Ours(benchmark::State& state) {
  auto c = Cipher();
  uint8_t b[16] = {};
  for (auto _ : state) {
    c.EncryptBlock(b, b);  // chained: measures latency, not throughput
    benchmark::DoNotOptimize(b);
  }
}

std::vector<uint8_t> WireGuardMessage(uint8_t type, size_t len) {
  auto m = RandomBytes(len);
  m[0] = type;
  m[1] = m[2] = m[3] = 0;
  return m;
}

// What the shared bind does per datagram: ObfuscateTo into a reused buffer on send, one-pass
// TryDeobfuscate in place on receive.
void BM_RoundTrip_Bind(benchmark::State& state, uint8_t type, size_t len) {
  Obfuscator o(Cipher());
  auto msg = WireGuardMessage(type, len);
  std::vector<uint8_t> wire(len + tavren::obfs::kMaxPadding);
  for (auto _ : state) {
    size_t n = o.ObfuscateTo(msg, wire);
    auto back = o.TryDeobfuscate(std::span<uint8_t>(wire.data(), n));
    benchmark::DoNotOptimize(back);
  }
}

// What the bind does with a batch of datagrams (WireGuard hands it up to 128 per send): ObfuscateBatch
// into reused buffers, then TryDeobfuscateBatch in place; the time is per datagram.
void BM_RoundTrip_Batch(benchmark::State& state, uint8_t type, size_t len) {
  const size_t batch = size_t(state.range(0));
  Obfuscator o(Cipher());
  std::vector<std::vector<uint8_t>> msgs;
  for (size_t i = 0; i < batch; i++) msgs.push_back(WireGuardMessage(type, len));
  std::vector<std::vector<uint8_t>> wire(batch, std::vector<uint8_t>(len + tavren::obfs::kMaxPadding));
  std::vector<std::span<const uint8_t>> ins(msgs.begin(), msgs.end());
  std::vector<std::span<uint8_t>> outs(wire.begin(), wire.end()), back(batch);
  std::vector<size_t> lens(batch);
  std::vector<std::optional<size_t>> got(batch);
  for (auto _ : state) {
    o.ObfuscateBatch(ins, outs, lens);
    for (size_t i = 0; i < batch; i++) back[i] = outs[i].first(lens[i]);
    o.TryDeobfuscateBatch(back, got);
    benchmark::DoNotOptimize(got.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(batch));
  state.counters["ns_per_datagram"] = benchmark::Counter(double(state.iterations()) * double(batch),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The interface as first described: a new buffer from Obfuscate, then IsObfuscated and Deobfuscate
// (the head decrypted twice).
void BM_RoundTrip_Interface(benchmark::State& state, uint8_t type, size_t len) {
  Obfuscator o(Cipher());
  auto msg = WireGuardMessage(type, len);
  for (auto _ : state) {
    auto wire = o.Obfuscate(msg);
    if (o.IsObfuscated(wire)) {
      size_t n = o.Deobfuscate(wire);
      benchmark::DoNotOptimize(n);
    }
    benchmark::DoNotOptimize(wire.data());
  }
}

}  // namespace

BENCHMARK(BM_CTR_Ours)->Arg(1420)->Arg(16384)->Arg(1 << 20);
BENCHMARK(BM_CTR_OpenSSL)->Arg(1420)->Arg(16384)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_CTR_Kernel, table, tavren::obfs::SM4Impl::kTable)->Arg(16384);
BENCHMARK_CAPTURE(BM_CTR_Kernel, aesni, tavren::obfs::SM4Impl::kAesNi)->Arg(16384);
BENCHMARK_CAPTURE(BM_CTR_Kernel, avx2_vaes, tavren::obfs::SM4Impl::kAvx2)->Arg(16384);
BENCHMARK_CAPTURE(BM_CTR_Kernel, gfni_avx2, tavren::obfs::SM4Impl::kGfniAvx2)->Arg(16384);
BENCHMARK_CAPTURE(BM_CTR_Kernel, gfni_avx512, tavren::obfs::SM4Impl::kGfniAvx512)->Arg(16384);
BENCHMARK(BM_Block_Latency_Ours);
BENCHMARK_CAPTURE(BM_RoundTrip_Bind, transport_32, 4, 32);
BENCHMARK_CAPTURE(BM_RoundTrip_Bind, transport_1420, 4, 1420);
BENCHMARK_CAPTURE(BM_RoundTrip_Bind, initiation_148, 1, 148);
BENCHMARK_CAPTURE(BM_RoundTrip_Batch, transport_1420, 4, 1420)->Arg(8)->Arg(32)->Arg(128);
BENCHMARK_CAPTURE(BM_RoundTrip_Batch, transport_32, 4, 32)->Arg(32);
BENCHMARK_CAPTURE(BM_RoundTrip_Interface, transport_32, 4, 32);
BENCHMARK_CAPTURE(BM_RoundTrip_Interface, transport_1420, 4, 1420);
BENCHMARK_CAPTURE(BM_RoundTrip_Interface, initiation_148, 1, 148);

BENCHMARK_MAIN();
