/*
 * Parses JSON into a Result, turning the parser's exceptions into kInvalid errors. Both public
 * parsers share one template, which has JSONDepth scan the text before the parser sees it.
 * ValidUTF8 cleans error messages and can be used on other text as well.
 */
#include "platform/base/json.h"

#include <cstdint>

#include "platform/base/format.h"

namespace tavren::base {

// Counts open brackets outside strings without checking the syntax, so {"a":["[["]} has depth 2.
// The scan stops at the first bracket beyond limit; the result then says only that the limit was
// passed, not the full depth.
int JSONDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        if (deepest > limit) return deepest;
        break;
      case ']':
      case '}':
        // A stray closing bracket must not take depth below zero, or later opening ones would be
        // undercounted.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

namespace {

template <typename J>
Result<J> Parse(std::string_view text, int maxDepth) {
  if (JSONDepth(text, maxDepth) > maxDepth)
    return KindErrorf(ErrorKind::kInvalid, "json: nesting deeper than %d", maxDepth);
  try {
    return J::parse(text);
  } catch (const typename J::exception& e) {
    // The parser quotes the offending bytes; keep the message itself valid text.
    return Error::New(ValidUTF8(e.what()), ErrorKind::kInvalid);
  }
}

// Length of the valid UTF-8 sequence at s[i], 0 when the bytes there are not one.
size_t SequenceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // Only the second byte has a narrowed range; the bytes after it take the full 80 to BF.
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text, int maxDepth) { return Parse<nlohmann::json>(text, maxDepth); }

Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text, int maxDepth) {
  return Parse<nlohmann::ordered_json>(text, maxDepth);
}

std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t n = SequenceAt(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte gives one replacement character per bad byte and picks up again at
      // the next valid sequence.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace tavren::base
