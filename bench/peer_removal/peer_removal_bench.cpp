// Site removals while the peer monitor tests a thousand sites that never answer (the run's tunnel
// leads nowhere: the middle device's far side reads nothing). The manager removes a site under its
// write lock, as the control channel's handler of a removal does; this measures how long each
// removal takes and the longest wait of a reader of the manager (GetPeer on another thread, standing
// for the other handlers and the local API) while the removals run.
//
//   BENCH_SITES (1000)      sites in the run
//   BENCH_SETTLE_S (8)      seconds between the start and the first removal (link tests in flight)
//   BENCH_REMOVALS (20)     sites removed, one after another, 100 ms apart
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "daemon/internal/device/middle_device.h"
#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/peer_manager.h"
#include "platform/base/encoding.h"
#include "tests/support/fake_tun.h"
#include "tests/support/thread_count.h"

namespace tavren {
namespace {

using Clock = std::chrono::steady_clock;

int Env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

class NullDriver : public tunnel::WgDriver {
 public:
  Error AddAllowedIP(const std::string&, const std::string&) override { return {}; }
  void Close() override {}
  Error ConfigurePeer(const tunnel::WgPeerConfig&, const tunnel::Key&) override { return {}; }
  Result<std::pair<int64_t, int64_t>> GetTrafficStats() override { return std::pair<int64_t, int64_t>{0, 0}; }
  void IpcHandle(int) override {}
  Error RemovePeer(const std::string&) override { return {}; }
  Error ReplaceAllowedIPs(const std::string&, const std::vector<std::string>&) override { return {}; }
  Error SetPrivateKey(const tunnel::Key&) override { return {}; }
  Error UpdatePeerEndpoint(const std::string&, const std::string&) override { return {}; }
  Error UpdatePersistentKeepalive(const std::string&, int) override { return {}; }
};

peers::SiteConfig Site(int id) {
  peers::SiteConfig s;
  s.SiteId = id;
  s.Name = "paper" + std::to_string(id);
  std::vector<uint8_t> key(32, 0);
  key[0] = static_cast<uint8_t>(id);
  key[1] = static_cast<uint8_t>(id >> 8);
  key[31] = 1;
  s.PublicKey = base::Base64Encode(std::span<const uint8_t>(key));
  s.Endpoint = "192.0.2." + std::to_string(id % 250 + 1) + ":" + std::to_string(51820 + id / 250);
  s.ServerIP = "100.96." + std::to_string(1 + id / 250) + "." + std::to_string(id % 250 + 1);
  s.ServerPort = 51820;
  return s;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Run() {
  const int sites = Env("BENCH_SITES", 1000);
  const int settle = Env("BENCH_SETTLE_S", 8);
  const int removals = std::min(Env("BENCH_REMOVALS", 20), sites - 1);
  logger::SetLevel(logger::LogLevel::Error);

  auto tun = std::make_shared<testing::FakeTun>();
  auto md = device::MiddleDevice::NewMiddleDevice(tun);
  peers::PeerManagerConfig c;
  c.WgDriver = std::make_shared<NullDriver>();
  c.MiddleDevice = md;
  c.InterfaceName = "utun9";
  c.LocalIP = "100.96.0.2";
  auto pm = peers::PeerManager::NewPeerManager(std::move(c));
  for (int i = 1; i <= sites; i++) {
    if (auto err = pm->AddPeer(Site(i))) {
      std::fprintf(stderr, "adding site %d: %s\n", i, err.message().c_str());
      return 1;
    }
  }
  pm->Start();
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const size_t threads = testsupport::ThreadCount();

  // A reader of the manager, as the other handlers and the local API are.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longestReadNs{0};
  std::thread reader([&] {
    while (!stop) {
      auto t0 = Clock::now();
      (void)pm->GetPeer(sites);  // only the wait for the lock matters here
      auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      int64_t prev = longestReadNs.load();
      while (took > prev && !longestReadNs.compare_exchange_weak(prev, took)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<double> took;
  for (int i = 1; i <= removals; i++) {
    auto t0 = Clock::now();
    if (auto err = pm->RemovePeer(i)) std::fprintf(stderr, "removing site %d: %s\n", i, err.message().c_str());
    took.push_back(Ms(Clock::now() - t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  reader.join();

  std::vector<double> sorted = took;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double t : took) sum += t;
  std::printf("%d sites, %d s after the start (%zu threads in the process), %d removals 100 ms apart\n", sites, settle,
              threads, removals);
  std::printf("removal: min %.2f ms, median %.2f ms, mean %.2f ms, max %.2f ms\n", sorted.front(),
              sorted[sorted.size() / 2], sum / static_cast<double>(took.size()), sorted.back());
  std::printf("longest wait of a reader of the manager meanwhile: %.2f ms\n", longestReadNs.load() / 1e6);
  auto t0 = Clock::now();
  pm->Close();
  std::printf("close of the run: %.2f ms\n", Ms(Clock::now() - t0));
  (void)md->Close();  // teardown: nothing left to report to
  return 0;
}

}  // namespace
}  // namespace tavren

int main() { return tavren::Run(); }
