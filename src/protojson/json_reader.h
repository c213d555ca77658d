// Reading JSON into protobuf messages, fast: simdjson parses the document and
// the values are set through the message's descriptors and reflection, so
// that one reader serves every message type.
//
// The result is always the one protobuf's own parser gives for the same text
// (google::protobuf::util::JsonStringToMessage with its default options):
// the same message, bit for bit, or a refusal. The reader maps by itself what
// JSON writers produce (strict JSON; keys as field names or lowerCamelCase
// names; enumerations as names or numbers; integers as numbers or canonical
// decimal strings; doubles as numbers or "NaN", "Infinity", "-Infinity") and
// hands every document it is not certain about to protobuf's parser: text
// that is not strict JSON, a key the schema does not know, a field given
// twice, null, a value of another kind than its field's, bytes, maps and
// well-known types. Such documents are rare or refused anyway; Handovers
// counts them.
//
// With Options::finite_only a document holding a double or float that is
// NaN or infinite is refused, whichever parser read it.
//
// Thread-safety: a JsonReader is used by one thread at a time (it keeps the
// parser's buffers and its tables of keys); CheckFinite is a pure function.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace kavex::protojson {

// Readable bytes that must follow a document given to ReadPadded.
inline constexpr size_t kJsonPadding = 64;

class JsonReader {
 public:
  struct Options {
    bool finite_only = false;
  };

  explicit JsonReader(Options options);
  JsonReader() : JsonReader(Options{}) {}
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Reads `json` into `message`, which is cleared first. On an error the
  // message holds nothing useful.
  base::Error Read(std::string_view json, google::protobuf::Message& message);
  // The same for a document followed by kJsonPadding readable bytes, which
  // saves a copy.
  base::Error ReadPadded(std::string_view json, google::protobuf::Message& message);

  // Documents handed to protobuf's parser so far.
  uint64_t Handovers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// No error when every double and float of `message` (at any depth) is
// finite; otherwise names the first field that is not.
base::Error CheckFinite(const google::protobuf::Message& message);

}  // namespace kavex::protojson
