/*
 * Turns protobuf messages into JSON text through reflection, in forms that differ in enum style,
 * key style, field order and the showing of unset fields. A Writer walks the message recursively:
 * it looks up a Layout with the field facts and keys of the message type, decides which fields are
 * written, and sends their values to the Put functions for escaping and formatting. The text goes
 * into one Buffer over the caller's string, which has its right length only after the Buffer is
 * destroyed. Layouts of compiled-in types are shared between threads under a mutex; other state
 * belongs to one call.
 */
#include "jsonform/proto_json.h"

#include <absl/strings/escaping.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "physics.pb.h"
#include "proto/geometry.h"

namespace kavex::jsonform {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Append-only text over a std::string, growing it in large steps: cheaper per
// character than std::string's own append, which the library does not
// inline. The string gets its final size when the buffer goes away.
class Buffer {
 public:
  // Existing text is kept: writing starts at its end. The string is then longer than its text
  // until the destructor runs, so nobody else may read or change it meanwhile.
  explicit Buffer(std::string& s) : s_(s), len_(s.size()) { Grow(1024); }
  ~Buffer() { s_.resize(len_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void Put(char c) {
    if (len_ == cap_) Grow(1);
    data_[len_++] = c;
  }
  // `v` must not point into the string being written, since Grow may move its storage before the
  // copy.
  void Put(std::string_view v) {
    if (cap_ - len_ < v.size()) Grow(v.size());
    std::memcpy(data_ + len_, v.data(), v.size());
    len_ += v.size();
  }

 private:
  // Doubling keeps the copying cheap, and `len_ + n` covers a piece larger than that. A 3-byte
  // string starts at max(3 + 1024, 6) = 1027 bytes; one character past that gives max(1028, 2054)
  // = 2054. `data_` is read again because resizing may move the text.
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

constexpr char kHex[] = "0123456789abcdef";

void PutEscape(Buffer& out, uint32_t code) {
  const char text[6] = {
      '\\', 'u', kHex[(code >> 12) & 0xf], kHex[(code >> 8) & 0xf], kHex[(code >> 4) & 0xf], kHex[code & 0xf]};
  out.Put(std::string_view(text, 6));
}

// Whether an ASCII byte can be copied as it is.
constexpr bool PlainAscii(unsigned char c) {
  // DEL (0x7f) passes as plain. Escaping the angle brackets and the ampersand keeps a string from
  // being read as markup when the JSON is embedded in an HTML page.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0
// when it is malformed (bad lead byte, missing continuation, overlong form,
// surrogate, beyond U+10FFFF).
size_t Utf8Sequence(std::string_view s, uint32_t& code) {
  // The caller passes at least one byte. An ASCII byte gets 0 too, so it must be handled before
  // the call.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
    code = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    code = b0 & 0x0f;
    // After 0xe0 a second byte under 0xa0 would be an overlong form, and after 0xed one over 0x9f
    // would be a surrogate (U+D800 to U+DFFF).
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    code = b0 & 0x07;
    // The same for four bytes: under 0x90 after 0xf0 is overlong, over 0x8f after 0xf4 lies beyond
    // U+10FFFF.
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  // Each continuation byte adds six bits. For e2 80 a8: 2, then 2 * 64 + 0 = 128, then 128 * 64 +
  // 0x28 = 0x2028. On failure `code` may hold a partial value, so it is usable only after a
  // nonzero return.
  for (size_t i = 1; i < n; i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return 0;
    code = (code << 6) | (b & 0x3f);
  }
  return n;
}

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
      // Line and paragraph separators are legal in JSON strings, but older JavaScript takes them
      // as line ends inside a literal.
      PutEscape(out, code);
      i += n;
    } else {
      out.Put(text.substr(i, n));
      i += n;
    }
  }
  out.Put('"');
}

template <typename T>
void PutInteger(Buffer& out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.Put(std::string_view(buf, r.ptr - buf));
}

// 64-bit integers go out as JSON strings, as in protobuf's JSON mapping: a reader that keeps
// numbers as doubles loses digits beyond 2^53, so 9007199254740993 would come back as
// 9007199254740992.
template <typename T>
void PutQuotedInteger(Buffer& out, T v) {
  out.Put('"');
  PutInteger(out, v);
  out.Put('"');
}

// base::FormatJsonNumber, mostly without its temporary strings: plain digits
// for 1e-6 <= |v| < 1e21, the exponent form otherwise ("1e+21", "1e-7"),
// always the shortest digits that read back to `v`.
void PutJsonNumber(Buffer& out, double v) {
  // `v` must be finite: PutDouble and PutFloat keep NaN and the infinities away from here.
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
  // Takes both the values from 2^53 up and the nonzero ones under 1e-6, so that of the finite
  // values only those of 1e21 and more go on to the exponent form below.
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

void PutDouble(Buffer& out, double v) {
  // JSON has no literal for these values, so they become the strings that protobuf's JSON mapping
  // uses.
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
  // The last byte stays free for the nul that strtod needs. 0.1f gives "0.1", which reads back as
  // the double 0.1, where a plain widening would print 0.10000000149011612.
  const auto r = std::to_chars(buf, buf + sizeof(buf) - 1, v);
  *r.ptr = '\0';
  PutJsonNumber(out, std::strtod(buf, nullptr));
}

// What the writer needs to know about one message type, worked out once.
struct FieldLayout {
  const FieldDescriptor* field;
  std::string keys[2];  // "\"name\":" for Keys::kFieldName and Keys::kLowerCamel
  // The descriptor's answers, which it otherwise works out on every call.
  FieldDescriptor::CppType cpp_type;
  bool bytes;
  bool repeated;
  bool map;
  // True for members of a declared oneof; a proto3 `optional` field, which protobuf puts in a
  // synthetic oneof, does not count.
  bool in_oneof;
  bool presence;
  const Descriptor* message_type;
  const google::protobuf::EnumDescriptor* enum_type;
};

struct Layout {
  std::vector<FieldLayout> declared;
  // The same entries by ascending field number. They point into `declared`, so once this is filled
  // `declared` must not grow and the Layout must not be copied.
  std::vector<const FieldLayout*> numbered;
  bool vector;  // kavex.Vector
};

std::string KeyText(std::string_view name) {
  std::string text;
  {
    // The inner scope destroys the buffer, which cuts `text` to its real length before the return.
    // The quotes and the colon are part of the key, so the writer copies it in one piece.
    Buffer out(text);
    PutJsonString(out, name);
    out.Put(':');
  }
  return text;
}

std::unique_ptr<Layout> MakeLayout(const Descriptor* descriptor) {
  auto layout = std::make_unique<Layout>();
  layout->vector = descriptor->full_name() == "kavex.Vector";
  layout->declared.reserve(descriptor->field_count());
  for (int i = 0; i < descriptor->field_count(); i++) {
    const FieldDescriptor* field = descriptor->field(i);
    layout->declared.push_back(FieldLayout{field,
                                           {KeyText(field->name()), KeyText(field->json_name())},
                                           field->cpp_type(),
                                           field->type() == FieldDescriptor::TYPE_BYTES,
                                           field->is_repeated(),
                                           field->is_map(),
                                           field->real_containing_oneof() != nullptr,
                                           field->has_presence(),
                                           field->message_type(),
                                           field->enum_type()});
  }
  for (const FieldLayout& f : layout->declared) layout->numbered.push_back(&f);
  std::stable_sort(layout->numbered.begin(), layout->numbered.end(),
                   [](const FieldLayout* a, const FieldLayout* b) { return a->field->number() < b->field->number(); });
  return layout;
}

// Layouts of the compiled-in types live as long as the program; types built
// at run time (whose descriptors may go away) get a layout per Write.
const Layout* SharedLayout(const Descriptor* descriptor) {
  static std::mutex mu;
  static auto* layouts = new std::unordered_map<const Descriptor*, std::unique_ptr<Layout>>();
  // The lock covers the building too, so two threads do not build the same layout. The returned
  // pointer stays good after unlocking: entries are not removed, and a rehash does not move the
  // Layout.
  std::lock_guard lock(mu);
  auto& slot = (*layouts)[descriptor];
  if (slot == nullptr) slot = MakeLayout(descriptor);
  return slot.get();
}

// One pass over one message tree. `options` is held by reference and must outlive the writer, and
// the output string may be read only once the writer is gone.
class Writer {
 public:
  Writer(std::string& out, const Options& options) : out_(out), options_(options) {}

  void WriteMessage(const Message& message) { WriteMessage(message, message.GetDescriptor()); }

 private:
  const Layout& LayoutOf(const Descriptor* descriptor) {
    // A scan over the few types met so far spares repeated types the mutex of SharedLayout. The
    // reference returned stays valid while nested messages add entries, because the Layouts
    // themselves do not move.
    for (const auto& [d, layout] : seen_) {
      if (d == descriptor) return *layout;
    }
    const Layout* layout;
    if (descriptor->file()->pool() == DescriptorPool::generated_pool()) {
      layout = SharedLayout(descriptor);
    } else {
      owned_.push_back(MakeLayout(descriptor));
      layout = owned_.back().get();
    }
    seen_.emplace_back(descriptor, layout);
    return *layout;
  }

  // `descriptor` is the message's own: callers know it from the field.
  void WriteMessage(const Message& message, const Descriptor* descriptor) {
    const Layout& layout = LayoutOf(descriptor);
    if (layout.vector && options_.vector_general_form) {
      WriteVector(message);
      return;
    }
    const Reflection& reflection = *message.GetReflection();
    out_.Put('{');
    bool first = true;
    if (options_.order == Options::Order::kFieldNumber) {
      for (const FieldLayout* f : layout.numbered) WriteField(message, reflection, *f, first);
    } else {
      for (const FieldLayout& f : layout.declared) WriteField(message, reflection, f, first);
    }
    out_.Put('}');
  }

  void WriteVector(const Message& message) {
    // The cast succeeds for the compiled-in class. A message built at run time has the same wire
    // format but another C++ type, so it is carried over by serializing and parsing.
    if (const auto* v = dynamic_cast<const kavex::Vector*>(&message)) {
      out_.Put(proto::MarshalJSON(*v));
      return;
    }
    kavex::Vector copy;  // a dynamic message of the same type
    copy.ParseFromString(message.SerializeAsString());
    out_.Put(proto::MarshalJSON(copy));
  }

  // Call only once it is certain that a value follows, as nothing takes back a written key.
  void WriteKey(const FieldLayout& f, bool& first) {
    if (!first) out_.Put(',');
    first = false;
    out_.Put(f.keys[options_.keys == Options::Keys::kLowerCamel ? 1 : 0]);
  }

  void WriteField(const Message& message, const Reflection& reflection, const FieldLayout& f, bool& first) {
    const FieldDescriptor* field = f.field;
    // Maps are repeated fields as well, so this branch handles both. With write_defaults an empty
    // one gives [] or {}, without it nothing.
    if (f.repeated) {
      const int size = reflection.FieldSize(message, field);
      if (size == 0 && !options_.write_defaults) return;
      WriteKey(f, first);
      if (f.map) {
        WriteMap(message, reflection, field, size);
      } else {
        out_.Put('[');
        for (int i = 0; i < size; i++) {
          if (i > 0) out_.Put(',');
          WriteRepeatedValue(message, reflection, f, i);
        }
        out_.Put(']');
      }
      return;
    }
    // Past this point the field tracks presence, so HasField tells unset from set to zero: an
    // `optional` field set to 0 is written even without write_defaults.
    if (!f.presence) {
      WriteImplicitScalar(message, reflection, f, first);
      return;
    }
    if (!reflection.HasField(message, field)) {
      // An unset oneof member is left out even with write_defaults, so that the output shows which
      // member is set; other unset fields become null.
      if (f.in_oneof || !options_.write_defaults) return;
      if (f.presence) {
        WriteKey(f, first);
        out_.Put("null");
        return;
      }
    }
    WriteKey(f, first);
    WriteSingularValue(message, reflection, f);
  }

  // A field without presence (a proto3 scalar outside any oneof) counts as
  // set when it differs from its zero value, bit for bit for reals (-0 is
  // set), as protobuf decides it. Reading it once costs half of asking
  // reflection whether it is set and then reading it.
  void WriteImplicitScalar(const Message& message, const Reflection& r, const FieldLayout& f, bool& first) {
    const FieldDescriptor* field = f.field;
    const bool all = options_.write_defaults;
    switch (f.cpp_type) {
      case FieldDescriptor::CPPTYPE_INT32: {
        const auto v = r.GetInt32(message, field);
        if (v == 0 && !all) return;
        WriteKey(f, first);
        return PutInteger(out_, v);
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        const auto v = r.GetUInt32(message, field);
        if (v == 0 && !all) return;
        WriteKey(f, first);
        return PutInteger(out_, v);
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        const auto v = r.GetInt64(message, field);
        if (v == 0 && !all) return;
        WriteKey(f, first);
        return PutQuotedInteger(out_, v);
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        const auto v = r.GetUInt64(message, field);
        if (v == 0 && !all) return;
        WriteKey(f, first);
        return PutQuotedInteger(out_, v);
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        const double v = r.GetDouble(message, field);
        if (std::bit_cast<uint64_t>(v) == 0 && !all) return;
        WriteKey(f, first);
        return PutDouble(out_, v);
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        const float v = r.GetFloat(message, field);
        if (std::bit_cast<uint32_t>(v) == 0 && !all) return;
        WriteKey(f, first);
        return PutFloat(out_, v);
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        const bool v = r.GetBool(message, field);
        if (!v && !all) return;
        WriteKey(f, first);
        out_.Put(v ? "true" : "false");
        return;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        const int v = r.GetEnumValue(message, field);
        if (v == 0 && !all) return;
        WriteKey(f, first);
        return WriteEnum(f.enum_type, v);
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        // Reflection may return a reference to this string instead of the field's own storage, so
        // it must live as long as `v`.
        std::string scratch;
        const std::string& v = r.GetStringReference(message, field, &scratch);
        if (v.empty() && !all) return;
        WriteKey(f, first);
        return WriteString(f.bytes, v);
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return;  // messages always have presence
    }
  }

  void WriteEnum(const google::protobuf::EnumDescriptor* type, int number) {
    if (options_.enums == Options::Enums::kName) {
      // A number the enum does not name, as open enums allow, falls through and is written as a
      // plain number, so the value is not lost.
      if (const EnumValueDescriptor* value = type->FindValueByNumber(number)) {
        PutJsonString(out_, value->name());
        return;
      }
    }
    PutInteger(out_, number);
  }

  void WriteString(bool bytes, const std::string& value) {
    if (bytes) {
      out_.Put('"');
      // The Base64 alphabet needs no JSON escaping, so the text skips PutJsonString. Bytes 01 02
      // give "AQI=".
      out_.Put(absl::Base64Escape(value));
      out_.Put('"');
    } else {
      PutJsonString(out_, value);
    }
  }

  // Writes the value alone, with no key and no test whether it is set; an unset field gives its
  // default. WriteField and WriteMap write the key first.
  void WriteSingularValue(const Message& message, const Reflection& r, const FieldLayout& f) {
    const FieldDescriptor* field = f.field;
    switch (f.cpp_type) {
      case FieldDescriptor::CPPTYPE_INT32:
        return PutInteger(out_, r.GetInt32(message, field));
      case FieldDescriptor::CPPTYPE_UINT32:
        return PutInteger(out_, r.GetUInt32(message, field));
      case FieldDescriptor::CPPTYPE_INT64:
        return PutQuotedInteger(out_, r.GetInt64(message, field));
      case FieldDescriptor::CPPTYPE_UINT64:
        return PutQuotedInteger(out_, r.GetUInt64(message, field));
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return PutDouble(out_, r.GetDouble(message, field));
      case FieldDescriptor::CPPTYPE_FLOAT:
        return PutFloat(out_, r.GetFloat(message, field));
      case FieldDescriptor::CPPTYPE_BOOL:
        out_.Put(r.GetBool(message, field) ? "true" : "false");
        return;
      case FieldDescriptor::CPPTYPE_ENUM:
        return WriteEnum(f.enum_type, r.GetEnumValue(message, field));
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        return WriteString(f.bytes, r.GetStringReference(message, field, &scratch));
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return WriteMessage(r.GetMessage(message, field), f.message_type);
    }
  }

  // Writes element `i` of a list, which must be under FieldSize. The formats match
  // WriteSingularValue case by case, so a change to one belongs in the other and in
  // WriteImplicitScalar.
  void WriteRepeatedValue(const Message& message, const Reflection& r, const FieldLayout& f, int i) {
    const FieldDescriptor* field = f.field;
    switch (f.cpp_type) {
      case FieldDescriptor::CPPTYPE_INT32:
        return PutInteger(out_, r.GetRepeatedInt32(message, field, i));
      case FieldDescriptor::CPPTYPE_UINT32:
        return PutInteger(out_, r.GetRepeatedUInt32(message, field, i));
      case FieldDescriptor::CPPTYPE_INT64:
        return PutQuotedInteger(out_, r.GetRepeatedInt64(message, field, i));
      case FieldDescriptor::CPPTYPE_UINT64:
        return PutQuotedInteger(out_, r.GetRepeatedUInt64(message, field, i));
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return PutDouble(out_, r.GetRepeatedDouble(message, field, i));
      case FieldDescriptor::CPPTYPE_FLOAT:
        return PutFloat(out_, r.GetRepeatedFloat(message, field, i));
      case FieldDescriptor::CPPTYPE_BOOL:
        out_.Put(r.GetRepeatedBool(message, field, i) ? "true" : "false");
        return;
      case FieldDescriptor::CPPTYPE_ENUM:
        return WriteEnum(f.enum_type, r.GetRepeatedEnumValue(message, field, i));
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        return WriteString(f.bytes, r.GetRepeatedStringReference(message, field, i, &scratch));
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return WriteMessage(r.GetRepeatedMessage(message, field, i), f.message_type);
    }
  }

  // A map as a JSON object; keys are texts (numbers and booleans in their
  // decimal or literal form) and come out sorted.
  void WriteMap(const Message& message, const Reflection& r, const FieldDescriptor* field, int size) {
    const FieldDescriptor* key_field = field->message_type()->map_key();
    // The reference survives the nested writes below, which may grow `seen_` but do not move the
    // Layout.
    const FieldLayout& value_field = LayoutOf(field->message_type()).declared[1];  // key = 1, value = 2
    std::vector<std::pair<std::string, const Message*>> entries;
    entries.reserve(size);
    for (int i = 0; i < size; i++) {
      const Message& entry = r.GetRepeatedMessage(message, field, i);
      entries.emplace_back(MapKeyText(entry, key_field), &entry);
    }
    // Protobuf leaves the order of a map undefined, so sorting makes equal maps give equal text.
    // The order is that of the texts, not of the numbers: "10" comes before "9".
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out_.Put('{');
    bool first = true;
    for (const auto& [key, entry] : entries) {
      if (!first) out_.Put(',');
      first = false;
      PutJsonString(out_, key);
      out_.Put(':');
      // Written whatever the value, so an entry whose value is 0 keeps its key.
      WriteSingularValue(*entry, *entry->GetReflection(), value_field);
    }
    out_.Put('}');
  }

  static std::string MapKeyText(const Message& entry, const FieldDescriptor* key_field) {
    const Reflection* r = entry.GetReflection();
    switch (key_field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        return std::to_string(r->GetInt32(entry, key_field));
      case FieldDescriptor::CPPTYPE_UINT32:
        return std::to_string(r->GetUInt32(entry, key_field));
      case FieldDescriptor::CPPTYPE_INT64:
        return std::to_string(r->GetInt64(entry, key_field));
      case FieldDescriptor::CPPTYPE_UINT64:
        return std::to_string(r->GetUInt64(entry, key_field));
      case FieldDescriptor::CPPTYPE_BOOL:
        return r->GetBool(entry, key_field) ? "true" : "false";
      case FieldDescriptor::CPPTYPE_STRING:
        // Returned unescaped: WriteMap sorts the raw text and PutJsonString escapes it afterwards.
        return r->GetString(entry, key_field);
      default:
        return {};  // no other type can be a map key
    }
  }

  Buffer out_;
  const Options& options_;
  // Layouts looked up during this Write; a message has few types.
  std::vector<std::pair<const Descriptor*, const Layout*>> seen_;
  std::vector<std::unique_ptr<Layout>> owned_;
};

}  // namespace

Options RecordForm() { return Options{}; }

// Shows unset fields too and orders fields by number, so messages of one type have the same keys
// in the same order, apart from oneof members.
Options FrameForm() {
  Options o;
  o.write_defaults = true;
  o.order = Options::Order::kFieldNumber;
  return o;
}

// Enums go out as numbers, and kavex.Vector goes through proto::MarshalJSON instead of the
// field-by-field writer.
Options PlainForm() {
  Options o;
  o.enums = Options::Enums::kNumber;
  o.vector_general_form = true;
  return o;
}

void AppendTo(std::string& out, const Message& message, const Options& options) {
  // The temporary writer dies at the end of this statement, which is what trims `out`; text
  // already in `out` stays in front.
  Writer(out, options).WriteMessage(message);
}

std::string Write(const Message& message, const Options& options) {
  std::string out;
  AppendTo(out, message, options);
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  Buffer buffer(out);
  PutJsonString(buffer, text);
}

}  // namespace kavex::jsonform
