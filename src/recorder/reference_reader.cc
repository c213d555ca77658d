/*
 * Decodes a recorded event line in separate stages (base64, gzip, JSON, protobuf message) and uses
 * the result to cross-check the faster record reader over a whole file. Each stage wraps its
 * failures in its own fixed text, and that text is later used to decide whether two readers failed
 * in the same way. The comparison walks the file in order, feeding the same line to both decoders,
 * and stops at the first disagreement, the first corrupt line or the end of the file.
 */
#include "recorder/reference_reader.h"

#include <absl/strings/escaping.h>
#include <google/protobuf/util/json_util.h>
#include <zlib.h>

#include <memory>
#include <utility>

#include "base/format.h"
#include "protojson/json_reader.h"
#include "recorder/files.h"
#include "recorder/line_codec.h"
#include "recorder/local_file_reader.h"
#include "recorder/record_reader.h"

namespace kavex::recorder {

namespace {

// zlib leaves msg null for some failures, so the generic text for the return code stands in.
base::Error ZlibError(const z_stream& z, int code) { return base::Error::New(z.msg != nullptr ? z.msg : zError(code)); }

// Strict check made before decoding, because the absl decoder skips whitespace and would let such
// lines through. At most two trailing '=' are set aside; one anywhere else counts as an illegal
// byte. "QQ==" passes, "ab=c" fails at byte 2, and "QUI" fails at byte 3, its length, because it
// is not a multiple of four.
base::Error CheckBase64(std::string_view text) {
  auto alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  size_t end = text.size();
  if (end >= 1 && text[end - 1] == '=') end--;
  if (end >= 1 && end + 1 == text.size() && text[end - 1] == '=') end--;
  for (size_t i = 0; i < end; i++) {
    if (!alphabet(text[i])) return base::Errorf("illegal base64 data at input byte %d", i);
  }
  if (text.size() % 4 != 0) return base::Errorf("illegal base64 data at input byte %d", text.size());
  return {};
}

// Releases the zlib state on every return path. The flag is set only after a successful init, so
// inflateEnd never runs on a stream that was not set up.
struct Inflater {
  z_stream z{};
  bool open = false;
  ~Inflater() {
    if (open) inflateEnd(&z);
  }
};

base::Result<std::string> Decompress(std::string_view line) {
  if (base::Error err = CheckBase64(line)) return base::Wrap(err, "file corrupted: could not decode a line");
  std::string gz;
  if (!absl::Base64Unescape(absl::string_view(line.data(), line.size()), &gz)) {
    return base::Wrap(base::Error::New("illegal base64 data"), "file corrupted: could not decode a line");
  }
  // An empty line gets this far, since zero length passes the base64 check, and is reported as a
  // decompression failure.
  if (gz.empty()) return base::Wrap(base::Error::New("no gzip data"), "file corrupted: could not decompress a line");
  Inflater in;
  // 15 selects the largest window and adding 16 makes zlib accept only the gzip wrapper.
  const int init = inflateInit2(&in.z, 15 + 16);
  if (init != Z_OK) return base::Wrap(ZlibError(in.z, init), "file corrupted: could not decompress a line");
  in.open = true;
  gz_header header{};
  inflateGetHeader(&in.z, &header);
  bool first_member = true;
  // The wording depends on how far decoding got: a failure before the first member's header is
  // complete is a decompression error, while anything later, including a bad header in a following
  // member, is a read error.
  auto failure = [&](base::Error cause) {
    if (first_member && header.done != 1) return base::Wrap(cause, "file corrupted: could not decompress a line");
    return base::Wrap(cause, "file corrupted: could not read the decompressed line");
  };
  std::string out;
  in.z.next_in = reinterpret_cast<Bytef*>(gz.data());
  in.z.avail_in = static_cast<uInt>(gz.size());
  for (;;) {
    // Tested before each chunk, so output can pass the limit by at most 16384 bytes before it is
    // refused. The test after the loop covers the last chunk, which leaves through the break.
    if (out.size() > kMaxDocumentSize) {
      return base::Wrap(base::Error::New("document too long"), "file corrupted: could not read the decompressed line");
    }
    const size_t used = out.size();
    out.resize(used + 16384);
    in.z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    in.z.avail_out = 16384;
    const int ret = inflate(&in.z, Z_NO_FLUSH);
    out.resize(used + (16384 - in.z.avail_out));
    // A gzip stream may hold several members back to back. Leftover input is treated as another
    // member: the reset keeps the input position, and its output is appended to the same string.
    if (ret == Z_STREAM_END) {
      if (in.z.avail_in == 0) break;
      first_member = false;
      inflateReset(&in.z);
      continue;
    }
    if (ret == Z_OK) continue;
    // No progress with no input left means the stream was cut short before its end marker.
    if (ret == Z_BUF_ERROR && in.z.avail_in == 0) return failure(base::Error::New("unexpected EOF"));
    if (ret == Z_BUF_ERROR) continue;
    return failure(ZlibError(in.z, ret));
  }
  if (out.size() > kMaxDocumentSize) {
    return base::Wrap(base::Error::New("document too long"), "file corrupted: could not read the decompressed line");
  }
  return out;
}

}  // namespace

base::Result<GameEvent> ReferenceReadEvent(std::string_view line) {
  auto json = Decompress(line);
  if (!json.ok()) return json.error();
  GameEvent event;
  const auto status = google::protobuf::util::JsonStringToMessage(*json, &event);
  if (!status.ok()) {
    return base::Wrap(base::Error::New(std::string(status.message())), "could not marshall a game event");
  }
  // The protobuf JSON mapping accepts "NaN" and "Infinity" for floating-point fields, so a
  // successful parse does not rule them out.
  if (base::Error err = protojson::CheckFinite(event)) return base::Wrap(err, "could not marshall a game event");
  return event;
}

// Reduces an error to the stage that failed, so that differing details after the prefix do not
// count. The strings must match the wrap texts above exactly; a message starting with none of them
// is returned whole and compared as it is.
std::string CorruptionKind(const base::Error& err) {
  for (const char* kind : {"file corrupted: could not decode a line", "file corrupted: could not decompress a line",
                           "file corrupted: could not read the decompressed line", "could not marshall a game event"}) {
    if (err.Message().rfind(kind, 0) == 0) return kind;
  }
  return err.Message();
}

base::Result<RecordComparison> CompareReaders(const std::string& path) {
  auto file = NewLocalFileReader(path);
  if (!file.ok()) return file.error();
  FileReader& lines = **file;
  // The first two lines are not decoded as events, only required to be readable, which is why
  // numbering below starts at 3.
  for (const char* which : {"first", "second"}) {
    if (auto line = lines.ReadLine(); !line.ok()) {
      return base::Wrap(line.error(), base::Sprintf("file to read the file %s line", which));
    }
  }
  RecordComparison c;
  // One reader serves the whole file, so its handover count is copied after each read, before any
  // break can skip it.
  EventLineReader reader;
  for (uint64_t number = 3;; number++) {
    auto line = lines.ReadLine();
    if (!line.ok()) {
      if (!base::Is(line.error(), ErrEOF())) return line.error();
      break;
    }
    auto fast = reader.Read(*line);
    auto reference = ReferenceReadEvent(*line);
    c.handovers = reader.Handovers();
    if (fast.ok() != reference.ok()) {
      c.disagreement = base::Sprintf("line %d: the record reader says %s, the reference %s", number,
                                     fast.ok() ? "ok" : fast.error().Message(),
                                     reference.ok() ? "ok" : reference.error().Message());
      break;
    }
    if (!fast.ok()) {
      if (CorruptionKind(fast.error()) != CorruptionKind(reference.error())) {
        c.disagreement = base::Sprintf("line %d: the record reader says %s, the reference %s", number,
                                       fast.error().Message(), reference.error().Message());
      }
      c.corrupt = true;
      c.corruptLine = number;
      break;
    }
    // Comparing serialized bytes covers the whole message without listing its fields.
    if (fast->SerializeAsString() != reference->SerializeAsString()) {
      c.disagreement = base::Sprintf("line %d: the record reader read %s, the reference %s", number,
                                     fast->ShortDebugString(), reference->ShortDebugString());
      break;
    }
    c.events++;
  }
  (void)lines.Close(base::Context::Background());
  return c;
}

}  // namespace kavex::recorder
