// dig against the proxy through a middle device on a real TUN device, inside a network namespace:
// local answers (A, AAAA, PTR), forwarding to dnsmasq, and failover when the first upstream is down.
#include <gtest/gtest.h>

#include <thread>

#include "daemon/internal/device/middle_device.h"
#include "daemon/internal/dns/dns_proxy.h"
#include "daemon/internal/dns/netns_fixture.h"
#include "platform/base/strings.h"
#include "platform/tun/tun_linux.h"

namespace tavren::dns {
namespace {

using namespace std::chrono_literals;
using testing::NetNS;

class ProxyNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ns_ = std::make_unique<NetNS>("tvdns");
    ASSERT_TRUE(ns_->ok()) << "cannot create namespace " << ns_->name();
    // The host side: the tunnel address on the TUN device, the utility subnet routed into it.
    const std::string ifname = "tvd" + std::to_string(::getpid() % 100000);
    auto dev = tun::CreateTUN(ifname, 1420);
    ASSERT_TRUE(dev.ok()) << dev.error().message();
    ns_->Exec("ip addr add 100.64.0.2/32 dev " + ifname);
    ns_->Exec("ip link set " + ifname + " up");
    int rc = 0;
    ns_->Exec("ip route add 100.90.128.0/24 dev " + ifname, &rc);
    ASSERT_EQ(rc, 0);
    // Two upstream servers on the namespace's loopback.
    ns_->Exec("ip addr add 10.77.0.1/32 dev lo");
    ns_->Exec("ip addr add 10.77.0.2/32 dev lo");
    dnsmasq1_ = StartDnsmasq("10.77.0.1", "192.0.2.10");
    dnsmasq2_ = StartDnsmasq("10.77.0.2", "192.0.2.20");
    ASSERT_TRUE(WaitForServer("10.77.0.1"));
    ASSERT_TRUE(WaitForServer("10.77.0.2"));

    middle_ = device::MiddleDevice::NewMiddleDevice(*dev);
    // WireGuard's part: read what the host sends into the tunnel (the filter pass runs here).
    reader_ = std::jthread([m = middle_] {
      // As many buffers as a batch can hold: packets beyond the buffers given would be dropped.
      const size_t batch = static_cast<size_t>(m->BatchSize());
      std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(2048));
      std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
      std::vector<size_t> sizes(batch);
      while (m->Read(bufs, sizes, 0).ok()) {
      }
    });
    auto p = NewDNSProxy(middle_, 1420, "100.90.128.0/24", {"10.77.0.1", "10.77.0.2:53"}, false, "100.64.0.2",
                         {"*.corp", "*.in-addr.arpa", "other.example"}, {"10.77.0.2"});
    ASSERT_TRUE(p.ok()) << p.error().message();
    proxy_ = *p;
    ASSERT_FALSE(proxy_->AddDNSRecord("app.site.corp", "10.4.0.10", 4));
    ASSERT_FALSE(proxy_->AddDNSRecord("app.site.corp", "fd00:4::10", 4));
    ASSERT_FALSE(proxy_->Start());
  }

  void TearDown() override {
    if (proxy_) proxy_->Stop();
    if (middle_) (void)middle_->Close();  // teardown: nothing left to report to
    if (reader_.joinable()) reader_.join();
    ns_.reset();
  }

  pid_t StartDnsmasq(const std::string& listen, const std::string& answer) {
    return ns_->Spawn({"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                       "--port=53", "--listen-address=" + listen, "--address=/other.example/" + answer,
                       "--address=/plain.test/" + answer, "--user=root", "--pid-file"});
  }
  bool WaitForServer(const std::string& server) {
    for (int i = 0; i < 100; ++i) {
      if (!Dig(server, "other.example", "A").empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Dig(const std::string& server, const std::string& name, const std::string& type) {
    return base::TrimSpace(ns_->Exec("dig +short +time=2 +tries=1 @" + server + " " + name + " " + type));
  }
  std::string DigProxy(const std::string& name, const std::string& type) { return Dig("100.90.128.1", name, type); }

  std::unique_ptr<NetNS> ns_;
  pid_t dnsmasq1_ = -1;
  pid_t dnsmasq2_ = -1;
  std::shared_ptr<device::MiddleDevice> middle_;
  std::jthread reader_;
  std::shared_ptr<DNSProxy> proxy_;
};

TEST_F(ProxyNetnsTest, DigAgainstProxy) {
  // Granted names, from the records.
  EXPECT_EQ(DigProxy("app.site.corp", "A"), "10.4.0.10");
  EXPECT_EQ(DigProxy("APP.site.corp", "AAAA"), "fd00:4::10");
  EXPECT_EQ(DigProxy("-x 10.4.0.10", ""), "app.site.corp.");
  // The full answer is authoritative with TTL 300.
  const std::string full = ns_->Exec("dig +time=2 +tries=1 @100.90.128.1 app.site.corp A");
  EXPECT_NE(full.find("flags: qr aa rd"), std::string::npos) << full;
  EXPECT_NE(full.find("300\tIN\tA\t10.4.0.10"), std::string::npos) << full;

  // Names inside the match list but not in the records: the upstream servers, in order.
  EXPECT_EQ(DigProxy("other.example", "A"), "192.0.2.10");
  // Names outside it: the local servers.
  EXPECT_EQ(DigProxy("plain.test", "A"), "192.0.2.20");

  // The first upstream goes down: the second answers.
  ns_->Kill(dnsmasq1_);
  EXPECT_EQ(DigProxy("other.example", "A"), "192.0.2.20");
  // And the records are still served.
  EXPECT_EQ(DigProxy("app.site.corp", "A"), "10.4.0.10");
}

}  // namespace
}  // namespace tavren::dns
