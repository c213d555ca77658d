// The text pieces of the JSON writer: an append-only buffer and the JSON
// forms of strings and numbers (see proto_json.h for the escapes and the
// number forms). Internal to the protojson module.
//
// Thread-safety: a Buffer belongs to one writer; the functions are pure.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace kavex::protojson::text {

// Append-only text over a std::string, growing it in large steps: cheaper per
// character than std::string's own append, which the library does not
// inline. The string gets its final size when the buffer goes away.
class Buffer {
 public:
  explicit Buffer(std::string& s) : s_(s), len_(s.size()) { Grow(1024); }
  ~Buffer() { s_.resize(len_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void Put(char c) {
    if (len_ == cap_) Grow(1);
    data_[len_++] = c;
  }
  void Put(std::string_view v) {
    if (cap_ - len_ < v.size()) Grow(v.size());
    std::memcpy(data_ + len_, v.data(), v.size());
    len_ += v.size();
  }

 private:
  void Grow(size_t n) {
    s_.resize(std::max(len_ + n, 2 * s_.size()));
    data_ = s_.data();
    cap_ = s_.size();
  }

  std::string& s_;
  char* data_ = nullptr;
  size_t len_;
  size_t cap_ = 0;
};

// Appends `text` as a JSON string, quotes included.
void PutJsonString(Buffer& out, std::string_view text);

template <typename T>
void PutInteger(Buffer& out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.Put(std::string_view(buf, r.ptr - buf));
}

template <typename T>
void PutQuotedInteger(Buffer& out, T v) {
  out.Put('"');
  PutInteger(out, v);
  out.Put('"');
}

// A double: the shortest digits that read back to it; NaN and the infinities
// as the strings "NaN", "Infinity" and "-Infinity".
void PutDouble(Buffer& out, double v);
// A float: the shortest digits of the float itself, so that 0.1f reads "0.1".
void PutFloat(Buffer& out, float v);

}  // namespace kavex::protojson::text
