#include "protojson/json_text.h"

#include <cmath>
#include <cstdlib>

#include "base/format.h"

namespace kavex::protojson::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void PutEscape(Buffer& out, uint32_t code) {
  const char text[6] = {
      '\\', 'u', kHex[(code >> 12) & 0xf], kHex[(code >> 8) & 0xf], kHex[(code >> 4) & 0xf], kHex[code & 0xf]};
  out.Put(std::string_view(text, 6));
}

// Whether an ASCII byte can be copied as it is.
constexpr bool PlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0
// when it is malformed (bad lead byte, missing continuation, overlong form,
// surrogate, beyond U+10FFFF).
size_t Utf8Sequence(std::string_view s, uint32_t& code) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
    code = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    code = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    code = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return 0;
    code = (code << 6) | (b & 0x3f);
  }
  return n;
}

// base::FormatJsonNumber, mostly without its temporary strings: plain digits
// for 1e-6 <= |v| < 1e21, the exponent form otherwise ("1e+21", "1e-7"),
// always the shortest digits that read back to `v`.
void PutJsonNumber(Buffer& out, double v) {
  char buf[64];
  const double a = std::fabs(v);
  // Below 2^53 every digit before the point is needed to read `v` back, so
  // the shortest fixed form is the JSON form. Above it the JSON form pads the
  // shortest digits with zeros where the fixed form writes exact digits.
  if (v == 0 || (a >= 1e-6 && a < 9007199254740992.0)) {
    const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    out.Put(std::string_view(buf, r.ptr - buf));
    return;
  }
  if (a < 1e21) {
    out.Put(base::FormatJsonNumber(v));
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const size_t n = r.ptr - buf;
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];  // e-07 -> e-7
    r.ptr--;
  }
  out.Put(std::string_view(buf, r.ptr - buf));
}

}  // namespace

void PutJsonString(Buffer& out, std::string_view text) {
  out.Put('"');
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (PlainAscii(c)) {
      size_t j = i + 1;
      while (j < text.size() && PlainAscii(static_cast<unsigned char>(text[j]))) j++;
      out.Put(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.Put("\\\"");
          break;
        case '\\':
          out.Put("\\\\");
          break;
        case '\b':
          out.Put("\\b");
          break;
        case '\f':
          out.Put("\\f");
          break;
        case '\n':
          out.Put("\\n");
          break;
        case '\r':
          out.Put("\\r");
          break;
        case '\t':
          out.Put("\\t");
          break;
        default:  // other control characters, <, >, &
          PutEscape(out, c);
      }
      i++;
      continue;
    }
    uint32_t code = 0;
    const size_t n = Utf8Sequence(text.substr(i), code);
    if (n == 0) {
      PutEscape(out, 0xfffd);
      i++;
    } else if (code == 0x2028 || code == 0x2029) {
      PutEscape(out, code);
      i += n;
    } else {
      out.Put(text.substr(i, n));
      i += n;
    }
  }
  out.Put('"');
}

void PutDouble(Buffer& out, double v) {
  if (std::isnan(v)) {
    out.Put("\"NaN\"");
  } else if (std::isinf(v)) {
    out.Put(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
  } else {
    PutJsonNumber(out, v);
  }
}

void PutFloat(Buffer& out, float v) {
  if (!std::isfinite(v)) {
    PutDouble(out, v);
    return;
  }
  // The shortest digits of the float, so that 0.1f reads "0.1" and not the
  // digits of its double widening.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof(buf) - 1, v);
  *r.ptr = '\0';
  PutJsonNumber(out, std::strtod(buf, nullptr));
}

}  // namespace kavex::protojson::text
