// Stops at random moments and writes that fail: tarven and vqtool are
// stopped by one or two signals (the second also to the process group, as
// GNU timeout sends it) at random moments, many times, and every line they
// wrote must be whole and of the same run, every file absent, the old one or
// whole; a write that fails leaves no fragment and the old file intact.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

const std::string Camera = std::string(TARVEN_SOURCE_DIR) + "/data/camera.ts";
const std::string CameraImage = std::string(TARVEN_SOURCE_DIR) + "/data/camera.pgm";
const std::string Vqtool = VQTOOL_BINARY;

struct Stop {
  int signal;
  int count;      // signals sent: 1 or 2
  bool group;     // the second one goes to the whole process group
  int gapMicros;  // between the two
};

// Each run takes the next of these, at a random moment.
const Stop StopPlans[] = {
    {SIGINT, 1, false, 0},    {SIGTERM, 1, false, 0},    {SIGHUP, 1, false, 0},
    {SIGTERM, 2, true, 0},    {SIGINT, 2, true, 0},      {SIGHUP, 2, false, 0},
    {SIGINT, 2, false, 3000}, {SIGTERM, 2, true, 20000},
};
constexpr int StopCount = static_cast<int>(sizeof StopPlans / sizeof StopPlans[0]);

struct Ending {
  bool exited = false;  // else killed by a signal
  int code = -1;        // the exit status or the signal
};

// The program in a process group of its own with the stop signals at their
// defaults, standard input /dev/null, standard output into outPath (or the
// descriptor outFd when it is not -1), standard error discarded.
pid_t Start(const std::string &program, const std::vector<std::string> &arguments,
            const std::vector<std::string> &environment, const std::string &outPath,
            int outFd = -1) {
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(signal, SIG_DFL);
    const int in = open("/dev/null", O_RDONLY);
    const int out = outFd >= 0 ? outFd : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    ExecChild(program, arguments, environment);
  }
  setpgid(child, child);
  return child;
}

void Send(pid_t child, const Stop &stop) {
  kill(child, stop.signal);
  if (stop.count < 2) return;
  if (stop.gapMicros > 0) std::this_thread::sleep_for(std::chrono::microseconds(stop.gapMicros));
  kill(stop.group ? -child : child, stop.signal);
}

// Waits at most 20 seconds; a run still going then is a hang.
Ending Wait(pid_t child) {
  Ending ending;
  int status = 0;
  for (int i = 0; i < 4000; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) {
      ending.exited = WIFEXITED(status);
      ending.code = ending.exited ? WEXITSTATUS(status) : WTERMSIG(status);
      return ending;
    }
    std::this_thread::sleep_for(5ms);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  ADD_FAILURE() << "the run did not end";
  return ending;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // cut: no line end
      break;
    }
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

bool IsTimeLine(const std::string &line) {
  unsigned hours = 0, minutes = 0, seconds = 0;
  char end = 0;
  return std::sscanf(line.c_str(), "Time elapsed %u:%2u:%2u%c", &hours, &minutes, &seconds, &end) ==
             4 &&
         end == '\n' && line.size() == line.find(':') + 7;
}

// The seeded run's first lines, as many as asked for, on one thread.
class Reference {
 public:
  explicit Reference(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}
  const std::vector<std::string> &AtLeast(size_t count) {
    if (lines_.size() >= count) return lines_;
    const size_t wanted = std::max<size_t>(count, 2 * lines_.size() + 1000);
    ProcessOptions options;
    options.environment = {"TARVEN_SEED=9", "TARVEN_THREADS=1"};
    std::vector<std::string> arguments = arguments_;
    arguments.push_back("-Q0");
    arguments.push_back("-N" + std::to_string(wanted));
    lines_ = Lines(RunTarven(arguments, options).out);
    return lines_;
  }

 private:
  std::vector<std::string> arguments_;
  std::vector<std::string> lines_;
};

