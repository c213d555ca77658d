/*
 * Reads JSON documents into protobuf messages by a fast path, with protobuf's own parser behind
 * it. A document is parsed by simdjson and its objects are walked recursively, setting fields
 * through reflection. The first value the fast path does not take on abandons the whole document:
 * the message is cleared and protobuf reads the text again from the start, so its verdict and its
 * error text are the ones returned. The parser's buffers, the padded copy and the key tables live
 * on from one read to the next without a lock, so one reader must not serve two reads at once.
 */
#include "protojson/json_reader.h"

#include <absl/container/flat_hash_map.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"

namespace kavex::protojson {

// Documents are parsed in place, without simdjson's own padded copy, and simdjson may read up to
// SIMDJSON_PADDING bytes past the end of the text.
static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using simdjson::dom::element;
using simdjson::dom::element_type;

// What mapping a document came to: done, or a value the fast path does not
// take on (protobuf's parser decides).
enum class Mapped { kDone, kHandOver };

// The fields of one message type by the keys a document may use for them:
// the lowerCamelCase (JSON) names first, then the field names, as protobuf's
// parser looks them up.
struct KeyTable {
  absl::flat_hash_map<std::string, const FieldDescriptor*> fields;
  // A type whose JSON form is not that of an ordinary message.
  bool special = false;
};

// A whole decimal number in its canonical form (no sign for zero, no
// leading zero, no blank), as protobuf's writer puts 64-bit integers in
// strings.
template <typename T>
bool CanonicalInteger(std::string_view text, T& value) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, have 20 characters;
  // from_chars below does the exact range check.
  if (text.empty() || text.size() > 21) return false;
  const size_t digits = text[0] == '-' ? 1 : 0;
  if (text.size() == digits || text[digits] < '0' || text[digits] > '9') return false;
  // "0" passes and "007" does not.
  if (text[digits] == '0' && text.size() > digits + 1) return false;
  if (text == "-0") return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12a" stops at the "a" and "1e3" at the "e", so both are
  // refused. A value beyond T sets ec, and a minus sign is no match for an unsigned T.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// A whole number of a JSON value (a number or a canonical decimal string)
// within the range of T.
template <typename T>
bool WholeNumber(const element& value, T& out) {
  switch (value.type()) {
    case element_type::INT64: {
      const int64_t v = value.get_int64().value_unsafe();
      if constexpr (std::is_signed_v<T>) {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
      } else {
        // The sign is tested first, since -1 cast to uint64_t would become the largest value.
        if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) return false;
      }
      out = static_cast<T>(v);
      return true;
    }
    // simdjson uses this type only for integers above the int64 range, so in practice only a
    // uint64_t target accepts one.
    case element_type::UINT64: {
      const uint64_t v = value.get_uint64().value_unsafe();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(v);
      return true;
    }
    case element_type::STRING:
      return CanonicalInteger(value.get_string().value_unsafe(), out);
    default:
      // Numbers written with a fraction or an exponent, such as 1.0 or 1e3, arrive as doubles and
      // are handed over even when their value is whole.
      return false;
  }
}

