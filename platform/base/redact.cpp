// Credential masking for free text. The held values are masked first, then three key forms, each
// matched without regard to case over the whole text:
//   1. JSON pair   "key" <ws> : <ws> "value"         ->  "key":"[REDACTED]"
//   2. plain pair  \bkey:value                        ->  key:[REDACTED]
//      (the value starts right after the colon and runs to the first white space, "]" or "}")
//   3. key=value   \bkey=value  or [?&]key=value      ->  key=[REDACTED]
//      (the value runs to the first "&" or white space)
// Hand-written matchers: the logger runs this on every line.
#include "platform/base/redact.h"

#include <array>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace tavren::base {

namespace {

constexpr std::array<std::string_view, 4> kSecretKeys = {"userToken", "password", "secret", "token"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsWord(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the secret key at s[i..] directly followed by `next` (case-insensitive), 0 when none.
size_t KeyAt(std::string_view s, size_t i, char next) {
  for (auto key : kSecretKeys) {
    if (i + key.size() >= s.size() || s[i + key.size()] != next) continue;
    bool eq = true;
    for (size_t k = 0; k < key.size() && eq; ++k) eq = Lower(s[i + k]) == Lower(key[k]);
    if (eq) return key.size();
  }
  return 0;
}

std::mutex& HeldMu() {
  static std::mutex mu;
  return mu;
}
std::deque<std::string>& Held() {
  static auto* held = new std::deque<std::string>();  // used by threads that log during exit
  return *held;
}

std::string RedactHeldValues(std::string_view s) {
  std::string out(s);
  std::lock_guard g(HeldMu());
  for (const auto& v : Held()) {
    for (size_t pos = out.find(v); pos != std::string::npos; pos = out.find(v, pos + kRedacted.size()))
      out.replace(pos, v.size(), kRedacted);
  }
  return out;
}

// End of the JSON string whose opening quote is at s[open] (index of the closing quote), npos if none.
size_t StringEnd(std::string_view s, size_t open) {
  for (size_t j = open + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j;
    }
  }
  return std::string_view::npos;
}

std::string RedactJSONPairs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '"') {
      if (size_t klen = KeyAt(s, i + 1, '"'); klen > 0) {
        size_t j = i + 1 + klen + 1;
        while (j < s.size() && IsSpace(s[j])) ++j;
        if (j < s.size() && s[j] == ':') {
          ++j;
          while (j < s.size() && IsSpace(s[j])) ++j;
          if (j < s.size() && s[j] == '"') {
            if (size_t end = StringEnd(s, j); end != std::string_view::npos) {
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

// Forms 2 and 3: a key at a word boundary (or after "?" / "&") followed directly by sep and a value.
std::string RedactPairs(std::string_view s, char sep) {
  const auto stops = [sep](char c) {
    if (IsSpace(c)) return true;
    return sep == ':' ? (c == ']' || c == '}') : c == '&';
  };
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const bool boundary = (i == 0 || !IsWord(s[i - 1])) && IsWord(s[i]);
    if (boundary) {
      if (size_t klen = KeyAt(s, i, sep); klen > 0) {
        const size_t vstart = i + klen + 1;
        size_t end = vstart;
        if (s.substr(vstart, kRedacted.size()) == kRedacted &&
            (vstart + kRedacted.size() == s.size() || stops(s[vstart + kRedacted.size()]))) {
          end = vstart + kRedacted.size();  // already masked
          out.append(s.substr(i, end - i));
          i = end;
          continue;
        }
        while (end < s.size() && !stops(s[end])) ++end;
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

bool IsSecretKey(std::string_view key) {
  while (!key.empty() && IsSpace(key.front())) key.remove_prefix(1);
  while (!key.empty() && IsSpace(key.back())) key.remove_suffix(1);
  for (auto k : kSecretKeys) {
    if (k.size() != key.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < k.size() && eq; ++i) eq = Lower(k[i]) == Lower(key[i]);
    if (eq) return true;
  }
  return false;
}

void RememberSecretValue(std::string_view value) {
  if (value.size() < kMinHeldSecretLength || value == kRedacted) return;
  std::lock_guard g(HeldMu());
  auto& held = Held();
  for (const auto& v : held)
    if (v == value) return;
  held.emplace_back(value);
  while (held.size() > kMaxHeldSecrets) held.pop_front();
}

void ForgetSecretValues() {
  std::lock_guard g(HeldMu());
  Held().clear();
}

std::string RedactSensitive(std::string_view text) {
  if (text.empty()) return std::string();
  return RedactPairs(RedactPairs(RedactJSONPairs(RedactHeldValues(text)), ':'), '=');
}

std::string EscapeControl(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 && text[i] != 0x7f) ++i;
  if (i == text.size()) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(text.substr(0, i));
  out.reserve(text.size() + 8);
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string RedactedIfSet(std::string_view value) { return value.empty() ? std::string() : std::string(kRedacted); }

}  // namespace tavren::base
