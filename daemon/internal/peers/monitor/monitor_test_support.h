// Test doubles of the monitor's tests: GoogleMock fakes of the status model and the control channel,
// a recorder of link reports, and the far side of the tunnel: a middle device over an in-memory TUN
// whose WireGuard side is played by a second user-space stack holding the sites' server addresses,
// which echoes link-test datagrams and answers ICMP echoes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "daemon/internal/device/middle_device.h"
#include "daemon/internal/peers/monitor/client.h"
#include "daemon/internal/tunnel/contracts.h"
#include "platform/async/executor.h"
#include "platform/async/tasks.h"
#include "platform/packet/ip.h"
#include "platform/netstack/stack.h"
#include "tests/support/fake_tun.h"

namespace tavren::peers::monitor::testsupport {

using namespace std::chrono_literals;
using netstack::AddrPort;
using netstack::IPAddr;

inline IPAddr A(const char* s) { return IPAddr::Parse(s).value(); }

class MockReporter : public tunnel::PeerStatusReporter {
 public:
  MOCK_METHOD(void, AddPeerStatus,
              (int64_t siteId, const std::string& name, bool connected, tunnel::Duration rtt,
               const std::string& endpoint, bool relayed, bool onLAN),
              (override));
  MOCK_METHOD(void, ClearRelayStatus, (), (override));
  MOCK_METHOD(void, RemovePeerStatus, (int64_t siteId), (override));
  MOCK_METHOD(void, SetRelayStatus, (bool connected, tunnel::Duration rtt, const std::string& endpoint), (override));
  MOCK_METHOD(void, UpdatePeerHolepunchStatus, (int64_t siteId, bool holepunchUp), (override));
  MOCK_METHOD(void, UpdatePeerLocalStatus, (int64_t siteId, const std::string& endpoint, bool onLAN), (override));
  MOCK_METHOD(void, UpdatePeerStatus,
              (int64_t siteId, bool connected, tunnel::Duration rtt, const std::string& endpoint, bool relayed,
               bool onLAN),
              (override));
};

class MockSignaler : public tunnel::Signaler {
 public:
  MOCK_METHOD(Error, SendMessage, (const std::string& type, const nlohmann::json& data), (override));
  MOCK_METHOD(tunnel::IntervalSender, SendMessageInterval,
              (const std::string& type, const nlohmann::json& data, tunnel::Duration interval, int maxCount),
              (override));
};

// One UpdatePeerStatus call.
struct Report {
  int site = 0;
  bool connected = false;
  Duration rtt{0};
  std::string endpoint;
  bool relayed = false;
  bool onLAN = false;
};

// Records what a reporter is told; waits for it.
class ReportLog {
 public:
  // A nice mock that records every UpdatePeerStatus into this log.
  std::shared_ptr<::testing::NiceMock<MockReporter>> Reporter() {
    auto r = std::make_shared<::testing::NiceMock<MockReporter>>();
    ON_CALL(*r, UpdatePeerStatus)
        .WillByDefault([this](int site, bool connected, tunnel::Duration rtt, const std::string& endpoint, bool relayed,
                              bool onLAN) {
          Add({site, connected, rtt, endpoint, relayed, onLAN});
        });
    return r;
  }
  void Add(Report r) {
    std::lock_guard g(mu_);
    reports_.push_back(std::move(r));
    cv_.notify_all();
  }
  std::vector<Report> All() {
    std::lock_guard g(mu_);
    return reports_;
  }
  size_t Size() {
    std::lock_guard g(mu_);
    return reports_.size();
  }
  // The first report from index `from` on that matches; nothing after the (real) time-out.
  template <typename Pred>
  std::optional<Report> WaitFor(size_t from, Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    std::optional<Report> found;
    cv_.wait_for(lk, timeout, [&] {
      for (size_t i = from; i < reports_.size(); i++) {
        if (pred(reports_[i])) {
          found = reports_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

// The tunnel's far side. Packets the middle device hands to WireGuard go to the site stack (unless
// dropped by the switches); what the site stack sends comes back through the middle device's inbound
// path, as WireGuard would deliver it.
class FarSide {
 public:
  explicit FarSide(std::vector<IPAddr> sites = {A("10.20.0.1")}, uint16_t echoPort = 51821)
      : tun(std::make_shared<::tavren::testing::FakeTun>()),
        md(device::MiddleDevice::NewMiddleDevice(tun)),
        siteStack(netstack::Stack::New()) {
    for (const auto& s : sites) {
      EXPECT_FALSE(siteStack->AddAddress(s));
      auto l = siteStack->ListenUDP({s, echoPort});
      EXPECT_TRUE(l.ok());
      listeners_.push_back(*l);
    }
    siteStack->AddDefaultRoute(4);
    tasks_.Go([this](std::stop_token st) { ToSite(st); });
    tasks_.Go([this](std::stop_token st) {
      while (auto p = siteStack->ReadOutbound(st)) {
        std::vector<uint8_t> b(kOffset);
        b.insert(b.end(), p->begin(), p->end());
        std::span<uint8_t> one(b);
        (void)md->Write(std::span<const std::span<uint8_t>>(&one, 1), kOffset);
      }
    });
    for (auto& l : listeners_) {
      tasks_.Go([this, l](std::stop_token st) { Echo(l, st); });
    }
  }
  ~FarSide() {
    tasks_.Stop();
    (void)md->Close();
    siteStack->Close();
    tasks_.Wait();
  }

  // Switches of the far side.
  std::atomic<bool> udpOn{true};   // link-test datagrams reach the site
  std::atomic<bool> icmpOn{true};  // ICMP reaches the site

  // Link-test requests the site received: (source, payload).
  std::vector<std::pair<AddrPort, std::vector<uint8_t>>> Requests() {
    std::lock_guard g(mu_);
    return requests_;
  }
  size_t ICMPRequests() { return icmpSeen_.load(); }

  // Delivers one packet on the inbound path (WireGuard -> system), through the rules.
  void FromTunnel(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> b(kOffset);
    b.insert(b.end(), packet.begin(), packet.end());
    std::span<uint8_t> one(b);
    (void)md->Write(std::span<const std::span<uint8_t>>(&one, 1), kOffset);
  }

  std::shared_ptr<::tavren::testing::FakeTun> tun;
  std::shared_ptr<device::MiddleDevice> md;
  std::shared_ptr<netstack::Stack> siteStack;

 private:
  static constexpr size_t kOffset = 16;

  void ToSite(std::stop_token st) {
    std::vector<uint8_t> buf(2048);
    std::span<uint8_t> one(buf);
    size_t size = 0;
    while (!st.stop_requested()) {
      auto n = md->Read(std::span<const std::span<uint8_t>>(&one, 1), std::span<size_t>(&size, 1), kOffset);
      if (!n.ok()) return;
      if (*n == 0) continue;
      std::span<const uint8_t> p(buf.data() + kOffset, size);
      auto h = packet::ParseIPHeader(p);
      if (!h) continue;
      if (h->proto == packet::kProtoICMP) {
        icmpSeen_++;
        if (!icmpOn) continue;
      }
      if (h->proto == packet::kProtoUDP && !udpOn) continue;
      siteStack->InjectInbound(p);
    }
  }

  void Echo(std::shared_ptr<netstack::UDPConn> l, std::stop_token st) {
    std::vector<uint8_t> buf(2048);
    while (!st.stop_requested()) {
      AddrPort from;
      auto n = l->ReadFrom(buf, &from, st);
      if (!n.ok()) return;
      std::vector<uint8_t> d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      {
        std::lock_guard g(mu_);
        requests_.emplace_back(from, d);
      }
      if (d.size() != kLinkTestSize || d[4] != kLinkTestRequest) continue;
      d[4] = kLinkTestReply;
      (void)l->WriteTo(d, from);
    }
  }

  std::mutex mu_;
  std::vector<std::pair<AddrPort, std::vector<uint8_t>>> requests_;
  std::atomic<size_t> icmpSeen_{0};
  std::vector<std::shared_ptr<netstack::UDPConn>> listeners_;
  async::TaskGroup tasks_;  // last: joined first
};

// Drives components whose steps run on an executor and whose waits are timers on a fake clock: the
// clock moves from one due timer to the next, and after every move the executor finishes every step
// the timers started (and the timers those steps arm) before the clock moves again. Every step thus
// runs at the exact time it was due, as with a real clock on an idle machine.
class StepClock {
 public:
  StepClock(async::FakeClock& clock, async::PoolExecutor& executor) : clock_(clock), executor_(executor) {}
  void Settle() { executor_.WaitIdle(); }
  // Runs for d of fake time.
  void RunFor(Duration d) {
    RunUntil(clock_.Now() + d, [] { return false; });
  }
  // Runs until pred() holds after a step, or until `end`; true when pred() held.
  template <typename Pred>
  bool RunUntil(async::TimePoint end, Pred pred) {
    for (;;) {
      Settle();
      if (pred()) return true;
      auto next = clock_.NextDue();
      if (!next || *next > end) break;
      clock_.Advance(*next - clock_.Now());
    }
    if (end > clock_.Now()) clock_.Advance(end - clock_.Now());
    Settle();
    return pred();
  }

 private:
  async::FakeClock& clock_;
  async::PoolExecutor& executor_;
};

// Timings scaled down for tests on the real clock: a cycle takes a few tens of milliseconds.
inline ClientTiming FastClientTiming() {
  ClientTiming t;
  t.timeout = 40ms;
  t.retryPause = 5ms;
  t.cycleSlack = 100ms;
  t.minInterval = 20ms;
  t.maxInterval = 40ms;
  t.probeBudget = 60ms;
  t.icmpBudget = 80ms;
  return t;
}

// Timings where the testers' loops never fire during a test: only on-demand probes report.
inline ClientTiming QuietClientTiming() {
  ClientTiming t = FastClientTiming();
  t.minInterval = 1h;
  t.maxInterval = 1h;
  // Room for a loaded machine under the sanitizers: a probe that times out there would leave a late
  // reply to be counted by the next probe, and three short attempts could all miss a slow but working
  // far side. Each attempt waits long enough that the budget, not the attempt count, ends a failing
  // probe; only failing probes wait this long.
  t.timeout = 600ms;
  t.probeBudget = 2s;
  t.icmpBudget = 2s;
  return t;
}

}  // namespace tavren::peers::monitor::testsupport
