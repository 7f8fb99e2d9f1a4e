// The API's view of the process-wide log ring buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tavren::api {

struct LogLine {
  int64_t id = 0;
  std::chrono::system_clock::time_point timestamp;
  std::string level;  // lower case
  std::string message;
};

std::vector<LogLine> RecentLogs(int limit, const std::string& level);
void ClearRecentLogs();
std::string RedactLogText(const std::string& text);

}  // namespace tavren::api
