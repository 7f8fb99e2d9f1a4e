/*
 * Text helpers that take views and return either a bool or strings of their own, so a result never
 * points into its argument. Case folding runs byte by byte through std::tolower and knows nothing
 * of multi-byte characters. ErrnoText and SignalText share LowerFirst to fit system messages into
 * longer sentences.
 */
#include "platform/base/strings.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tavren::base {

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which is what bytes above
  // 0x7f become where char is signed.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string TrimSpace(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) b++;
  while (e > b && is_space(s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test has to come first: with a shorter s the subtraction would wrap around and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool ContainsFold(std::string_view s, std::string_view part) {
  return ToLower(s).find(ToLower(part)) != std::string::npos;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    // An empty separator would match without moving start, so it ends the loop at once with s
    // whole. "a,b," split by "," gives "a", "b" and "".
    if (pos == std::string_view::npos || sep.empty()) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out.append(sep);
    out += parts[i];
  }
  return out;
}

namespace {

// The C library capitalises its messages; inside "open x: no such file" they read in lower case.
std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

std::string ErrnoText(int e) { return LowerFirst(std::strerror(e)); }

std::string SignalText(int sig) {
  const char* s = ::strsignal(sig);
  return LowerFirst(s ? s : "signal " + std::to_string(sig));
}

}  // namespace tavren::base
