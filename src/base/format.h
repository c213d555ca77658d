// Go-style formatting of the system's message texts.
//
// Sprintf understands the verbs the system's texts are written with: %s, %d,
// %v, %w (an error's text), %q (a quoted text), %x, %f with an optional
// precision such as %.2f, widths with zero padding such as %02d, and %%.
// Durations print in the compact form 1m30s, 50ms, 1.5µs; booleans as
// true/false; protobuf messages in their one-line text form.
//
// Thread-safety: all functions are pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace kavex::base {

using Duration = std::chrono::nanoseconds;

// "1m30s", "50ms", "0s", "1h0m0s", "-2s", "1.5µs".
std::string FormatDuration(Duration d);

// Reads "50ms", "1m30s", "1.5h", "300us", "300µs"; an error for anything else.
Result<Duration> ParseDuration(std::string_view text);

struct FormatArg {
  enum class Kind { kString, kInt, kUint, kDouble, kBool };
  Kind kind = Kind::kString;
  std::string text;  // kString
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
};

template <typename T>
concept HasShortDebugString = requires(const T& t) {
  { t.ShortDebugString() } -> std::convertible_to<std::string>;
};

inline FormatArg MakeFormatArg(std::string_view s) { return {FormatArg::Kind::kString, std::string(s)}; }
inline FormatArg MakeFormatArg(const std::string& s) { return {FormatArg::Kind::kString, s}; }
inline FormatArg MakeFormatArg(const char* s) { return {FormatArg::Kind::kString, s ? s : ""}; }
inline FormatArg MakeFormatArg(const Error& e) { return {FormatArg::Kind::kString, e.ok() ? "<nil>" : e.Message()}; }
inline FormatArg MakeFormatArg(Duration d) { return {FormatArg::Kind::kString, FormatDuration(d)}; }
inline FormatArg MakeFormatArg(bool b) {
  FormatArg a;
  a.kind = FormatArg::Kind::kBool;
  a.b = b;
  return a;
}
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>
FormatArg MakeFormatArg(T v) {
  FormatArg a;
  if constexpr (std::is_enum_v<T>) {
    a.kind = FormatArg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_signed_v<T>) {
    a.kind = FormatArg::Kind::kInt;
    a.i = v;
  } else {
    a.kind = FormatArg::Kind::kUint;
    a.u = v;
  }
  return a;
}
template <typename T>
  requires std::is_floating_point_v<T>
FormatArg MakeFormatArg(T v) {
  FormatArg a;
  a.kind = FormatArg::Kind::kDouble;
  a.d = v;
  return a;
}
template <HasShortDebugString T>
FormatArg MakeFormatArg(const T& m) {
  return {FormatArg::Kind::kString, m.ShortDebugString()};
}
template <typename Rep, typename Period>
  requires(!std::is_same_v<std::chrono::duration<Rep, Period>, Duration>)
FormatArg MakeFormatArg(std::chrono::duration<Rep, Period> d) {
  return MakeFormatArg(std::chrono::duration_cast<Duration>(d));
}

std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    return SprintfArgs(format, list);
  }
}

// An error whose text is Sprintf(format, args...). When an argument stands
// for %w, that error becomes the cause (Go's fmt.Errorf).
template <typename... A>
Error Errorf(std::string_view format, const A&... args);

namespace internal {
int WrappedArgIndex(std::string_view format);  // index of the %w argument, or -1
template <typename T>
Error AsError(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return v;
  } else {
    return Error();
  }
}
}  // namespace internal

template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  std::string text = Sprintf(format, args...);
  const int wrapped = internal::WrappedArgIndex(format);
  Error cause;
  int i = 0;
  ((i++ == wrapped ? (cause = internal::AsError(args), 0) : 0), ...);
  if (cause.ok()) return Error::New(std::move(text));
  return Error::WithCause(std::move(text), cause);
}

}  // namespace kavex::base

namespace kavex::base {

// The shortest decimal text that reads back to the same double, in the form
// JSON writers use: plain digits for 1e-6 <= |v| < 1e21 ("100", "0.5"), the
// exponent form otherwise ("1e+21", "1e-7"). NaN and infinities are not valid
// JSON numbers; callers decide how to write them.
std::string FormatJsonNumber(double v);

// The %v form of a double in log texts: shortest digits, exponent form when
// the exponent is below -4 or at least 21.
std::string FormatFloatShortest(double v);

// Longest form of a text from outside in a log (LogText).
inline constexpr size_t kLogTextLimit = 1024;

// A text that comes from outside (a bot's debug message, a watcher's id) as
// it may go into a log: control characters escaped (\n, \r, \t, \\, \xHH
// for the other C0 bytes, DEL and bytes that are not UTF-8, \u00HH for the C1
// characters), and at most kLogTextLimit bytes in all: a longer text is cut
// at a character and ends with "...(cut, <N> bytes in all)", N being the
// length of the text given.
std::string LogText(std::string_view text);

}  // namespace kavex::base
