// libFuzzer target: one record line read by the record reader and by its
// reference (protobuf's own JSON parser, see reference_reader.h). They must
// agree: the same event bit for bit, or the same kind of corruption.
//
// Each input is tried twice: as the JSON document of a line (encoded the way
// the recorder encodes it), which reaches the JSON readers, and as a line of
// the file itself, which reaches the Base64 and gzip decoding. The reader
// keeps its buffers from one input to the next, as it does from line to line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "recorder/line_codec.h"
#include "recorder/local_file_reader.h"
#include "recorder/record_reader.h"
#include "recorder/reference_reader.h"

namespace {

void Disagree(std::string_view line, const std::string& what) {
  std::fprintf(stderr, "the readers disagree on a line of %zu bytes: %s\n", line.size(), what.c_str());
  std::abort();
}

void Check(kavex::recorder::EventLineReader& reader, std::string_view line) {
  auto fast = reader.Read(line);
  auto reference = kavex::recorder::ReferenceReadEvent(line);
  if (fast.ok() != reference.ok()) {
    Disagree(line, std::string("record reader: ") + (fast.ok() ? "ok" : fast.error().Message()) +
                       "; reference: " + (reference.ok() ? "ok" : reference.error().Message()));
  }
  if (fast.ok()) {
    if (fast->SerializeAsString() != reference->SerializeAsString()) {
      Disagree(line, "record reader: " + fast->ShortDebugString() + "; reference: " + reference->ShortDebugString());
    }
    return;
  }
  if (kavex::recorder::CorruptionKind(fast.error()) != kavex::recorder::CorruptionKind(reference.error())) {
    Disagree(line, "record reader: " + fast.error().Message() + "; reference: " + reference.error().Message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* reader = new kavex::recorder::EventLineReader();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto line = kavex::recorder::compressLine(input); line.ok()) Check(*reader, *line);
  if (size < kavex::recorder::kMaxLineSize) Check(*reader, input);
  return 0;
}
