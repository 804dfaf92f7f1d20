// The whole-tool benchmark: for every training set and codebook size, the
// time per codebook of the prepared draw and evaluation against the plain
// generators and AverageErrorCBFastMeanError, measured side by side in the
// same run on the same codebooks (whose errors must agree exactly), then
// the tool itself run as a child process with its peak memory, and the
// scale curves. Usage: tarven-bench [--quick]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cb.h"
#include "datasets.h"
#include "fastsearch.h"
#include "memctrl.h"
#include "random.h"
#include "tarven.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

bool quick = false;

// A training set with its label. An empty file name tells ToolRuns to write the set out before the
// tool can read it.
struct Named {
  std::string name;
  Codebook set;
  std::string file;  // the file it came from, or empty
};

// Counts the different vectors with a positive frequency, which bounds the size of a codebook
// drawn without duplicates. The sort is needed because std::unique drops only neighbouring
// repeats: A, B, A counts as 2 once sorted, but would as 3 unsorted.
int Distinct(const Codebook &set) {
  std::vector<std::vector<int32_t>> v;
  const int n = VectorLength(&set);
  for (int i = 0; i < set.CodebookSize; ++i)
    if (set.Book[i].Freq > 0) v.emplace_back(set.Book[i].Vector, set.Book[i].Vector + n);
  std::sort(v.begin(), v.end());
  return static_cast<int>(std::unique(v.begin(), v.end()) - v.begin());
}

// The times are sums over all codebooks, so readers divide them by the matching count; the two
// counts usually differ.
struct Timing {
  double drawFast = 0, evalFast = 0, drawPlain = 0, evalPlain = 0;
  int fastCount = 0, plainCount = 0;
  bool same = true;
};

// Draws codebooks of size s from one seed both ways and times each part.
Timing Measure(const Codebook &set, int s, bool wholeSpace, double fastBudget, double plainBudget) {
  SetValue_(ParamSize, s);
  SetValue_(ParamWholeSpace, wholeSpace ? 1 : 0);
  SetValue_(ParamDuplicates, 0);
  Codebook codebook;
  CreateNewCodebook(&codebook, s, &set);
  PreparedDraw draw;
  PrepareDraw(&set, s, false, wholeSpace, &draw);
  PreparedTrainingSet prepared;
  SearchScratch scratch;
  PrepareTrainingSet(&set, &prepared);
  CreateSearchScratch(&prepared, s, &scratch);
  Timing t;
  std::vector<double> errors;
  // The plain pass below starts from this same seed, which makes its codebook number k the one
  // whose error is in errors[k].
  setrangen2(12345, 67890);
  const auto start = Clock::now();
  // At least three codebooks are made, however slow, so the plain pass has enough errors for its
  // minimum of two.
  while (Seconds(start, Clock::now()) < fastBudget || t.fastCount < 3) {
    const auto a = Clock::now();
    DrawCodebook(&draw, &codebook);
    // One clock reading ends the draw and starts the evaluation, so no time falls between the two
    // sums.
    const auto b = Clock::now();
    errors.push_back(PreparedMeanError(&prepared, &scratch, &codebook));
    const auto c = Clock::now();
    t.drawFast += Seconds(a, b);
    t.evalFast += Seconds(b, c);
    ++t.fastCount;
  }
  setrangen2(12345, 67890);
  const auto start2 = Clock::now();
  // Stops at the budget once two codebooks are done, and in no case goes beyond fastCount, since
  // errors holds no further entries to compare with.
  while ((Seconds(start2, Clock::now()) < plainBudget || t.plainCount < 2) &&
         t.plainCount < t.fastCount) {
    const auto a = Clock::now();
    if (wholeSpace)
      GenerateFullyRandomCodebook(&codebook);
    else
      GenerateRandomCodebook(&codebook, &set);
    const auto b = Clock::now();
    const double e = AverageErrorCBFastMeanError(&set, &codebook, nullptr, MeanError);
    const auto c = Clock::now();
    // An exact comparison: both passes are expected to give the same double for the same codebook.
    if (e != errors[t.plainCount]) t.same = false;
    t.drawPlain += Seconds(a, b);
    t.evalPlain += Seconds(b, c);
    ++t.plainCount;
  }
  FreeSearchScratch(&scratch);
  FreePreparedTrainingSet(&prepared);
  FreePreparedDraw(&draw);
  FreeCodebook(&codebook);
  return t;
}

