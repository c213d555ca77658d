// One reflection-based JSON writer for protobuf messages, with the options
// that the record file, the web viewer's frames and the general-purpose form
// need.
//
// The writer follows the protobuf JSON mapping for proto3 (64-bit integers as
// strings, doubles in shortest form with "NaN", "Infinity" and "-Infinity" as
// strings, bytes in standard Base64) and always writes compact text. Strings
// are escaped the way HTML-safe JSON encoders do it: `"`, `\` and control
// characters, plus `<`, `>`, `&`, U+2028 and U+2029 as \uXXXX escapes;
// malformed UTF-8 becomes U+FFFD. Map entries are written with their keys
// sorted, so equal messages always give equal text. Well-known types
// (google.protobuf.Timestamp, Any, ...) have no special form here: they are
// written as ordinary messages; none of our messages uses them.
//
// Reading is left to protobuf's own parser
// (google::protobuf::util::JsonStringToMessage), which accepts the field
// names and the lowerCamelCase names alike.
//
// Thread-safety: pure functions; a message may be written from several
// threads at once as long as nobody changes it.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace kavex::protojson {

struct Options {
  enum class Keys {
    kFieldName,   // "game_snapshot"
    kLowerCamel,  // "gameSnapshot"
  };
  enum class Enums {
    kName,    // the value's name; the number for a value without a name
    kNumber,  // always the number
  };
  enum class Order {
    kDeclaration,  // the order in which the schema declares the fields
    kFieldNumber,  // ascending field numbers
  };

  Keys keys = Keys::kFieldName;
  // Write every field that is not a member of a oneof even when it holds its
  // default value (0, false, "", [] for an empty list, null for an absent
  // message). Of a oneof only the member that is set is ever written.
  bool write_defaults = false;
  Enums enums = Enums::kName;
  // Write kavex.Vector in the general form {"ang":<degrees>,"x":..,"y":..}
  // instead of as a plain message.
  bool vector_general_form = false;
  Order order = Order::kDeclaration;
};

// The record file: field names, defaults left out, enum names (numbers when
// unnamed), declaration order.
Options RecordForm();
// The web viewer's frames: field names, every non-oneof field written even at
// its default, null for absent messages, enum names, field-number order.
Options FrameForm();
// The general-purpose form: field names, defaults left out, enums as numbers,
// vectors as {"ang","x","y"}.
Options PlainForm();

// The JSON text of `message`.
std::string Write(const google::protobuf::Message& message, const Options& options);
// Appends the JSON text of `message` to `out`.
void AppendTo(std::string& out, const google::protobuf::Message& message, const Options& options);

// Appends `text` as a JSON string (quotes included) with the escapes above.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace kavex::protojson
