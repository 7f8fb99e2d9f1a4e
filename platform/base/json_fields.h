// Field-by-field reading of JSON records: the one set of rules and messages with which every decoder
// of the program turns a parsed document (platform/base/json.h) into its own types, whether the text
// came from the control server, the config file or a caller of the local API.
//
// Rules. A key that is absent or null leaves its field as it is (records start from their zero value,
// so that is the zero value); unknown keys are ignored; keys match exactly. Texts must be strings,
// switches booleans, integers JSON integers that fit the field's type (no fraction, no exponent form:
// 70000 is no uint16, -1 no port), numbers any JSON number, lists arrays whose items each follow the
// item's rule (a null item is refused), records objects.
//
// Errors are values (ErrorKind::kInvalid), never exceptions. The first fault wins and every later read
// does nothing, so a record decoder reads its fields one after the other and the caller looks at the
// error once; on an error the record holds what was read before the fault. Every message says where
// the fault is and what was wrong:
//   json: cannot unmarshal string into field relay.wgPort of type uint16
//   json: cannot unmarshal number 70000 into field relay.wgPort of type uint16    (range or fraction)
//   json: cannot unmarshal array into data of type object                           (the document)
//   json: field aliases holds more than 256 items
// A path names keys from the document down, list items by index: "sites[2].aliases[0].alias".
//
// A record type T becomes readable by declaring, in its own namespace (found by argument lookup),
//   void DecodeFields(base::JSONFields& f, T& out);
// which reads its keys with f.Read(...). Everything here is stateless apart from the reader in hand;
// a JSONFields refers to the value it reads and must not outlive it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace tavren::base {

class JSONFields;

namespace json_fields_detail {

// Where a value sits: a path of keys and indexes below the document, or the document itself, which
// messages call by its name ("config", "request", "data").
class Place {
 public:
  static Place Document(std::string name) { return Place(std::move(name), ""); }
  Place Key(std::string_view key) const;
  Place Item(size_t index) const;
  // "field relay.wgPort", or the document's name.
  std::string Describe() const;
  const std::string& Path() const { return path_; }

 private:
  Place(std::string document, std::string path) : document_(std::move(document)), path_(std::move(path)) {}
  std::string document_;
  std::string path_;  // empty for the document itself
};

// The messages; found: the JSON type of the value; want: the field's type in Go's words.
Error Mismatch(const nlohmann::json& found, const Place& at, std::string_view want);
Error BadNumber(const nlohmann::json& found, const Place& at, std::string_view want);
Error TooMany(const Place& at, size_t max);

Error ReadText(const nlohmann::json& v, const Place& at, std::string& out);
Error ReadBool(const nlohmann::json& v, const Place& at, bool& out);
Error ReadNumber(const nlohmann::json& v, const Place& at, double& out);
Error ReadObject(const nlohmann::json& v, const Place& at, nlohmann::json& out);
// Any integer type: the JSON integer must fit [min, max]; want names the type.
Error ReadInteger(const nlohmann::json& v, const Place& at, int64_t min, uint64_t max, std::string_view want,
                  uint64_t& bits);

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// Go's name of an integer type: int (32 bits signed), int64, uint16, ...
template <Integer T>
std::string IntegerName() {
  const int bits = std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0);
  if (std::is_signed_v<T> && bits == 32) return "int";
  return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(bits);
}

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The type of a field in messages.
template <typename T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return IntegerName<T>();
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else {
    return "object";
  }
}

// Reads one non-null value by its type's rule.
template <typename T>
Error ReadValue(const nlohmann::json& v, const Place& at, T& out, size_t maxItems);

}  // namespace json_fields_detail

// The reader of one JSON object. Constructed on a value that is not an object, it starts out with
// that error and reads nothing.
class JSONFields {
 public:
  using Place = json_fields_detail::Place;

  // The object `value`, standing at `at`.
  JSONFields(const nlohmann::json& value, Place at);

