// A control channel for the orchestrator's tests: handlers and callbacks are kept for the test to
// call, every send is recorded, and repeating sends run on the fake clock. Beside it the one ordered
// record of what the fakes were asked to do.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/client/deps.h"
#include "daemon/internal/tunnel/contracts.h"
#include "daemon/internal/websocket/message.h"
#include "platform/async/clock.h"

namespace tavren::client::testutil {

// One ordered record of what the fakes were asked to do, across all of them.
class Recorder {
 public:
  void Add(std::string e) {
    std::lock_guard g(mu_);
    events_.push_back(std::move(e));
  }
  // Hands over the events and leaves the record empty, so the next call returns only what happened
  // after this one. Peek leaves them in place.
  std::vector<std::string> Take() {
    std::lock_guard g(mu_);
    return std::exchange(events_, {});
  }
  std::vector<std::string> Peek() {
    std::lock_guard g(mu_);
    return events_;
  }

 private:
  // Innermost lock: the channel calls Add while holding its own mutex, so nothing in here may call
  // back into a channel.
  std::mutex mu_;
  std::vector<std::string> events_;
};

struct Sent {
  std::string type;
  nlohmann::json data;
};

// A control channel whose repeating sends run on the fake clock.
class FakeChannel : public tunnel::ControlSignaler {
 public:
  // The recorder and the clock are held by reference and must outlive the channel.
  FakeChannel(Recorder& rec, async::FakeClock& clock, std::string name, ControlChannelOptions opts = {})
      : rec_(rec), clock_(clock), name_(std::move(name)), opts_(std::move(opts)) {}

  Error Close() override {
    std::vector<std::shared_ptr<Interval>> all;
    {
      std::lock_guard g(mu_);
      closed_ = true;
      all = intervals_;
    }
    // Timers are not cancelled; a pending one fires, sees the flag and ends. Because the flag is
    // already set, a sender stopped after Close adds no "stop" event.
    for (auto& i : all) i->stopped = true;
    rec_.Add(name_ + " Close");
    return Error();
  }
  Error Connect() override {
    std::lock_guard g(mu_);
    // Failed attempts count too, as connectErr is only the return value. The connect callback is
    // not run from here; a test calls connectCb itself.
    ++connects_;
    rec_.Add(name_ + " Connect");
    return connectErr;
  }
  Error Disconnect() override { return Error(); }
  void OnAuthError(std::function<void(int, const std::string&)> cb) override { authCb = std::move(cb); }
  void OnConnect(std::function<Error()> cb) override { connectCb = std::move(cb); }
  void OnTokenUpdate(std::function<void(const std::string&, const std::vector<websocket::Relay>&)> cb) override {
    tokenCb = std::move(cb);
  }
  void RegisterHandler(const std::string& type, websocket::MessageHandler handler) override {
    std::lock_guard g(mu_);
    // Registering a type twice replaces its handler but lists the type twice here.
    handlerOrder.push_back(type);
    handlers[type] = std::move(handler);
  }
  void SetUserToken(const std::string& token) override {
    std::lock_guard g(mu_);
    userToken = token;
  }
  void StartPingMonitor() override {}

  Error SendMessage(const std::string& type, const nlohmann::json& data) override {
    std::lock_guard g(mu_);
    sent_.push_back({type, data});
    // Added while the channel's lock is held, so the record and sent_ agree on the order of
    // concurrent sends. Repeating sends go into sent_ only.
    rec_.Add(name_ + " send " + type);
    return Error();
  }

