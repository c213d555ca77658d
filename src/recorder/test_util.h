// Helpers shared by the recorder's tests: a private temporary directory and
// whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kavex::recorder::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavex-recorder-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The file's lines without their line feeds; the text after the last line
// feed (empty for a well-formed file) is the last element.
inline std::vector<std::string> SplitLines(const std::string& content) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at; (at = content.find('\n', from)) != std::string::npos; from = at + 1) {
    lines.push_back(content.substr(from, at - from));
  }
  lines.push_back(content.substr(from));
  return lines;
}

}  // namespace kavex::recorder::testing
