// The tool under a real pseudo-terminal and under signals: Escape stops the
// loop, the terminal's settings come back on every way out, and an interrupt
// leaves every line of the output complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "process.h"
#include "terminal_run.h"
#include "test_files.h"

namespace {

using namespace std::chrono_literals;

bool SameSettings(const termios &a, const termios &b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Waits until the file holds at least one full line.
bool WaitForLines(const std::string &path) {
  for (int i = 0; i < 1000; ++i) {
    if (ReadFileBytes(path).find('\n') != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool AllLinesComplete(const std::string &text) {
  if (text.empty() || text.back() != '\n') return false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (text.compare(start, end - start, "0.000000") != 0) return false;
    start = end + 1;
  }
  return true;
}

class Terminal : public ::testing::Test {
 protected:
  TempDir dir;
  std::string set;
  void SetUp() override {
    TrainingSetLayout layout;
    layout.blockSizeX = 2;
    layout.vectors = {{{0, 0}, 1, ""}, {{9, 3}, 2, ""}};
    set = dir.Path("two.ts");
    WriteFileBytes(set, TrainingSetBytes(layout));
  }
};

TEST_F(Terminal, EscapeStopsTheLoopAndTheSettingsComeBack) {
  TerminalRun run({"-S2", "-Q0", set, dir.Path("lines")});
  ASSERT_TRUE(WaitForLines(dir.Path("lines")));
  termios during;
  ASSERT_EQ(tcgetattr(run.slave, &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << "keys are read raw while polled";
  ASSERT_EQ(write(run.master, "x\033", 2), 2);
  EXPECT_EQ(run.Wait(), 0);
  termios after;
  ASSERT_EQ(tcgetattr(run.slave, &after), 0);
  EXPECT_TRUE(SameSettings(run.initial, after));
  EXPECT_TRUE(AllLinesComplete(ReadFileBytes(dir.Path("lines"))));
  EXPECT_EQ(run.screen, "") << "neither the keys nor anything else is echoed";
}

// With workers drawing ahead, Escape still ends the run after the line of
// the codebook in hand: the lines written are the first lines of the
// single-threaded run under the same seed.
TEST_F(Terminal, EscapeEndsAThreadedRunAfterTheLinesOfTheSingleRun) {
  const std::string camera = std::string(TARVEN_SOURCE_DIR) + "/data/camera.ts";
  const std::string lines = dir.Path("lines");
  TerminalOptions threaded;
  threaded.environment = {"TARVEN_SEED=5", "TARVEN_THREADS=8"};
  // Small codebooks: the lines reach the file a buffer at a time, and the
  // first buffer must come soon even under a sanitizer on two cores.
  TerminalRun run({"-S16", "-Q0", camera, lines}, threaded);
  ASSERT_TRUE(WaitForLines(lines));
  ASSERT_EQ(write(run.master, "\033", 1), 1);
  EXPECT_EQ(run.Wait(), 0);
  const std::string written = ReadFileBytes(lines);
  const auto count = std::count(written.begin(), written.end(), '\n');
  ProcessOptions single;
  single.environment = {"TARVEN_SEED=5", "TARVEN_THREADS=1"};
  EXPECT_EQ(RunTarven({"-S16", "-Q0", "-N" + std::to_string(count), camera}, single).out, written);
}

TEST_F(Terminal, InterruptsEndTheRunCleanly) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    std::string lines = dir.Path("lines" + std::to_string(signal));
    TerminalRun run({"-S2", "-Q0", set, lines});
    ASSERT_TRUE(WaitForLines(lines));
    kill(run.child, signal);
    EXPECT_EQ(run.Wait(), 128 + signal);
    termios after;
    ASSERT_EQ(tcgetattr(run.slave, &after), 0);
    EXPECT_TRUE(SameSettings(run.initial, after)) << signal;
    EXPECT_TRUE(AllLinesComplete(ReadFileBytes(lines))) << signal;
  }
}

TEST_F(Terminal, AFatalErrorRestoresTheSettings) {
  TerminalRun run({"-S2", "-Q0", "-O", set, "/dev/full"});
  EXPECT_EQ(run.Wait(), 255);
  termios after;
  ASSERT_EQ(tcgetattr(run.slave, &after), 0);
  EXPECT_TRUE(SameSettings(run.initial, after));
  EXPECT_NE(run.screen.find("ERROR: Couldn't write the file: /dev/full"), std::string::npos);
}

// Without a terminal, SIGINT into a run writing a file still ends it after a
// complete line, with every line there.
TEST_F(Terminal, InterruptWithoutATerminal) {
  std::string lines = dir.Path("piped");
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    std::string program = TarvenBinary();
    execl(program.c_str(), program.c_str(), "-S2", "-Q0", set.c_str(), lines.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_TRUE(WaitForLines(lines));
  kill(child, SIGINT);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_TRUE(AllLinesComplete(ReadFileBytes(lines)));
}

}  // namespace

namespace {

// A run in a background process group of the terminal's session reads no
// keys and leaves the terminal alone instead of being stopped by it.
TEST_F(Terminal, ABackgroundRunLeavesTheTerminalAlone) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios initial;
  ASSERT_EQ(tcgetattr(slave, &initial), 0);
  std::string lines = dir.Path("background");
  ASSERT_EQ(RunInTheBackground(slave, {"-S2", "-N3", "-Q0", set, lines}), 0);
  EXPECT_EQ(ReadFileBytes(lines), "0.000000\n0.000000\n0.000000\n");
  termios after;
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_TRUE(SameSettings(initial, after));
  close(master);
  close(slave);
}

}  // namespace
