// The encoding of one line of a record file: a JSON document compressed into
// one complete gzip member and written as standard Base64 with padding.
//
// compressLine writes the member with the default compression level, flushes
// the compressor once before finishing it (so the DEFLATE stream holds an
// empty sync block, 00 00 ff ff, before its final block), and leaves the
// header without name or comment and with modification time 0. decompress
// accepts several concatenated members and reports the three kinds of
// corruption with the texts below, each wrapping the cause.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavex::recorder {

// The Base64 text (without line end) of one gzip member holding `document`.
// Errors: "could not compress a line to the file", "could not write a line to
// the file", "could not close the writing point a line of the file".
base::Result<std::string> compressLine(std::string_view document);

// The document held by one encoded line (without its line end).
// Errors: "file corrupted: could not decode a line" (not Base64),
// "file corrupted: could not decompress a line" (the first gzip header cannot
// be read, an empty line included), "file corrupted: could not read the
// decompressed line" (the compressed data cannot be read to its end).
base::Result<std::string> decompress(std::string_view line);

}  // namespace kavex::recorder