// The lines are whole and the first ones of the seeded run.
void ExpectLinesOfTheRun(const std::vector<std::string> &lines, Reference *reference,
                         const std::string &label) {
  const std::vector<std::string> &expected = reference->AtLeast(lines.size());
  ASSERT_LE(lines.size(), expected.size()) << label;
  for (size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(lines[i], expected[i]) << label << ", line " << i + 1;
}

class Stops : public ::testing::Test {
 protected:
  TempDir dir;   // the outputs alone
  TempDir side;  // what the runs read or print
  // Random moments; each label says which.
  std::mt19937 random{static_cast<unsigned>(std::random_device{}())};
  int Moment(int highestMicros) {
    return std::uniform_int_distribution<int>(0, highestMicros)(random);
  }
};

// The loop, its lines on standard output or into a file, on one thread or
// on all: a run a stop ended cleanly has at least one line and, on standard
// output, the time line last; a run killed (before the loop) has none cut.
TEST_F(Stops, LoopLinesAreWholeAndOfTheRun) {
  Reference reference({"-S64", Camera});
  // The moments reach past the start of the loop, however slow the build.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(RunTarven({"-S64", "-N1", "-Q0", Camera}).status, 0);
  const int startMicros = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - before)
                                               .count());
  // Fewer in the slow builds (sanitizers): each run there takes longer.
  const int runs = startMicros > 100000 ? 48 : 96;
  int clean = 0;
  for (int run = 0; run < runs; ++run) {
    const Stop &stop = StopPlans[run % StopCount];
    const bool toFile = run % 2 == 1;
    const std::string output = dir.Path("lines.txt"), out = dir.Path("out");
    WriteFileBytes(output, "old lines\n");
    // A run stopped before it opens its standard output must not show the
    // last run's.
    WriteFileBytes(out, "");
    std::vector<std::string> arguments = {"-S64", Camera};
    if (toFile) {
      arguments.push_back("-O");
      arguments.push_back(output);
    }
    const std::string threads = run % 4 < 2 ? "TARVEN_THREADS=1" : "TARVEN_THREADS";
    const int moment = Moment(2 * startMicros + 40000);
    const std::string label = "run " + std::to_string(run) + ", signal " +
                              std::to_string(stop.signal) + " x" + std::to_string(stop.count) +
                              " after " + std::to_string(moment) + " us, " + threads;
    const pid_t child = Start(TarvenBinary(), arguments, {"TARVEN_SEED=9", threads}, out);
    std::this_thread::sleep_for(std::chrono::microseconds(moment));
    Send(child, stop);
    const Ending ending = Wait(child);
    std::vector<std::string> lines = Lines(ReadFileBytes(toFile ? output : out));
    const std::vector<std::string> standardOutput = Lines(ReadFileBytes(out));
    if (ending.exited) {
      ++clean;
      EXPECT_EQ(ending.code, 128 + stop.signal) << label;
      ASSERT_FALSE(standardOutput.empty()) << label;
      EXPECT_TRUE(IsTimeLine(standardOutput.back())) << label << ": " << standardOutput.back();
      if (!toFile) {
        lines.pop_back();
      } else {
        EXPECT_EQ(standardOutput.size(), 1u) << label;
      }
      EXPECT_GE(lines.size(), 1u) << label;
    } else {
      EXPECT_EQ(ending.code, stop.signal) << label;
      if (toFile && lines == std::vector<std::string>{"old lines\n"}) lines.clear();
    }
    ExpectLinesOfTheRun(lines, &reference, label);
  }
  // Most stops come in the loop: the moments are not all before it.
  EXPECT_GT(clean, runs / 8);
}

