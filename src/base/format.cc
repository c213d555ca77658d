/*
 * Turns values into text and cuts outside text down for logs. SprintfArgs scans a format once,
 * hands each argument to Render by verb, and then applies sign and padding. Doubles without a
 * precision go through ShortestDigits, whose digits and exponent are laid out by PlainForm or
 * ExponentForm. Durations are built from the end of a buffer backwards, while LogText works
 * forwards one whole character at a time.
 */
#include "base/format.h"

#include <absl/strings/str_replace.h>
#include <absl/time/time.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kavex::base {
namespace {

// Writes v / 10^prec as a fraction into the tail of buf (ending before w),
// omitting trailing zeros and the point when nothing remains.
int FmtFrac(char* buf, int w, uint64_t* v, int prec) {
  // Digits come out lowest first, and print stays false until the first non-zero one. With v =
  // 1500000 and prec = 6, five zeros are skipped, "5" and then "." are written, and v is left as 1
  // for FmtInt to put in front.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const int digit = static_cast<int>(*v % 10);
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>('0' + digit);
    }
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, yet "0m" and "0s" need their digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Shortest scientific digits of v: mantissa digits without the point and the
// decimal exponent of the first digit.
void ShortestDigits(double v, std::string* digits, int* exp10) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double. 1500
  // becomes "1.5e+03", hence digits "15" and exponent 3. The sign is dropped with the point, so
  // callers pass it on separately.
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  const auto e = s.find('e');
  std::string mant = s.substr(0, e);
  *exp10 = std::stoi(s.substr(e + 1));
  digits->clear();
  for (char c : mant) {
    if (c >= '0' && c <= '9') digits->push_back(c);
  }
}

std::string ExponentForm(bool neg, const std::string& digits, int exp10) {
  std::string out = neg ? "-" : "";
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += exp10 < 0 ? '-' : '+';
  const int a = std::abs(exp10);
  // The exponent has at least two digits: digits "1" with exponent -7 give "1e-07".
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

// Places the point by exponent. For digits "15", exponent -2 gives "0.015", exponent 3 gives
// "1500" with two zeros added, and exponent 0 splits the digits into "1.5".
std::string PlainForm(bool neg, const std::string& digits, int exp10) {
  std::string out = neg ? "-" : "";
  const int n = static_cast<int>(digits.size());
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (exp10 + 1 >= n) {
    out += digits;
    out.append(static_cast<size_t>(exp10 + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp10 + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp10 + 1), std::string::npos);
  }
  return out;
}

std::string FloatSpecial(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-Inf" : "+Inf";
}

// Left alignment takes precedence over zero padding. Zeros go between the sign and the digits, so
// "-5" at width 4 becomes "-005". The width counts bytes, not characters.
std::string Pad(std::string s, int width, bool zero, bool left) {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  const size_t fill = static_cast<size_t>(width) - s.size();
  if (left) return s + std::string(fill, ' ');
  if (zero) {
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(fill, '0') + s.substr(sign);
  }
  return std::string(fill, ' ') + s;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those from 0x80 up do not compare as below 0x20; UTF-8
  // text therefore passes through unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Only q, x and the float verbs get special handling. Any other verb, and a float verb given
// something that is not a number, falls through to the switch on the argument's kind, so %s, %d,
// %v and %w print a value the same way.
std::string Render(const FormatArg& a, char verb, int precision) {
  using K = FormatArg::Kind;
  switch (verb) {
    case 'q':
      return Quote(a.kind == K::kString ? a.text : Render(a, 'v', -1));
    case 'x': {
      char b[32];
      if (a.kind == K::kInt) {
        std::snprintf(b, sizeof b, "%llx", static_cast<long long>(a.i));
      } else if (a.kind == K::kUint) {
        std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(a.u));
      } else {
        std::string out;
        // Values other than integers are shown as the hex of their %v text, two digits a byte:
        // "hi" gives "6869".
        for (unsigned char c : Render(a, 'v', -1)) {
          std::snprintf(b, sizeof b, "%02x", c);
          out += b;
        }
        return out;
      }
      return b;
    }
    case 'f':
    case 'e':
    case 'g':
      if (a.kind == K::kDouble || a.kind == K::kInt || a.kind == K::kUint) {
        const double d = a.kind == K::kDouble ? a.d : a.kind == K::kInt ? static_cast<double>(a.i) : static_cast<double>(a.u);
        if (!std::isfinite(d)) return FloatSpecial(d);
        if (verb == 'g' && precision < 0) return FormatFloatShortest(d);
        char fmtbuf[16];
        // The C format is built at run time because the verb varies; an absent precision becomes
        // 6.
        std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", precision < 0 ? 6 : precision, verb);
        char b[512];
        std::snprintf(b, sizeof b, fmtbuf, d);
        return b;
      }
      break;
    default:
      break;
  }
  switch (a.kind) {
    case K::kString: return a.text;
    case K::kInt: return std::to_string(a.i);
    case K::kUint: return std::to_string(a.u);
    case K::kBool: return a.b ? "true" : "false";
    case K::kDouble:
      if (!std::isfinite(a.d)) return FloatSpecial(a.d);
      if (precision >= 0) {
        char b[512];
        std::snprintf(b, sizeof b, "%.*f", precision, a.d);
        return b;
      }
      return FormatFloatShortest(a.d);
  }
  return {};
}

}  // namespace

