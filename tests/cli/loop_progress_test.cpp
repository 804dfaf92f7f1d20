// The progress display of a loop whose lines go to a file, seen through a
// pseudo-terminal: shown while the run goes on, redrawn a few times a second
// at most, taken away before the time line and on every way out; never
// written when standard error is not a terminal.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "process.h"
#include "terminal_run.h"

namespace {

using namespace std::chrono_literals;

const std::string Camera = std::string(TARVEN_SOURCE_DIR) + "/data/camera.ts";

size_t Count(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

// The tool with a pseudo-terminal as its controlling terminal and standard
// input and output; standard error is the terminal too, or a pipe.
struct PtyRun : TerminalRun {
  explicit PtyRun(const std::vector<std::string> &arguments, bool errorToTerminal = true)
      : TerminalRun(arguments, Options(errorToTerminal)) {}
  static TerminalOptions Options(bool errorToTerminal) {
    TerminalOptions options;
    options.errorToTerminal = errorToTerminal;
    // The display, not the workers, is under test: one thread keeps every
    // signal and key on the loop's own thread (the threaded stops have
    // their own tests).
    options.environment = {"TARVEN_SEED", "TARVEN_THREADS=1"};
    return options;
  }
};

// The screen at the end holds one line that starts with `start`, and an
// empty one below it with the cursor.
::testing::AssertionResult OneLineThenAnEmptyOne(const std::string &bytes,
                                                 const std::string &start) {
  Screen screen;
  screen.Put(bytes);
  const std::vector<std::string> text = screen.Text();
  if (text.size() != 2 || text[0].rfind(start, 0) != 0 || !text[1].empty())
    return ::testing::AssertionFailure() << "the screen of " << ::testing::PrintToString(bytes);
  return ::testing::AssertionSuccess();
}

int LinesIn(const std::string &path) {
  const std::string text = ReadFileBytes(path);
  return static_cast<int>(Count(text, "\n"));
}

TEST(LoopProgress, ShownWhileTheRunGoesOnAndClearedBeforeTheTimeLine) {
  TempDir dir;
  PtyRun run({"-N3000", "-S16", Camera, dir.Path("lines")});
  ASSERT_EQ(run.Wait(), 0);
  EXPECT_EQ(LinesIn(dir.Path("lines")), 3000);
  // The first codebook shows at once, every later redraw a quarter second
  // after the one before.
  EXPECT_NE(run.screen.find("1/3000 done, best "), std::string::npos) << run.screen;
  const size_t redraws = Count(run.screen, ", best ");
  EXPECT_GE(redraws, 1u);
  EXPECT_LE(static_cast<double>(redraws), 1 + 4 * run.seconds + 1) << run.seconds;
  EXPECT_EQ(Count(run.screen, "Esc stops"), redraws);
  EXPECT_EQ(Count(run.screen, " % done  "), redraws);
  ASSERT_TRUE(OneLineThenAnEmptyOne(run.screen, "Time elapsed 0:00:"));
  // Every label fits the line the display blanks.
  Screen open;
  for (char c : run.screen) {
    open.Put(c);
    EXPECT_LE(open.lines.back().size(), 80u);
  }
}

TEST(LoopProgress, RunningUntilEscapeShowsTheSpinner) {
  TempDir dir;
  PtyRun run({"-S64", "-Q2", Camera, dir.Path("lines")});
  ASSERT_TRUE(run.WaitFor("1 done, best "));
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(write(run.master, "\033", 1), 1);
  ASSERT_EQ(run.Wait(), 0);
  EXPECT_NE(run.screen.find("  running "), std::string::npos);
  EXPECT_EQ(run.screen.find("% done"), std::string::npos);
  EXPECT_GE(Count(run.screen, " done, best "), 2u);
  EXPECT_EQ(Count(run.screen, " done, best "), Count(run.screen, "Esc stops"));
  ASSERT_TRUE(OneLineThenAnEmptyOne(run.screen, "Time elapsed "));
  EXPECT_GT(LinesIn(dir.Path("lines")), 0);
}

TEST(LoopProgress, TakenAwayOnASignalAndBeforeAnError) {
  TempDir dir;
  for (int signal : {SIGTERM, SIGINT}) {
    PtyRun run({"-S64", Camera, dir.Path("lines" + std::to_string(signal))});
    ASSERT_TRUE(run.WaitFor("Esc stops"));
    kill(run.child, signal);
    EXPECT_EQ(run.Wait(), 128 + signal);
    ASSERT_TRUE(OneLineThenAnEmptyOne(run.screen, "Time elapsed ")) << signal;
  }
  // A second signal at once is part of the same stop: the run ends cleanly
  // and the line is blanked.
  {
    PtyRun run({"-S4000", "-N0", Camera, dir.Path("twice")});
    ASSERT_TRUE(run.WaitFor("Esc stops"));
    kill(run.child, SIGINT);
    kill(run.child, SIGINT);
    const int status = run.Wait();
    EXPECT_TRUE(status == 130) << status;
    Screen screen;
    screen.Put(run.screen);
    EXPECT_EQ(screen.Text().back(), "") << run.screen;
  }
  // A write error ends the run: its message starts on a clean line.
  {
    PtyRun run({"-S16", "-O", Camera, "/dev/full"});
    EXPECT_EQ(run.Wait(), 255);
    Screen screen;
    screen.Put(run.screen);
    const std::vector<std::string> text = screen.Text();
    ASSERT_EQ(text.size(), 2u) << run.screen;
    EXPECT_EQ(text[0], "ERROR: Couldn't write the file: /dev/full");
    EXPECT_EQ(text[1], "");
  }
}

TEST(LoopProgress, NeverWhenTheLinesGoToStandardOutputOrTheRunIsQuiet) {
  TempDir dir;
  {
    PtyRun run({"-N200", "-S16", "-Q2", Camera});
    ASSERT_EQ(run.Wait(), 0);
    EXPECT_EQ(run.screen.find("Esc stops"), std::string::npos);
    EXPECT_EQ(Count(run.screen, "\r\n"), 201u);  // the lines and the time line only
  }
  {
    // A file that is the terminal itself is no file for the display.
    PtyRun run({"-N200", "-S16", "-O", "-Q2", Camera, "/dev/tty"});
    ASSERT_EQ(run.Wait(), 0);
    EXPECT_EQ(run.screen.find("Esc stops"), std::string::npos);
    EXPECT_EQ(Count(run.screen, "\r\n"), 201u);
  }
  for (const char *quiet : {"-Q0", "-Q1"}) {
    PtyRun run({"-N200", "-S16", "-O", quiet, Camera, dir.Path("lines")});
    ASSERT_EQ(run.Wait(), 0);
    EXPECT_EQ(run.screen.find("Esc stops"), std::string::npos) << quiet;
  }
  {
    PtyRun run({"-N200", "-S16", "-Q3", Camera, dir.Path("lines3")});
    ASSERT_EQ(run.Wait(), 0);
    EXPECT_NE(run.screen.find("Esc stops"), std::string::npos);
  }
}

// Standard error a pipe or a file, the terminal still on standard input and
// output: not one byte of the display.
TEST(LoopProgress, NeverWrittenWhenStandardErrorIsNotATerminal) {
  TempDir dir;
  {
    PtyRun run({"-N1000", "-S16", Camera, dir.Path("lines")}, false);
    ASSERT_EQ(run.Wait(), 0) << run.err << run.screen;
    EXPECT_EQ(run.err, "");
    Screen screen;
    screen.Put(run.screen);
    EXPECT_EQ(screen.Text()[0].rfind("Time elapsed ", 0), 0u) << run.screen;
    EXPECT_EQ(run.screen.find("Esc stops"), std::string::npos);
  }
  ProcessOptions options;
  options.environment = {"TARVEN_SEED"};
  const ProcessResult run = RunTarven({"-N500", "-S16", Camera, dir.Path("piped")}, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(LinesIn(dir.Path("piped")), 500);
  // Standard error a file.
  const ProcessResult filed =
      RunProcess("/bin/sh", {"-c", "\"$0\" -N500 -S16 -Q2 \"$1\" \"$2\" 2> \"$3\"", TarvenBinary(),
                             Camera, dir.Path("filed2"), dir.Path("err.txt")});
  EXPECT_EQ(filed.status, 0);
  EXPECT_EQ(ReadFileBytes(dir.Path("err.txt")), "");
  EXPECT_EQ(LinesIn(dir.Path("filed2")), 500);
}

// A run in a background group of the terminal's session writes nothing of
// the display (and is not stopped for writing to the terminal).
TEST(LoopProgress, NeverFromTheBackground) {
  TempDir dir;
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios settings{};
  tcgetattr(slave, &settings);
  settings.c_lflag |= TOSTOP;  // a background write would stop the job
  tcsetattr(slave, TCSANOW, &settings);
  const std::string lines = dir.Path("background");
  ASSERT_EQ(RunInTheBackground(slave, {"-S16", "-N1000", Camera, lines}, true), 0);
  EXPECT_EQ(LinesIn(lines), 1000);
  fcntl(master, F_SETFL, O_NONBLOCK);
  char chunk[4096];
  EXPECT_LE(read(master, chunk, sizeof chunk), 0);
  close(master);
  close(slave);
}

}  // namespace
