// Test doubles of the path-check tests: a path tester whose endpoints answer as the test says, and
// a control channel that records the repeating sends and whether each was stopped.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/internal/holepunch/holepunch_tester.h"
#include "daemon/internal/tunnel/contracts.h"
#include "platform/async/clock.h"

namespace tavren::peers::monitor::testsupport {

// Every endpoint is silent unless set to answer: an answering endpoint's test succeeds at once (RTT
// 3 ms), a silent one's fails when its time-out passes on the clock, as a real one would. Stop ends
// the tests in flight with "request cancelled".
class ScriptedPathTester : public holepunch::PathTester {
 public:
  // The clock is kept by reference, so it must outlive the tester.
  explicit ScriptedPathTester(async::Clock& clock) : clock_(clock) {}

  Error Start() override {
    std::lock_guard g(mu_);
    started_++;
    return {};
  }
  void Stop() override {
    std::map<uint64_t, pending> all;
    {
      std::lock_guard g(mu_);
      stopped_++;
      // Emptying the table under the lock settles who reports: a timer that fires later finds no
      // entry and returns. The callbacks then run without mu_, so they may call back into the
      // tester.
      all.swap(pending_);
    }
    for (auto& [id, p] : all) {
      p.timer->Stop();
      holepunch::TestResult r;
      r.endpoint = p.endpoint;
      r.error = Error::New("request cancelled", ErrorKind::kCanceled);
      p.done(r);
    }
  }
  void SetPublicDNS(std::vector<std::string> servers) override {
    std::lock_guard g(mu_);
    dns_ = std::move(servers);
  }
  // Whether the endpoint answers is decided once, when the test starts. An answering one is
  // finished before this returns; a silent one waits in pending_ until its timer, its cancel
  // function or Stop removes it. Whichever removes the entry first settles the test.
  async::CancelFunc StartTest(const std::string& endpoint, tunnel::Duration timeout,
                              holepunch::TestDone done) override {
    holepunch::TestResult r;
    r.endpoint = endpoint;
    // Set only for a silent endpoint; the successful path returns before id is read.
    uint64_t id;
    {
      std::lock_guard g(mu_);
      calls_.push_back({endpoint, timeout, clock_.Now()});
      cv_.notify_all();
      if (up_.count(endpoint)) {
        r.success = true;
        r.rtt = std::chrono::milliseconds(3);
      } else {
        id = ++nextId_;
        // The timer is filled in further down, because it is created after mu_ is released and its
        // callback needs this id.
        pending_[id] = pending{endpoint, done, nullptr};
      }
    }
    if (r.success) {
      // The callback runs on the caller's thread before StartTest returns, so the caller has its
      // result before it holds a cancel function.
      done(r);
      return [] {};
    }
    // Created without mu_ held, since the callback takes that lock itself. It captures this, so
    // the tester must outlive its timers.
    auto timer = clock_.AfterFunc(timeout, [this, id] {
      holepunch::TestDone fire;
      std::string endpoint;
      {
        std::lock_guard g(mu_);
        auto it = pending_.find(id);
        // No entry means the test was cancelled or stopped, and its callback must not run from
        // here.
        if (it == pending_.end()) return;
        fire = std::move(it->second.done);
        endpoint = it->second.endpoint;
        pending_.erase(it);
      }
      holepunch::TestResult r;
      r.endpoint = endpoint;
      r.error = Error::New("timeout waiting for response", ErrorKind::kTimeout);
      fire(r);
    });
    {
      std::lock_guard g(mu_);
      // The timer may have fired already and removed the entry, so it is looked up again rather
      // than assumed.
      if (auto it = pending_.find(id); it != pending_.end()) it->second.timer = timer;
    }
    // Cancelling drops the test without calling done, unlike Stop, which reports an error to each
    // test. A second call finds no entry and does nothing.
    return [this, id] {
      std::lock_guard g(mu_);
      if (auto it = pending_.find(id); it != pending_.end()) {
        if (it->second.timer) it->second.timer->Stop();
        pending_.erase(it);
      }
    };
  }

