// Tests of the message flows, fatal messages and exit requests.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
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

// Runs body in a child process and returns its exit status (or 200 + the
// signal that ended it), so that the console's once-per-process set-up starts
// fresh for every test.
int InChild(const std::function<int()> &body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// Keys only from the console: a pipe on standard input is never read, not
// even an Escape waiting in it, and every call answers 0 at once.
TEST(Messages, APipeOnStandardInputIsNeverRead) {
  const int status = InChild([] {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    if (write(fds[1], "a\033b", 3) != 3) return 2;
    for (int i = 0; i < 5; ++i)
      if (ExitRequested() != 0) return 3;
    close(fds[1]);
    char rest[4] = {};
    if (read(STDIN_FILENO, rest, sizeof rest) != 3 || std::string(rest) != "a\033b") return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Keys at the console (a pseudo-terminal that is the controlling terminal of
// a session of its own): each call takes at most one byte, Escape is 27,
// other keys count as none, and the settings come back.
TEST(Messages, KeysFromATerminal) {
  const int status = InChild([] {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 1;
    setsid();
    if (ioctl(slave, TIOCSCTTY, 0) != 0) return 2;
    termios before{};
    tcgetattr(slave, &before);
    dup2(slave, STDIN_FILENO);
    if (ExitRequested() != 0) return 3;  // nothing waiting yet
    termios during{};
    tcgetattr(slave, &during);
    if ((during.c_lflag & (ICANON | ECHO)) != 0) return 4;
    if (write(master, "a\033", 2) != 2) return 5;
    usleep(100000);  // the bytes reach the slave side
    if (ExitRequested() != 0) return 6;
    if (ExitRequested() != 1) return 7;
    if (ExitRequested() != 0) return 8;
    RestoreConsole();
    termios after{};
    tcgetattr(slave, &after);
    if ((after.c_lflag & (ICANON | ECHO)) != (before.c_lflag & (ICANON | ECHO))) return 9;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