  // Sends once before returning and then once per interval of the fake clock. A negative maxCount
  // repeats without limit, 0 sends nothing, and 3 sends at 0, 1 and 2 intervals; the fourth tick
  // finds count 3 and ends the chain.
  tunnel::IntervalSender SendMessageInterval(const std::string& type, const nlohmann::json& data,
                                             tunnel::Duration interval, int maxCount) override {
    auto iv = std::make_shared<Interval>();
    iv->type = type;
    iv->data = data;
    iv->interval = interval;
    iv->max = maxCount;
    {
      std::lock_guard g(mu_);
      intervals_.push_back(iv);
    }
    Tick(iv);
    // Recorded only once the first send happened and its timer is armed, so a test that waits for
    // the repetition can advance the clock right away.
    {
      std::lock_guard g(mu_);
      intervalArgs.push_back({type, interval, maxCount});
    }
    // The three functions stop the repetition, change its data and tell whether it has ended. They
    // capture the channel itself, so it must outlive the sender. The exchange lets only the first
    // stop be recorded.
    return tunnel::IntervalSender{[this, iv] {
                                    if (!iv->stopped.exchange(true)) rec_.Add(name_ + " stop " + iv->type);
                                  },
                                  [this, iv](const nlohmann::json& u) {
                                    std::lock_guard g(mu_);
                                    // Merges key by key: {"a":1,"b":2} updated with {"b":3} is
                                    // sent as {"a":1,"b":3} from the next tick on. Messages
                                    // already recorded hold their own copy.
                                    for (auto& [k, v] : u.items()) iv->data[k] = v;
                                  },
                                  [this, iv] {
                                    std::lock_guard g(mu_);
                                    return iv->stopped || closed_ || (iv->max >= 0 && iv->count >= iv->max);
                                  }};
  }

  void Deliver(const std::string& type, const nlohmann::json& data) {
    websocket::MessageHandler h;
    {
      std::lock_guard g(mu_);
      auto it = handlers.find(type);
      if (it == handlers.end()) return;
      // Copied so that it runs without the lock; a handler that sends or registers on this channel
      // would otherwise deadlock. A type without a handler is dropped silently.
      h = it->second;
    }
    h(websocket::WSMessage{type, data, 0});
  }

  std::vector<Sent> sent(const std::string& type = "") {
    std::lock_guard g(mu_);
    std::vector<Sent> r;
    for (auto& s : sent_)
      if (type.empty() || s.type == type) r.push_back(s);
    return r;
  }
  int connects() {
    std::lock_guard g(mu_);
    return connects_;
  }
  bool closed() {
    std::lock_guard g(mu_);
    return closed_;
  }
  const ControlChannelOptions& options() const { return opts_; }
  // Counts the calls to SendMessageInterval, not the messages sent or the repetitions still
  // running; it never goes down.
  size_t intervalCount() {
    std::lock_guard g(mu_);
    return intervalArgs.size();
  }

  struct IntervalArgs {
    std::string type;
    tunnel::Duration interval;
    int max;
  };
  std::vector<IntervalArgs> intervalArgs;
  std::function<Error()> connectCb;
  std::function<void(const std::string&, const std::vector<websocket::Relay>&)> tokenCb;
  std::function<void(int, const std::string&)> authCb;
  std::map<std::string, websocket::MessageHandler> handlers;
  std::vector<std::string> handlerOrder;
  std::string userToken;
  // Returned by every Connect until the test changes it; the default means success.
  Error connectErr;

 private:
  struct Interval {
    std::string type;
    nlohmann::json data;
    tunnel::Duration interval;
    int max = 0;
    int count = 0;
    // Atomic because Close and the sender's stop function set it without taking the channel's
    // lock.
    std::atomic<bool> stopped{false};
  };
  void Tick(const std::shared_ptr<Interval>& iv) {
    {
      std::lock_guard g(mu_);
      if (iv->stopped || closed_ || (iv->max >= 0 && iv->count >= iv->max)) return;
      ++iv->count;
      sent_.push_back({iv->type, iv->data});
    }
    // Each tick arms the next one, and only after the lock is released, since Tick takes that lock
    // itself. The lambda shares ownership of the interval, so its state lasts as long as the
    // timer.
    clock_.AfterFunc(iv->interval, [this, iv] { Tick(iv); });
  }

  Recorder& rec_;
  async::FakeClock& clock_;
  std::string name_;
  ControlChannelOptions opts_;
  std::mutex mu_;
  bool closed_ = false;
  int connects_ = 0;
  std::vector<Sent> sent_;
  // Finished repetitions stay in the list too; Close walks it to stop them all.
  std::vector<std::shared_ptr<Interval>> intervals_;
};

}  // namespace tavren::client::testutil