// Fills buf from the end, smallest unit first. For 90 s the fraction is empty and leaves u = 90,
// so "30s" is written, u becomes 1 and "1m" goes in front. Once a larger unit exists the smaller
// ones are kept even at zero, as in "1h0m0s".
std::string FormatDuration(Duration d) {
  char buf[40];
  int w = sizeof(buf);
  const int64_t n = d.count();
  // Negating in unsigned arithmetic also works for the smallest int64_t, which has no positive
  // counterpart.
  uint64_t u = n < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const bool neg = n < 0;
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // the micro sign, U+00B5
      buf[--w] = '\xb5';
      // The first byte of the UTF-8 pair is written second, because the buffer fills backwards.
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, &u, prec);
    // FmtFrac has divided u down to its whole units by now, so the order of these two calls
    // matters.
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, &u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof(buf));
}

Result<Duration> ParseDuration(std::string_view text) {
  // Abseil's parser knows only "us", so both the micro sign and the Greek letter mu are rewritten
  // first.
  std::string normalised = absl::StrReplaceAll(absl::string_view(text.data(), text.size()), {{"\xc2\xb5s", "us"}, {"\xce\xbcs", "us"}});
  absl::Duration d;
  // Abseil also reads "inf", which has no nanosecond count and is therefore refused.
  if (normalised.empty() || !absl::ParseDuration(normalised, &d) || d == absl::InfiniteDuration() ||
      d == -absl::InfiniteDuration()) {
    return Error::New(Sprintf("time: invalid duration %q", std::string(text)));
  }
  return Duration(absl::ToInt64Nanoseconds(d));
}

// The value must be finite, since ShortestDigits expects an exponent, which the texts of NaN and
// infinity do not have.
std::string FormatJsonNumber(double v) {
  // Zero is handled first because it would fall below 1e-6 and take the exponent form; the sign of
  // -0 is kept.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp10 = 0;
  ShortestDigits(v, &digits, &exp10);
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    std::string out = ExponentForm(v < 0, digits, exp10);
    // JSON writers print "e-7", not "e-07".
    const auto e = out.find('e');
    // A length of 4 from the 'e' means a two-digit exponent. "1e-07" loses its zero, while "1e+21"
    // has a 2 there and stays.
    if (out.size() - e == 4 && out[e + 2] == '0') out.erase(e + 2, 1);
    return out;
  }
  return PlainForm(v < 0, digits, exp10);
}

std::string FormatFloatShortest(double v) {
  if (!std::isfinite(v)) return FloatSpecial(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp10 = 0;
  ShortestDigits(v, &digits, &exp10);
  // 0.0001 still prints plainly, while 0.00001 becomes "1e-05"; the exponent keeps its two digits
  // here, unlike in FormatJsonNumber.
  if (exp10 < -4 || exp10 >= 21) return ExponentForm(v < 0, digits, exp10);
  return PlainForm(v < 0, digits, exp10);
}

// Reads each directive in the order flags, width, precision, verb. "%06.2f" with 3.14159 sets
// zero, width 6 and precision 2; Render gives "3.14" and Pad makes "003.14". A missing argument
// leaves a marker such as "%!d(MISSING)" in the text, and surplus arguments are ignored.
std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); i++) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t j = i + 1;
    bool zero = false, left = false, plus = false;
    for (; j < format.size(); j++) {
      // A zero counts as a flag only ahead of the width: in "%10d" the 1 ends this loop and the 0
      // belongs to the width.
      if (format[j] == '0') zero = true;
      else if (format[j] == '-') left = true;
      else if (format[j] == '+') plus = true;
      else if (format[j] == ' ' || format[j] == '#') continue;
      else break;
    }
    int width = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') width = width * 10 + (format[j++] - '0');
    int precision = -1;
    if (j < format.size() && format[j] == '.') {
      // A point with no digits after it means precision 0, not the default.
      precision = 0;
      j++;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') precision = precision * 10 + (format[j++] - '0');
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[j];
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    std::string s = Render(args[next++], verb, precision);
    // The sign is added before padding so that Pad can put zeros behind it: "%+04d" with 5 gives
    // "+005".
    if (plus && !s.empty() && s[0] != '-' && (verb == 'd' || verb == 'f' || verb == 'v')) s = "+" + s;
    out += Pad(std::move(s), width, zero, left);
  }
  return out;
}