// A high-water mark that never falls, so the figure covers everything the process has held so far,
// not its present size.
long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void Table(const std::vector<Named> &sets) {
  std::printf("Per codebook, prepared (fast) against plain (reference), same codebooks:\n");
  std::printf("%-22s %5s %6s %5s | %10s %10s %8s | %9s %9s %7s | %s\n", "training set", "n", "M",
              "S", "eval fast", "eval ref", "ratio", "draw fast", "draw ref", "ratio", "equal");
  for (const Named &named : sets) {
    // Taken once per set, as it sorts a copy of all vectors.
    const int distinct = Distinct(named.set);
    for (int s : {16, 64, 256, 1024, 4096}) {
      // A draw without duplicates cannot fill more entries than there are distinct vectors, so
      // such sizes are left out.
      if (s > distinct) continue;
      for (int whole = 0; whole < 2; ++whole) {
        // Whole-space draws are measured once per set, at S = 256.
        if (whole && s != 256) continue;
        const double plainBudget = quick ? 0.2 : 1.0;
        const Timing t = Measure(named.set, s, whole != 0, quick ? 0.1 : 0.5, plainBudget);
        // Mean milliseconds per codebook. The ratios divide plain by fast: 12 ms against 0.1 ms
        // prints as 120.0x.
        const double ef = 1e3 * t.evalFast / t.fastCount;
        const double er = 1e3 * t.evalPlain / t.plainCount;
        const double df = 1e3 * t.drawFast / t.fastCount;
        const double dr = 1e3 * t.drawPlain / t.plainCount;
        std::printf("%-22s %5d %6d %5d | %8.3fms %8.3fms %7.1fx | %7.3fms %7.3fms %6.1fx | %s%s\n",
                    (named.name + (whole ? " (-W)" : "")).c_str(), VectorLength(&named.set),
                    named.set.CodebookSize, s, ef, er, er / ef, df, dr, dr / df,
                    t.same ? "yes" : "NO", "");
        std::fflush(stdout);
      }
    }
  }
  std::printf("peak memory of this process: %ld KiB\n\n", PeakKiB());
}

