// vqtool swap stopped from outside: Escape on a terminal and stop signals
// end a run mid-way with the best codebook so far written and read back with
// the error printed last, the status 0 after Escape and 128 + the signal
// after a signal; on a terminal the progress display shows while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "capture.h"
#include "process.h"
#include "terminal_run.h"
#include "test_files.h"

namespace {

using namespace std::chrono_literals;

class SwapStops : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string set = std::string(TARVEN_SOURCE_DIR) + "/data/camera.ts";
  std::string start;

  void SetUp() override {
    start = dir.Path("start.cb");
    ProcessOptions seeded;
    seeded.environment = {"TARVEN_SEED=3"};
    ProcessResult made = RunProcess(VQTOOL_BINARY, {"kmeanspp", set, "64", start}, seeded);
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // The last "Error = " line of the output is the written codebook's error.
  void ExpectWrittenWithTheLastError(const std::string &out) {
    const size_t at = out.rfind("Error = ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string printed = out.substr(at + 8, out.find('\n', at) - at - 8);
    ProcessResult error = RunProcess(VQTOOL_BINARY, {"error", set, dir.Path("best.cb")});
    EXPECT_EQ(error.out, printed + "\n");
  }
};

TEST_F(SwapStops, ASignalWritesTheBestSoFar) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string out = dir.Path("out");
    const std::string best = dir.Path("best.cb");
    unlink(best.c_str());
    unlink(out.c_str());
    pid_t child = fork();
    if (child == 0) {
      const int lines = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(lines, 1);
      execl(VQTOOL_BINARY, VQTOOL_BINARY, "swap", "--seconds=100", set.c_str(), start.c_str(),
            best.c_str(), nullptr);
      _exit(127);
    }
    // The first gain comes within the first few trials.
    for (int i = 0; i < 2000 && ReadFileBytes(out).find('\n') == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    kill(child, signal);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << signal;
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    const std::string written = ReadFileBytes(out);
    EXPECT_NE(written.find("\nTrials = "), std::string::npos) << written;
    ExpectWrittenWithTheLastError(written);
  }
}

// The signal mask of thread task of process pid, from its status file.
unsigned long long BlockedSignals(pid_t pid, const std::string &task) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + task + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

// The swap's worker threads never take a stop signal: the handler then runs
// on the thread that writes the codebook, whose temporary file it removes,
// and that thread holds the signals while the temporary is being made.
TEST_F(SwapStops, StopSignalsReachOnlyTheWritingThread) {
  const std::string out = dir.Path("out");
  const pid_t child = fork();
  if (child == 0) {
    const int lines = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(lines, 1);
    setenv("TARVEN_THREADS", "4", 1);
    execl(VQTOOL_BINARY, VQTOOL_BINARY, "swap", "--seconds=100", set.c_str(), start.c_str(),
          dir.Path("best.cb").c_str(), nullptr);
    _exit(127);
  }
  // The workers are there once the first gain is printed.
  for (int i = 0; i < 2000 && ReadFileBytes(out).find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  int workers = 0;
  const unsigned long long stops =
      1ull << (SIGINT - 1) | 1ull << (SIGTERM - 1) | 1ull << (SIGHUP - 1);
  if (DIR *tasks = opendir(("/proc/" + std::to_string(child) + "/task").c_str())) {
    while (const dirent *entry = readdir(tasks)) {
      const std::string task = entry->d_name;
      if (task == "." || task == ".." || task == std::to_string(child)) continue;
      ++workers;
      EXPECT_EQ(BlockedSignals(child, task) & stops, stops) << "thread " << task;
    }
    closedir(tasks);
  }
  EXPECT_GT(workers, 0);
  kill(child, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ADD_FAILURE() << "the run did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM);
  ExpectWrittenWithTheLastError(ReadFileBytes(out));
}

TEST_F(SwapStops, EscapeOnATerminalEndsTheRunAfterTheDisplay) {
  TerminalOptions options;
  options.program = VQTOOL_BINARY;
  TerminalRun run({"swap", "--seconds=100", set, start, dir.Path("best.cb")}, options);
  ASSERT_TRUE(run.WaitFor(" since gain, Esc stops"));
  ASSERT_EQ(write(run.master, "\033", 1), 1);
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_NE(run.screen.find("Trials = "), std::string::npos);
  Screen screen;
  screen.Put(run.screen);
  std::string text;
  for (const std::string &line : screen.Text()) text += line + "\n";
  // The display is gone: only the lines of the run stay on the screen.
  EXPECT_EQ(text.find("Esc stops"), std::string::npos) << text;
  ExpectWrittenWithTheLastError(text);
}

}  // namespace
