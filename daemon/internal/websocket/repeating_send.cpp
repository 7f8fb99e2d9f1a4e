// The repeating sends of the control channel. Every site's path changes and relay requests repeat a
// message until the server answers, so a tunnel run with many sites holds many of them at once: one
// task serves them all, in due order, instead of a thread each. It waits on the hub for the earliest
// send that is due, for a new send and for any signal that may end one (a send's stop, the client's
// end, the end of the connection a send began on). Sends go out one at a time, as the connection's
// write lock would have them anyway.
#include <algorithm>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/websocket/client.h"

namespace tavren::websocket {

namespace log = tavren::logger;
using nlohmann::json;

struct Client::RepeatingSend {
  std::string type;
  Duration interval;
  int maxCount = -1;
  std::mutex mu;  // guards data
  json data;
  int count = 0;
  std::shared_ptr<Signal> stop;
  std::shared_ptr<Signal> connClosed;  // none: begun while there was no connection
  // The repeater task's own: the first send goes out at once, the next ones at `next`.
  bool first = true;
  async::TimePoint next{};
};

tunnel::IntervalSender Client::SendMessageInterval(const std::string& type, const json& data, Duration interval,
                                                   int maxCount) {
  auto rs = std::make_shared<RepeatingSend>();
  rs->type = type;
  rs->interval = interval;
  rs->maxCount = maxCount;
  rs->data = data;
  rs->connClosed = getConnClosed();
  rs->stop = std::make_shared<Signal>(hub_);
  bool start = false;
  {
    std::lock_guard g(hub_->mu);
    if (!done_->ClosedLocked()) {
      repeats_.push_back(rs);
      repeatsChanged_ = true;
      start = !repeaterRunning_;
      repeaterRunning_ = true;
      hub_->cv.notify_all();
    }
  }
  if (start) {
    tasks_.Go([this](std::stop_token st) { runRepeatingSends(st); });
  } else if (done_->Closed()) {
    rs->stop->Close();  // the client has ended: nothing is sent
  }
  tunnel::IntervalSender sender;
  sender.stop = [stop = rs->stop] { stop->Close(); };
  // Read without waiting for the repeater task: a send whose connection has just gone counts as ended
  // at once, so that a request made right after the drop is not taken for one still repeating.
  sender.done = [rs, clientDone = done_] {
    return rs->stop->Closed() || clientDone->Closed() || (rs->connClosed && rs->connClosed->Closed());
  };
  sender.update = [rs](const json& newData) {
    std::lock_guard g(rs->mu);
    if (rs->data.is_object() && newData.is_object()) {
      rs->data.update(newData);
    } else {
      rs->data = newData;
    }
  };
  return sender;
}

bool Client::repeatingSendEndedLocked(const RepeatingSend& rs) {
  return rs.stop->ClosedLocked() || done_->ClosedLocked() || (rs.connClosed && rs.connClosed->ClosedLocked());
}

bool Client::repeatingSendTick(RepeatingSend& rs) {
  auto sendOnce = [&] {
    if (isDisconnectedState() || !getConn()) return;
    json data;
    {
      std::lock_guard g(rs.mu);
      data = rs.data;
    }
    if (Error err = SendMessage(rs.type, data)) log::Error("websocket: Failed to send message: %v", err);
    rs.count++;
  };
  if (rs.first) {
    rs.first = false;
    sendOnce();
    rs.next = clock_->Now() + rs.interval;
    return true;
  }
  // Ticks missed while a send was slow are dropped, as a ticker does.
  while (rs.next <= clock_->Now()) rs.next += rs.interval;
  if (isDisconnectedState()) return false;
  if (rs.maxCount != -1 && rs.count >= rs.maxCount) {
    log::Info("websocket: SendMessageInterval timed out after %d attempts for message type: %s", rs.maxCount, rs.type);
    return false;
  }
  sendOnce();
  return true;
}

void Client::runRepeatingSends(std::stop_token stop) {
  std::vector<std::shared_ptr<RepeatingSend>> due, ended;
  std::unique_lock lk(hub_->mu);
  while (!stop.stop_requested()) {
    repeatsChanged_ = false;
    const async::TimePoint now = clock_->Now();
    std::optional<async::TimePoint> earliest;
    due.clear();
    ended.clear();
    std::erase_if(repeats_, [&](const std::shared_ptr<RepeatingSend>& rs) {
      if (repeatingSendEndedLocked(*rs)) {
        ended.push_back(rs);
        return true;
      }
      if (rs->first || rs->next <= now) {
        due.push_back(rs);
      } else if (!earliest || rs->next < *earliest) {
        earliest = rs->next;
      }
      return false;
    });
    if (!due.empty() || !ended.empty()) {
      lk.unlock();
      for (auto& rs : ended) rs->stop->Close();
      for (auto& rs : due) {
        if (!repeatingSendTick(*rs)) rs->stop->Close();  // ended: dropped at the next pass
      }
      lk.lock();
      continue;
    }
    if (repeats_.empty() && done_->ClosedLocked()) break;
    auto wake = [&] {
      if (repeatsChanged_ || stop.stop_requested()) return true;
      return std::any_of(repeats_.begin(), repeats_.end(),
                         [&](const std::shared_ptr<RepeatingSend>& rs) { return repeatingSendEndedLocked(*rs); });
    };
    if (earliest) {
      clock_->WaitFor(lk, hub_->cv, *earliest - now, wake, stop);
    } else {
      hub_->cv.wait(lk, stop, wake);
    }
  }
  repeaterRunning_ = false;
  ended.assign(repeats_.begin(), repeats_.end());
  repeats_.clear();
  lk.unlock();
  for (auto& rs : ended) rs->stop->Close();
}

}  // namespace tavren::websocket
