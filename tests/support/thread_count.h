// The number of threads the test process runs now (/proc/self/task), for tests that check that work
// for many sites shares a bounded number of threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <system_error>

namespace tavren::testsupport {

inline size_t ThreadCount() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    n++;
  return n;
}

}  // namespace tavren::testsupport
