#include "daemon/internal/peers/monitor/relay_watch.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "platform/base/format.h"

namespace tavren::peers::monitor {
namespace {

using namespace std::chrono_literals;
using tunnel::Duration;

// What one ping does: how long it takes (on the fake clock) and whether it answers.
struct Step {
  Duration takes{0};
  bool answers = false;
  bool cancels = false;  // ends the watch's context while in flight
};

// The pings and reports of one watch, as "t=<ms> ..." lines.
class Bed : public tunnel::PeerStatusReporter {
 public:
  Bed() : start_(clock.Now()) {
    auto [c, cancel] = async::WithCancel(async::Context::Background());
    ctx = c;
    this->cancel = cancel;
  }
  ~Bed() override {
    cancel();
    if (loop_.joinable()) loop_.join();
  }

  void Script(std::vector<Step> steps) {
    std::lock_guard g(mu_);
    steps_.insert(steps_.end(), steps.begin(), steps.end());
  }
  void Start() {
    loop_ = std::thread([this] {
      RelayPinger ping = [this](const async::Context&, const std::string& dst, const std::string& src,
                                Duration timeout) -> Result<Duration> {
        Step s;
        {
          std::lock_guard g(mu_);
          if (!steps_.empty()) {
            s = steps_.front();
            steps_.pop_front();
          }
          lines_.push_back(base::Sprintf("t=%d ping %s from %s within %dms", ms(), dst, src,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
        }
        if (s.takes > Duration(0)) clock.Advance(s.takes);
        if (s.cancels) cancel();
        if (s.answers) return std::chrono::duration_cast<Duration>(s.takes);
        return Error::New("ping timed out");
      };
      RunRelayLoop(ctx, clock, ping, this, "10.9.0.1", "100.64.9.2", RelayWatchTiming{});
    });
  }
  // Waits until the loop sleeps for its next tick.
  void Idle() { ASSERT_TRUE(clock.WaitForTimers(1)); }
  std::vector<std::string> Take() {
    std::lock_guard g(mu_);
    return std::exchange(lines_, {});
  }
  void Join() { loop_.join(); }

  void SetRelayStatus(bool connected, tunnel::Duration rtt, const std::string& endpoint) override {
    std::lock_guard g(mu_);
    lines_.push_back(base::Sprintf("t=%d report %v %dms %s", ms(), connected,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count(), endpoint));
  }
  void AddPeerStatus(int64_t, const std::string&, bool, tunnel::Duration, const std::string&, bool, bool) override {}
  void ClearRelayStatus() override {}
  void RemovePeerStatus(int64_t) override {}
  void UpdatePeerHolepunchStatus(int64_t, bool) override {}
  void UpdatePeerLocalStatus(int64_t, const std::string&, bool) override {}
  void UpdatePeerStatus(int64_t, bool, tunnel::Duration, const std::string&, bool, bool) override {}

  async::FakeClock clock;
  async::Context ctx = async::Context::Background();
  async::CancelFunc cancel;

 private:
  long long ms() { return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start_).count(); }
  std::mutex mu_;
  std::deque<Step> steps_;
  std::vector<std::string> lines_;
  async::TimePoint start_;
  std::thread loop_;
};

const std::string kPing = " ping 10.9.0.1 from 100.64.9.2 within 1000ms";

TEST(RelayWatch, ChecksAtOnceThenEveryThreeSeconds) {
  Bed bed;
  // First check: the second ping answers after 20 ms. Second: nothing answers. Third: at once.
  bed.Script({{0ms, false}, {20ms, true}, {0ms, false}, {0ms, false}, {0ms, false}, {5ms, true}});
  bed.Start();
  bed.Idle();
  EXPECT_EQ(bed.Take(), (std::vector<std::string>{"t=0" + kPing, "t=0" + kPing, "t=20 report true 20ms 10.9.0.1"}));
  bed.clock.Advance(2979ms);  // the tick is 3 s after the loop began, not after the check ended
  bed.Idle();
  EXPECT_EQ(bed.Take(), std::vector<std::string>{});
  bed.clock.Advance(1ms);
  bed.Idle();
  EXPECT_EQ(bed.Take(), (std::vector<std::string>{"t=3000" + kPing, "t=3000" + kPing, "t=3000" + kPing,
                                                  "t=3000 report false 0ms 10.9.0.1"}));
  bed.clock.Advance(3s);
  bed.Idle();
  EXPECT_EQ(bed.Take(), (std::vector<std::string>{"t=6000" + kPing, "t=6005 report true 5ms 10.9.0.1"}));
  bed.cancel();
  bed.Join();
  EXPECT_EQ(bed.Take(), std::vector<std::string>{});
}

TEST(RelayWatch, ACheckThatOverrunsItsTickIsFollowedAtOnce) {
  Bed bed;
  // Three pings that each wait out their second: the check ends when the next tick is due.
  bed.Script({{1s, false}, {1s, false}, {1500ms, false}, {0ms, true}});
  bed.Start();
  bed.Idle();
  EXPECT_EQ(bed.Take(), (std::vector<std::string>{"t=0" + kPing, "t=1000" + kPing, "t=2000" + kPing,
                                                  "t=3500 report false 0ms 10.9.0.1", "t=3500" + kPing,
                                                  "t=3500 report true 0ms 10.9.0.1"}));
  bed.clock.Advance(2499ms);  // the next tick stays on the 3 s grid: 6 s
  bed.Idle();
  EXPECT_EQ(bed.Take(), std::vector<std::string>{});
}

TEST(RelayWatch, AWatchEndedDuringACheckReportsNothing) {
  Bed bed;
  bed.Script({{0ms, false}, {0ms, true, true}});
  bed.Start();
  bed.Join();
  EXPECT_EQ(bed.Take(), (std::vector<std::string>{"t=0" + kPing, "t=0" + kPing}));

  Bed failing;
  failing.Script({{0ms, false, true}});
  failing.Start();
  failing.Join();
  EXPECT_EQ(failing.Take(), std::vector<std::string>{"t=0" + kPing});
}

}  // namespace
}  // namespace tavren::peers::monitor
