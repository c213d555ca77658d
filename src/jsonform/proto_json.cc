#include "jsonform/proto_json.h"

#include <absl/strings/escaping.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "physics.pb.h"
#include "proto/geometry.h"

namespace kavex::jsonform {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, uint32_t code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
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

template <typename T>
void AppendInteger(std::string& out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

template <typename T>
void AppendQuotedInteger(std::string& out, T v) {
  out += '"';
  AppendInteger(out, v);
  out += '"';
}

void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    out += base::FormatJsonNumber(v);
  }
}

void AppendFloat(std::string& out, float v) {
  if (!std::isfinite(v)) {
    AppendDouble(out, v);
    return;
  }
  // The shortest digits of the float, so that 0.1f reads "0.1" and not the
  // digits of its double widening.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof(buf) - 1, v);
  *r.ptr = '\0';
  out += base::FormatJsonNumber(std::strtod(buf, nullptr));
}

class Writer {
 public:
  Writer(std::string& out, const Options& options) : out_(out), options_(options) {}

  void WriteMessage(const Message& message) {
    const Descriptor* descriptor = message.GetDescriptor();
    if (options_.vector_general_form && descriptor->full_name() == "kavex.Vector") {
      WriteVector(message);
      return;
    }
    const Reflection* reflection = message.GetReflection();
    out_ += '{';
    bool first = true;
    const int count = descriptor->field_count();
    if (options_.order == Options::Order::kFieldNumber && !NumberOrdered(descriptor)) {
      std::vector<const FieldDescriptor*> fields;
      fields.reserve(count);
      for (int i = 0; i < count; i++) fields.push_back(descriptor->field(i));
      std::sort(fields.begin(), fields.end(),
                [](const FieldDescriptor* a, const FieldDescriptor* b) { return a->number() < b->number(); });
      for (const FieldDescriptor* field : fields) WriteField(message, *reflection, field, first);
    } else {
      for (int i = 0; i < count; i++) WriteField(message, *reflection, descriptor->field(i), first);
    }
    out_ += '}';
  }

 private:
  static bool NumberOrdered(const Descriptor* descriptor) {
    for (int i = 1; i < descriptor->field_count(); i++) {
      if (descriptor->field(i - 1)->number() > descriptor->field(i)->number()) return false;
    }
    return true;
  }

  void WriteVector(const Message& message) {
    if (const auto* v = dynamic_cast<const kavex::Vector*>(&message)) {
      out_ += proto::MarshalJSON(*v);
      return;
    }
    kavex::Vector copy;  // a dynamic message of the same type
    copy.ParseFromString(message.SerializeAsString());
    out_ += proto::MarshalJSON(copy);
  }

  void WriteKey(const FieldDescriptor* field, bool& first) {
    if (!first) out_ += ',';
    first = false;
    AppendJsonString(out_, options_.keys == Options::Keys::kLowerCamel ? field->json_name() : field->name());
    out_ += ':';
  }

  void WriteField(const Message& message, const Reflection& reflection, const FieldDescriptor* field, bool& first) {
    if (field->is_repeated()) {
      const int size = reflection.FieldSize(message, field);
      if (size == 0 && !options_.write_defaults) return;
      WriteKey(field, first);
      if (field->is_map()) {
        WriteMap(message, reflection, field, size);
      } else {
        out_ += '[';
        for (int i = 0; i < size; i++) {
          if (i > 0) out_ += ',';
          WriteRepeatedValue(message, reflection, field, i);
        }
        out_ += ']';
      }
      return;
    }
    const bool set = reflection.HasField(message, field);
    if (!set) {
      if (field->real_containing_oneof() != nullptr || !options_.write_defaults) return;
      if (field->has_presence()) {
        WriteKey(field, first);
        out_ += "null";
        return;
      }
    }
    WriteKey(field, first);
    WriteSingularValue(message, reflection, field);
  }

  void WriteEnum(const FieldDescriptor* field, int number) {
    if (options_.enums == Options::Enums::kName) {
      if (const EnumValueDescriptor* value = field->enum_type()->FindValueByNumber(number)) {
        AppendJsonString(out_, value->name());
        return;
      }
    }
    AppendInteger(out_, number);
  }

  void WriteString(const FieldDescriptor* field, const std::string& value) {
    if (field->type() == FieldDescriptor::TYPE_BYTES) {
      out_ += '"';
      out_ += absl::Base64Escape(value);
      out_ += '"';
    } else {
      AppendJsonString(out_, value);
    }
  }

