// printf-style formatting that takes Go's verbs as written in the program's texts, so that a log line
// or an error text reads the same as its format ("failed to load config file: %w").
//
//   %v  default form (lists print "[a b]", durations "1m30s", errors their message)
//   %+v record with field names (types that offer PlusV()), otherwise as %v
//   %s  string / error / Stringer      %q  double-quoted, Go escaping
//   %d  integer      %x %X  hex of integers or of the bytes of a string      %t  bool
//   %f %e %g  floats with precision       %c  character      %%  a percent sign
// Widths, "-" (left-align), "0" (zero-pad), "+" and precisions work as in Go.
// A missing argument prints "%!v(MISSING)", a wrong verb "%!d(string=x)", extra arguments
// "%!(EXTRA type=value)".
//
// A user type prints with %v/%s through a member `std::string String() const`, and with %+v through
// `std::string PlusV() const` when it has one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"

namespace tavren::base {

// Go's time.Duration.String(): "0s", "250ms", "1.5s", "1m30s", "1h0m0s", "-2s", "1µs", "3ns".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's strconv.Quote.
std::string Quote(std::string_view s);

namespace fmt_detail {

struct Spec {
  char verb = 'v';
  bool plus = false;
  bool minus = false;
  bool zero = false;
  bool sharp = false;
  bool space = false;
  int width = -1;
  int precision = -1;
};

struct Arg {
  enum class Type { kInt, kUint, kFloat, kBool, kString, kError, kCustom, kNil };
  Type type = Type::kNil;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string_view s;
  const Error* err = nullptr;
  const char* type_name = "";
  // Custom values render themselves for a verb; returns false when the verb does not apply.
  std::function<bool(std::string& out, const Spec& spec)> custom;
};

void FormatArg(std::string& out, const Spec& spec, const Arg& arg);
std::string Format(std::string_view fmt, std::span<const Arg> args, int* wrapped_index);

template <typename T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasPlusV = requires(const T& t) {
  { t.PlusV() } -> std::convertible_to<std::string>;
};
template <typename T>
concept IsRange = requires(const T& t) {
  t.begin();
  t.end();
}
&&!std::is_convertible_v<T, std::string_view>;

template <typename T>
Arg MakeArg(const T& v);

template <typename T>
Arg MakeArg(const T& v) {
  Arg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.type = Arg::Type::kBool;
    a.b = v;
    a.type_name = "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    a.type = Arg::Type::kInt;
    a.i = static_cast<unsigned char>(v);
    a.type_name = "int32";
  } else if constexpr (std::is_enum_v<D>) {
    a.type = Arg::Type::kInt;
    a.i = static_cast<int64_t>(v);
    a.type_name = "int";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.type = Arg::Type::kInt;
    a.i = static_cast<int64_t>(v);
    a.type_name = "int";
  } else if constexpr (std::is_integral_v<D>) {
    a.type = Arg::Type::kUint;
    a.u = static_cast<uint64_t>(v);
    a.type_name = "uint";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.type = Arg::Type::kFloat;
    a.f = static_cast<double>(v);
    a.type_name = "float64";
  } else if constexpr (std::is_same_v<D, Error>) {
    if (v.nil()) {
      a.type = Arg::Type::kNil;
      a.type_name = "<nil>";
    } else {
      a.type = Arg::Type::kError;
      a.err = &v;
      a.type_name = "error";
    }
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.type = Arg::Type::kString;
    a.s = std::string_view(v);
    a.type_name = "string";
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    a.type = Arg::Type::kString;
    a.s = v ? std::string_view(v) : std::string_view();
    a.type_name = "string";
  } else if constexpr (requires {
                         typename D::rep;
                         typename D::period;
                         v.count();
                       }) {
    // std::chrono::duration
    a.type = Arg::Type::kCustom;
    a.type_name = "time.Duration";
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v);
    a.custom = [ns](std::string& out, const Spec& spec) {
      if (spec.verb == 'd') {
        out += std::to_string(ns.count());
        return true;
      }
      if (spec.verb != 'v' && spec.verb != 's') return false;
      out += FormatDuration(ns);
      return true;
    };
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    // std::optional: the value or <nil>
    if (!v.has_value()) {
      a.type = Arg::Type::kNil;
      a.type_name = "<nil>";
    } else {
      a = MakeArg(*v);
    }
  } else if constexpr (HasString<D>) {
    a.type = Arg::Type::kCustom;
    a.type_name = "struct";
    a.custom = [&v](std::string& out, const Spec& spec) {
      if (spec.verb == 'v' && spec.plus) {
        if constexpr (HasPlusV<D>) {
          out += v.PlusV();
          return true;
        }
      }
      if (spec.verb == 'v' || spec.verb == 's') {
        out += v.String();
        return true;
      }
      if (spec.verb == 'q') {
        out += Quote(v.String());
        return true;
      }
      return false;
    };
  } else if constexpr (HasPlusV<D>) {
    a.type = Arg::Type::kCustom;
    a.type_name = "struct";
    a.custom = [&v](std::string& out, const Spec& spec) {
      if (spec.verb != 'v') return false;
      out += v.PlusV();
      return true;
    };
  } else if constexpr (requires {
                         v.first;
                         v.second;
                       }) {
    // map entries print as key:value
    a.type = Arg::Type::kCustom;
    a.type_name = "pair";
    a.custom = [&v](std::string& out, const Spec& spec) {
      Arg k = MakeArg(v.first), val = MakeArg(v.second);
      FormatArg(out, spec, k);
      out += ':';
      FormatArg(out, spec, val);
      return true;
    };
  } else if constexpr (IsRange<D>) {
    a.type = Arg::Type::kCustom;
    a.type_name = "slice";
    a.custom = [&v](std::string& out, const Spec& spec) {
      bool is_map = requires {
        typename D::key_type;
        typename D::mapped_type;
      };
      out += is_map ? "map[" : "[";
      bool first = true;
      Spec inner = spec;
      inner.width = -1;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        FormatArg(out, inner, MakeArg(e));
      }
      out += ']';
      return true;
    };
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted: give it a String() member");
  }
  return a;
}

}  // namespace fmt_detail

