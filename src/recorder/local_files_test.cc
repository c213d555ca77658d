/*
 * Runs the local reader and writer on real files in temporary directories and compares both the
 * bytes on disk and the exact error texts. Some writer tests change settings of the whole process,
 * the umask and the file size limit, and put them back before the first assertion that could leave
 * the test. The reader tests use content laid out around the 65536-byte buffer, so that refills,
 * offsets and the length limit come into play.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "recorder/local_file_reader.h"
#include "recorder/local_file_writer.h"
#include "recorder/test_util.h"

namespace kavex::recorder {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

base::ContextPtr Ctx() { return base::Context::Background(); }

TEST(LocalFileWriter, CreatesANewFileReadableByItsOwnerOnly) {
  TempDir dir;
  const std::string path = dir.Path("match.rec");
  // A umask of 0 takes no bits away, so the mode found below is the writer's own doing.
  const mode_t old_mask = ::umask(0);  // whatever the umask, the file is 0600
  auto writer = NewLocalFileWriter(path);
  ::umask(old_mask);
  ASSERT_TRUE(writer.ok()) << writer.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits with setuid, setgid and sticky, and leaves out the file
  // type.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_TRUE((*writer)->AppendContents(Ctx(), "first").ok());
  EXPECT_TRUE((*writer)->AppendContents(Ctx(), "").ok());
  EXPECT_TRUE((*writer)->AppendContents(Ctx(), "third").ok());
  // Read while the writer is still open: the lines are in the file without waiting for Close. The
  // empty line is a lone line feed.
  EXPECT_EQ(ReadFile(path), "first\n\nthird\n");

  EXPECT_TRUE((*writer)->Close(Ctx()).ok());
  EXPECT_TRUE((*writer)->Close(Ctx()).ok()) << "a second close does nothing";
  base::Error late = (*writer)->AppendContents(Ctx(), "late");
  EXPECT_EQ(late.Message(), "error writing: file already closed");
  EXPECT_EQ(ReadFile(path), "first\n\nthird\n");
}

// The file size limit stands in for a full disk: the kernel takes a part of
// the line, then refuses the rest. The writer takes that part back.
TEST(LocalFileWriter, AFailedWriteLeavesTheLastWholeLine) {
  TempDir dir;
  const std::string path = dir.Path("match.rec");
  auto writer = NewLocalFileWriter(path);
  ASSERT_TRUE(writer.ok()) << writer.error().Message();
  const std::string line(99, 'x');  // 100 bytes with its line feed

  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit limited = before;
  // Only the soft limit goes down, so the process may raise it again afterwards. 250 leaves room
  // for two lines of 100 bytes and half of a third.
  limited.rlim_cur = 250;
  ASSERT_LE(limited.rlim_cur, before.rlim_max);
  // Writing past the limit raises SIGXFSZ, which ends the process by default; once it is ignored,
  // write returns an error instead.
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::vector<base::Error> results;
  // The results are kept and checked later, because the limit applies to the whole process and a
  // failed assertion here would leave it in place.
  for (int i = 0; i < 4; i++) results.push_back((*writer)->AppendContents(Ctx(), line));
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(results[0].ok());
  EXPECT_TRUE(results[1].ok());
  // The third line gets 50 bytes out before the failure and is cut off again, so the fourth starts
  // from 200 bytes and fails the same way.
  for (int i : {2, 3}) {
    EXPECT_EQ(results[i].Message(), "error writing: write: File too large") << i;
  }
  EXPECT_EQ(ReadFile(path), line + "\n" + line + "\n");
  EXPECT_TRUE((*writer)->AppendContents(Ctx(), "after").ok()) << "the writer goes on where the file ends";
  EXPECT_EQ(ReadFile(path), line + "\n" + line + "\nafter\n");
}

TEST(LocalFileWriter, NeverOpensAnExistingPath) {
  TempDir dir;
  const std::string path = dir.Path("old.rec");
  WriteFile(path, "precious\n");
  // A mode other than the writer's 0600 shows whether the existing file's permissions were
  // touched.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  auto writer = NewLocalFileWriter(path);
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().Message(), "recording file '" + path + "' already exist - must be a new file");
  EXPECT_EQ(ReadFile(path), "precious\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A dangling symbolic link exists too: its target must not be created.
  const std::string link = dir.Path("link.rec");
  // Without O_EXCL, an open with O_CREAT would follow the link and create its target.
  ASSERT_EQ(::symlink(dir.Path("target.rec").c_str(), link.c_str()), 0);
  writer = NewLocalFileWriter(link);
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().Message(), "recording file '" + link + "' already exist - must be a new file");
  EXPECT_NE(::access(dir.Path("target.rec").c_str(), F_OK), 0);
}

// A missing directory fails with ENOENT rather than EEXIST, so the general message with the
// system's reason is expected.
TEST(LocalFileWriter, ReportsAFileThatCannotBeCreated) {
  TempDir dir;
  auto writer = NewLocalFileWriter(dir.Path("missing-dir/match.rec"));
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().Message(), "could not create a file to save the game: open " +
                                          dir.Path("missing-dir/match.rec") + ": No such file or directory");
}

TEST(LocalFileReader, SplitsLines) {
  TempDir dir;
  const std::string path = dir.Path("lines");
  // A carriage return inside a line stays, one before a line feed goes, and so does one at the
  // very end of the file, where no line feed follows.
  WriteFile(path, "one\r\ntwo\n\nthree\rx\nlast without end\r");
  auto reader = NewLocalFileReader(path);
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  for (const char* expected : {"one", "two", "", "three\rx", "last without end"}) {
    auto line = (*reader)->ReadLine();
    ASSERT_TRUE(line.ok()) << line.error().Message();
    EXPECT_EQ(*line, expected);
  }
  // Asked twice, because the end of the file is a lasting state and not a single answer.
  for (int i = 0; i < 2; i++) {
    auto end = (*reader)->ReadLine();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(base::Is(end.error(), ErrEOF()));
  }
  EXPECT_TRUE((*reader)->Close(Ctx()).ok());
  EXPECT_TRUE((*reader)->Close(Ctx()).ok());
}

// Offsets stay right across refills of the reader's buffer (the file is
// several buffers long), and a seek, after the end of the file too, reads on
// from the line at that offset.
TEST(LocalFileReader, TellsLineOffsetsAndSeeksToThem) {
  TempDir dir;
  const std::string path = dir.Path("long");
  std::string content;
  std::vector<uint64_t> offsets;
  // Makes about 213 kB, a little over three buffers. The varying length moves the line starts
  // around, so that lines get split at the buffer's end.
  for (int i = 0; i < 300; i++) {
    offsets.push_back(content.size());
    content += std::to_string(i) + std::string(700 + i % 13, 'x') + "\n";
  }
  WriteFile(path, content);
  auto reader = NewLocalFileReader(path);
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  for (int i = 0; i < 300; i++) {
    // Before a read, Offset() names the line about to be returned, not how far the file has been
    // read into the buffer.
    ASSERT_EQ((*reader)->Offset(), offsets[i]) << i;
    ASSERT_TRUE((*reader)->ReadLine().ok()) << i;
  }
  EXPECT_EQ((*reader)->Offset(), content.size());
  EXPECT_TRUE(base::Is((*reader)->ReadLine().error(), ErrEOF()));

  // The first seek starts from the end of the file and has to clear it; then come jumps back, the
  // very first line and, going forward, the last one.
  for (int i : {250, 3, 0, 299}) {
    ASSERT_TRUE((*reader)->Seek(offsets[i]).ok()) << i;
    auto line = (*reader)->ReadLine();
    ASSERT_TRUE(line.ok()) << line.error().Message();
    // The digits before the first 'x' are the line's number, which shows that the seek reached the
    // right line.
    EXPECT_EQ(line->substr(0, line->find('x')), std::to_string(i));
    EXPECT_EQ((*reader)->Offset(), i + 1 < 300 ? offsets[i + 1] : content.size());
  }
  EXPECT_TRUE((*reader)->Close(Ctx()).ok());
  EXPECT_FALSE((*reader)->Seek(0).ok()) << "a closed reader cannot seek";
}

// A line may take 65536 bytes with its line feed; lines before the long one
// are read, and the reader stops at it.
TEST(LocalFileReader, LimitsTheLineLength) {
  // 65535 bytes and the line feed fill the buffer exactly; one byte more leaves no room for the
  // line feed.
  const struct {
    size_t length;  // without the line feed
    bool fits;
  } cases[] = {{65535, true}, {65536, false}, {70 * 1024, false}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.Path("long");
    // The short line in front makes the long one start at offset 6, so it fits only once the
    // reader has moved it to the front of its buffer.
    WriteFile(path, "short\n" + std::string(c.length, 'A') + "\nafter\n");
    auto reader = NewLocalFileReader(path);
    ASSERT_TRUE(reader.ok());
    auto first = (*reader)->ReadLine();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, "short");
    auto long_line = (*reader)->ReadLine();
    if (c.fits) {
      ASSERT_TRUE(long_line.ok()) << c.length;
      EXPECT_EQ(long_line->size(), c.length);
      auto after = (*reader)->ReadLine();
      ASSERT_TRUE(after.ok());
      EXPECT_EQ(*after, "after");
    } else {
      ASSERT_FALSE(long_line.ok()) << c.length;
      EXPECT_TRUE(base::Is(long_line.error(), ErrLineTooLong())) << long_line.error().Message();
      // The line after the long one is not reached: the stored error is returned again.
      EXPECT_TRUE(base::Is((*reader)->ReadLine().error(), ErrLineTooLong())) << "the reader stays stopped";
    }
  }
}

// The file is opened when the reader is made, so the failure comes from there and not from the
// first ReadLine.
TEST(LocalFileReader, ReportsAMissingFile) {
  TempDir dir;
  auto reader = NewLocalFileReader(dir.Path("nothing"));
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().Message(),
            "could not read the game file: open " + dir.Path("nothing") + ": No such file or directory");
}

}  // namespace
}  // namespace kavex::recorder
