// Needs root and /dev/net/tun: runs in a network namespace of its own.
#include "platform/tun/tun_linux.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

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
      {0, "tun utun9: segmentation offload on (TCP"},
      {TUNSETIFF, "tun utun9: segmentation offload off (TUNSETIFF: Invalid argument refused)"},
      {TUNSETVNETHDRSZ, "tun utun9: segmentation offload off (TUNSETVNETHDRSZ: Invalid argument refused)"},
      {TUNSETOFFLOAD, "tun utun9: segmentation offload off (TUNSETOFFLOAD: Invalid argument refused)"},
  };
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

}  // namespace
}  // namespace tavren::tun
