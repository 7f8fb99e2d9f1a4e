// Runs the DNS proxy standalone on a TUN device for load tests: records from a hosts-format file,
// the proxy on the first address of the utility subnet, and the device in the daemon's shape: as many
// TUN queues as the daemon opens (TAVREN_DATA_QUEUES, default min(cores, 4)), each read by a thread of
// its own that plays WireGuard's part. Runs until SIGINT or SIGTERM, then prints how many queries were
// dropped.
//
//   dns_proxy_harness --tun NAME --records HOSTS [--subnet 100.90.128.0/24] [--upstream 10.77.0.1]
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <cstdlib>
#include <thread>
#include <vector>

#include "daemon/internal/device/middle_device.h"
#include "daemon/internal/dns/dns_proxy.h"
#include "daemon/internal/logger/logger.h"
#include "platform/tun/tun_linux.h"

using namespace tavren;

int main(int argc, char** argv) {
  std::string tunName = "tvbench0";
  std::string records;
  std::string subnet = "100.90.128.0/24";
  std::string upstream = "10.77.0.1";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--tun") tunName = v;
    else if (k == "--records") records = v;
    else if (k == "--subnet") subnet = v;
    else if (k == "--upstream") upstream = v;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits the mask

  tun::Options opts;
  const auto queues = tun::QueueSetting(std::getenv("TAVREN_DATA_QUEUES"));
  if (!queues) {
    std::fprintf(stderr, "TAVREN_DATA_QUEUES: not a queue count\n");
    return 1;
  }
  opts.queues = *queues;
  opts.info = [](const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); };
  auto dev = tun::CreateTUN(tunName, 1420, opts);
  if (!dev.ok()) {
    std::fprintf(stderr, "create TUN: %s\n", dev.error().message().c_str());
    return 1;
  }
  auto middle = device::MiddleDevice::NewMiddleDevice(*dev);
  std::vector<std::jthread> readers;
  for (int q = 0; q < middle->Queues(); q++) {
    readers.emplace_back([middle, q] {
      // As many buffers as a batch can hold: packets beyond the buffers given would be dropped.
      const size_t batch = static_cast<size_t>(middle->BatchSize());
      std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(2048));
      std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
      std::vector<size_t> sizes(batch);
      while (middle->ReadQueue(q, bufs, sizes, 0).ok()) {
      }
    });
  }
  auto proxy = dns::NewDNSProxy(middle, 1420, subnet, {upstream}, false, "", {}, {upstream});
  if (!proxy.ok()) {
    std::fprintf(stderr, "create proxy: %s\n", proxy.error().message().c_str());
    return 1;
  }
  int n = 0;
  if (!records.empty()) {
    std::ifstream in(records);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string ip, name;
      if (!(ls >> ip >> name) || ip[0] == '#') continue;
      if (!(*proxy)->AddDNSRecord(name, ip, 0)) ++n;
    }
  }
  (void)(*proxy)->Start();
  std::printf("ready: %d records, proxy %s, %d queues\n", n, (*proxy)->GetProxyIP().String().c_str(), middle->Queues());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  (*proxy)->Stop();
  std::printf("dropped queries: %llu\n", static_cast<unsigned long long>((*proxy)->droppedQueries()));
  middle->Close();
  readers.clear();  // joins them
  return 0;
}
