#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "capture.h"
#include "interfc.h"

namespace {

TEST(Messages, FlowsGoWhereTheyShould) {
  RunResult run = RunCaptured([] {
    PrintMessage("module %d\n", 1);
    OpenInfoFlow(1);
    PrintMessage("module %d\n", 2);
    PrintProgramMessage("program\n");
    OpenInfoFlow(0);
    PrintMessage("module %d\n", 3);
    ErrorMessage("ERROR: Invalid file mode:%d", 2);
  });
  EXPECT_EQ(run.out, "module 1\nprogram\nmodule 3\n");
  EXPECT_EQ(run.err, "module 2\nERROR: Invalid file mode:2");
}

TEST(Messages, ReturnTheCharactersWrittenAndDoNotReformat) {
  int count = 0;
  RunResult run = RunCaptured([&] { count = PrintMessage("%s", "100%d"); });
  EXPECT_EQ(run.out, "100%d");
  EXPECT_EQ(count, 5);
}

TEST(Messages, LongTextsAreCutAtTheirBuffers) {
  const std::string longText(3000, 'x');
  int count = 0;
  RunResult run = RunCaptured([&] {
    count = PrintMessage("%s", longText.c_str());
    PrintProgramMessage("%s", longText.c_str());
    ErrorMessage("%s", longText.c_str());
  });
  EXPECT_EQ(count, 255);
  EXPECT_EQ(run.out, std::string(510, 'x'));
  EXPECT_EQ(run.err, std::string(1023, 'x'));
}

// Fatal writes what ErrorMessage writes, cut at the same length, and ends
// the run with status -1 (255 as the system reports it).
TEST(Messages, FatalWritesAsErrorMessageAndEndsTheRun) {
  RunResult run = RunCaptured([] { Fatal("ERROR: %s at %d\n", "disk", 7); });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: disk at 7\n");
  EXPECT_EQ(run.out, "");

  const std::string longText(3000, 'y');
  run = RunCaptured([&] { Fatal("%s", longText.c_str()); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, std::string(1023, 'y'));
}

TEST(Messages, ExitRequestHonoredKeepsTheLastValue) {
  EXPECT_EQ(ExitRequestHonored(), 0);
  SetExitRequestHonored(3);
  EXPECT_EQ(ExitRequestHonored(), 3);
  SetExitRequestHonored(0);
}

// Keys from a pipe: each call takes at most one byte, Escape is 27, and the
// end of input counts as no key without blocking.
TEST(Messages, KeysFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int savedInput = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  EXPECT_EQ(ExitRequested(), 0);  // nothing waiting yet
  ASSERT_EQ(write(fds[1], "a\033", 2), 2);
  close(fds[1]);
  EXPECT_EQ(ExitRequested(), 0);
  EXPECT_EQ(ExitRequested(), 1);
  EXPECT_EQ(ExitRequested(), 0);
  EXPECT_EQ(ExitRequested(), 0);
  dup2(savedInput, STDIN_FILENO);
  close(savedInput);
}

}  // namespace