// A run whose standard output is a pipe nobody reads: a second signal more
// than a second after the first ends it at once, and so does a stop (two
// signals at once, as from GNU timeout) that a second later still has no
// room for its lines. The run does not hang, and what reached the pipe is
// whole lines of the run.
TEST_F(Stops, AStopWithAReaderThatStoppedReadingEndsTheRun) {
  Reference reference({"-S16", Camera});
  struct Case {
    const char *threads;
    bool later;  // a second signal 1.2 s after the first, else two at once
  };
  for (const Case c : {Case{"TARVEN_THREADS=1", true}, Case{"TARVEN_THREADS", true},
                       Case{"TARVEN_THREADS", false}}) {
    const char *threads = c.threads;
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child =
        Start(TarvenBinary(), {"-S16", Camera}, {"TARVEN_SEED=9", threads}, "", pipeEnds[1]);
    close(pipeEnds[1]);
    // Until the pipe (one page) is full and the run waits to write.
    const int capacity = fcntl(pipeEnds[0], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    int queued = 0;
    for (int i = 0; i < 4000 && queued < capacity - 64; ++i) {
      std::this_thread::sleep_for(5ms);
      ioctl(pipeEnds[0], FIONREAD, &queued);
    }
    ASSERT_GE(queued, capacity - 64) << threads;
    std::this_thread::sleep_for(50ms);
    kill(child, SIGTERM);
    if (c.later) {
      std::this_thread::sleep_for(1200ms);
      kill(child, SIGTERM);
    } else {
      kill(-child, SIGTERM);
    }
    const Ending ending = Wait(child);
    EXPECT_FALSE(ending.exited) << threads;
    EXPECT_EQ(ending.code, SIGTERM) << threads;
    std::string text;
    char chunk[65536];
    ssize_t got = 0;
    while ((got = read(pipeEnds[0], chunk, sizeof chunk)) > 0)
      text.append(chunk, static_cast<size_t>(got));
    close(pipeEnds[0]);
    EXPECT_GE(text.size(), static_cast<size_t>(capacity) - 64) << threads;
    ExpectLinesOfTheRun(Lines(text), &reference, threads);
  }
}

struct Writer {
  std::string label;
  std::string program;
  std::vector<std::string> arguments;  // the output is the last one
  int highestMicros;                   // the stop moments: up to this
};

std::vector<Writer> Writers(const TempDir &dir) {
  const std::string target = dir.Path("target");
  return {
      {"tarven -C",
       TarvenBinary(),
       {"-C", "-D", "-S30000", "-O", "-Q0", Camera, target + ".cb"},
       40000},
      {"from-image", Vqtool, {"from-image", "-O", CameraImage, "2", "2", target + ".ts"}, 15000},
      {"csv", Vqtool, {"csv", "-O", Camera, target + ".csv"}, 15000},
      {"to-image", Vqtool, {"to-image", "-O", Camera, target + ".png"}, 20000},
      {"best", Vqtool, {"best", "-O", Camera, "4096", "3", target + ".cb"}, 30000},
  };
}

// Each writer stopped at random moments, over an existing file and over
// none: the folder then holds the old file or the whole new one (the seeded
// run's), nothing else, never a fragment or a temporary.
TEST_F(Stops, FilesAreTheOldOneOrWhole) {
  for (const Writer &writer : Writers(dir)) {
    const std::string target = writer.arguments.back();
    const std::string name = target.substr(target.rfind('/') + 1);
    ProcessOptions options;
    options.environment = {"TARVEN_SEED=9"};
    ASSERT_EQ(RunProcess(writer.program, writer.arguments, options).status, 0) << writer.label;
    const std::string whole = ReadFileBytes(target);
    ASSERT_GT(whole.size(), 4096u) << writer.label;
    const std::string old = "an old file the run may replace\n";
    int stopped = 0;
    for (int run = 0; run < 32; ++run) {
      const Stop &stop = StopPlans[run % StopCount];
      const bool existing = run % 3 != 2;
      unlink(target.c_str());
      if (existing) WriteFileBytes(target, old);
      const int moment = Moment(writer.highestMicros);
      const std::string label = writer.label + ", run " + std::to_string(run) + ", signal " +
                                std::to_string(stop.signal) + " after " + std::to_string(moment) +
                                " us";
      const pid_t child =
          Start(writer.program, writer.arguments, {"TARVEN_SEED=9"}, side.Path("stdout"));
      std::this_thread::sleep_for(std::chrono::microseconds(moment));
      Send(child, stop);
      const Ending ending = Wait(child);
      if (ending.exited) {
        EXPECT_EQ(ending.code, 0) << label;
      } else {
        ++stopped;
        EXPECT_EQ(ending.code, stop.signal) << label;
      }
      const std::vector<std::string> names = FolderNames(dir);
      if (names.empty()) {
        EXPECT_FALSE(existing) << label << ": the old file is gone";
        EXPECT_FALSE(ending.exited) << label;
        continue;
      }
      ASSERT_EQ(names, std::vector<std::string>{name}) << label;
      const std::string bytes = ReadFileBytes(target);
      if (bytes != whole) {
        EXPECT_TRUE(existing) << label;
        EXPECT_EQ(bytes, old) << label << ": " << bytes.size() << " bytes";
        EXPECT_FALSE(ending.exited) << label;
      }
    }
    EXPECT_GT(stopped, 0) << writer.label;
    unlink(target.c_str());
  }
}

// Every writer on a disk that fills up after 2048 bytes: the message names
// the file, the status is 255, and the folder holds the old file intact or
// nothing.
TEST_F(Stops, AFailedWriteLeavesNoFragment) {
  const std::string codebook = side.Path("small.cb");
  ProcessOptions seeded;
  seeded.environment = {"TARVEN_SEED=9"};
  ASSERT_EQ(RunProcess(Vqtool, {"best", "-O", Camera, "256", "1", codebook}, seeded).status, 0);
  const std::string csv = side.Path("in.csv");
  ASSERT_EQ(RunProcess(Vqtool, {"csv", "-O", Camera, csv}).status, 0);
  std::vector<Writer> writers = Writers(dir);
  const std::string target = dir.Path("target");
  writers.push_back({"from-csv", Vqtool, {"from-csv", "-O", csv, target + ".ts"}, 0});
  writers.push_back({"to-image pgm", Vqtool, {"to-image", "-O", Camera, target + ".pgm"}, 0});
  writers.push_back({"grey", Vqtool, {"grey", "-O", CameraImage, target + ".png"}, 0});
  writers.push_back(
      {"refine", Vqtool, {"refine", "-O", "--quiet", Camera, codebook, target + ".cb"}, 0});
  writers.push_back(
      {"encode", Vqtool, {"encode", "-O", CameraImage, codebook, target + ".pgm"}, 0});
  writers.push_back({"encode --indices",
                     Vqtool,
                     {"encode", "-O", "--indices", CameraImage, codebook, target + ".txt"},
                     0});
  for (const Writer &writer : writers) {
    for (bool existing : {false, true}) {
      const std::string output = writer.arguments.back();
      const std::string label = writer.label + (existing ? " over a file" : "");
      unlink(output.c_str());
      if (existing) WriteFileBytes(output, "old");
      ProcessOptions options = seeded;
      options.fileSizeLimitBytes = 2048;
      const ProcessResult run = RunProcess(writer.program, writer.arguments, options);
      EXPECT_EQ(run.status, 255) << label;
      // The message as it always was (the PNG writer adds the library's word).
      EXPECT_EQ(run.err.rfind("ERROR: Couldn't write the file: " + output, 0), 0u) << label;
      EXPECT_EQ(run.err.back(), '\n') << label;
      if (existing) {
        EXPECT_EQ(FolderNames(dir).size(), 1u) << label;
        EXPECT_EQ(ReadFileBytes(output), "old") << label;
      } else {
        EXPECT_EQ(FolderNames(dir), std::vector<std::string>{}) << label;
      }
    }
    unlink(writer.arguments.back().c_str());
  }
}

}  // namespace
