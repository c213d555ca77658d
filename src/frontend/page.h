// The page template: index.html of the embedded tree, with the values
// {{ .uuid}} and {{ .gameID}} (blanks inside the braces are free). Each value
// is written as a complete double-quoted JavaScript string literal in which
// everything that could end the string or the script is escaped (quotes,
// backslash, <, >, &, line breaks, U+2028, U+2029, control characters), so
// the template writes them without quotes: `const uuid = {{ .uuid}};`.
//
// Thread-safety: a parsed template is immutable; Render may be called from
// any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavex::frontend {

// "…" with the escapes above.
std::string JavaScriptString(std::string_view text);

class PageTemplate {
 public:
  // Fails on an unclosed {{, or a value other than .uuid and .gameID.
  static base::Result<PageTemplate> Parse(std::string_view text);
  std::string Render(const std::map<std::string, std::string>& values) const;

 private:
  struct Piece {
    bool is_value = false;
    std::string text;  // literal text, or the value's name
  };
  std::vector<Piece> pieces_;
};

}  // namespace kavex::frontend
