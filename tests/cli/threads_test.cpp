// The tool on any number of threads prints, writes and ends exactly as on
// one: every run here is repeated at several TARVEN_THREADS values with a
// pinned seed and compared byte for byte with the single-threaded run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "process.h"
#include "test_files.h"

namespace {

using namespace std::chrono_literals;

const std::string Camera = std::string(TARVEN_SOURCE_DIR) + "/data/camera.ts";
const std::string Camera2x2 = std::string(TARVEN_SOURCE_DIR) + "/data/camera2x2.ts";

// "" leaves TARVEN_THREADS unset: the default.
const std::vector<std::string> ThreadCounts = {"2", "3", "8", ""};

class Threads : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override { setenv("TARVEN_SEED", "4711", 1); }
  void TearDown() override {
    unsetenv("TARVEN_SEED");
    unsetenv("TARVEN_THREADS");
  }
  static void UseThreads(const std::string &threads) {
    if (threads.empty())
      unsetenv("TARVEN_THREADS");
    else
      setenv("TARVEN_THREADS", threads.c_str(), 1);
  }
  // The run at every thread count against the run on one; output is the
  // file the run writes ("" when none).
  void ExpectSameAtEveryCount(const std::vector<std::string> &arguments, const std::string &output,
                              const std::string &label, const ProcessOptions &options = {}) {
    UseThreads("1");
    unlink(output.c_str());
    const ProcessResult single = RunTarven(arguments, options);
    const std::string written = output.empty() ? "" : ReadFileBytes(output);
    for (const std::string &threads : ThreadCounts) {
      UseThreads(threads);
      unlink(output.c_str());
      const ProcessResult run = RunTarven(arguments, options);
      const std::string at = label + " at TARVEN_THREADS=" + threads;
      EXPECT_EQ(run.out, single.out) << at;
      EXPECT_EQ(run.err, single.err) << at;
      EXPECT_EQ(run.status, single.status) << at;
      if (!output.empty()) {
        EXPECT_EQ(ReadFileBytes(output), written) << at;
      }
    }
  }
};

TEST_F(Threads, LoopsAndFilesAreTheSameOnAnyNumberOfThreads) {
  const std::string lines = dir.Path("lines");
  const std::string codebook = dir.Path("one.cb");
  struct Row {
    std::vector<std::string> arguments;
    std::string output;
  };
  const std::vector<Row> rows = {
      {{"-S256", "-N40", "-Q0", Camera}, ""},
      {{"-S16", "-N100", "-D", "-Q0", Camera2x2}, ""},
      {{"-S64", "-N30", "-W", "-Q0", Camera}, ""},
      {{"-S1", "-N25", "-Q0", Camera}, ""},
      {{"-S4096", "-N3", "-Q0", Camera}, ""},
      {{"-S256", "-N30", "-Q0", "-O", Camera, lines}, lines},
      {{"-S512", "-C", "-Q0", "-O", Camera, codebook}, codebook},
      {{"-S300", "-C", "-W", "-Q0", "-O", Camera2x2, codebook}, codebook},
  };
  for (const Row &row : rows) {
    std::string label;
    for (const std::string &a : row.arguments) label += a + " ";
    ExpectSameAtEveryCount(row.arguments, row.output, label);
  }
}

// Almost all of the frequency on one vector: the second entry of a codebook
// is refused until the run gives up, after a few codebooks that made it.
// The codebooks drawn ahead for other threads must not change what is
// printed before the error, nor the error.
TEST_F(Threads, AFailingDrawEndsTheRunAfterTheSameLines) {
  TrainingSetLayout layout;
  layout.vectors = {{{7}, 4000000, ""}, {{9}, 1, ""}};
  const std::string set = dir.Path("lopsided.ts");
  WriteFileBytes(set, TrainingSetBytes(layout));
  UseThreads("1");
  const ProcessResult single = RunTarven({"-S2", "-N40", "-Q0", set});
  ASSERT_EQ(single.status, 255) << "pick a seed whose run fails part-way";
  ASSERT_NE(single.out, "") << "pick a seed whose run fails part-way";
  ExpectSameAtEveryCount({"-S2", "-N40", "-Q0", set}, "", "refused draws");
}

TEST_F(Threads, ABadCountIsRefusedBeforeTheTrainingSetIsRead) {
  for (const char *text : {"0", "1025", "x", ""}) {
    setenv("TARVEN_THREADS", text, 1);
    const ProcessResult run = RunTarven({"-N1", dir.Path("missing.ts")});
    EXPECT_EQ(run.err, std::string("ERROR: TARVEN_THREADS must be a whole number from 1 to "
                                   "1024: ") +
                           text + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 255);
  }
}

// A stop signal into a threaded run writing a file: it ends after a whole
// line, and the lines are the first ones of the single-threaded run.
TEST_F(Threads, AStopSignalEndsAfterALineOfTheSameRun) {
  for (int signal : {SIGINT, SIGTERM}) {
    const std::string lines = dir.Path("lines" + std::to_string(signal));
    UseThreads("4");
    const pid_t child = fork();
    if (child == 0) {
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      const std::string program = TarvenBinary();
      execl(program.c_str(), program.c_str(), "-S64", "-Q0", Camera.c_str(), lines.c_str(),
            nullptr);
      _exit(127);
    }
    for (int i = 0; i < 1000 && ReadFileBytes(lines).size() < 200; ++i)
      std::this_thread::sleep_for(5ms);
    kill(child, signal);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    const std::string written = ReadFileBytes(lines);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), '\n');
    UseThreads("1");
    const auto count = std::count(written.begin(), written.end(), '\n');
    ProcessOptions options;
    options.timeoutSeconds = 300;
    const ProcessResult single =
        RunTarven({"-S64", "-N" + std::to_string(count), "-Q0", Camera}, options);
    EXPECT_EQ(written, single.out) << signal;
  }
}

}  // namespace
