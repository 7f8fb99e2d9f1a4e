// Lets callbacks into an object run only while the object is open: a callback Enters before it
// touches the object and Exits after; CloseAndWait shuts the gate and waits for the callbacks inside
// it. Owners keep the gate in a shared_ptr that callbacks hold, so a callback that comes late finds
// the gate closed without touching the object.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tavren::async {

class Gate {
 public:
  // False once closed: the callback must not touch the object.
  bool Enter() {
    std::lock_guard g(mu_);
    if (closed_) return false;
    inflight_++;
    return true;
  }
  void Exit() {
    std::lock_guard g(mu_);
    if (--inflight_ == 0) cv_.notify_all();
  }
  // Must not be called from inside the gate.
  void CloseAndWait() {
    std::unique_lock g(mu_);
    closed_ = true;
    cv_.wait(g, [&] { return inflight_ == 0; });
  }

  // Enters on construction and exits on destruction when it entered.
  class Pass {
   public:
    explicit Pass(Gate& g) : g_(g), in_(g.Enter()) {}
    ~Pass() {
      if (in_) g_.Exit();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return in_; }

   private:
    Gate& g_;
    bool in_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int inflight_ = 0;
};

}  // namespace tavren::async
