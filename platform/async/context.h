// Cancellation and deadlines that flow from a parent to its children, as a run's context flows to
// every task the run starts. A Context is a cheap shared handle; copying it shares the state.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/async/clock.h"
#include "platform/base/error.h"

namespace tavren::async {

using CancelFunc = std::function<void()>;

class Context {
 public:
  // Never cancelled.
  static Context Background();

  bool Done() const;
  // Nil while live; "context canceled" (kCanceled) or "context deadline exceeded" (kTimeout).
  base::Error Err() const;
  std::optional<TimePoint> Deadline() const;
  // Requested when the context is done; use it with condition_variable_any waits and jthreads.
  std::stop_token token() const;

  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, Clock& clock = RealClock());

// The errors a done context reports (compare with Is()).
const base::Error& ErrCanceled();
const base::Error& ErrDeadlineExceeded();

}  // namespace tavren::async
