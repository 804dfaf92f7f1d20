// Tests of opening files for reading, creating and overwriting.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "file.h"
#include "file_fixture.h"
#include "interfc.h"

namespace {

using Opening = FileTest;

// Writes beyond limit bytes fail as on a full disk (EFBIG) while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = saved_;
    low.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &low);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

// A path that cannot be examined counts as no directory; the mode is looked at only after stat has
// succeeded.
bool IsDirectory(const std::string &path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

TEST_F(Opening, ExistFileIsAnOpenForReading) {
  TempDir dir;
  WriteFileBytes(dir.Path("here"), "x");
  EXPECT_EQ(ExistFile(dir.Path("here").c_str()), 1);
  EXPECT_EQ(ExistFile(dir.Path("absent").c_str()), 0);
}

TEST_F(Opening, ReadingGivesTheFileFromItsStart) {
  TempDir dir;
  const std::string name = dir.Path("in.ts");
  WriteFileBytes(name, "abc");
  for (bool exits : {false, true}) {
    std::FILE *file = exits ? OpenFile(name.c_str(), OpenForReading, 0)
                            : FileOpen(name.c_str(), OpenForReading, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(StreamBytes(file), "abc");
    CloseFile(file);
  }
}

TEST_F(Opening, CreatingGivesAnEmptyStreamOpenForBothDirections) {
  TempDir dir;
  const std::string name = dir.Path("new.cb");
  std::FILE *file = FileOpen(name.c_str(), CreateForWriting, 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::ftell(file), 0);
  std::fputs("xyz", file);
  EXPECT_EQ(StreamBytes(file), "xyz");
  // The file takes its name only when it is closed.
  EXPECT_EQ(ExistFile(name.c_str()), 0);
  CloseWrittenFile(file, name.c_str());
  EXPECT_EQ(ReadFileBytes(name), "xyz");
  EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"new.cb"});
}

TEST_F(Opening, OnlyOverwriteOneReplacesAnExistingFile) {
  struct Case {
    int overwrite;
    bool replaced;
  };
  for (Case c : {Case{1, true}, Case{0, false}, Case{2, false}, Case{-1, false}}) {
    SCOPED_TRACE(c.overwrite);
    TempDir dir;
    const std::string name = dir.Path("out.cb");
    WriteFileBytes(name, "old");
    std::FILE *file = nullptr;
    RunResult run =
        RunCaptured([&] { file = FileOpen(name.c_str(), CreateForWriting, c.overwrite); });
    EXPECT_FALSE(run.exited);
    if (c.replaced) {
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(run.err, "");
      // The old file stays whole until the new one is complete.
      std::fputs("new", file);
      std::fflush(file);
      EXPECT_EQ(ReadFileBytes(name), "old");
      CloseWrittenFile(file, name.c_str());
      EXPECT_EQ(ReadFileBytes(name), "new");
      EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"out.cb"});
    } else {
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(run.err, "ERROR: File already exists: " + name + "\n");
      EXPECT_EQ(ReadFileBytes(name), "old");
      run = RunCaptured([&] { (void)OpenFile(name.c_str(), CreateForWriting, c.overwrite); });
      EXPECT_TRUE(run.exited);
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.err, "ERROR: File already exists: " + name + "\n");
      EXPECT_EQ(ReadFileBytes(name), "old");
    }
  }
}