  // Reads key into out by the rule of out's type: std::string, bool, std::optional<bool>, any integer
  // type, double, std::vector of those or of records, std::optional<record>, or a record (any other
  // class with a DecodeFields). Absent or null: out is left alone.
  template <typename T>
  JSONFields& Read(const char* key, T& out) {
    return ReadAtMost(key, out, std::numeric_limits<size_t>::max());
  }
  // As Read, and a list of more than maxItems items is refused before any item is read.
  template <typename T>
  JSONFields& ReadAtMost(const char* key, T& out, size_t maxItems) {
    const nlohmann::json* v = Find(key);
    if (v) Take(json_fields_detail::ReadValue(*v, at_.Key(key), out, maxItems));
    return *this;
  }
  // The object at key, read by fn(JSONFields&) (a record without a type of its own); absent or null:
  // fn is not called.
  template <typename Fn>
  JSONFields& Nested(const char* key, Fn&& fn) {
    if (const nlohmann::json* v = Find(key)) {
      JSONFields nested(*v, at_.Key(key));
      if (!nested.error()) fn(nested);
      Take(nested.error());
    }
    return *this;
  }
  // A JSON object kept whole (a map of names to any values).
  JSONFields& Object(const char* key, nlohmann::json& out);
  // Any JSON value kept whole.
  JSONFields& Any(const char* key, nlohmann::json& out);

  // Whether key is present with a value other than null (whatever the reads so far found).
  bool Has(const char* key) const;
  // The first fault met so far; nil when none.
  const Error& error() const { return err_; }
  // Records a fault of the caller's own (a value that is well-typed but not allowed); the first wins.
  void Fail(Error err) { Take(std::move(err)); }
  const Place& at() const { return at_; }

 private:
  // The value of key when it is present, not null, and no fault has been met yet.
  const nlohmann::json* Find(const char* key) const;
  void Take(Error err) {
    if (!err_ && err) err_ = std::move(err);
  }

  const nlohmann::json& value_;
  Place at_;
  Error err_;
};

// Reads one value by the rule of out's type, as JSONFields::Read does for a key; at names its place.
// Null leaves out alone. For decoders that find their keys themselves.
template <typename T>
Error ReadJSONValue(const nlohmann::json& value, const JSONFields::Place& at, T& out) {
  if (value.is_null()) return {};
  return json_fields_detail::ReadValue(value, at, out, std::numeric_limits<size_t>::max());
}

// Decodes a whole document into out (a record, or a list of them); name says what the document is
// in messages ("config", "request", "data"). The error is nil when everything fits; otherwise out
// holds what was read before the fault.
template <typename T>
Error DecodeJSONInto(const nlohmann::json& value, T& out, std::string name) {
  const auto at = JSONFields::Place::Document(std::move(name));
  if (value.is_null()) return json_fields_detail::Mismatch(value, at, json_fields_detail::TypeName<T>());
  return json_fields_detail::ReadValue(value, at, out, std::numeric_limits<size_t>::max());
}

// A fresh T decoded from value, or the fault.
template <typename T>
Result<T> DecodeJSON(const nlohmann::json& value, std::string name) {
  T out{};
  if (Error err = DecodeJSONInto(value, out, std::move(name))) return err;
  return out;
}

// ---- implementation of the templates ----

namespace json_fields_detail {

template <typename T>
Error ReadValue(const nlohmann::json& v, const Place& at, T& out, size_t maxItems) {
  if constexpr (std::is_same_v<T, std::string>) {
    return ReadText(v, at, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return ReadBool(v, at, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return ReadNumber(v, at, out);
  } else if constexpr (Integer<T>) {
    uint64_t bits = 0;
    Error err = ReadInteger(v, at, static_cast<int64_t>(std::numeric_limits<T>::min()),
                            static_cast<uint64_t>(std::numeric_limits<T>::max()), IntegerName<T>(), bits);
    if (!err) out = static_cast<T>(bits);
    return err;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type value{};
    Error err = ReadValue(v, at, value, maxItems);
    if (!err) out = std::move(value);
    return err;
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return Mismatch(v, at, TypeName<T>());
    if (v.size() > maxItems) return TooMany(at, maxItems);
    T items;
    items.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      const Place item = at.Item(i);
      if (v[i].is_null()) return Mismatch(v[i], item, TypeName<typename T::value_type>());
      items.emplace_back();
      if (Error err = ReadValue(v[i], item, items.back(), std::numeric_limits<size_t>::max())) return err;
    }
    out = std::move(items);
    return {};
  } else {
    static_assert(std::is_class_v<T>, "texts, switches, numbers, lists and records only");
    JSONFields fields(v, at);
    DecodeFields(fields, out);  // the record's own decoder, found by argument lookup
    return fields.error();
  }
}

}  // namespace json_fields_detail

}  // namespace tavren::base
