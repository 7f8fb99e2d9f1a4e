/*
 * Runs ExchangeUDP against a fake DNS server and checks the ways an exchange can end: a matching
 * reply, the timeout, a cancel through an eventfd, and an address that cannot be used. Each test
 * makes its own server or bad address, so they share no state.
 */
#include "daemon/internal/dns/upstream.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <thread>

#include "daemon/internal/dns/testing_dns_server.h"

namespace tavren::dns {
namespace {

using namespace std::chrono_literals;
using testing::FakeDNSServer;
using testing::MakeQuery;

TEST(UpstreamTest, ExchangeReturnsReplyWithQueryId) {
  FakeDNSServer server("192.0.2.7", FakeDNSServer::Mode::kWrongIdFirst);
  auto q = MakeQuery("app.example.", kTypeA, 0x4242);
  auto r = ExchangeUDP(server.Addr(), q, 2s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(MessageID(*r), 0x4242);
  auto pkt = UnpackMessage(*r);
  ASSERT_TRUE(pkt.ok());
  EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_answer(pkt->get())), 1u);
}

TEST(UpstreamTest, SilentServerTimesOut) {
  FakeDNSServer server("192.0.2.7", FakeDNSServer::Mode::kSilent);
  auto r = ExchangeUDP(server.Addr(), MakeQuery("a.example.", kTypeA), 100ms);
  ASSERT_FALSE(r.ok());
  // The text is checked because a failed send or lookup would also make r an error.
  EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos) << r.error().message();
  // The query did go out (the server may count it a little later).
  for (int i = 0; i < 5000 && server.queries() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(server.queries(), 1);
}

TEST(UpstreamTest, CancelFdEndsTheWait) {
  FakeDNSServer server("192.0.2.7", FakeDNSServer::Mode::kSilent);
  int efd = ::eventfd(0, EFD_CLOEXEC);
  // The write comes after about 50 ms, far inside the 30 s timeout, so the wait is ended by the
  // descriptor and not by the deadline.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    uint64_t one = 1;
    (void)::write(efd, &one, sizeof one);
  });
  auto r = ExchangeUDP(server.Addr(), MakeQuery("a.example.", kTypeA), 30s, efd);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
  // The join comes before the close, so the thread cannot write to a descriptor that is already
  // closed.
  canceller.join();
  ::close(efd);
}

TEST(UpstreamTest, BadAddresses) {
  auto q = MakeQuery("a.example.", kTypeA);
  EXPECT_FALSE(ExchangeUDP("127.0.0.1", q, 100ms).ok());        // no port
  EXPECT_FALSE(ExchangeUDP("127.0.0.1:99999", q, 100ms).ok());  // bad port
  // The .invalid domain is reserved and has no hosts, so the name lookup itself fails.
  EXPECT_FALSE(ExchangeUDP("no-such-host.invalid:53", q, 100ms).ok());
}

}  // namespace
}  // namespace tavren::dns