// A file that exists but this user may not read counts as absent for the
// existence rule; without overwrite it is still never replaced: the opening
// fails as it always did and the file stays. As root, the check runs under
// another filesystem user, whose rights root's own do not override.
TEST_F(Opening, AnUnreadableFileIsNotReplacedWithoutOverwrite) {
  TempDir dir;
  const std::string name = dir.Path("out.cb");
  WriteFileBytes(name, "old");
  ASSERT_EQ(chmod(name.c_str(), 0200), 0);
  const bool root = geteuid() == 0;
  ASSERT_EQ(chmod(dir.path().c_str(), root ? 0777 : 0700), 0);
  constexpr uid_t Nobody = 65534;
  // setfsuid answers with the user before; -1 changes nothing.
  const auto asUser = [&] {
    return !root || (setfsuid(Nobody), setfsuid(-1) == static_cast<int>(Nobody));
  };
  const auto asSelf = [&] {
    if (root) setfsuid(0);
  };
  std::FILE *file = nullptr;
  bool exists = true, switched = false;
  const RunResult run = RunCaptured([&] {
    switched = asUser();
    exists = ExistFile(name.c_str()) != 0;
    if (switched && !exists) file = FileOpen(name.c_str(), CreateForWriting, 0);
    asSelf();
  });
  if (!switched) GTEST_SKIP() << "no other filesystem user here";
  if (exists) GTEST_SKIP() << "the file reads here";
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(file, nullptr);
  if (file != nullptr) CloseWrittenFile(file, name.c_str());
  EXPECT_EQ(run.err, "ERROR: Couldn't open the file: " + name + "\n");
  ASSERT_EQ(chmod(name.c_str(), 0600), 0);
  EXPECT_EQ(ReadFileBytes(name), "old");
  EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"out.cb"});
}

// Each failure: the exact text, null from FileOpen, status 255 from OpenFile.
TEST_F(Opening, FailuresReportTheNameAsGiven) {
  TempDir dir;
  const std::string missing = dir.Path("missing.ts");
  const std::string unreachable = dir.Path("no/such/dir/out.cb");
  struct Case {
    std::string name;
    int mode;
    std::string err;
  };
  // The invalid modes use a missing file, yet the message names the mode and not the file. Those
  // two messages have no newline at the end.
  const Case cases[] = {
      {missing, OpenForReading, "ERROR: Cannot find the file: " + missing + "\n"},
      {unreachable, CreateForWriting, "ERROR: Couldn't open the file: " + unreachable + "\n"},
      {missing, 2, "ERROR: Invalid file mode:2"},
      {missing, -1, "ERROR: Invalid file mode:-1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    // Starts as a non-null dummy that is never used as a stream, so that null afterwards must have
    // come from FileOpen.
    std::FILE *file = reinterpret_cast<std::FILE *>(1);
    // Overwrite is 1 here, so no failure can stem from protecting an existing file.
    RunResult run = RunCaptured([&] { file = FileOpen(c.name.c_str(), c.mode, 1); });
    EXPECT_FALSE(run.exited);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    run = RunCaptured([&] { (void)OpenFile(c.name.c_str(), c.mode, 1); });
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, c.err);
  }
  // None of the failed calls, including those with an invalid mode, may have created the file.
  EXPECT_EQ(ExistFile(missing.c_str()), 0);
}

// A directory opens on this system, but no read of it works: the opening
// says what it is, and the look at a first line gets nothing.
TEST_F(Opening, ReadingADirectoryIsRefusedByName) {
  TempDir dir;
  const std::string name = dir.Path("sets.d");
  ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
  std::FILE *file = reinterpret_cast<std::FILE *>(1);
  RunResult run = RunCaptured([&] { file = FileOpen(name.c_str(), OpenForReading, 0); });
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(run.err, "ERROR: " + name + " is a directory\n");
  run = RunCaptured([&] { (void)OpenFile(name.c_str(), OpenForReading, 0); });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: " + name + " is a directory\n");
  run = RunCaptured([&] { file = OpenForLook(name.c_str()); });
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(run.err, "");
}

// Every compressed format by its first bytes gets one note, and near misses
// none; the stream gives every byte from its start either way.
struct MagicCase {
  std::string bytes;
  std::string format;   // "" when no note is due
  std::string command;  // what the note suggests for a file
};

const MagicCase MagicCases[] = {
    {std::string("\x1f\x8b\x08\x00rest", 8), "gzip", "gunzip -k"},
    {std::string("\xfd"
                 "7zXZ\x00\x00\x04",
                 8),
     "xz", "unxz -k"},
    {std::string("\x28\xb5\x2f\xfd\x24", 5), "zstd", "unzstd"},
    {"BZh91AY&SY", "bzip2", "bunzip2 -k"},
    {"\x1f", "", ""},
    {std::string("\xfd"
                 "7zXZ!",
                 6),
     "", ""},
    {"BZh", "", ""},
    {"BZhx training set", "", ""},
    {"VQ TRAINING SET 2.0\n", "", ""},
    {"", "", ""},
};

