// Error values: an immutable text with an optional wrapped cause.
//
// A default-constructed Error is "no error". Wrap(cause, "context") reads as
// "context: <cause text>" while the cause stays recognisable through Is(), at
// any depth of wrapping. Fixed errors (sentinels) are created once with
// Error::New and compared by identity; errors of a module's own string type
// are compared by kind and text (see Error::Fixed).
//
// Thread-safety: Error is an immutable value; copies share their state and
// may be used from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kavex::base {

class Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // An error of a named kind (a module's error type) whose identity is its
  // kind and text: two Fixed errors with equal kind and text are the same.
  static Error Fixed(std::string_view kind, std::string text);
  // An error reading `text` that wraps `cause` (Go's "%w" form).
  static Error WithCause(std::string text, Error cause);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The full text; empty for "no error".
  const std::string& Message() const;
  // The wrapped error, or "no error".
  Error Cause() const;
  // The kind given to Fixed, empty otherwise.
  std::string_view Kind() const;

  // True when this very error (not its causes) is `target`.
  bool SameAs(const Error& target) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "context: cause". Wrapping "no error" gives "no error".
Error Wrap(const Error& cause, std::string_view context);

// True when `err` or any error it wraps is `target`.
bool Is(const Error& err, const Error& target);

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}   // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<Error>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kavex::base
