// The encoding of one line of a record file: a JSON document compressed into
// one complete gzip member and written as standard Base64 with padding.
//
// compressLine writes the member with the default compression level, flushes
// the compressor once before finishing it (so the DEFLATE stream holds an
// empty sync block, 00 00 ff ff, before its final block), and leaves the
// header without name or comment and with modification time 0.
//
// Decoding accepts several concatenated members and reports the three kinds
// of corruption with the texts below, each wrapping the cause. A document
// longer than kMaxDocumentSize is corrupt as well: real events take a few
// kilobytes, and a line of 64 KiB could otherwise inflate to tens of
// megabytes. LineDecoder keeps its buffers and its gzip stream from line to
// line, so that decoding a record costs no allocation per line; decompress
// is the same for a single line.
//
// Thread-safety: compressLine and decompress are pure functions; a
// LineDecoder is used by one thread at a time.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavex::recorder {

// The longest document a line may hold, in bytes.
inline constexpr size_t kMaxDocumentSize = size_t{1} << 20;
// Readable bytes a LineDecoder leaves after every document it returns (a
// JSON parser that reads ahead in blocks may use them).
inline constexpr size_t kDocumentPadding = 64;

// The Base64 text (without line end) of one gzip member holding `document`.
// Errors: "could not compress a line to the file", "could not write a line to
// the file", "could not close the writing point a line of the file".
base::Result<std::string> compressLine(std::string_view document);

class LineDecoder {
 public:
  LineDecoder();
  ~LineDecoder();
  LineDecoder(const LineDecoder&) = delete;
  LineDecoder& operator=(const LineDecoder&) = delete;

  // The document held by one encoded line (without its line end), valid
  // until the next call; kDocumentPadding readable bytes follow it.
  // Errors: "file corrupted: could not decode a line" (not Base64),
  // "file corrupted: could not decompress a line" (the first gzip header
  // cannot be read, an empty line included), "file corrupted: could not read
  // the decompressed line" (the compressed data cannot be read to its end,
  // or the document is longer than kMaxDocumentSize).
  base::Result<std::string_view> Decode(std::string_view line);

 private:
  base::Error DecodeBase64(std::string_view line);
  base::Error Inflate();
  // Makes room for `size` document bytes and the padding after them.
  void Reserve(size_t size);

  std::string gz_;                   // the compressed bytes of the line
  std::unique_ptr<char[]> doc_;      // the document, then the padding
  size_t docCapacity_ = 0;           // document bytes doc_ has room for
  size_t docSize_ = 0;
  z_stream z_{};
  bool zReady_ = false;
};

// The document held by one encoded line, with the errors of
// LineDecoder::Decode.
base::Result<std::string> decompress(std::string_view line);

}  // namespace kavex::recorder
