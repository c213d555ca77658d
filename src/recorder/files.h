// Where a recording goes and where it comes from: one encoded line at a
// time, without line ends.
//
// Thread-safety: see each implementation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kavex::recorder {

// The end of a file: "EOF". Readers return it (possibly wrapped) when no line
// is left; recognise it with base::Is.
const base::Error& ErrEOF();

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Appends one encoded line; the writer adds the line end. A failed append
  // leaves nothing of the line behind.
  virtual base::Error AppendContents(const base::ContextPtr& ctx, std::string_view line) = 0;
  // Closes the destination the first time; later calls do nothing.
  virtual base::Error Close(const base::ContextPtr& ctx) = 0;
};

class FileReader {
 public:
  virtual ~FileReader() = default;
  // Closes the source the first time; later calls do nothing.
  virtual base::Error Close(const base::ContextPtr& ctx) = 0;
  // The next line without its line end; ErrEOF() when none is left.
  virtual base::Result<std::string> ReadLine() = 0;
  // The byte offset of the line the next ReadLine returns.
  virtual uint64_t Offset() const { return 0; }
  // Goes to byte `offset` (the start of a line): the next ReadLine reads
  // from there. A reader that cannot go back returns ErrNotSeekable().
  virtual base::Error Seek(uint64_t offset);
};

// "the record cannot seek".
const base::Error& ErrNotSeekable();

}  // namespace kavex::recorder
