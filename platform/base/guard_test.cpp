#include "platform/base/guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace tavren::base {
namespace {

TEST(Guard, ReportsAndSwallowsWhatThrows) {
  std::string seen;
  SetGuardReport(
      [&](std::string_view where, std::string_view what) { seen = std::string(where) + "|" + std::string(what); });
  int ran = 0;
  EXPECT_TRUE(Guard("fine", [&] { ++ran; }));
  EXPECT_EQ(seen, "");
  EXPECT_FALSE(Guard("handler x", [] { throw std::runtime_error("boom"); }));
  EXPECT_EQ(seen, "handler x|boom");
  EXPECT_FALSE(Guard("thread y", [] { throw 42; }));
  EXPECT_EQ(seen, "thread y|unknown exception");
  // On another thread the same: the thread ends normally instead of calling std::terminate.
  std::thread([] { Guard("worker", [] { throw std::logic_error("late"); }); }).join();
  EXPECT_EQ(seen, "worker|late");
  // A hook that throws itself is contained as well.
  SetGuardReport([](std::string_view, std::string_view) { throw std::runtime_error("hook"); });
  EXPECT_FALSE(Guard("z", [] { throw std::runtime_error("again"); }));
  SetGuardReport(nullptr);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace tavren::base
