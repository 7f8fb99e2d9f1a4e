// Needs root and /dev/net/tun: runs in a network namespace of its own.
#include "platform/tun/tun_linux.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/netaddr/addr.h"
#include "platform/packet/ip.h"
#include "platform/tun/flow_queue.h"

namespace tavren::tun {
namespace {

class TunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  }
};

// Runs fn on a thread inside a fresh network namespace, so interfaces never touch the host.
template <typename F>
void InNewNetns(F fn) {
  std::thread t([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    fn();
  });
  t.join();
}

// Both modes: with segmentation offload, and with it refused at each step (the device then runs
// one packet per system call and says why).
TEST_F(TunTest, CreateMTUReadWriteEventsClose) {
  struct Case {
    unsigned long refuse;  // 0: refuse nothing
    const char* says;
  } cases[] = {
      // clang-format off
      {0, "tun utun9: segmentation offload on (TCP"},
      {TUNSETIFF, "tun utun9: segmentation offload off (TUNSETIFF: Invalid argument refused)"},
      {TUNSETVNETHDRSZ, "tun utun9: segmentation offload off (TUNSETVNETHDRSZ: Invalid argument refused)"},
      {TUNSETOFFLOAD, "tun utun9: segmentation offload off (TUNSETOFFLOAD: Invalid argument refused)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    InNewNetns([&c] {
      std::string said;
      Options opts;
      opts.info = [&](const std::string& s) { said += s + "\n"; };
      opts.refuse_request = [&](unsigned long req, unsigned long) { return req == c.refuse; };
      auto r = CreateTUN("utun9", 1380, opts);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(said.rfind(c.says, 0), 0u) << said;
      auto dev = *r;
      EXPECT_EQ(*dev->Name(), "utun9");
      EXPECT_EQ(*dev->MTU(), 1380);
      EXPECT_EQ(dev->NextEvent({}), Event::kUp);
      // Bring it up with an address; a ping to another address of the subnet goes out through it.
      ASSERT_EQ(std::system("ip link set utun9 up && ip addr add 10.77.0.1/24 dev utun9"), 0);
      std::thread pinger([] { (void)!std::system("ping -c 1 -W 1 10.77.0.2 >/dev/null 2>&1"); });
      std::vector<uint8_t> storage(2000);
      std::span<uint8_t> buf(storage);
      size_t size = 0;
      bool saw_echo = false;
      for (int i = 0; i < 20 && !saw_echo; i++) {
        auto n = dev->Read({&buf, 1}, {&size, 1}, 16);
        ASSERT_TRUE(n.ok()) << n.error().message();
        uint8_t* p = storage.data() + 16;
        if ((p[0] >> 4) == 4 && p[9] == 1 && p[16] == 10 && p[19] == 2) saw_echo = true;
      }
      pinger.join();
      EXPECT_TRUE(saw_echo);
      // Writing a packet with an offset is accepted.
      uint8_t* p = storage.data() + 16;
      std::swap_ranges(p + 12, p + 16, p + 16);
      p[20] = 0;  // echo reply (checksum is not the device's concern)
      auto w = dev->Write({&buf, 1}, 16);
      EXPECT_TRUE(w.ok());
      // Close unblocks a blocked read.
      std::thread reader([&] {
        auto n = dev->Read({&buf, 1}, {&size, 1}, 16);
        EXPECT_TRUE(n.error().Is(base::ErrorKind::kClosed));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(dev->Close());
      reader.join();
      EXPECT_FALSE(dev->Close());
      EXPECT_EQ(dev->NextEvent({}), std::nullopt);
    });
  }
}

sockaddr_in V4SocketAddress(const char* addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const auto ip = netaddr::Addr::Parse(addr).value().As4();
  std::memcpy(&a.sin_addr, ip.data(), ip.size());
  return a;
}

// A UDP socket of the namespace bound to 10.77.0.1:port.
int BoundSocket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = V4SocketAddress("10.77.0.1", port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void SendTo(int fd, const char* addr, uint16_t port, const std::string& payload) {
  sockaddr_in a = V4SocketAddress(addr, port);
  ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            ssize_t(payload.size()));
}

// Four queues, a reader on each: every flow the system sends comes out of one queue, in order, and
// the flows spread over the queues. Then the other direction: a flow whose packet we write is
// answered on the queue the write hashed it to (the kernel learns its steering from our writes).
TEST_F(TunTest, MultiQueueKeepsEachFlowOnOneQueueInOrder) {
  InNewNetns([] {
    std::string said;
    Options opts;
    opts.queues = 4;
    opts.info = [&](const std::string& s) { said += s + "\n"; };
    auto r = CreateTUN("utun9", 1420, opts);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto dev = *r;
    ASSERT_EQ(dev->Queues(), 4);
    EXPECT_NE(said.find("; 4 queues\n"), std::string::npos) << said;
    ASSERT_EQ(std::system("ip link set utun9 up && ip addr add 10.77.0.1/24 dev utun9"), 0);

    // queue -> (flow source port, sequence number) in the order that queue's reader saw them.
    constexpr int kFlows = 16, kPackets = 50;
    std::mutex mu;
    std::map<uint16_t, std::vector<std::pair<int, int>>> seen;  // source port -> (queue, seq)
    std::map<uint16_t, std::vector<int>> replies;               // destination port -> queues it came out of
    std::atomic<int> total{0};
    std::vector<std::thread> readers;
    for (int q = 0; q < 4; q++) {
      readers.emplace_back([&, q] {
        std::vector<uint8_t> storage(70000);
        std::span<uint8_t> buf(storage);
        size_t size = 0;
        for (;;) {
          auto n = dev->ReadQueue(q, {&buf, 1}, {&size, 1}, 0);
          if (!n.ok()) return;
          auto udp = packet::ParseUDP({storage.data(), size});
          if (!udp) continue;
          if (udp->src.port == 7777) {
            std::lock_guard g(mu);
            replies[udp->dst.port].push_back(q);
            continue;
          }
          if (udp->dst.port != 9999) continue;
          int seq = std::stoi(std::string(udp->payload.begin(), udp->payload.end()));
          std::lock_guard g(mu);
          seen[udp->src.port].emplace_back(q, seq);
          total++;
        }
      });
    }
    std::vector<int> socks;
    for (int f = 0; f < kFlows; f++) socks.push_back(BoundSocket(uint16_t(20000 + f)));
    for (int i = 0; i < kPackets; i++)
      for (int f = 0; f < kFlows; f++) SendTo(socks[f], "10.77.0.2", 9999, std::to_string(i));
    for (int i = 0; i < 200 && total < kFlows * kPackets; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::set<int> used;
    {
      std::lock_guard g(mu);
      ASSERT_EQ(int(seen.size()), kFlows);
      for (auto& [port, got] : seen) {
        SCOPED_TRACE(port);
        ASSERT_FALSE(got.empty());
        used.insert(got[0].first);
        for (size_t i = 1; i < got.size(); i++) {
          EXPECT_EQ(got[i].first, got[0].first) << "a flow moved to another queue";
          EXPECT_GT(got[i].second, got[i - 1].second) << "a flow's packets out of order";
        }
      }
    }
    EXPECT_GT(used.size(), 1u) << "every flow came out of one queue";

    // Replies: we write the first packet of each flow; the system's answer comes out of the queue
    // FlowQueue picked for the write.
    int server = BoundSocket(7777);
    std::map<uint16_t, int> want;  // our source port -> queue the reply must come out of
    for (uint16_t port = 30000; port < 30012; port++) {
      auto pkt = packet::BuildUDP({*netaddr::Addr::Parse("10.77.0.2"), port},
                                  {*netaddr::Addr::Parse("10.77.0.1"), 7777}, std::vector<uint8_t>{'h', 'i'});
      want[port] = int(FlowQueue(pkt, 4));
      std::span<uint8_t> b(pkt);
      ASSERT_TRUE(dev->Write({&b, 1}, 0).ok());
      char in[16];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ASSERT_EQ(::recvfrom(server, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fl), 2);
      ASSERT_EQ(::sendto(server, "ok", 2, 0, reinterpret_cast<sockaddr*>(&from), fl), 2);
    }
    std::set<int> reply_queues;
    auto all_replied = [&] {
      std::lock_guard g(mu);
      return replies.size() == want.size();
    };
    for (int i = 0; i < 200 && !all_replied(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)dev->Close();
    for (auto& t : readers) t.join();
    for (auto& [port, q] : want) {
      SCOPED_TRACE(port);
      ASSERT_EQ(replies[port].size(), 1u);
      EXPECT_EQ(replies[port][0], q) << "the reply came out of another queue than its flow was written on";
      reply_queues.insert(q);
    }
    EXPECT_GT(reply_queues.size(), 1u);
    for (int s : socks) ::close(s);
    ::close(server);
  });
}

// Where the kernel refuses a multi-queue interface the device runs on one queue and says so once.
TEST_F(TunTest, MultiQueueRefusedFallsBackToOneQueue) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload);
    InNewNetns([offload] {
      std::vector<std::string> said;
      Options opts;
      opts.queues = 4;
      opts.offload = offload;
      opts.info = [&](const std::string& s) { said.push_back(s); };
      opts.refuse_request = [](unsigned long req, unsigned long arg) {
        return req == TUNSETIFF && (reinterpret_cast<const ifreq*>(arg)->ifr_flags & IFF_MULTI_QUEUE) != 0;
      };
      auto r = CreateTUN("utun9", 1420, opts);
      ASSERT_TRUE(r.ok()) << r.error().message();
      auto dev = *r;
      EXPECT_EQ(dev->Queues(), 1);
      int lines = 0;
      for (auto& s : said)
        lines += s.find("1 queue (multi-queue refused: TUNSETIFF: Invalid argument)") != std::string::npos;
      EXPECT_EQ(lines, 1) << ::testing::PrintToString(said);
      EXPECT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
      // Still a working device: a ping leaves through it.
      ASSERT_EQ(std::system("ip link set utun9 up && ip addr add 10.77.0.1/24 dev utun9"), 0);
      std::thread pinger([] { (void)!std::system("ping -c 1 -W 1 10.77.0.2 >/dev/null 2>&1"); });
      std::vector<uint8_t> storage(70000);
      std::span<uint8_t> buf(storage);
      size_t size = 0;
      bool saw_echo = false;
      for (int i = 0; i < 20 && !saw_echo; i++) {
        auto n = dev->ReadQueue(0, {&buf, 1}, {&size, 1}, 0);
        ASSERT_TRUE(n.ok()) << n.error().message();
        saw_echo = storage[0] >> 4 == 4 && storage[9] == 1;
      }
      pinger.join();
      EXPECT_TRUE(saw_echo);
      EXPECT_TRUE(dev->ReadQueue(1, {&buf, 1}, {&size, 1}, 0).error().Is(base::ErrorKind::kInvalid));
      (void)dev->Close();
    });
  }
}

}  // namespace
}  // namespace tavren::tun
