/*
 * Turns a protobuf message into compact JSON by walking its fields through reflection. Key texts
 * and type facts are worked out per message type into a Layout, so the walk itself copies
 * ready-made keys and reads values. A Writer serves one call: it finds the layout of a message,
 * decides field by field whether to write, emits key and value, and recurses into nested messages.
 * Layouts of compiled-in types sit in a process-wide table behind a mutex; the Writer remembers
 * the pointers it got, so it takes that lock once per type rather than once per message.
 */
#include "protojson/proto_json.h"

#include <absl/base/thread_annotations.h>
#include <absl/strings/escaping.h>
#include <absl/synchronization/mutex.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "protojson/json_text.h"
#include "physics.pb.h"
#include "proto/geometry.h"

namespace kavex::protojson {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

using text::Buffer;
using text::PutDouble;
using text::PutFloat;
using text::PutInteger;
using text::PutJsonString;
using text::PutQuotedInteger;

// What the writer needs to know about one message type, worked out once.
struct FieldLayout {
  const FieldDescriptor* field;
  // WriteKey picks by index, so the order must agree with the initializer in MakeLayout. For a
  // field home_score the two texts are "home_score": and "homeScore":, with quotes and colon
  // already in place.
  std::string keys[2];  // "\"name\":" for Keys::kFieldName and Keys::kLowerCamel
  // The descriptor's answers, which it otherwise works out on every call.
  FieldDescriptor::CppType cpp_type;
  // Strings and bytes share CPPTYPE_STRING, so this flag is what sends a value to Base64 instead
  // of JSON escaping.
  bool bytes;
  // True for maps too, since protobuf presents a map as a repeated entry message. WriteField
  // therefore tests this first and map inside it.
  bool repeated;
  bool map;
  // Set for members of a real oneof. The synthetic oneof behind a proto3 optional field does not
  // count, so an unset optional scalar comes out as null when defaults are written.
  bool in_oneof;
  bool presence;
  // Null unless the field holds messages; enum_type is likewise null unless the field holds enum
  // values.
  const Descriptor* message_type;
  const google::protobuf::EnumDescriptor* enum_type;
};

// The elements of numbered point into declared, so declared must not grow, and a Layout must not
// be copied, once numbered is filled. That is why a Layout is built in place on the heap and
// passed around by pointer.
struct Layout {
  std::vector<FieldLayout> declared;
  std::vector<const FieldLayout*> numbered;
  bool vector;  // kavex.Vector
};

std::string KeyText(std::string_view name) {
  std::string text;
  {
    // The inner block ends the Buffer's life before text is returned, so no writer is still
    // attached to the string at that point.
    Buffer out(text);
    PutJsonString(out, name);
    out.Put(':');
  }
  return text;
}

std::unique_ptr<Layout> MakeLayout(const Descriptor* descriptor) {
  auto layout = std::make_unique<Layout>();
  // Matched by full name rather than by descriptor address, so a kavex.Vector built at run time
  // counts as well.
  layout->vector = descriptor->full_name() == "kavex.Vector";
  layout->declared.reserve(descriptor->field_count());
  for (int i = 0; i < descriptor->field_count(); i++) {
    const FieldDescriptor* field = descriptor->field(i);
    // The initializer is positional: its order must follow the members of FieldLayout. Two
    // neighbouring bools exchanged by mistake would still compile.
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
  // Addresses are taken only after the last push_back. If a schema declares second = 2 before
  // first = 1, declared keeps second, first while numbered ends up as first, second.
  for (const FieldLayout& f : layout->declared) layout->numbered.push_back(&f);
  std::stable_sort(layout->numbered.begin(), layout->numbered.end(),
                   [](const FieldLayout* a, const FieldLayout* b) { return a->field->number() < b->field->number(); });
  return layout;
}

// Layouts of the compiled-in types live as long as the program; types built
// at run time (whose descriptors may go away) get a layout per Write.
const Layout* SharedLayout(const Descriptor* descriptor) {
  ABSL_CONST_INIT static absl::Mutex mu(absl::kConstInit);
  // Allocated once and never freed, so the table can still be used while static objects are being
  // destroyed at exit.
  static auto* const layouts ABSL_PT_GUARDED_BY(mu) =
      new std::unordered_map<const Descriptor*, std::unique_ptr<Layout>>();
  // Held while a missing layout is built, so two threads that meet a new type together still
  // produce one layout for it.
  absl::MutexLock lock(&mu);
  auto& slot = (*layouts)[descriptor];
  if (slot == nullptr) slot = MakeLayout(descriptor);
  // The pointer stays good after the lock is released: entries are never erased, and a rehash of
  // the map moves the unique_ptr, not the Layout it owns.
  return slot.get();
}

class Writer {
 public:
  Writer(std::string& out, const Options& options) : out_(out), options_(options) {}

  void WriteMessage(const Message& message) { WriteMessage(message, message.GetDescriptor()); }

 private:
  // What one Write has learnt of a message type.
  struct Seen {
    const Descriptor* descriptor;
    const Layout* layout;
    // Taken from the first message of the type and used for the others:
    // every message of one Write comes from the same factory, which has one
    // reflection a type. Asking each message for it costs a once-flag and a
    // thread-local lookup inside protobuf (a few percent of a document).
    const Reflection* reflection = nullptr;
  };

  // The returned reference lasts only until another new type is met, because emplace_back may move
  // the elements of seen_. The layout pointer inside an element is not affected by that.
  Seen& SeenOf(const Descriptor* descriptor) {
    for (Seen& s : seen_) {
      if (s.descriptor == descriptor) return s;
    }
    const Layout* layout;
    if (descriptor->file()->pool() == DescriptorPool::generated_pool()) {
      layout = SharedLayout(descriptor);
    } else {
      owned_.push_back(MakeLayout(descriptor));
      layout = owned_.back().get();
    }
    return seen_.emplace_back(Seen{descriptor, layout});
  }
  const Layout& LayoutOf(const Descriptor* descriptor) { return *SeenOf(descriptor).layout; }

  // `descriptor` is the message's own: callers know it from the field.
  void WriteMessage(const Message& message, const Descriptor* descriptor) {
    // Everything needed from seen is taken out before the first field is written. A nested message
    // of a new type makes seen_ grow, after which this reference may dangle, while layout and
    // reflection refer to objects outside the vector.
    Seen& seen = SeenOf(descriptor);
    const Layout& layout = *seen.layout;
    if (layout.vector && options_.vector_general_form) {
      WriteVector(message);
      return;
    }
    if (seen.reflection == nullptr) seen.reflection = message.GetReflection();
    const Reflection& reflection = *seen.reflection;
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
    // Succeeds for the generated class. A message from a dynamic factory has the same type name
    // but another C++ class, so it takes the longer way below.
    if (const auto* v = dynamic_cast<const kavex::Vector*>(&message)) {
      out_.Put(proto::MarshalJSON(*v));
      return;
    }
    kavex::Vector copy;  // a dynamic message of the same type
    // Wire bytes carry field numbers and values but no C++ class, which lets them move the content
    // into the generated type that MarshalJSON is given.
    copy.ParseFromString(message.SerializeAsString());
    out_.Put(proto::MarshalJSON(copy));
  }

  // Puts the separating comma as well, so it may be called only once it is certain that a value
  // follows. The caller holds one first flag per object: two fields give {"x":1,"y":2}, with the
  // comma written by the second call.
  void WriteKey(const FieldLayout& f, bool& first) {
    if (!first) out_.Put(',');
    first = false;
    out_.Put(f.keys[options_.keys == Options::Keys::kLowerCamel ? 1 : 0]);
  }

  void WriteField(const Message& message, const Reflection& reflection, const FieldLayout& f, bool& first) {
    const FieldDescriptor* field = f.field;
    // Repeated fields have no presence either, so they must be dealt with before the presence
    // test; otherwise they would be read as single scalars.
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
    if (!f.presence) {
      WriteImplicitScalar(message, reflection, f, first);
      return;
    }
    // A message, a oneof member or an optional scalar gets here. Once set it is written even at
    // its zero value: a oneof member code set to 0 gives "code":0 in every form.
    if (!reflection.HasField(message, field)) {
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
        // A plain v == 0 would also hold for -0.0 and drop it. Its sign bit is set, so the bits
        // differ from zero and it is written.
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
        // The reference returned by reflection may refer to scratch, so scratch has to live until
        // the value has been written.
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

  // Takes the number rather than a value descriptor, since a proto3 enum field may hold a number
  // the schema does not name. With RED = 0 and GREEN = 1, kName writes 1 as "GREEN" and 7 as a
  // bare 7.
  void WriteEnum(const google::protobuf::EnumDescriptor* type, int number) {
    if (options_.enums == Options::Enums::kName) {
      if (const EnumValueDescriptor* value = type->FindValueByNumber(number)) {
        PutJsonString(out_, value->name());
        return;
      }
    }
    PutInteger(out_, number);
  }

  void WriteString(bool bytes, const std::string& value) {
    // The Base64 alphabet holds nothing that JSON must escape, so the text goes out directly
    // between quotes. The bytes 00 01 ff become "AAH/".
    if (bytes) {
      out_.Put('"');
      out_.Put(absl::Base64Escape(value));
      out_.Put('"');
    } else {
      PutJsonString(out_, value);
    }
  }

  // Writes the value without asking whether it is set or zero; the caller has settled that and has
  // already written the key.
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

  // The index must lie below the field's size. Elements at their zero value are written like
  // others, since leaving one out would shift the rest of the list.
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
    // The reference points into a Layout on the heap, not into seen_, so it survives when the
    // values written below bring in new types.
    const FieldLayout& value_field = LayoutOf(field->message_type()).declared[1];  // key = 1, value = 2
    std::vector<std::pair<std::string, const Message*>> entries;
    entries.reserve(size);
    for (int i = 0; i < size; i++) {
      const Message& entry = r.GetRepeatedMessage(message, field, i);
      // Holds pointers to the entries rather than copies; they stay valid because the message is
      // not changed during a Write.
      entries.emplace_back(MapKeyText(entry, key_field), &entry);
    }
    // Keys are compared as text, not as numbers: the integer keys 2 and 10 come out as "10" and
    // then "2".
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out_.Put('{');
    bool first = true;
    for (const auto& [key, entry] : entries) {
      if (!first) out_.Put(',');
      first = false;
      PutJsonString(out_, key);
      out_.Put(':');
      // Goes straight to the value writer, so an entry whose value is 0 or empty is kept even when
      // defaults are left out.
      WriteSingularValue(*entry, *entry->GetReflection(), value_field);
    }
    out_.Put('}');
  }

  // Gives the bare text; quoting and escaping are left to PutJsonString in WriteMap, which is how
  // a number key ends up as a JSON string.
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

  Buffer out_;
  // Kept by reference, so the caller's Options must outlive the Writer.
  const Options& options_;
  // Layouts looked up during this Write; a message has few types.
  std::vector<Seen> seen_;  // a handful of types: a scan beats a hash
  // Owns the layouts of run-time types for the length of one Write. Growth moves the unique_ptrs
  // only, so the pointers held in seen_ stay valid.
  std::vector<std::unique_ptr<Layout>> owned_;
};

}  // namespace

// Consists of the defaults in the Options struct, so changing a default there changes the record
// form, and PlainForm and FrameForm with it where they do not override it.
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

// The Writer is a temporary that is gone at the end of the statement, so its Buffer no longer
// refers to out when the caller reads it.
void AppendTo(std::string& out, const Message& message, const Options& options) {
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

}  // namespace kavex::protojson