// Runs the tool once per file (argv: tool, count, output, name/file pairs)
// and prints wall time per codebook and peak memory. Runs in a process of
// its own, started afresh, so that the children's peak memory is theirs and
// not the benchmark's: a forked child starts with its parent's pages.
int SpawnTools(int argc, char **argv) {
  // main passes argv + 2, so index 0 is the tool and not this program.
  const std::string tool = argv[0];
  const int count = std::atoi(argv[1]);
  const std::string out = argv[2];
  const std::string nArg = "-N" + std::to_string(count);
  // The pairs begin at index 3, and k + 1 < argc ignores a name without a file. With argc = 7 the
  // loop handles indexes 3, 4 and 5, 6.
  for (int k = 3; k + 1 < argc; k += 2) {
    const std::string name = argv[k], file = argv[k + 1];
    // Each run starts without the output of the one before.
    std::filesystem::remove(out);
    const auto a = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
      execl(tool.c_str(), tool.c_str(), "-S256", nArg.c_str(), "-Q0", file.c_str(), out.c_str(),
            static_cast<char *>(nullptr));
      // Reached only if execl fails; the status 127 then marks the row as failed.
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    // Collects the usage of this child alone, so each row shows its own peak.
    wait4(child, &status, 0, &usage);
    const double wall = Seconds(a, Clock::now());
    const long fileKiB = static_cast<long>(std::filesystem::file_size(file) / 1024);
    const long limit = 3 * fileKiB + 32 * 1024;
    std::printf("%-22s %10ld %8d %12.3f %12ld %14ld%s\n", name.c_str(), fileKiB, count,
                1e3 * wall / count, usage.ru_maxrss, limit,
                WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  (tool failed)");
  }
  return 0;
}

// The tool as a child process: wall time per codebook and peak memory.
void ToolRuns(const std::vector<Named> &sets, const std::string &tool) {
  std::printf("The tool itself (-S256, loop mode, output to a file):\n");
  std::printf("%-22s %10s %8s %12s %12s %14s\n", "training set", "file KiB", "N", "ms/codebook",
              "peak KiB", "limit KiB");
  // The rows are printed by another process on the same output, so the header has to leave this
  // buffer before that process starts.
  std::fflush(stdout);
  const std::string dir = "/tmp/tarven-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  // Becomes the argument list of the new process: the first entry is its argv[0], and --spawn
  // makes main hand the rest to SpawnTools.
  std::vector<std::string> args = {"/proc/self/exe", "--spawn", tool,
                                   std::to_string(quick ? 200 : 2000), dir + "/out.txt"};
  for (const Named &named : sets) {
    std::string file = named.file;
    if (file.empty()) {
      // The position in sets serves as the file name, so the third set becomes 2.ts. This works
      // because named refers to the element itself and not to a copy.
      file = dir + "/" + std::to_string(&named - sets.data()) + ".ts";
      Codebook copy = named.set;
      WriteCodebook(file.c_str(), &copy, 1);
    }
    args.push_back(named.name);
    args.push_back(file);
  }
  // The pointers lead into the strings of args, which must not be changed or extended from here
  // on; execv needs the closing null pointer.
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t spawner = fork();
  if (spawner == 0) {
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  int status = 0;
  // The directory may go only after this wait, because the spawned process still reads sets from
  // it and writes its output there.
  waitpid(spawner, &status, 0);
  std::filesystem::remove_all(dir);
  std::printf("\n");
}

void ScaleCurves(const Codebook &image) {
  std::printf(
      "Scale: per-codebook evaluation time against the number of training vectors "
      "(smooth random 4x4 sets, S = 256):\n");
  // Each step has four times the vectors of the last, so a time that grows in proportion would
  // also rise fourfold.
  for (int count : {1000, 4000, 16000, 64000}) {
    Codebook set = bench::RandomSet(count, 4, 4, 7);
    const Timing t = Measure(set, 256, false, quick ? 0.1 : 0.4, quick ? 0.1 : 0.4);
    std::printf("  M = %6d: fast %8.3f ms, ref %8.3f ms, ratio %6.1fx%s\n", count,
                1e3 * t.evalFast / t.fastCount, 1e3 * t.evalPlain / t.plainCount,
                (t.evalPlain / t.plainCount) / (t.evalFast / t.fastCount),
                t.same ? "" : "  MISMATCH");
    FreeCodebook(&set);
  }
  std::printf("Scale: against S (first image set):\n");
  const int distinct = Distinct(image);
  for (int s : {8, 32, 128, 512, 2048, 8192}) {
    // The sizes ascend, so once one exceeds the distinct vectors, all later ones do too.
    if (s > distinct) break;
    const Timing t = Measure(image, s, false, quick ? 0.1 : 0.4, quick ? 0.1 : 0.3);
    std::printf("  S = %5d: fast %8.3f ms, ref %8.3f ms, ratio %6.1fx%s\n", s,
                1e3 * t.evalFast / t.fastCount, 1e3 * t.evalPlain / t.plainCount,
                (t.evalPlain / t.plainCount) / (t.evalFast / t.fastCount),
                t.same ? "" : "  MISMATCH");
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Checked before anything is loaded, so the spawned process stays small and adds little to the
  // peak of the tools it forks.
  if (argc > 1 && std::strcmp(argv[1], "--spawn") == 0) return SpawnTools(argc - 2, argv + 2);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
  SetDefaultValuesForParameters();
  const std::string data = std::string(TARVEN_SOURCE_DIR) + "/data";
  std::vector<Named> sets;
  std::vector<std::string> files;
  if (std::filesystem::is_directory(data))
    for (const auto &entry : std::filesystem::directory_iterator(data))
      if (entry.path().extension() == ".ts") files.push_back(entry.path().string());
  // Directory order is unspecified; sorting fixes the order of the rows and also which set comes
  // first, the one ScaleCurves uses.
  std::sort(files.begin(), files.end());
  for (const std::string &file : files) {
    Named named{std::filesystem::path(file).filename().string(), {}, file};
    ReadCodebook(file.c_str(), &named.set);
    sets.push_back(named);
  }
  // Sets cut from the images stand in for the kinds no file ships.
  const bench::Image camera = bench::ReadPgm(data + "/camera.pgm");
  const bench::Image grass = bench::ReadPgm(data + "/grass.pgm");
  // The plain 8-bit sets are cut from the pictures only when no .ts file was found. The 16-bit and
  // binary sets below are added whenever the camera picture can be read.
  if (files.empty() && camera.width > 0) {
    sets.push_back({"camera 4x4 (pgm)", bench::Blocks8Bit(camera, 4, 4), ""});
    if (grass.width > 0) sets.push_back({"grass 4x4 (pgm)", bench::Blocks8Bit(grass, 4, 4), ""});
    sets.push_back({"camera 2x2 (pgm)", bench::Blocks8Bit(camera, 2, 2), ""});
  }
  if (camera.width > 0) {
    sets.push_back({"camera 4x4 16-bit", bench::Blocks16Bit(camera, 4, 4), ""});
    sets.push_back({"camera 8x4 binary", bench::BinaryBlocks(camera), ""});
  }
  // Guarantees at least one set, which sets[0] below depends on.
  if (sets.empty()) sets.push_back({"random 4x4", bench::RandomSet(16000, 4, 4, 1), ""});

  Table(sets);
  ToolRuns(sets, TARVEN_BINARY);
  ScaleCurves(sets[0].set);
  for (Named &named : sets) FreeCodebook(&named.set);
  return 0;
}
