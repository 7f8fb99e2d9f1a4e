// The proxy on a real middle device over an in-memory TUN device: queries from the host are taken off
// the packet path, answers go back to the host, and with tunnel DNS the upstream query travels toward
// WireGuard and its reply comes back through the middle device's inbound path.
#include <gtest/gtest.h>

#include <thread>

#include "daemon/internal/device/middle_device.h"
#include "daemon/internal/dns/dns_proxy.h"
#include "platform/packet/ip.h"
#include "tests/support/fake_tun.h"

namespace tavren::dns {
namespace {

using namespace std::chrono_literals;
using netstack::AddrPort;
using netstack::IPAddr;

const IPAddr kHost = IPAddr::V4(100, 64, 0, 2);
const IPAddr kProxy = IPAddr::V4(100, 90, 128, 1);
const IPAddr kSiteDNS = IPAddr::V4(10, 99, 0, 53);

std::vector<uint8_t> Query(const std::string& name, uint16_t id) {
  ldns_pkt* p = nullptr;
  ldns_pkt_query_new_frm_str(&p, name.c_str(), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD);
  ldns_pkt_set_id(p, id);
  Pkt pkt(p);
  return *PackMessage(pkt.get());
}

class ProxyOnMiddleDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tun_ = std::make_shared<testing::FakeTun>("utun7", 1420, 8);
    middle_ = device::MiddleDevice::NewMiddleDevice(tun_);
    auto p = NewDNSProxy(middle_, 1420, "100.90.128.0/24", {"10.99.0.53"}, true, "100.64.0.2", {}, {});
    ASSERT_TRUE(p.ok()) << p.error().message();
    proxy_ = *p;
    ASSERT_FALSE(proxy_->AddDNSRecord("app.site.corp", "10.4.0.10", 4));
    ASSERT_FALSE(proxy_->Start());
    // WireGuard's part, with the site behind it: whatever reaches the tunnel is read here; the site's
    // DNS server answers A queries with 10.9.9.9 and its reply is written back as if decrypted.
    wireguard_ = std::jthread([this](std::stop_token) {
      const size_t batch = static_cast<size_t>(middle_->BatchSize());
      std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(2048));
      std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
      std::vector<size_t> sizes(batch);
      for (;;) {
        auto n = middle_->Read(bufs, sizes, 0);
        if (!n.ok()) return;
        for (int i = 0; i < *n; ++i) {
          auto udp = packet::ParseUDP(std::span<const uint8_t>(storage[i].data(), sizes[i]));
          if (!udp || udp->dst != AddrPort{kSiteDNS, 53}) continue;
          ++tunnelQueries_;
          EXPECT_EQ(udp->src.addr, kHost);
          auto q = UnpackMessage(udp->payload);
          if (!q.ok()) continue;
          Pkt r = NewLocalReply(q->get());
          AppendAddressRecord(r.get(), LDNS_RR_TYPE_A, IP::Parse("10.9.9.9"), 30);
          auto reply = packet::BuildUDP(udp->dst, udp->src, *PackMessage(r.get()));
          std::vector<uint8_t> buf(16 + reply.size());
          std::copy(reply.begin(), reply.end(), buf.begin() + 16);
          std::span<uint8_t> one(buf);
          (void)middle_->Write(std::span<const std::span<uint8_t>>(&one, 1), 16);
        }
      }
    });
  }
  void TearDown() override {
    if (proxy_) proxy_->Stop();
    if (middle_) (void)middle_->Close();  // teardown: nothing left to report to
  }

  // The DNS answer in the next packet written to the host, as "type ttl rdata" lines.
  std::vector<std::string> NextAnswer(uint16_t wantId) {
    if (!tun_->WaitWritten(seen_ + 1)) return {"<nothing written>"};
    auto pkt = tun_->Written()[seen_++];
    auto udp = packet::ParseUDP(pkt);
    if (!udp) return {"<not udp>"};
    EXPECT_EQ(udp->src, (AddrPort{kProxy, 53}));
    auto msg = UnpackMessage(udp->payload);
    if (!msg.ok()) return {"<not dns>"};
    EXPECT_EQ(ldns_pkt_id(msg->get()), wantId);
    std::vector<std::string> out;
    const ldns_rr_list* ans = ldns_pkt_answer(msg->get());
    for (size_t i = 0; i < ldns_rr_list_rr_count(ans); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(ans, i);
      char* rd = ldns_rdf2str(ldns_rr_rdf(rr, 0));
      out.push_back(std::to_string(ldns_rr_get_type(rr)) + " " + std::to_string(ldns_rr_ttl(rr)) + " " + rd);
      free(rd);
    }
    return out;
  }

  std::shared_ptr<testing::FakeTun> tun_;
  std::shared_ptr<device::MiddleDevice> middle_;
  std::shared_ptr<DNSProxy> proxy_;
  std::jthread wireguard_;
  std::atomic<int> tunnelQueries_{0};
  size_t seen_ = 0;
};

TEST_F(ProxyOnMiddleDeviceTest, LocalAndTunnelAnswersReachTheHost) {
  tun_->Inject(packet::BuildUDP({kHost, 40001}, {kProxy, 53}, Query("app.site.corp.", 0x0101)));
  EXPECT_EQ(NextAnswer(0x0101), (std::vector<std::string>{"1 300 10.4.0.10"}));

  tun_->Inject(packet::BuildUDP({kHost, 40002}, {kProxy, 53}, Query("db.site.corp.", 0x0202)));
  EXPECT_EQ(NextAnswer(0x0202), (std::vector<std::string>{"1 30 10.9.9.9"}));
  EXPECT_EQ(tunnelQueries_.load(), 1);
  EXPECT_EQ(proxy_->activeTunnelPorts(), 0u);

  // Other traffic for the tunnel address passes to the host untouched.
  auto other = packet::BuildUDP({kSiteDNS, 53}, {kHost, 40003}, Query("x.", 0x0303));
  std::vector<uint8_t> buf(16 + other.size());
  std::copy(other.begin(), other.end(), buf.begin() + 16);
  std::span<uint8_t> one(buf);
  ASSERT_TRUE(middle_->Write(std::span<const std::span<uint8_t>>(&one, 1), 16).ok());
  ASSERT_TRUE(tun_->WaitWritten(seen_ + 1));
  EXPECT_EQ(tun_->Written()[seen_], other);
}

}  // namespace
}  // namespace tavren::dns
