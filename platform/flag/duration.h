// Duration texts as Go writes them: "300ms", "-1.5h", "2h45m", "1m30s". Several decimal numbers in a
// row, each with a unit (ns, us, µs, ms, s, m, h), with an optional leading sign; "0" alone is zero.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tavren::flag {

// Errors read like Go's: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "x" in duration "1x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "1m30s", "250ms", "0s" (base::FormatDuration).
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tavren::flag
