// A FileReader on a local file, split at line feeds.
//
// A line may hold at most 65536 bytes together with its line end; a longer
// one stops the reader with ErrLineTooLong(). A carriage return just before
// the line feed is dropped, and a last line without a line feed is returned
// as it is. After the end of the file or a failure, every later ReadLine
// returns the same error, until a Seek, which clears the end of the file
// (not a closed file or a line too long).
//
// Thread-safety: one reader is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "recorder/files.h"

namespace kavex::recorder {

inline constexpr size_t kMaxLineSize = 65536;  // bytes, line end included

// "line too long".
const base::Error& ErrLineTooLong();

class LocalFileReader : public FileReader {
 public:
  ~LocalFileReader() override;
  LocalFileReader(const LocalFileReader&) = delete;
  LocalFileReader& operator=(const LocalFileReader&) = delete;

  base::Error Close(const base::ContextPtr& ctx) override;
  base::Result<std::string> ReadLine() override;
  uint64_t Offset() const override { return base_ + start_; }
  base::Error Seek(uint64_t offset) override;

 private:
  friend base::Result<std::unique_ptr<LocalFileReader>> NewLocalFileReader(const std::string& path);
  LocalFileReader(int fd, std::string path);

  const std::string path_;
  int file_;                  // -1 once closed (the close happens once)
  std::vector<char> buffer_;  // the line splitter's buffer, kMaxLineSize bytes
  size_t start_ = 0;          // unread bytes are buffer_[start_, end_)
  size_t end_ = 0;
  uint64_t base_ = 0;  // the file offset of buffer_[0]
  bool at_eof_ = false;
  base::Error stopped_;  // the error that ended the reading
};

// Errors: wrapped with "could not read the game file".
base::Result<std::unique_ptr<LocalFileReader>> NewLocalFileReader(const std::string& path);

}  // namespace kavex::recorder