  void WriteSingularValue(const Message& message, const Reflection& r, const FieldDescriptor* field) {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        return AppendInteger(out_, r.GetInt32(message, field));
      case FieldDescriptor::CPPTYPE_UINT32:
        return AppendInteger(out_, r.GetUInt32(message, field));
      case FieldDescriptor::CPPTYPE_INT64:
        return AppendQuotedInteger(out_, r.GetInt64(message, field));
      case FieldDescriptor::CPPTYPE_UINT64:
        return AppendQuotedInteger(out_, r.GetUInt64(message, field));
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return AppendDouble(out_, r.GetDouble(message, field));
      case FieldDescriptor::CPPTYPE_FLOAT:
        return AppendFloat(out_, r.GetFloat(message, field));
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += r.GetBool(message, field) ? "true" : "false";
        return;
      case FieldDescriptor::CPPTYPE_ENUM:
        return WriteEnum(field, r.GetEnumValue(message, field));
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        return WriteString(field, r.GetStringReference(message, field, &scratch));
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return WriteMessage(r.GetMessage(message, field));
    }
  }

  void WriteRepeatedValue(const Message& message, const Reflection& r, const FieldDescriptor* field, int i) {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        return AppendInteger(out_, r.GetRepeatedInt32(message, field, i));
      case FieldDescriptor::CPPTYPE_UINT32:
        return AppendInteger(out_, r.GetRepeatedUInt32(message, field, i));
      case FieldDescriptor::CPPTYPE_INT64:
        return AppendQuotedInteger(out_, r.GetRepeatedInt64(message, field, i));
      case FieldDescriptor::CPPTYPE_UINT64:
        return AppendQuotedInteger(out_, r.GetRepeatedUInt64(message, field, i));
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return AppendDouble(out_, r.GetRepeatedDouble(message, field, i));
      case FieldDescriptor::CPPTYPE_FLOAT:
        return AppendFloat(out_, r.GetRepeatedFloat(message, field, i));
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += r.GetRepeatedBool(message, field, i) ? "true" : "false";
        return;
      case FieldDescriptor::CPPTYPE_ENUM:
        return WriteEnum(field, r.GetRepeatedEnumValue(message, field, i));
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        return WriteString(field, r.GetRepeatedStringReference(message, field, i, &scratch));
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return WriteMessage(r.GetRepeatedMessage(message, field, i));
    }
  }

  // A map as a JSON object; keys are texts (numbers and booleans in their
  // decimal or literal form) and come out sorted.
  void WriteMap(const Message& message, const Reflection& r, const FieldDescriptor* field, int size) {
    const FieldDescriptor* key_field = field->message_type()->map_key();
    const FieldDescriptor* value_field = field->message_type()->map_value();
    std::vector<std::pair<std::string, const Message*>> entries;
    entries.reserve(size);
    for (int i = 0; i < size; i++) {
      const Message& entry = r.GetRepeatedMessage(message, field, i);
      entries.emplace_back(MapKeyText(entry, key_field), &entry);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ += '{';
    bool first = true;
    for (const auto& [key, entry] : entries) {
      if (!first) out_ += ',';
      first = false;
      AppendJsonString(out_, key);
      out_ += ':';
      WriteSingularValue(*entry, *entry->GetReflection(), value_field);
    }
    out_ += '}';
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
        return r->GetString(entry, key_field);
      default:
        return {};  // no other type can be a map key
    }
  }

  std::string& out_;
  const Options& options_;
};

}  // namespace

Options RecordForm() { return Options{}; }

Options FrameForm() {
  Options o;
  o.write_defaults = true;
  o.order = Options::Order::kFieldNumber;
  return o;
}

Options PlainForm() {
  Options o;
  o.enums = Options::Enums::kNumber;
  o.vector_general_form = true;
  return o;
}

void AppendTo(std::string& out, const Message& message, const Options& options) {
  Writer(out, options).WriteMessage(message);
}

std::string Write(const Message& message, const Options& options) {
  std::string out;
  AppendTo(out, message, options);
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (PlainAscii(c)) {
      size_t j = i + 1;
      while (j < text.size() && PlainAscii(static_cast<unsigned char>(text[j]))) j++;
      out.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // other control characters, <, >, &
          AppendEscape(out, c);
      }
      i++;
      continue;
    }
    uint32_t code = 0;
    const size_t n = Utf8Sequence(text.substr(i), code);
    if (n == 0) {
      AppendEscape(out, 0xfffd);
      i++;
    } else if (code == 0x2028 || code == 0x2029) {
      AppendEscape(out, code);
      i += n;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

}  // namespace kavex::jsonform
