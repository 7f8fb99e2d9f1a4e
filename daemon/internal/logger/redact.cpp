// Credential masking for free text. Three forms, each matched without regard to case and replaced in
// order over the whole text:
//   1. JSON pair   "userToken"|"secret"|"token"  <ws> : <ws> "value"   ->  "key":"[REDACTED]"
//   2. plain pair  \b(userToken|secret|token): <blanks> value           ->  key: [REDACTED]
//      (the value runs to the first white space, "]" or "}")
//   3. query       [?&](userToken|token|secret)=value                   ->  ?key=[REDACTED]
//      (the value runs to the first "&" or white space)
// Hand-written matchers: the logger runs this on every line.
#include <array>
#include <string>
#include <string_view>

#include "daemon/internal/logger/logger.h"

namespace tavren::logger {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::array<std::string_view, 3> kJSONKeys = {"userToken", "secret", "token"};
constexpr std::array<std::string_view, 3> kQueryKeys = {"userToken", "token", "secret"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsWord(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the key at s[i..] among keys (case-insensitive), 0 when none matches.
template <size_t N>
size_t KeyAt(std::string_view s, size_t i, const std::array<std::string_view, N>& keys, char next) {
  for (auto key : keys) {
    if (i + key.size() > s.size()) continue;
    bool eq = true;
    for (size_t k = 0; k < key.size() && eq; ++k) eq = Lower(s[i + k]) == Lower(key[k]);
    if (!eq) continue;
    if (next != 0 && (i + key.size() >= s.size() || s[i + key.size()] != next)) continue;
    return key.size();
  }
  return 0;
}

std::string RedactJSONPairs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '"') {
      size_t klen = KeyAt(s, i + 1, kJSONKeys, '"');
      if (klen > 0) {
        size_t j = i + 1 + klen + 1;
        while (j < s.size() && IsSpace(s[j])) ++j;
        if (j < s.size() && s[j] == ':') {
          ++j;
          while (j < s.size() && IsSpace(s[j])) ++j;
          if (j < s.size() && s[j] == '"') {
            size_t end = s.find('"', j + 1);
            if (end != std::string_view::npos) {
              out.append(s.substr(i, klen + 2));
              out += ":\"";
              out += kRedacted;
              out += '"';
              i = end + 1;
              continue;
            }
          }
        }
      }
    }
    out += s[i++];
  }
  return out;
}

std::string RedactPlainPairs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    bool boundary = (i == 0 || !IsWord(s[i - 1])) && IsWord(s[i]);
    if (boundary) {
      size_t klen = KeyAt(s, i, kJSONKeys, ':');
      if (klen > 0) {
        size_t j = i + klen + 1;
        size_t blanks = j;
        while (blanks < s.size() && (s[blanks] == ' ' || s[blanks] == '\t')) ++blanks;
        size_t end = blanks;
        const size_t after = blanks + kRedacted.size();
        if (s.substr(blanks, kRedacted.size()) == kRedacted &&
            (after == s.size() || IsSpace(s[after]) || s[after] == ']' || s[after] == '}')) {
          end = after;  // already masked
        } else {
          while (end < s.size() && !IsSpace(s[end]) && s[end] != ']' && s[end] != '}') ++end;
          if (end > blanks) {
            out.append(s.substr(i, blanks - i));
            out += kRedacted;
            i = end;
            continue;
          }
        }
        if (end > blanks) {
          out.append(s.substr(i, end - i));
          i = end;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

std::string RedactQueryParams(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '?' || s[i] == '&') {
      size_t klen = KeyAt(s, i + 1, kQueryKeys, '=');
      if (klen > 0) {
        size_t vstart = i + 1 + klen + 1;
        size_t end = vstart;
        while (end < s.size() && s[end] != '&' && !IsSpace(s[end])) ++end;
        if (end > vstart) {
          out.append(s.substr(i, vstart - i));
          out += kRedacted;
          i = end;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

std::string RedactSensitive(std::string_view text) {
  if (text.empty()) return std::string();
  return RedactQueryParams(RedactPlainPairs(RedactJSONPairs(text)));
}

}  // namespace tavren::logger