TEST_F(Opening, CompressedFilesAreNotedAndReadFromTheirStart) {
  TempDir dir;
  const std::string name = dir.Path("set.ts.x");
  for (const MagicCase &c : MagicCases) {
    SCOPED_TRACE(c.bytes);
    WriteFileBytes(name, c.bytes);
    std::FILE *file = nullptr;
    RunResult run = RunCaptured([&] { file = FileOpen(name.c_str(), OpenForReading, 0); });
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(run.err, c.format.empty() ? ""
                                        : "NOTE: " + name + " is " + c.format +
                                              "-compressed; decompress it first (" + c.command +
                                              " " + name + ").\n");
    std::string read;
    for (int ch; (ch = std::getc(file)) != EOF;) read.push_back(static_cast<char>(ch));
    EXPECT_EQ(read, c.bytes);
    CloseFile(file);
    run = RunCaptured([&] { file = OpenForLook(name.c_str()); });
    EXPECT_EQ(run.err, "");
    CloseFile(file);
  }
}

// A pipe is read once: the bytes looked at are put back, and the note names
// no file to give the command.
TEST_F(Opening, APipeIsLookedAtWithoutLosingItsFirstBytes) {
  for (const MagicCase &c : MagicCases) {
    SCOPED_TRACE(c.bytes);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    close(ends[1]);
    std::FILE *file = fdopen(ends[0], "rb");
    ASSERT_NE(file, nullptr);
    bool restored = false;
    RunResult run = RunCaptured([&] { restored = NoteCompressedStream(file, "the pipe"); });
    EXPECT_TRUE(restored);
    std::string tool = c.command.substr(0, c.command.find(' '));
    EXPECT_EQ(run.err, c.format.empty()
                           ? ""
                           : "NOTE: the pipe is " + c.format +
                                 "-compressed; decompress it first (" + tool + " -c).\n");
    std::string read;
    for (int ch; (ch = std::getc(file)) != EOF;) read.push_back(static_cast<char>(ch));
    EXPECT_EQ(read, c.bytes);
    CloseFile(file);
  }
}

// An empty directory would go with remove(); it must survive the overwrite.
TEST_F(Opening, OverwriteNeverRemovesADirectory) {
  TempDir dir;
  const std::string name = dir.Path("empty");
  ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
  // Where a directory cannot be opened for reading, ExistFile does not report it as existing, and
  // there would be nothing to overwrite.
  if (ExistFile(name.c_str()) == 0) GTEST_SKIP() << "directories do not open for reading here";
  std::FILE *file = nullptr;
  RunResult run = RunCaptured([&] { file = FileOpen(name.c_str(), CreateForWriting, 1); });
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(run.err, "ERROR: Couldn't open the file: " + name + "\n");
  EXPECT_TRUE(IsDirectory(name));
}