namespace internal {
// Has to count arguments just as SprintfArgs consumes them, or Errorf would pick the wrong one as
// the cause. "%%" takes none, so "100%% %s: %w" gives 1. The first %w decides.
int WrappedArgIndex(std::string_view format) {
  int index = 0;
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    while (j < format.size() && std::strchr("0123456789.-+ #", format[j]) != nullptr) j++;
    if (j >= format.size()) break;
    if (format[j] == '%') {
      i = j;
      continue;
    }
    if (format[j] == 'w') return index;
    index++;
    i = j;
  }
  return -1;
}
}  // namespace internal

namespace {

// The length of the UTF-8 character at the start of `text`, 0 when it does
// not start with one.
size_t Utf8Length(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The bounds check makes a character cut off by the end of the text count as invalid instead of
  // reading past it.
  const auto follows = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char b = byte(0);
  if (b < 0x80) return 1;
  // Bytes 0x80 to 0xC1 match no range and end in 0: they are continuation bytes or could only
  // start an overlong form.
  if (b >= 0xC2 && b <= 0xDF) return follows(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!follows(1) || !follows(2)) return 0;
    if (b == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
    if (b == 0xED && byte(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!follows(1) || !follows(2) || !follows(3)) return 0;
    if (b == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (b == 0xF4 && byte(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// The logged form of the character (or stray byte) at the start of `text`;
// `used` is the number of bytes it takes.
std::string EscapedHead(std::string_view text, size_t& used) {
  constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [&](const char* prefix, unsigned char b) {
    return std::string(prefix) + kHex[b >> 4] + kHex[b & 0xF];
  };
  const unsigned char b = static_cast<unsigned char>(text[0]);
  used = Utf8Length(text);
  if (used == 0) {
    // A byte that starts no valid character is still consumed, so the loop in LogText always moves
    // on.
    used = 1;
    return hex("\\x", b);
  }
  if (used == 1) {
    switch (b) {
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      // The backslash is escaped too, so a literal "\n" in the input can be told apart from a line
      // break.
      case '\\': return "\\\\";
      default: break;
    }
    if (b < 0x20 || b == 0x7F) return hex("\\x", b);
    return std::string(1, static_cast<char>(b));
  }
  // U+0080..U+009F: the C1 controls, some of which terminals obey.
  if (used == 2 && b == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
    return hex("\\u00", static_cast<unsigned char>(text[1]));
  }
  return std::string(text.substr(0, used));
}

}  // namespace

std::string LogText(std::string_view text) {
  // Built up front because its length, which depends on the digits of the size, decides how much
  // text can stay.
  const std::string marker = Sprintf("...(cut, %d bytes in all)", text.size());
  std::string out;
  size_t fits = 0;  // the longest whole prefix of `out` that leaves room for the marker
  for (size_t at = 0; at < text.size();) {
    size_t used = 0;
    const std::string piece = EscapedHead(text.substr(at), used);
    at += used;
    // The cut happens only once the limit is really exceeded, so 1024 plain bytes are returned
    // whole. With 1030 the marker takes 27 bytes, fits stops at 997, and the result is exactly
    // 1024 bytes long. As fits moves by whole pieces, neither a character nor an escape is split.
    if (out.size() + piece.size() > kLogTextLimit) {
      out.resize(fits);
      return out + marker;
    }
    out += piece;
    if (out.size() + marker.size() <= kLogTextLimit) fits = out.size();
  }
  return out;
}

}  // namespace kavex::base
