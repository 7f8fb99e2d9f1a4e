/*
 * Copies entries out of the logger's buffer into LogLine values, does no redaction in RecentLogs,
 * and leaves callers to pass each message through RedactLogText before sending it.
 */
#include "daemon/api/logs.h"

#include "daemon/internal/logger/logger.h"
#include "platform/base/redact.h"

namespace tavren::api {

std::vector<LogLine> RecentLogs(int limit, const std::string& level) {
  std::vector<LogLine> out;
  for (const auto& e : logger::GetRecentLogs(limit, level))
    out.push_back(LogLine{e.ID, e.Timestamp, e.Level, e.Message});
  return out;
}

void ClearRecentLogs() { logger::ClearLogs(); }

std::string RedactLogText(const std::string& text) { return base::RedactSensitive(text); }

}  // namespace tavren::api