TEST_F(Opening, OverwriteWritesIntoAFifoWithoutDeletingIt) {
  TempDir dir;
  const std::string name = dir.Path("fifo");
  ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
  // Holding both ends keeps the opens for reading and writing from blocking.
  int peer = open(name.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(peer, 0);
  std::FILE *file = FileOpen(name.c_str(), CreateForWriting, 1);
  ASSERT_NE(file, nullptr);
  std::fputs("ok", file);
  std::fflush(file);
  CloseWrittenFile(file, name.c_str());
  char got[3] = {};
  EXPECT_EQ(read(peer, got, 2), 2);
  EXPECT_STREQ(got, "ok");
  close(peer);
  struct stat status {};
  ASSERT_EQ(stat(name.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

TEST_F(Opening, CloseWrittenFileIsSilentAfterGoodWrites) {
  TempDir dir;
  const std::string name = dir.Path("good");
  std::FILE *file = OpenFile(name.c_str(), CreateForWriting, 0);
  std::fputs("data", file);
  // CloseWrittenFile takes over the stream, so the test does not close it again.
  RunResult run = RunCaptured([&] { CloseWrittenFile(file, name.c_str()); });
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadFileBytes(name), "data");
}

// A write the stream refused, and one the device refuses at the flush.
TEST_F(Opening, CloseWrittenFileEndsTheProcessOnAFailedWrite) {
  TempDir dir;
  const std::string name = dir.Path("readonly");
  WriteFileBytes(name, "x");
  std::FILE *file = std::fopen(name.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // The stream is open for reading only, so this fails at once and sets its error flag. Nothing is
  // buffered, and closing alone would not show the failure.
  std::putc('y', file);
  RunResult run = RunCaptured([&] { CloseWrittenFile(file, name.c_str()); });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: Couldn't write the file: " + name + "\n");

  file = std::fopen("/dev/full", "wb");
  if (file == nullptr) GTEST_SKIP() << "no /dev/full";
  // This one succeeds, as the byte only reaches the buffer; the device reports that it is full
  // when the buffer is flushed.
  std::putc('y', file);
  run = RunCaptured([&] { CloseWrittenFile(file, "/dev/full"); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: Couldn't write the file: /dev/full\n");
}

// A write that fails part way (the disk full) and a run that ends while
// the file is written: no fragment under the name, no temporary, and the
// file it was to replace intact.
TEST_F(Opening, AFailedOrAbandonedWriteLeavesNoFragment) {
  const std::string big(100000, 'n');
  for (bool existing : {false, true}) {
    for (bool abandoned : {false, true}) {
      SCOPED_TRACE(std::to_string(existing) + std::to_string(abandoned));
      TempDir dir;
      const std::string name = dir.Path("out.ts");
      if (existing) WriteFileBytes(name, "old");
      std::FILE *file = OpenFile(name.c_str(), CreateForWriting, 1);
      RunResult run;
      if (abandoned) {
        std::fputs(big.c_str(), file);
        run = RunCaptured([&] { Fatal("ERROR: stopped\n"); });
        CloseOpenedFiles();
      } else {
        const FileSizeLimit limit(4096);
        std::fputs(big.c_str(), file);
        run = RunCaptured([&] { CloseWrittenFile(file, name.c_str()); });
      }
      EXPECT_TRUE(run.exited);
      EXPECT_EQ(run.status, 255);
      if (!abandoned) {
        EXPECT_EQ(run.err, "ERROR: Couldn't write the file: " + name + "\n");
      }
      EXPECT_EQ(FolderNames(dir),
                existing ? std::vector<std::string>{"out.ts"} : std::vector<std::string>{});
      if (existing) {
        EXPECT_EQ(ReadFileBytes(name), "old");
      }
    }
  }
}

// The new file gets the permissions any new file gets, not a temporary's.
TEST_F(Opening, ANewFileHasTheModeOfAnyNewFile) {
  TempDir dir;
  const std::string name = dir.Path("mode.cb");
  const mode_t mask = umask(022);
  std::FILE *file = OpenFile(name.c_str(), CreateForWriting, 0);
  CloseWrittenFile(file, name.c_str());
  umask(mask);
  struct stat status {};
  ASSERT_EQ(stat(name.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}

// The in-place open: what is written shows under the name before the close,
// and an existing file goes only with overwrite 1.
TEST_F(Opening, InPlaceFilesShowTheirBytesAtOnce) {
  TempDir dir;
  const std::string name = dir.Path("lines");
  WriteFileBytes(name, "old");
  RunResult run = RunCaptured([&] { (void)OpenFileInPlace(name.c_str(), 0); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: File already exists: " + name + "\n");
  std::FILE *file = OpenFileInPlace(name.c_str(), 1);
  std::fputs("1.0\n", file);
  std::fflush(file);
  EXPECT_EQ(ReadFileBytes(name), "1.0\n");
  CloseWrittenFile(file, name.c_str());
  EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"lines"});
}

}  // namespace
