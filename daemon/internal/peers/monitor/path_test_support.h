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

namespace tavren::peers::monitor::testsupport {

// Every endpoint fails unless set to answer; every test returns at once.
class ScriptedPathTester : public holepunch::PathTester {
 public:
  Error Start() override {
    std::lock_guard g(mu_);
    started_++;
    return {};
  }
  void Stop() override {
    std::lock_guard g(mu_);
    stopped_++;
  }
  void SetPublicDNS(std::vector<std::string> servers) override {
    std::lock_guard g(mu_);
    dns_ = std::move(servers);
  }
  holepunch::TestResult TestEndpoint(const async::Context& ctx, const std::string& endpoint,
                                     tunnel::Duration timeout) override {
    holepunch::TestResult r;
    r.endpoint = endpoint;
    std::lock_guard g(mu_);
    calls_.push_back({endpoint, timeout});
    cv_.notify_all();
    if (ctx.Done()) {
      r.error = ctx.Err();
    } else if (up_.count(endpoint) || answersFrom(endpoint)) {
      r.success = true;
      r.rtt = std::chrono::milliseconds(3);
    } else {
      r.error = Error::New("timeout waiting for response");
    }
    return r;
  }

  void Answer(const std::string& endpoint, bool up) {
    std::lock_guard g(mu_);
    if (up) {
      up_.insert(endpoint);
    } else {
      up_.erase(endpoint);
    }
  }
  // The endpoint answers from its nth test on (counting from 1); the ones before fail.
  void AnswerFromCall(const std::string& endpoint, size_t n) {
    std::lock_guard g(mu_);
    answerFrom_[endpoint] = n;
  }
  struct Call {
    std::string endpoint;
    tunnel::Duration timeout;
  };
  std::vector<Call> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  size_t CallsTo(const std::string& endpoint) {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.endpoint == endpoint;
    return n;
  }
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return calls_.size() >= n; });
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
  // mu_ held; the call just made is already in calls_.
  bool answersFrom(const std::string& endpoint) {
    auto it = answerFrom_.find(endpoint);
    if (it == answerFrom_.end()) return false;
    size_t n = 0;
    for (const auto& c : calls_) n += c.endpoint == endpoint;
    return n >= it->second;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> up_;
  std::map<std::string, size_t> answerFrom_;
  std::vector<Call> calls_;
  std::vector<std::string> dns_;
  int started_ = 0;
  int stopped_ = 0;
};

// Records every repeating send; each sender knows whether it was stopped.
class RecordingSignaler : public tunnel::Signaler {
 public:
  struct Sent {
    std::string type;
    nlohmann::json data;
    tunnel::Duration interval;
    int maxCount;
    std::shared_ptr<std::atomic<bool>> stopped;
  };
  Error SendMessage(const std::string& type, const nlohmann::json& data) override {
    std::lock_guard g(mu_);
    sent_.push_back({type, data, tunnel::Duration(0), 1, std::make_shared<std::atomic<bool>>(true)});
    cv_.notify_all();
    return {};
  }
  tunnel::IntervalSender SendMessageInterval(const std::string& type, const nlohmann::json& data,
                                             tunnel::Duration interval, int maxCount) override {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard g(mu_);
      sent_.push_back({type, data, interval, maxCount, stopped});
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
  size_t Live(const std::string& type) {
    size_t n = 0;
    for (const auto& s : OfType(type)) n += !s.stopped->load();
    return n;
  }
  bool WaitFor(const std::string& type, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      size_t c = 0;
      for (const auto& s : sent_) c += s.type == type;
      return c >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

}  // namespace tavren::peers::monitor::testsupport