  // Affects only tests started afterwards; a silent test already in flight still runs into its
  // time-out.
  void Answer(const std::string& endpoint, bool up) {
    std::lock_guard g(mu_);
    if (up) {
      up_.insert(endpoint);
    } else {
      up_.erase(endpoint);
    }
  }
  // One record for each StartTest, whether or not the endpoint answers, with the time read from
  // the test's clock.
  struct Call {
    std::string endpoint;
    tunnel::Duration timeout;
    async::TimePoint at;
  };
  std::vector<Call> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  size_t CallsTo(const std::string& endpoint) {
    std::lock_guard g(mu_);
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& c : calls_) n += c.endpoint == endpoint;
    return n;
  }
  std::vector<async::TimePoint> CallTimes(const std::string& endpoint) {
    std::lock_guard g(mu_);
    std::vector<async::TimePoint> out;
    for (const auto& c : calls_) {
      if (c.endpoint == endpoint) out.push_back(c.at);
    }
    return out;
  }
  // Waits in real time, not on the injected clock, for steps that run on other threads. The count
  // covers all calls since construction, so to wait for one more call pass the present count plus
  // one. Returns false if the time runs out first.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return calls_.size() >= n; });
  }
  // Counts silent tests that have not yet timed out, been cancelled or been stopped.
  size_t Pending() {
    std::lock_guard g(mu_);
    return pending_.size();
  }
  int Started() {
    std::lock_guard g(mu_);
    return started_;
  }
  int Stopped() {
    std::lock_guard g(mu_);
    return stopped_;
  }
  std::vector<std::string> DNS() {
    std::lock_guard g(mu_);
    return dns_;
  }

 private:
  struct pending {
    std::string endpoint;
    holepunch::TestDone done;
    std::shared_ptr<async::Timer> timer;
  };
  async::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> up_;
  std::vector<Call> calls_;
  // Keyed by test id rather than by endpoint, so several tests of one endpoint can be in flight
  // together.
  std::map<uint64_t, pending> pending_;
  uint64_t nextId_ = 0;
  std::vector<std::string> dns_;
  int started_ = 0;
  int stopped_ = 0;
};

// Records every repeating send; each sender knows whether it was stopped.
class RecordingSignaler : public tunnel::Signaler {
 public:
  explicit RecordingSignaler(async::Clock* clock = nullptr) : clock_(clock) {}
  struct Sent {
    std::string type;
    nlohmann::json data;
    tunnel::Duration interval;
    int maxCount;
    // Shared by all copies of this record and by the sender's stop function, so a snapshot taken
    // earlier still sees a later stop.
    std::shared_ptr<std::atomic<bool>> stopped;
    async::TimePoint at{};  // on the clock given, if any
  };
  // A single message is recorded with a count of 1 and as already stopped, so Live does not take
  // it for a running sender.
  Error SendMessage(const std::string& type, const nlohmann::json& data) override {
    std::lock_guard g(mu_);
    sent_.push_back({type, data, tunnel::Duration(0), 1, std::make_shared<std::atomic<bool>>(true), Now()});
    cv_.notify_all();
    return {};
  }
  // Records one entry per call and repeats nothing, so the number of entries is the number of
  // senders started, not of messages a real channel would send.
  tunnel::IntervalSender SendMessageInterval(const std::string& type, const nlohmann::json& data,
                                             tunnel::Duration interval, int maxCount) override {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard g(mu_);
      sent_.push_back({type, data, interval, maxCount, stopped, Now()});
      cv_.notify_all();
    }
    // Like a channel that cannot tell when a repetition ended: the monitor reckons its end itself.
    return {[stopped] { stopped->store(true); }, [](const nlohmann::json&) {}, nullptr};
  }
  std::vector<Sent> All() {
    std::lock_guard g(mu_);
    return sent_;
  }
  std::vector<Sent> OfType(const std::string& type) {
    std::lock_guard g(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_) {
      if (s.type == type) out.push_back(s);
    }
    return out;
  }
  // Only an explicit stop ends a sender here: one whose interval and count have run out on the
  // clock still counts as live.
  size_t Live(const std::string& type) {
    size_t n = 0;
    for (const auto& s : OfType(type)) n += !s.stopped->load();
    return n;
  }
  // Like the tester's WaitForCalls, this waits in real time and counts from the first record, not
  // from the moment of the call.
  bool WaitFor(const std::string& type, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      size_t c = 0;
      for (const auto& s : sent_) c += s.type == type;
      return c >= n;
    });
  }

 private:
  // Without a clock every record carries the same default time point, so its at field says nothing
  // about order.
  async::TimePoint Now() { return clock_ ? clock_->Now() : async::TimePoint{}; }
  async::Clock* clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

}  // namespace tavren::peers::monitor::testsupport
