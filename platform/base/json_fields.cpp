/*
 * Checks one JSON value at a time against the wanted kind and builds the error text from the value
 * and its place. The readers write to out only after their checks pass, so a misfit leaves the
 * target untouched. In JSONFields a lookup goes through Find, which yields nothing once err_ is
 * set, and typed results go to Take, which keeps the first error. That is why reads can be chained
 * without a check between them.
 */
#include "platform/base/json_fields.h"

#include "platform/base/format.h"
#include "platform/base/json.h"

namespace tavren::base {

namespace json_fields_detail {

namespace {

// The JSON type of a value, in the words of the messages.
const char* FoundName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    // The library's remaining kinds, binary and discarded, end up here.
    default: return "value";
  }
}

}  // namespace

// Below the document a dot joins the parts: "items[1]" and "port" give "items[1].port". Directly
// under the document the key stands alone.
Place Place::Key(std::string_view key) const {
  return Place(document_, path_.empty() ? std::string(key) : path_ + "." + std::string(key));
}

// With no path yet, the document's name starts it, so item 1 of "data" is "data[1]", which
// Describe then prints as "field data[1]".
Place Place::Item(size_t index) const {
  return Place(document_, (path_.empty() ? document_ : path_) + "[" + std::to_string(index) + "]");
}

std::string Place::Describe() const { return path_.empty() ? document_ : "field " + path_; }

Error Mismatch(const nlohmann::json& found, const Place& at, std::string_view want) {
  return KindErrorf(ErrorKind::kInvalid, "json: cannot unmarshal %s into %s of type %s", FoundName(found),
                    at.Describe(), want);
}

// Prints the parsed value, not the source text: 1e3 shows up as 1000.0.
Error BadNumber(const nlohmann::json& found, const Place& at, std::string_view want) {
  return KindErrorf(ErrorKind::kInvalid, "json: cannot unmarshal number %s into %s of type %s", EncodeJSON(found),
                    at.Describe(), want);
}

Error TooMany(const Place& at, size_t max) {
  return KindErrorf(ErrorKind::kInvalid, "json: %s holds more than %d items", at.Describe(), max);
}

Error ReadText(const nlohmann::json& v, const Place& at, std::string& out) {
  if (!v.is_string()) return Mismatch(v, at, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

Error ReadBool(const nlohmann::json& v, const Place& at, bool& out) {
  if (!v.is_boolean()) return Mismatch(v, at, "bool");
  out = v.get<bool>();
  return {};
}

Error ReadNumber(const nlohmann::json& v, const Place& at, double& out) {
  if (!v.is_number()) return Mismatch(v, at, "float64");
  out = v.get<double>();
  return {};
}

Error ReadObject(const nlohmann::json& v, const Place& at, nlohmann::json& out) {
  if (!v.is_object()) return Mismatch(v, at, "object");
  out = v;
  return {};
}

// Hands the value back as 64 raw bits, so one function serves signed and unsigned types; -1
// becomes all ones and the caller's cast to its own type restores it.
Error ReadInteger(const nlohmann::json& v, const Place& at, int64_t min, uint64_t max, std::string_view want,
                  uint64_t& bits) {
  // Must precede the integer test, which is false for floats too and would report 1.5 without its
  // value.
  if (v.is_number_float()) return BadNumber(v, at, want);
  if (!v.is_number_integer()) return Mismatch(v, at, want);
  // The parser stores non-negative integers as unsigned, so 9223372036854775808 is compared here
  // without wrapping to a negative.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > max) return BadNumber(v, at, want);
    bits = u;
    return {};
  }
  const int64_t i = v.get<int64_t>();
  // The i > 0 test keeps negatives out of the cast, where -1 would turn into a huge number and
  // exceed max.
  if (i < min || (i > 0 && static_cast<uint64_t>(i) > max)) return BadNumber(v, at, want);
  bits = static_cast<uint64_t>(i);
  return {};
}

}  // namespace json_fields_detail

JSONFields::JSONFields(const nlohmann::json& value, Place at) : value_(value), at_(std::move(at)) {
  // Uses at_, since the parameter at has already been moved from.
  if (!value_.is_object()) err_ = json_fields_detail::Mismatch(value_, at_, "object");
}

// The result points into value_, so it is good only while that document is alive and unchanged.
const nlohmann::json* JSONFields::Find(const char* key) const {
  if (err_) return nullptr;
  auto it = value_.find(key);
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

JSONFields& JSONFields::Object(const char* key, nlohmann::json& out) {
  if (const nlohmann::json* v = Find(key)) Take(json_fields_detail::ReadObject(*v, at_.Key(key), out));
  return *this;
}

// Takes whatever kind it finds, so it never records a fault.
JSONFields& JSONFields::Any(const char* key, nlohmann::json& out) {
  if (const nlohmann::json* v = Find(key)) out = *v;
  return *this;
}

// Bypasses Find, which would answer "absent" after a fault; hence its own object check.
bool JSONFields::Has(const char* key) const {
  if (!value_.is_object()) return false;
  auto it = value_.find(key);
  return it != value_.end() && !it->is_null();
}

}  // namespace tavren::base
