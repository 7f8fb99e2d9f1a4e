// Waiting on the caller's thread for an operation that reports through a callback: `start` begins it
// with a completion function (called once, from any thread, maybe before start returns) and returns
// the function that cancels it. When the context ends first the operation is cancelled and nothing is
// returned; the completion may still be called after that and is then ignored.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/context.h"

namespace tavren::async {

template <typename T>
std::optional<T> Await(const Context& ctx, const std::function<CancelFunc(std::function<void(T)>)>& start) {
  struct outcome {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<T> result;
  };
  auto o = std::make_shared<outcome>();
  CancelFunc cancel = start([o](T value) {
    std::lock_guard g(o->mu);
    if (o->result) return;
    o->result.emplace(std::move(value));
    o->cv.notify_all();
  });
  std::optional<T> result;
  {
    std::unique_lock lk(o->mu);
    o->cv.wait(lk, ctx.token(), [&] { return o->result.has_value(); });
    result = o->result;
  }
  if (cancel) cancel();
  return result;
}

}  // namespace tavren::async
