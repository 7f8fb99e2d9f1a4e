// Strict decoding of the positional JSON arguments the page sends with a call: a wrong count or a
// wrong type is an "invalid arguments" error, never a silent default.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/base/format.h"

namespace tavren::desktop::arg {

using Json = nlohmann::json;

inline Error Bad(const std::string& why) { return Error::New("invalid arguments: " + why, ErrorKind::kInvalid); }

// Exactly n arguments.
inline Error Arity(const Json& args, size_t n) {
  if (args.size() != n) return Bad(Sprintf("want %d, got %d", n, args.size()));
  return {};
}

// At most n arguments (the missing ones count as null).
inline Error MaxArity(const Json& args, size_t n) {
  if (args.size() > n) return Bad(Sprintf("want at most %d, got %d", n, args.size()));
  return {};
}

inline Result<std::string> String(const Json& args, size_t i) {
  if (i >= args.size() || !args[i].is_string()) return Bad(Sprintf("argument %d must be a string", i + 1));
  return args[i].get<std::string>();
}

inline Result<bool> Bool(const Json& args, size_t i) {
  if (i >= args.size() || !args[i].is_boolean()) return Bad(Sprintf("argument %d must be a boolean", i + 1));
  return args[i].get<bool>();
}

// An object, or null (also when absent).
inline Result<Json> ObjectOrNull(const Json& args, size_t i) {
  if (i >= args.size()) return Json();
  if (!args[i].is_object() && !args[i].is_null()) return Bad(Sprintf("argument %d must be an object", i + 1));
  return args[i];
}

inline Result<Json> FromBool(const Result<bool>& r) {
  if (!r.ok()) return r.error();
  return Json(*r);
}

}  // namespace tavren::desktop::arg
