// tavren-wg [-f|--foreground] IFNAME: a userspace WireGuard interface on a Linux TUN device with the
// standard UDP binding, configured through its UAPI socket (wg(8) works against it). Always runs in
// the foreground. TAVREN_WG_SOCKET_DIR overrides /var/run/wireguard; TAVREN_WG_MTU the MTU (1420);
// TAVREN_WG_VERBOSE=1 prints the device's verbose log; TAVREN_WG_QUEUES the TUN queues and UDP sockets
// per family (1 to 16; min(cores, 4) when unset); TAVREN_WG_REFUSE_MULTIQUEUE=1 takes the path of a
// kernel that refuses several queues.
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <string>
#include <thread>

#include "platform/tun/tun_linux.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/std_bind.h"
#include "platform/wireguard/uapi.h"

using namespace tavren;

int main(int argc, char** argv) {
  std::string name;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-f" || a == "--foreground") continue;
    if (a == "--version") {
      std::puts("tavren-wg");
      return 0;
    }
    name = a;
  }
  if (name.empty()) {
    std::fprintf(stderr, "usage: %s [-f] IFNAME\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  int mtu = 1420;
  if (const char* m = std::getenv("TAVREN_WG_MTU")) mtu = std::atoi(m);
  std::string dir = wireguard::kDefaultSocketDirectory;
  if (const char* d = std::getenv("TAVREN_WG_SOCKET_DIR")) dir = d;
  bool verbose = std::getenv("TAVREN_WG_VERBOSE") != nullptr;

  auto queues = tun::QueueSetting(std::getenv("TAVREN_WG_QUEUES"));
  if (!queues) {
    std::fprintf(stderr, "TAVREN_WG_QUEUES must be a number from 1 to %d\n", tun::kMaxQueues);
    return 2;
  }
  tun::Options topts;
  topts.queues = *queues;
  // Tests and benchmarks take the fallback path (offload refused by "the kernel") with this set.
  const bool refuse_offload = std::getenv("TAVREN_WG_REFUSE_OFFLOAD") != nullptr;
  const bool refuse_mq = std::getenv("TAVREN_WG_REFUSE_MULTIQUEUE") != nullptr;
  if (refuse_offload || refuse_mq) {
    topts.refuse_request = [=](unsigned long request, unsigned long arg) {
      if (refuse_offload && request == TUNSETOFFLOAD) return true;
      return refuse_mq && request == TUNSETIFF &&
             (reinterpret_cast<const ifreq*>(arg)->ifr_flags & IFF_MULTI_QUEUE) != 0;
    };
  }
  topts.info = [](const std::string& s) { std::fprintf(stderr, "INFO: %s\n", s.c_str()); };
  if (verbose) topts.debug = [](const std::string& s) { std::fprintf(stderr, "DEBUG: %s\n", s.c_str()); };
  auto tun = tun::CreateTUN(name, mtu, topts);
  if (!tun.ok()) {
    std::fprintf(stderr, "failed to create TUN device: %s\n", tun.error().message().c_str());
    return 1;
  }
  wireguard::Logger logger;
  if (verbose) logger.Verbosef = [](const std::string& s) { std::fprintf(stderr, "DEBUG: %s\n", s.c_str()); };
  logger.Errorf = [](const std::string& s) { std::fprintf(stderr, "ERROR: %s\n", s.c_str()); };
  auto bind = std::make_shared<wireguard::conn::StdNetBind>(*queues);
  auto dev = wireguard::Device::NewDevice(*tun, bind, logger);
  auto listener = wireguard::UAPIListener::Listen(name, dir);
  if (!listener.ok()) {
    std::fprintf(stderr, "failed to open UAPI socket: %s\n", listener.error().message().c_str());
    dev->Close();
    return 1;
  }
  if (auto e = dev->Up(); e) std::fprintf(stderr, "failed to bring up device: %s\n", e.message().c_str());
  auto* l = listener->get();
  std::jthread signals([l, &set] {
    int sig = 0;
    sigwait(&set, &sig);
    l->Close();
  });
  std::list<std::jthread> conns;
  for (;;) {
    auto c = l->Accept();
    if (!c.ok()) break;
    conns.emplace_back([dev, fd = *c] { dev->IpcHandle(fd); });
  }
  dev->Close();
  for (auto& t : conns) t.join();
  // The signal thread is waiting only when Accept failed for another reason.
  if (signals.joinable()) {
    // Wakes the thread's sigwait, which takes SIGTERM (blocked in every thread), rather than ending it.
    pthread_kill(signals.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  }
  return 0;
}
