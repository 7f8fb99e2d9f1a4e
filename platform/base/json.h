// The one way outside JSON enters and leaves the program.
//
// ParseJSON is the strict parser for every document that comes from outside the process (the control
// server, the local API's callers, files): the text must be one well-formed JSON value in valid UTF-8,
// and nesting deeper than kMaxJSONDepth is refused by a flat scan before the parser runs, so nothing
// that recurses over a value (copying, printing, dumping) can ever meet a document deep enough to
// overflow the stack.
//
// EncodeJSON is the encoder for every value that may carry outside text (log lines, status, messages,
// debug lines): bytes that are not valid UTF-8 are replaced by U+FFFD instead of throwing.
//
// Both are plain functions without state; errors come back as values, never as exceptions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace tavren::base {

// Deep enough for every document the program exchanges (the deepest is about six levels).
inline constexpr int kMaxJSONDepth = 64;

// The deepest nesting of arrays and objects in text, counted without recursion; stops counting (and
// returns a value above limit) once limit is passed. Brackets inside strings do not count.
int JSONDepth(std::string_view text, int limit = kMaxJSONDepth);

// Parses one JSON value (surrounding white space allowed, nothing else after it). Errors: malformed
// text or invalid UTF-8 ("json: ..."), nesting deeper than maxDepth ("json: nesting deeper than 64").
Result<nlohmann::json> ParseJSON(std::string_view text, int maxDepth = kMaxJSONDepth);
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text, int maxDepth = kMaxJSONDepth);

// Compact (indent < 0) or indented text of the value; invalid UTF-8 in strings or keys becomes U+FFFD.
template <typename J>
std::string EncodeJSON(const J& value, int indent = -1) {
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

// Text with every invalid UTF-8 sequence replaced by U+FFFD (valid text comes back unchanged).
std::string ValidUTF8(std::string_view text);

}  // namespace tavren::base
