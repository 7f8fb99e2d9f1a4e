/*
 * Builds a tree of cancellable states in which each derived context keeps its parent alive and, if
 * the parent can be stopped, registers a callback on it, so cancelling travels down and not up. A
 * timeout adds a clock timer that cancels with its own reason.
 */
#include "platform/async/context.h"

#include <mutex>
#include <vector>

namespace tavren::async {

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{0};  // 0 live, 1 canceled, 2 deadline
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's source alive while the callback is registered
  std::optional<std::stop_callback<std::function<void()>>> on_parent;
  std::shared_ptr<Timer> timer;

  // The reason is stored before the stop is requested, so whoever sees the stop can read it, and
  // the first non-zero reason stays. A why of 0 leaves it unset, which tells Err to look at the
  // parents.
  void Cancel(int why) {
    int expected = 0;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
  }
};

const base::Error& ErrCanceled() {
  static const base::Error e = base::Error::New("context canceled", base::ErrorKind::kCanceled);
  return e;
}

const base::Error& ErrDeadlineExceeded() {
  static const base::Error e = base::Error::New("context deadline exceeded", base::ErrorKind::kTimeout);
  return e;
}

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    // Without a stop state Done stays false, and children register no callback here.
    s->source = std::stop_source(std::nostopstate);
    return s;
  }();
  return Context(bg);
}

bool Context::Done() const { return s_->source.stop_possible() && s_->source.stop_requested(); }

base::Error Context::Err() const {
  if (!Done()) return {};
  int r = s_->reason.load();
  if (r == 0) {
    // Cancelled through a parent: report the parent's reason.
    for (auto p = s_->parent; p; p = p->parent) {
      if (p->reason.load() != 0) {
        r = p->reason.load();
        break;
      }
    }
  }
  return r == 2 ? ErrDeadlineExceeded() : ErrCanceled();
}

std::optional<TimePoint> Context::Deadline() const { return s_->deadline; }

std::stop_token Context::token() const { return s_->source.get_token(); }

namespace {

std::shared_ptr<Context::State> NewChild(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  const auto& ps = parent.state();
  s->parent = ps;
  s->deadline = ps->deadline;
  if (ps->source.stop_possible()) {
    // Weak because the state owns this callback, and a strong pointer would keep the state alive
    // through itself. If the parent has already stopped, emplace runs the callback at once and the
    // child starts out cancelled.
    std::weak_ptr<Context::State> weak = s;
    s->on_parent.emplace(ps->source.get_token(), std::function<void()>([weak] {
                           if (auto c = weak.lock()) c->Cancel(0);
                         }));
  }
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent);
  std::weak_ptr<Context::State> weak = s;
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->Cancel(1);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, Clock& clock) {
  auto s = NewChild(parent);
  TimePoint due = clock.Now() + d;
  // The earlier deadline wins: with 3s left on the parent, a d of 5s leaves the deadline at 3s.
  if (!s->deadline || due < *s->deadline) s->deadline = due;
  std::weak_ptr<Context::State> weak = s;
  if (d.count() <= 0) {
    s->Cancel(2);
  } else {
    s->timer = clock.AfterFunc(d, [weak] {
      if (auto c = weak.lock()) c->Cancel(2);
    });
  }
  return {Context(s), [weak] {
            if (auto c = weak.lock()) {
              c->Cancel(1);
              if (c->timer) c->timer->Stop();
            }
          }};
}

}  // namespace tavren::async
