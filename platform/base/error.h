// Errors as values. An `Error` is either nil (default-constructed: no error) or carries a message, an
// optional cause (the error it wraps) and an optional kind that identifies it across wrapping, the way
// callers test for "socket closed" or "timed out" without comparing texts.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavren::base {

enum class ErrorKind {
  kNone = 0,
  kClosed,    // the socket, device or channel was closed
  kTimeout,   // a deadline passed
  kCanceled,  // a context was cancelled
  kNotFound,
  kExists,   // duplicate address, route already present, ...
  kInvalid,  // bad input
  kPermission,
  kUnavailable,  // not built on this platform / not reachable
  kIO,
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // nil

  static Error New(std::string message, ErrorKind kind = ErrorKind::kNone) {
    Error e;
    e.rep_ = std::make_shared<Rep>(Rep{std::move(message), nullptr, kind});
    return e;
  }
  // An error whose message already contains the cause's message (what "%w" produces).
  static Error Wrapped(std::string message, const Error& cause, ErrorKind kind = ErrorKind::kNone) {
    Error e;
    e.rep_ = std::make_shared<Rep>(Rep{std::move(message), cause.rep_, kind});
    return e;
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  bool nil() const { return rep_ == nullptr; }

  // Empty for a nil error.
  const std::string& message() const {
    static const std::string empty;
    return rep_ ? rep_->message : empty;
  }
  ErrorKind kind() const { return rep_ ? rep_->kind : ErrorKind::kNone; }

  Error cause() const {
    Error e;
    if (rep_) e.rep_ = rep_->cause;
    return e;
  }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind k) const {
    for (auto r = rep_; r; r = r->cause)
      if (r->kind == k) return true;
    return false;
  }
  // True when `other` (non-nil) is this error or one it wraps (identity, not text).
  bool Is(const Error& other) const {
    if (!other.rep_) return rep_ == nullptr;
    for (auto r = rep_; r; r = r->cause)
      if (r == other.rep_) return true;
    return false;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    ErrorKind kind;
  };
  std::shared_ptr<const Rep> rep_;
};

// Result<T>: a value or a non-nil error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {   // NOLINT
    assert(!std::get<1>(v_).nil() && "Result built from a nil error");
  }
  template <typename U, typename = std::enable_if_t<
                            std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                            !std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Result<T>>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T other) const& { return ok() ? std::get<0>(v_) : std::move(other); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Nil when ok.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tavren::base

namespace tavren {
using base::Error;
using base::ErrorKind;
using base::Result;
}  // namespace tavren
