// The route manager on the Linux tool layer, for real: inside a network namespace of its own, on a
// TUN device named like a utun, next to a LAN interface whose subnet the manager must not disturb.
// Needs root.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "daemon/internal/network/manager.h"
#include "platform/sys/macos_tools_linux.h"

namespace tavren::network {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// A namespace that exists for one test; the calling thread works inside it until the end.
class Namespace {
 public:
  Namespace() {
    static std::atomic<int> counter{0};
    name_ = "tavren-net-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    Shell("ip netns add " + name_);
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = fd >= 0 && home_ >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~Namespace() {
    if (entered_) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
    Shell("ip netns del " + name_);
  }
  bool entered() const { return entered_; }
  std::string ip(const std::string& args) const { return Shell("ip -n " + name_ + " " + args); }

 private:
  std::string name_;
  int home_ = -1;
  bool entered_ = false;
};

// A TUN device in the current namespace, gone when the descriptor closes.
int OpenTun(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(LinuxToolLayer, ManagerConfiguresAddressesAndRoutesInANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Namespace ns;
  ASSERT_TRUE(ns.entered());
  ns.ip("link set lo up");
  ns.ip("link add lan0 type veth peer name lan0peer");
  ns.ip("link set lan0peer up");
  ns.ip("addr add 192.168.77.1/24 dev lan0");
  ns.ip("link set lan0 up");
  ASSERT_THAT(ns.ip("-4 route show"), HasSubstr("192.168.77.0/24 dev lan0"));

  auto name = FindUnusedUTUN();
  ASSERT_TRUE(name.ok()) << name.error().message();
  ASSERT_EQ(*name, "utun0");
  int tun = OpenTun(*name);
  ASSERT_GE(tun, 0) << std::strerror(errno);
  EXPECT_EQ(*FindUnusedUTUN(), "utun1");
  const std::string dev = " dev " + *name;

  auto runner = sys::NewPlatformRunner();
  Manager m(runner);

  // Primary address, brought up; a second time it is already there and still succeeds.
  ASSERT_FALSE(m.ConfigureInterface(*name, "100.90.128.7/24", 1420));
  EXPECT_THAT(ns.ip("-4 -o addr show" + dev), HasSubstr("inet 100.90.128.7/24"));
  EXPECT_THAT(ns.ip("-o link show" + dev), HasSubstr(",UP"));
  ASSERT_FALSE(m.ConfigureInterface(*name, "100.90.128.7/24", 1420));
  // No subnet route comes with the address, as on a macOS utun.
  EXPECT_THAT(ns.ip("-4 route show" + dev), Not(HasSubstr("100.90.128.0/24")));

  // The relay's secondary address, added and (further down) removed.
  ASSERT_FALSE(m.AddSecondaryAddress(*name, "100.90.129.9/32"));
  EXPECT_THAT(ns.ip("-4 -o addr show" + dev), HasSubstr("inet 100.90.129.9/32"));
  EXPECT_THAT(ns.ip("-4 -o addr show" + dev), HasSubstr("inet 100.90.128.7/24"));

  // Subnet routes with a source, a server host route with one, a route without.
  ASSERT_FALSE(m.AddRoutesWithSource({"100.90.128.0/24", "10.201.0.0/16"}, *name, "100.90.128.7"));
  ASSERT_FALSE(m.AddRouteForServerIPWithSource("10.202.3.4/32", *name, "100.90.129.9"));
  ASSERT_FALSE(m.AddRouteForServerIPWithSource("10.203.0.0/16", *name, ""));
  std::string routes = ns.ip("-4 route show");
  EXPECT_THAT(routes, HasSubstr("100.90.128.0/24" + dev + " proto static scope link src 100.90.128.7"));
  EXPECT_THAT(routes, HasSubstr("10.201.0.0/16" + dev + " proto static scope link src 100.90.128.7"));
  EXPECT_THAT(routes, HasSubstr("10.202.3.4" + dev + " proto static scope link src 100.90.129.9"));
  ASSERT_NE(routes.find("10.203.0.0/16"), std::string::npos) << routes;
  std::string noSource = routes.substr(routes.find("10.203.0.0/16"));
  noSource = noSource.substr(0, noSource.find('\n'));
  EXPECT_THAT(noSource, HasSubstr("10.203.0.0/16" + dev + " proto static scope link"));
  EXPECT_THAT(noSource, Not(HasSubstr("src")));

  // A site subnet equal to the LAN's: the add fails and reports it, and the removal leaves the
  // LAN's own route alone.
  Error lanErr = m.AddRoutesWithSource({"192.168.77.0/24"}, *name, "100.90.128.7");
  EXPECT_THAT(lanErr.message(), HasSubstr("File exists"));
  ASSERT_FALSE(m.RemoveRoutes({"192.168.77.0/24"}, *name));
  EXPECT_THAT(ns.ip("-4 route show"), HasSubstr("192.168.77.0/24 dev lan0"));

  // A source address the interface does not have is refused by the system and reported.
  Error srcErr = m.AddRouteForServerIPWithSource("10.204.0.0/16", *name, "100.90.200.1");
  EXPECT_THAT(srcErr.message(), HasSubstr("route command failed: exit status 1"));

  // Removals.
  ASSERT_FALSE(m.RemoveRoutes({"100.90.128.0/24", "10.201.0.0/16"}, *name));
  ASSERT_FALSE(m.RemoveRouteForServerIPWithSource("10.202.3.4/32", *name, "100.90.129.9"));
  ASSERT_FALSE(m.RemoveRouteForServerIPWithSource("10.203.0.0/16", *name, ""));
  EXPECT_EQ(ns.ip("-4 route show" + dev), "");
  ASSERT_FALSE(m.RemoveSecondaryAddress(*name, "100.90.129.9/32"));
  EXPECT_THAT(ns.ip("-4 -o addr show" + dev), Not(HasSubstr("100.90.129.9")));
  EXPECT_THAT(ns.ip("-4 -o addr show" + dev), HasSubstr("inet 100.90.128.7/24"));
  EXPECT_THAT(ns.ip("-4 route show"), HasSubstr("192.168.77.0/24 dev lan0"));

  // The tool lines' own answers: removing what is not there, the MTU form.
  auto gone = runner->Run({"route", "-q", "-n", "delete", "-inet", "10.201.0.0/16", "-interface", *name});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_THAT(gone.combined, HasSubstr("route: writing to routing socket: not in table"));
  auto noAlias = runner->Run({"/sbin/ifconfig", *name, "inet", "100.90.129.9/32", "-alias"});
  EXPECT_EQ(noAlias.exit_code, 1);
  EXPECT_THAT(noAlias.combined, HasSubstr("ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address"));
  auto mtu = runner->Run({"/sbin/ifconfig", *name, "mtu", "1380"});
  EXPECT_EQ(mtu.exit_code, 0) << mtu.combined;
  EXPECT_THAT(ns.ip("-o link show" + dev), HasSubstr("mtu 1380"));
  // Any other line runs as given, here in the namespace.
  auto shown = runner->Run({"ip", "-4", "route", "show", "dev", *name});
  EXPECT_EQ(shown.exit_code, 0) << shown.combined;
  EXPECT_EQ(shown.stdout_text, "");

  // Another address in the primary form joins the first.
  ASSERT_FALSE(m.ConfigureInterface(*name, "100.90.140.2/24", 1420));
  std::string addrs = ns.ip("-4 -o addr show" + dev);
  EXPECT_THAT(addrs, HasSubstr("inet 100.90.140.2/24"));
  EXPECT_THAT(addrs, HasSubstr("inet 100.90.128.7/24"));

  close(tun);
}

}  // namespace
}  // namespace tavren::network