template <typename... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  const fmt_detail::Arg arr[] = {fmt_detail::MakeArg(args)..., fmt_detail::Arg{}};
  return fmt_detail::Format(fmt, std::span<const fmt_detail::Arg>(arr, sizeof...(Args)), nullptr);
}

// An error whose text is the formatted message; the argument formatted with %w becomes its cause.
template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  const fmt_detail::Arg arr[] = {fmt_detail::MakeArg(args)..., fmt_detail::Arg{}};
  int wrapped = -1;
  std::string msg = fmt_detail::Format(fmt, std::span<const fmt_detail::Arg>(arr, sizeof...(Args)), &wrapped);
  if (wrapped >= 0 && arr[wrapped].err) return Error::Wrapped(std::move(msg), *arr[wrapped].err);
  return Error::New(std::move(msg));
}

// Same, with a kind that identifies the new error.
template <typename... Args>
Error KindErrorf(ErrorKind kind, std::string_view fmt, const Args&... args) {
  const fmt_detail::Arg arr[] = {fmt_detail::MakeArg(args)..., fmt_detail::Arg{}};
  int wrapped = -1;
  std::string msg = fmt_detail::Format(fmt, std::span<const fmt_detail::Arg>(arr, sizeof...(Args)), &wrapped);
  if (wrapped >= 0 && arr[wrapped].err) return Error::Wrapped(std::move(msg), *arr[wrapped].err, kind);
  return Error::New(std::move(msg), kind);
}

}  // namespace tavren::base

namespace tavren {
using base::Errorf;
using base::Sprintf;
}  // namespace tavren
