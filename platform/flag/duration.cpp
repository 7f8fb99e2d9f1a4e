/*
 * Turns text such as "1h30m" into nanoseconds by reading number and unit pairs from left to right
 * and adding them up. ParseDuration keeps the sum unsigned and applies the sign last. The digit
 * readers cut what they read off the front of the caller's view, so comparing sizes before and
 * after tells whether digits were there. Each error quotes the whole input.
 */
#include "platform/flag/duration.h"

#include <cstdint>
#include <limits>

#include "platform/base/format.h"

namespace tavren::flag {

namespace {

Error Invalid(std::string_view orig) {
  return base::KindErrorf(ErrorKind::kInvalid, "time: invalid duration %s", base::Quote(orig));
}

// Leading decimal digits of s as an integer; `overflow` when it does not fit.
uint64_t LeadingInt(std::string_view& s, bool& overflow) {
  uint64_t x = 0;
  size_t i = 0;
  overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > (std::numeric_limits<uint64_t>::max() / 10)) overflow = true;
    uint64_t next = x * 10 + static_cast<uint64_t>(s[i] - '0');
    // At x == max / 10 the product still fits but adding the digit may wrap, which only this
    // second test catches.
    if (next < x * 10) overflow = true;
    x = next;
  }
  s.remove_prefix(i);
  return x;
}

// Fraction digits after the point: value and scale (10^digits), ignoring digits past what fits.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  scale = 1;
  x = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    // scale must stop growing together with x, or x / scale would no longer be the fraction that
    // was read.
    if (x > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    scale *= 10;
  }
  s.remove_prefix(i);
}

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},         {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                             // U+03BC Greek small letter mu
    {"ms", 1000000},     {"s", 1000000000ULL}, {"m", 60ULL * 1000000000ULL}, {"h", 3600ULL * 1000000000ULL},
};

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone here, so "-0" and "+0" pass as well.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(orig);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    size_t before = s.size();
    bool overflow = false;
    uint64_t v = LeadingInt(s, overflow);
    if (overflow) return Invalid(orig);
    bool pre = s.size() != before;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t b2 = s.size();
      LeadingFraction(s, f, scale);
      post = s.size() != b2;
    }
    if (!pre && !post) return Invalid(orig);
    // The unit runs up to the next digit or point, so "1s " has the unit "s ", which is unknown.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) {
      return base::KindErrorf(ErrorKind::kInvalid, "time: missing unit in duration %s", base::Quote(orig));
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const auto& cand : kUnits) {
      if (cand.name == u) unit = cand.ns;
    }
    if (unit == 0) {
      return base::KindErrorf(ErrorKind::kInvalid, "time: unknown unit %s in duration %s", base::Quote(u),
                              base::Quote(orig));
    }
    // Dividing first keeps the product from wrapping: 3000000h is refused because kMax / unit is
    // 2562047 for hours.
    if (v > kMax / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // For 1.5h f is 5 and scale is 10, so 5 * (3600e9 / 10) adds 1800e9 ns, half an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return Invalid(orig);
    }
    d += v;
    // Both terms are at most kMax, so the unsigned sum cannot wrap before this test.
    if (d > kMax) return Invalid(orig);
  }
  int64_t out = static_cast<int64_t>(d);
  return std::chrono::nanoseconds(neg ? -out : out);
}

std::string FormatDuration(std::chrono::nanoseconds d) { return base::FormatDuration(d); }

}  // namespace tavren::flag
