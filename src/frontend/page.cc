/*
 * Cuts a page's text once into literal and value pieces, then joins them again for each set of
 * values. Parse refuses a bad template up front, so Render has no failure to report. Literal
 * pieces go out untouched, while every value passes through JavaScriptString, which supplies both
 * the quotes and the escapes.
 */
#include "frontend/page.h"

#include "base/format.h"

namespace kavex::frontend {

std::string JavaScriptString(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); i++) {
    // Unsigned, because plain char may be signed: 0xe2 would then be negative and pass the test
    // for control characters below 0x20.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
      case '\'':
      case '`':
      case '\\':
      case '<':
      case '>':
      case '&':
      case '=':
        out += base::Sprintf("\\u%04x", static_cast<int>(c));
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += base::Sprintf("\\u%04x", static_cast<int>(c));
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end a line in older scripts.
    if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // The loop's own increment takes the third byte. Other bytes from 0x80 up are copied as they
      // are, so the rest of a UTF-8 text is unchanged.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += "\"";
  return out;
}

base::Result<PageTemplate> PageTemplate::Parse(std::string_view text) {
  PageTemplate page;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find("{{", at);
    if (open == std::string_view::npos) {
      page.pieces_.push_back({false, std::string(text.substr(at))});
      break;
    }
    if (open > at) page.pieces_.push_back({false, std::string(text.substr(at, open - at))});
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return base::Error::New("template: unclosed action");
    std::string_view action = text.substr(open + 2, close - open - 2);
    while (!action.empty() && (action.front() == ' ' || action.front() == '\t')) action.remove_prefix(1);
    while (!action.empty() && (action.back() == ' ' || action.back() == '\t')) action.remove_suffix(1);
    if (action != ".uuid" && action != ".gameID") {
      return base::Error::New(base::Sprintf("template: unknown value %q", std::string(action)));
    }
    // Stored without the dot, as Render looks it up: "a{{ .uuid}}b" gives literal "a", value
    // "uuid", literal "b".
    page.pieces_.push_back({true, std::string(action.substr(1))});
    at = close + 2;
  }
  return page;
}

std::string PageTemplate::Render(const std::map<std::string, std::string>& values) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    if (!piece.is_value) {
      out += piece.text;
      continue;
    }
    auto it = values.find(piece.text);
    // A name absent from the map is written as "", which keeps the script's syntax whole.
    out += JavaScriptString(it == values.end() ? std::string() : it->second);
  }
  return out;
}

}  // namespace kavex::frontend
