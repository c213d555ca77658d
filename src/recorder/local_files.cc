/*
 * Appends lines to a new file and reads lines back, using plain POSIX descriptors. The writer
 * works under a lock and remembers the length up to the last whole line, so that a partial write
 * can be cut off. The reader fills one fixed buffer, hands out the text between line feeds, and
 * tracks the file offset of the buffer's first byte so that Offset and Seek speak in file
 * positions. Both own their descriptor, and -1 means closed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "recorder/files.h"
#include "recorder/local_file_reader.h"
#include "recorder/local_file_writer.h"

namespace kavex::recorder {

namespace {

base::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return base::Error::New(base::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

const base::Error& ErrClosed() {
  static const base::Error err = base::Error::New("file already closed");
  return err;
}

}  // namespace

const base::Error& ErrEOF() {
  static const base::Error err = base::Error::New("EOF");
  return err;
}

const base::Error& ErrLineTooLong() {
  static const base::Error err = base::Error::New("line too long");
  return err;
}

// LocalFileWriter

base::Result<std::unique_ptr<LocalFileWriter>> NewLocalFileWriter(const std::string& path) {
  // O_EXCL makes "does it exist" and "create it" one step: nothing that
  // appears at the path in between can be opened by mistake.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) {
      return base::Error::New(base::Sprintf("recording file '%s' already exist - must be a new file", path));
    }
    return base::Wrap(ErrnoError("open", path, err), "could not create a file to save the game");
  }
  // The umask may have taken bits away; the file is the owner's alone.
  if (::fchmod(fd, 0600) != 0) {
    // close and unlink may overwrite errno, so the cause is kept first. The new file is removed
    // because a retry on this path would otherwise fail with EEXIST.
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Wrap(ErrnoError("chmod", path, err), "could not create a file to save the game");
  }
  return std::unique_ptr<LocalFileWriter>(new LocalFileWriter(fd));
}

LocalFileWriter::~LocalFileWriter() {
  if (file_ >= 0) ::close(file_);
}

base::Error LocalFileWriter::AppendContents(const base::ContextPtr& ctx, std::string_view line) {
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line);
  data += '\n';
  absl::MutexLock lock(&mu_);
  if (file_ < 0) return base::Wrap(ErrClosed(), "error writing");
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(file_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before ftruncate, which may set errno itself.
      std::string failure = base::Sprintf("write: %s", std::strerror(errno));
      // A part of the line may have gone out (a full disk, the file size
      // limit): the file goes back to its last whole line.
      if (done > 0 && ::ftruncate(file_, size_) != 0) {
        failure += base::Sprintf("; truncate: %s", std::strerror(errno));
      }
      return base::Wrap(base::Error::New(failure), "error writing");
    }
    done += static_cast<size_t>(n);
  }
  // Counted only once the whole line is out, so size_ is the length a failed write is cut back to.
  // With size_ at 100 and 4 bytes of a 10-byte line written, the file shrinks from 104 to 100, and
  // O_APPEND puts the next line there.
  size_ += static_cast<off_t>(done);
  return {};
}

base::Error LocalFileWriter::Close(const base::ContextPtr& ctx) {
  absl::MutexLock lock(&mu_);
  if (file_ < 0) return {};
  const int fd = file_;
  // Marked closed before the call, so that a failed close is not repeated: the number may already
  // belong to another open file.
  file_ = -1;
  if (::close(fd) != 0) return base::Error::New(base::Sprintf("close: %s", std::strerror(errno)));
  return {};
}

// LocalFileReader

base::Result<std::unique_ptr<LocalFileReader>> NewLocalFileReader(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Wrap(ErrnoError("open", path, errno), "could not read the game file");
  return std::unique_ptr<LocalFileReader>(new LocalFileReader(fd, path));
}

LocalFileReader::LocalFileReader(int fd, std::string path) : path_(std::move(path)), file_(fd), buffer_(kMaxLineSize) {}

LocalFileReader::~LocalFileReader() {
  if (file_ >= 0) ::close(file_);
}

base::Error LocalFileReader::Close(const base::ContextPtr& ctx) {
  if (file_ < 0) return {};
  const int fd = file_;
  file_ = -1;
  if (::close(fd) != 0) return ErrnoError("close", path_, errno);
  return {};
}

base::Error FileReader::Seek(uint64_t) { return ErrNotSeekable(); }

const base::Error& ErrNotSeekable() {
  static const base::Error err = base::Error::New("the record cannot seek");
  return err;
}

base::Error LocalFileReader::Seek(uint64_t offset) {
  if (file_ < 0) return ErrClosed();
  if (!stopped_.ok() && !base::Is(stopped_, ErrEOF())) return stopped_;
  if (::lseek(file_, static_cast<off_t>(offset), SEEK_SET) < 0) return ErrnoError("seek", path_, errno);
  // The buffered bytes belong to the old position and are dropped; with start_ at 0, Offset()
  // gives exactly `offset`.
  base_ = offset;
  start_ = end_ = 0;
  at_eof_ = false;
  stopped_ = {};
  return {};
}

base::Result<std::string> LocalFileReader::ReadLine() {
  if (!stopped_.ok()) return stopped_;
  auto line = [this](size_t from, size_t to) {
    if (to > from && buffer_[to - 1] == '\r') to--;
    return std::string(buffer_.data() + from, to - from);
  };
  for (;;) {
    const void* lf = std::memchr(buffer_.data() + start_, '\n', end_ - start_);
    if (lf != nullptr) {
      const size_t at = static_cast<const char*>(lf) - buffer_.data();
      const size_t from = start_;
      start_ = at + 1;
      return line(from, at);
    }
    if (at_eof_) {
      if (end_ > start_) {
        const size_t from = start_;
        start_ = end_;
        return line(from, end_);
      }
      stopped_ = ErrEOF();
      return stopped_;
    }
    // Moves the unfinished line to the front to make room. With start_ at 65000 and end_ at 65536,
    // 536 bytes move and base_ grows by 65000, so Offset() does not change.
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      base_ += start_;
      end_ -= start_;
      start_ = 0;
    }
    // start_ is 0 here, so a full buffer is one line still without its line feed: 65535 bytes and
    // a line feed pass, 65536 bytes without one do not.
    if (end_ == buffer_.size()) {
      stopped_ = ErrLineTooLong();
      return stopped_;
    }
    // Tested only when more bytes are needed, so whole lines already in the buffer are still
    // returned after Close.
    if (file_ < 0) {
      stopped_ = ErrClosed();
      return stopped_;
    }
    const ssize_t n = ::read(file_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      stopped_ = ErrnoError("read", path_, errno);
      return stopped_;
    }
    if (n == 0) {
      at_eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

}  // namespace kavex::recorder
