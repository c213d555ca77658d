// The record reader's reference: a record line read the plain way, with
// absl's Base64 decoder, zlib inflating into a growing string and protobuf's
// own JSON parser, under the same rules as the record reader (the alphabet
// and padding checks, kMaxDocumentSize, finite numbers only). The record
// reader's tests, its fuzz target and the replay benchmark check the reader
// against it; nothing else uses it.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "broadcast.pb.h"

namespace kavex::recorder {

// The event of one line, with the errors of the record reader's
// ReadNextEvent (the same texts before the cause).
base::Result<GameEvent> ReferenceReadEvent(std::string_view line);

// The part of an error of ReadNextEvent that says what kind of corruption it
// is: its text up to the cause given by a library ("file corrupted: could
// not decode a line", "could not marshall a game event", ...).
std::string CorruptionKind(const base::Error& err);

// Both readers over a whole record file.
struct RecordComparison {
  uint64_t events = 0;     // event lines both readers read alike
  uint64_t handovers = 0;  // lines the fast reader gave to protobuf's parser
  bool corrupt = false;    // the readers stopped at a corrupt line, both alike
  uint64_t corruptLine = 0;  // its number (the file's first line is 1)
  // Empty when the readers agree on every line; otherwise what differed,
  // and where.
  std::string disagreement;
};
// Reads every event line of the file at `path` with the record reader and
// with the reference. Errors: the file or its first two lines cannot be read.
base::Result<RecordComparison> CompareReaders(const std::string& path);

}  // namespace kavex::recorder
