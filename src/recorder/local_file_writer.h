// A FileWriter on a new local file.
//
// The file is created exclusively (O_EXCL) with mode 0600: a path that exists
// already, a symbolic link included, is never opened or changed. Every line
// goes to the file with its line feed in one unbuffered write; a write that
// fails part-way (a full disk, the file size limit) is taken back, so that
// the file always ends with a whole line.
//
// Thread-safety: AppendContents and Close may be called from any thread; an
// internal lock keeps a write from racing with the close.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "recorder/files.h"

namespace kavex::recorder {

class LocalFileWriter : public FileWriter {
 public:
  ~LocalFileWriter() override;
  LocalFileWriter(const LocalFileWriter&) = delete;
  LocalFileWriter& operator=(const LocalFileWriter&) = delete;

  // The token is not used by a local file.
  base::Error AppendContents(const base::ContextPtr& ctx, std::string_view line) override ABSL_LOCKS_EXCLUDED(mu_);
  base::Error Close(const base::ContextPtr& ctx) override ABSL_LOCKS_EXCLUDED(mu_);

 private:
  friend base::Result<std::unique_ptr<LocalFileWriter>> NewLocalFileWriter(const std::string& path);
  explicit LocalFileWriter(int fd) : file_(fd) {}

  absl::Mutex mu_;
  int file_ ABSL_GUARDED_BY(mu_);        // -1 once closed (the close happens once)
  off_t size_ ABSL_GUARDED_BY(mu_) = 0;  // the bytes of the whole lines written
};

// Errors: "recording file '<path>' already exist - must be a new file" when
// the path exists; any other failure wrapped with "could not create a file to
// save the game".
base::Result<std::unique_ptr<LocalFileWriter>> NewLocalFileWriter(const std::string& path);

}  // namespace kavex::recorder
