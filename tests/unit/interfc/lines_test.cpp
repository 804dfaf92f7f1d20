// Tests of the kept lines: whole lines only, in the order given, and a line
// that a full disk cut taken back.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "capture.h"
#include "interfc.h"

namespace {

std::string Line(int k) { return std::to_string(k) + ".123456\n"; }

// Lines far beyond the buffer go out whole and in order; nothing goes out
// before the buffer fills or FlushLines is called.
TEST(KeptLines, WholeLinesInOrder) {
  TempDir dir;
  const std::string name = dir.Path("lines");
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  OpenLineOutput(fd);
  std::string expected;
  ASSERT_EQ(PutLines(Line(0).c_str()), 0);
  EXPECT_EQ(ReadFileBytes(name), "");
  expected += Line(0);
  for (int k = 1; k < 3000; ++k) {
    ASSERT_EQ(PutLines(Line(k).c_str()), 0);
    expected += Line(k);
    const std::string written = ReadFileBytes(name);
    ASSERT_TRUE(written.empty() || written.back() == '\n') << k;
    ASSERT_EQ(expected.compare(0, written.size(), written), 0) << k;
  }
  ASSERT_EQ(FlushLines(), 0);
  EXPECT_EQ(ReadFileBytes(name), expected);
  CloseLineOutput();
  close(fd);
}

// A disk that fills up in the middle of a line: the write fails and the
// file ends after the last whole line.
TEST(KeptLines, ALineCutByAFullDiskIsTakenBack) {
  TempDir dir;
  const std::string name = dir.Path("lines");
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
  rlimit low = saved;
  low.rlim_cur = 1000;  // inside the 91st line of 11 bytes
  setrlimit(RLIMIT_FSIZE, &low);
  OpenLineOutput(fd);
  int result = 0;
  for (int k = 100; k < 1000 && result == 0; ++k) result = PutLines(Line(k).c_str());
  if (result == 0) result = FlushLines();
  CloseLineOutput();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  close(fd);
  EXPECT_EQ(result, -1);
  const std::string written = ReadFileBytes(name);
  EXPECT_EQ(written.size(), 990u);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '\n');
}

}  // namespace