// A real number of a JSON value: a number, or one of the three texts of the
// non-finite values.
bool RealNumber(const element& value, double& out) {
  switch (value.type()) {
    case element_type::DOUBLE:
      out = value.get_double().value_unsafe();
      return true;
    case element_type::INT64: {
      // "-0" comes as the integer 0 and reads as +0, as protobuf reads it.
      out = static_cast<double>(value.get_int64().value_unsafe());
      return true;
    }
    case element_type::UINT64:
      out = static_cast<double>(value.get_uint64().value_unsafe());
      return true;
    case element_type::STRING: {
      const std::string_view text = value.get_string().value_unsafe();
      if (text == "NaN") {
        out = std::numeric_limits<double>::quiet_NaN();
      } else if (text == "Infinity") {
        out = std::numeric_limits<double>::infinity();
      } else if (text == "-Infinity") {
        out = -std::numeric_limits<double>::infinity();
      } else {
        // Numbers in quotes, such as "1.5", are left to protobuf.
        return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// An enumeration that keeps only its declared values (proto2's); proto3's
// take any number.
bool ClosedEnum(const FieldDescriptor* field) {
  return field->enum_type()->file()->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO2;
}

}  // namespace

struct JsonReader::Impl {
  explicit Impl(Options o) : options(o) {}

  base::Error Read(std::string_view json, Message& message);
  const KeyTable& Keys(const Descriptor* type);
  Mapped MapObject(const simdjson::dom::object& object, Message& message);
  Mapped MapField(Message& message, const Reflection& reflection, const FieldDescriptor* field,
                  const element& value);
  Mapped MapRepeated(Message& message, const Reflection& reflection, const FieldDescriptor* field,
                     const element& value);
  // Only remembers the field instead of failing at once, because a later value may still hand the
  // document over, and then protobuf's result counts. The first field noted stays.
  void NoteReal(const FieldDescriptor* field, double v) {
    if (!std::isfinite(v) && nonFinite == nullptr) nonFinite = field;
  }

  const Options options;
  simdjson::dom::parser parser;
  std::string padded;  // a copy of a document that came without padding
  // The tables sit behind pointers because MapObject holds a reference to one while nested objects
  // add others; a rehash of the map moves the pointers but not the tables.
  absl::flat_hash_map<const Descriptor*, std::unique_ptr<KeyTable>> keys;
  uint64_t handovers = 0;
  const FieldDescriptor* nonFinite = nullptr;  // the first non-finite value of the document
};

// Builds the table of a type on its first use and returns the same one afterwards.
const KeyTable& JsonReader::Impl::Keys(const Descriptor* type) {
  auto& table = keys[type];
  if (table) return *table;
  table = std::make_unique<KeyTable>();
  const std::string& file = type->file()->name();
  // Covers types such as Timestamp, Any and Struct, whose JSON is not a plain object of their
  // fields, and the entry types generated for map fields.
  table->special = file.rfind("google/protobuf/", 0) == 0 || type->options().map_entry();
  // try_emplace keeps an existing key, so all JSON names go in before any field name and win a
  // clash. A field home_team can be found as "homeTeam" and as "home_team".
  for (int i = 0; i < type->field_count(); i++) table->fields.try_emplace(type->field(i)->json_name(), type->field(i));
  for (int i = 0; i < type->field_count(); i++) table->fields.try_emplace(type->field(i)->name(), type->field(i));
  return *table;
}

// Sets the fields of one object in document order. On a hand-over the message stays partly filled;
// Read clears it.
Mapped JsonReader::Impl::MapObject(const simdjson::dom::object& object, Message& message) {
  const Descriptor* type = message.GetDescriptor();
  const KeyTable& table = Keys(type);
  if (table.special) return Mapped::kHandOver;
  const Reflection& reflection = *message.GetReflection();
  // A field given twice (under either of its keys) is left to protobuf.
  uint64_t seen_low = 0;
  std::vector<bool> seen_high;
  for (const auto& [key, value] : object) {
    // An unknown key is not judged here; protobuf's parser decides what becomes of it.
    auto it = table.fields.find(absl::string_view(key.data(), key.size()));
    if (it == table.fields.end()) return Mapped::kHandOver;
    const FieldDescriptor* field = it->second;
    const int index = field->index();
    // One bit per field index avoids an allocation for the usual small types: index 5 tests and
    // sets the bit of value 32. The vector is sized only when a field with index 64 or higher
    // turns up.
    if (index < 64) {
      if (seen_low & (uint64_t{1} << index)) return Mapped::kHandOver;
      seen_low |= uint64_t{1} << index;
    } else {
      if (seen_high.empty()) seen_high.resize(static_cast<size_t>(type->field_count()));
      if (seen_high[static_cast<size_t>(index)]) return Mapped::kHandOver;
      seen_high[static_cast<size_t>(index)] = true;
    }
    // Setting a second member of a oneof would silently drop the first. The "real" variant leaves
    // out the synthetic oneofs of proto3 optional fields, and the test relies on the message
    // having been empty at the start.
    if (const auto* oneof = field->real_containing_oneof(); oneof != nullptr && reflection.HasOneof(message, oneof)) {
      return Mapped::kHandOver;
    }
    const Mapped mapped =
        field->is_repeated() ? MapRepeated(message, reflection, field, value) : MapField(message, reflection, field, value);
    if (mapped != Mapped::kDone) return mapped;
  }
  return Mapped::kDone;
}

// Appends the items one by one. A null in place of the array, or a null item, matches no expected
// type and is handed over.
Mapped JsonReader::Impl::MapRepeated(Message& message, const Reflection& reflection, const FieldDescriptor* field,
                                     const element& value) {
  if (field->is_map() || value.type() != element_type::ARRAY) return Mapped::kHandOver;
  const simdjson::dom::array items = value.get_array().value_unsafe();
  for (const element item : items) {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        if (item.type() != element_type::OBJECT) return Mapped::kHandOver;
        if (MapObject(item.get_object().value_unsafe(), *reflection.AddMessage(&message, field)) != Mapped::kDone) {
          return Mapped::kHandOver;
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_INT32: {
        int32_t v;
        if (!WholeNumber(item, v)) return Mapped::kHandOver;
        reflection.AddInt32(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        int64_t v;
        if (!WholeNumber(item, v)) return Mapped::kHandOver;
        reflection.AddInt64(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        uint32_t v;
        if (!WholeNumber(item, v)) return Mapped::kHandOver;
        reflection.AddUInt32(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t v;
        if (!WholeNumber(item, v)) return Mapped::kHandOver;
        reflection.AddUInt64(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        double v;
        if (!RealNumber(item, v)) return Mapped::kHandOver;
        NoteReal(field, v);
        reflection.AddDouble(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        double v;
        // A finite double beyond the float range, such as 1e39, has to be stopped before the cast,
        // as NoteReal looks at the double and would not see it as infinite. NaN and the infinities
        // pass on to NoteReal.
        if (!RealNumber(item, v) || (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())) {
          return Mapped::kHandOver;
        }
        NoteReal(field, v);
        reflection.AddFloat(&message, field, static_cast<float>(v));
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        if (item.type() != element_type::BOOL) return Mapped::kHandOver;
        reflection.AddBool(&message, field, item.get_bool().value_unsafe());
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        int32_t number;
        // A string must be a declared value name, so a number in quotes such as "3" goes to
        // protobuf. A plain integer must fit int32 and, for a closed enum, be declared.
        if (item.type() == element_type::STRING) {
          const auto* named = field->enum_type()->FindValueByName(std::string(item.get_string().value_unsafe()));
          if (named == nullptr) return Mapped::kHandOver;
          number = named->number();
        } else if (item.type() != element_type::INT64 || !WholeNumber(item, number) ||
                   (ClosedEnum(field) &&
                    field->enum_type()->FindValueByNumber(number) == nullptr)) {
          return Mapped::kHandOver;
        }
        reflection.AddEnumValue(&message, field, number);
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING:
        // A bytes field is base64 text in JSON, which the fast path does not decode.
        if (field->type() == FieldDescriptor::TYPE_BYTES || item.type() != element_type::STRING) {
          return Mapped::kHandOver;
        }
        reflection.AddString(&message, field, std::string(item.get_string().value_unsafe()));
        break;
    }
  }
  return Mapped::kDone;
}

// The counterpart of MapRepeated for a single value, with the same conversions and limits. A JSON
// null fits none of the cases and is handed over.
Mapped JsonReader::Impl::MapField(Message& message, const Reflection& reflection, const FieldDescriptor* field,
                                  const element& value) {
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (value.type() != element_type::OBJECT) return Mapped::kHandOver;
      // MutableMessage creates the submessage even for an empty object, so a "ball": {} still
      // counts as present.
      return MapObject(value.get_object().value_unsafe(), *reflection.MutableMessage(&message, field));
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t v;
      if (!WholeNumber(value, v)) return Mapped::kHandOver;
      reflection.SetInt32(&message, field, v);
      return Mapped::kDone;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t v;
      if (!WholeNumber(value, v)) return Mapped::kHandOver;
      reflection.SetInt64(&message, field, v);
      return Mapped::kDone;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t v;
      if (!WholeNumber(value, v)) return Mapped::kHandOver;
      reflection.SetUInt32(&message, field, v);
      return Mapped::kDone;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t v;
      if (!WholeNumber(value, v)) return Mapped::kHandOver;
      reflection.SetUInt64(&message, field, v);
      return Mapped::kDone;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double v;
      if (!RealNumber(value, v)) return Mapped::kHandOver;
      NoteReal(field, v);
      reflection.SetDouble(&message, field, v);
      return Mapped::kDone;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      double v;
      if (!RealNumber(value, v) || (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())) {
        return Mapped::kHandOver;
      }
      NoteReal(field, v);
      reflection.SetFloat(&message, field, static_cast<float>(v));
      return Mapped::kDone;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      if (value.type() != element_type::BOOL) return Mapped::kHandOver;
      reflection.SetBool(&message, field, value.get_bool().value_unsafe());
      return Mapped::kDone;
    case FieldDescriptor::CPPTYPE_ENUM: {
      int32_t number;
      if (value.type() == element_type::STRING) {
        const auto* named = field->enum_type()->FindValueByName(std::string(value.get_string().value_unsafe()));
        if (named == nullptr) return Mapped::kHandOver;
        number = named->number();
      } else if (value.type() != element_type::INT64 || !WholeNumber(value, number) ||
                 (ClosedEnum(field) &&
                  field->enum_type()->FindValueByNumber(number) == nullptr)) {
        return Mapped::kHandOver;
      }
      reflection.SetEnumValue(&message, field, number);
      return Mapped::kDone;
    }
    case FieldDescriptor::CPPTYPE_STRING:
      if (field->type() == FieldDescriptor::TYPE_BYTES || value.type() != element_type::STRING) {
        return Mapped::kHandOver;
      }
      // The text is copied because the view points into the parser's buffer, which the next parse
      // overwrites.
      reflection.SetString(&message, field, std::string(value.get_string().value_unsafe()));
      return Mapped::kDone;
  }
  return Mapped::kHandOver;
}

base::Error JsonReader::Impl::Read(std::string_view json, Message& message) {
  // Besides dropping old contents, this keeps the oneof test in MapObject from seeing members left
  // by an earlier document.
  message.Clear();
  nonFinite = nullptr;
  element root;
  Mapped mapped = Mapped::kHandOver;
  // get returns an error code, so a false result means success. A syntax error or a root that is
  // not an object leaves `mapped` at kHandOver, which lets protobuf word the error.
  if (!parser.parse(json.data(), json.size(), /*realloc_if_needed=*/false).get(root) &&
      root.type() == element_type::OBJECT) {
    mapped = MapObject(root.get_object().value_unsafe(), message);
  }
  if (mapped == Mapped::kDone) {
    // The message is not cleared on this error and still holds the non-finite value.
    if (options.finite_only && nonFinite != nullptr) {
      return base::Errorf("%s is not a finite number", nonFinite->full_name());
    }
    return {};
  }
  handovers++;
  // Removes what the fast path set before it gave up, so that protobuf starts from an empty
  // message.
  message.Clear();
  const auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), &message);
  if (!status.ok()) return base::Error::New(std::string(status.message()));
  // NoteReal saw at most a part of this document, so the finished message is searched instead.
  if (options.finite_only) return CheckFinite(message);
  return {};
}

JsonReader::JsonReader(Options options) : impl_(std::make_unique<Impl>(options)) {}
JsonReader::~JsonReader() = default;

// The caller vouches for kJsonPadding readable bytes after the end of `json`; nothing here checks
// it.
base::Error JsonReader::ReadPadded(std::string_view json, Message& message) { return impl_->Read(json, message); }

base::Error JsonReader::Read(std::string_view json, Message& message) {
  std::string& copy = impl_->padded;
  // The string belongs to the reader so that its capacity is reused by later documents.
  copy.assign(json);
  copy.append(kJsonPadding, '\0');
  // The view covers the document only: for 100 bytes of JSON the parser is told 100, with the zero
  // bytes lying beyond.
  return impl_->Read(std::string_view(copy.data(), json.size()), message);
}

// Goes up once per document handed over, whatever the cause, malformed text included.
uint64_t JsonReader::Handovers() const { return impl_->handovers; }

// Walks the set fields depth first and returns the first non-finite one. ListFields goes by field
// number, so with several such values this may name another field than the fast path, which goes
// by document order.
base::Error CheckFinite(const Message& message) {
  const Reflection& reflection = *message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    const bool repeated = field->is_repeated();
    // A singular field counts as one element, so both kinds share the loop.
    const int n = repeated ? reflection.FieldSize(message, field) : 1;
    for (int i = 0; i < n; i++) {
      double v = 0;
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_DOUBLE:
          v = repeated ? reflection.GetRepeatedDouble(message, field, i) : reflection.GetDouble(message, field);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          v = repeated ? reflection.GetRepeatedFloat(message, field, i) : reflection.GetFloat(message, field);
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          const Message& inner =
              repeated ? reflection.GetRepeatedMessage(message, field, i) : reflection.GetMessage(message, field);
          if (base::Error err = CheckFinite(inner)) return err;
          // Goes on to the next element, past the finiteness test below, which is meant for the
          // number read into `v`.
          continue;
        }
        default:
          continue;
      }
      if (!std::isfinite(v)) return base::Errorf("%s is not a finite number", field->full_name());
    }
  }
  return {};
}

}  // namespace kavex::protojson
