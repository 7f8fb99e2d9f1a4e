#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "daemon/internal/peers/monitor/monitor_test_support.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"

namespace tavren::peers::monitor {
namespace {

using namespace std::chrono_literals;
using testsupport::A;
using testsupport::FarSide;

struct RelayReport {
  bool connected = false;
  std::string server;
};

// A monitor on a working tunnel whose far side answers echoes for a site (10.20.0.1) and for the
// relay gateway (10.9.0.1); the monitor's own tunnel address is 100.64.0.5.
class RelayMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MonitorTiming t;
    t.client = testsupport::QuietClientTiming();
    t.relay.pingTimeout = 2s;  // room for a loaded machine; only failing pings wait this long
    reporter = std::make_shared<::testing::NiceMock<testsupport::MockReporter>>();
    ON_CALL(*reporter, SetRelayStatus).WillByDefault([this](bool c, tunnel::Duration, const std::string& s) {
      std::lock_guard g(mu);
      reports.push_back({c, s});
      cv.notify_all();
    });
    ON_CALL(*reporter, ClearRelayStatus).WillByDefault([this] {
      std::lock_guard g(mu);
      ++clears;
    });
    pm = PeerMonitor::NewPeerMonitor(nullptr, far.md, "100.64.0.5", nullptr, reporter, {}, async::RealClock(), t);
    ASSERT_TRUE(pm->HasNetstack());
  }
  void TearDown() override { pm->Close(); }

  // The next relay report after the first `from` ones.
  std::optional<RelayReport> Next(size_t from) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 10s, [&] { return reports.size() > from; })) return std::nullopt;
    return reports[from];
  }
  size_t Count() {
    std::lock_guard g(mu);
    return reports.size();
  }
  bool Answers(const std::string& from) {
    return pm->pingRelay(async::Context::Background(), "10.9.0.1", from, 2s).ok();
  }

  FarSide far{{A("10.20.0.1"), A("10.9.0.1")}};
  std::shared_ptr<::testing::NiceMock<testsupport::MockReporter>> reporter;
  std::shared_ptr<PeerMonitor> pm;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RelayReport> reports;
  int clears = 0;
};

TEST_F(RelayMonitorTest, WatchesFromTheRelayAddressAndClearsIt) {
  EXPECT_FALSE(Answers("100.64.9.2")) << "not an address of the stack yet";
  pm->SetRelay("10.9.0.1", "100.64.9.2");
  auto first = Next(0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->connected);
  EXPECT_EQ(first->server, "10.9.0.1");
  EXPECT_TRUE(Answers("100.64.9.2"));

  // Another gateway behind the same relay address: the checks restart, the address stays.
  size_t n = Count();
  pm->SetRelay("10.20.0.1", "100.64.9.2");
  auto second = Next(n);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->server, "10.20.0.1");
  EXPECT_TRUE(Answers("100.64.9.2"));

  // A new relay address: the old one goes before the new one is added.
  pm->SetRelay("10.9.0.1", "100.64.9.3");
  EXPECT_FALSE(Answers("100.64.9.2"));
  EXPECT_TRUE(Answers("100.64.9.3"));

  pm->ClearRelay();
  EXPECT_FALSE(Answers("100.64.9.3"));
  EXPECT_TRUE(Answers("100.64.0.5")) << "the local address is never taken away";
  pm->ClearRelay();  // without a gateway: the status is cleared all the same
  std::lock_guard g(mu);
  EXPECT_EQ(clears, 2);
}

TEST_F(RelayMonitorTest, RelayAddressEqualToTheLocalOneIsNeitherAddedNorRemoved) {
  pm->SetRelay("10.9.0.1", "100.64.0.5");
  auto r = Next(0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->connected) << "replies arrive through the local address's rule";
  pm->ClearRelay();
  EXPECT_TRUE(Answers("100.64.0.5"));
}

TEST_F(RelayMonitorTest, AddressesThatCannotBeUsedAreRefusedAndReportedDown) {
  EXPECT_TRUE(pm->addRelayAddress("fd00::2"));
  EXPECT_TRUE(pm->addRelayAddress("100.64.9"));
  pm->SetRelay("10.9.0.1", "fd00::2");
  auto r = Next(0);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->connected);
  pm->ClearRelay();
  EXPECT_TRUE(Answers("100.64.0.5"));
}

}  // namespace
}  // namespace tavren::peers::monitor
