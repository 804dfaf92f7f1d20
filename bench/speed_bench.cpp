// The speed table: for each kind of data, the time per codebook of
// the tool's draw and evaluation against the straightforward algorithm
// (plain_loop.cpp), measured side by side in one run on the same codebooks
// (whose errors must agree exactly); then codebooks per second of the tool
// itself at 1, 2, 4, 8 and all threads, and a 600,000-vector set for the
// scale. Prints Markdown tables. Usage: tarven-speed [--quick] [--threads]
// [--levels] (--threads: the thread scaling alone; --levels: the one-thread
// table once at every kernel level the processor runs, lowest first).
#include <sched.h>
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
#include "fastsearch_kernels.h"
#include "plain_loop.h"
#include "random.h"
#include "tarven.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Set by main from --quick before anything is measured. It shortens rounds and lowers codebook
// counts but leaves the rows and columns of the tables as they are.
bool quick = false;

// One row of the one-thread table. The set is borrowed: main owns the codebooks and frees them
// after the last table. A target of 0 means that no ratio is asked for and prints as "-"; a target
// is only printed beside the measured ratio, never enforced.
struct Kind {
  std::string name;
  const Codebook *set;
  int size;
  bool wholeSpace;
  double target;  // ratio asked for
};

// The times start at 1e9 s so that the first round's std::min always replaces them. The flag same
// can only go from true to false, so one differing error in any round marks the whole row.
struct Measured {
  double fast = 1e9, plain = 1e9;  // best seconds per codebook
  bool same = true;
};

// Rounds of fast then plain codebooks from the same seed; the best round of
// each counts, so that a slow moment of the shared machine does not.
Measured Measure(const Kind &kind) {
  const Codebook *set = kind.set;
  SetValue_(ParamSize, kind.size);
  SetValue_(ParamWholeSpace, kind.wholeSpace ? 1 : 0);
  SetValue_(ParamDuplicates, 0);
  Codebook codebook;
  CreateNewCodebook(&codebook, kind.size, set);
  PreparedDraw draw;
  // All preparation happens before the clocks start, so the table shows the cost per further
  // codebook and not the set-up. The scratch is made from the prepared set, which therefore has to
  // come first; the frees below run in the reverse order.
  PrepareDraw(set, kind.size, false, kind.wholeSpace, &draw);
  PreparedTrainingSet prepared;
  SearchScratch scratch;
  PrepareTrainingSet(set, &prepared);
  CreateSearchScratch(&prepared, kind.size, &scratch);
  Measured m;
  const int rounds = quick ? 2 : 4;
  const int plainCount = 2;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> errors;
    // The same seed is set again before the plain loop, so its k-th codebook repeats the k-th fast
    // one and the two errors can be compared. Each round has its own seed and thus other
    // codebooks.
    setrangen2(1000 + round, 77);
    auto a = Clock::now();
    int fastCount = 0;
    // Runs for at least 0.2 s (0.05 s when quick) and for at least plainCount codebooks, because
    // the plain loop reads errors[0] and errors[1]. With 0.15 s per codebook the first pass ends
    // at 0.15 s, the second at 0.30 s, and the mean is taken over two.
    do {
      DrawCodebook(&draw, &codebook);
      errors.push_back(PreparedMeanError(&prepared, &scratch, &codebook));
      ++fastCount;
    } while (Seconds(a, Clock::now()) < (quick ? 0.05 : 0.2) || fastCount < plainCount);
    m.fast = std::min(m.fast, Seconds(a, Clock::now()) / fastCount);
    setrangen2(1000 + round, 77);
    a = Clock::now();
    for (int k = 0; k < plainCount; ++k) {
      // Size and flags have to match those given to PrepareDraw above; with other ones the same
      // seed would lead to other codebooks and the errors would differ for that reason alone.
      bench::PlainLoopDraw(set, &codebook, kind.size, false, kind.wholeSpace);
      const double e = bench::PlainLoopError(set, &codebook, true);
      // Compared with no tolerance on purpose: both algorithms are held to the same double, bit
      // for bit of its value, not to a close one.
      if (e != errors[k]) m.same = false;
    }
    m.plain = std::min(m.plain, Seconds(a, Clock::now()) / plainCount);
  }
  FreeSearchScratch(&scratch);
  FreePreparedTrainingSet(&prepared);
  FreePreparedDraw(&draw);
  FreeCodebook(&codebook);
  return m;
}

// Starts the tool on file with TARVEN_THREADS = threads, count codebooks
// to /dev/null; the child's pid.
pid_t StartTool(const char *file, int threads, int count, int seed) {
  // The environment is changed in the child only, after the fork, so the settings of one run never
  // reach this process or the next run. The caller must wait for the returned pid.
  const pid_t child = fork();
  if (child == 0) {
    const std::string nArg = "-N" + std::to_string(count);
    setenv("TARVEN_THREADS", std::to_string(threads).c_str(), 1);
    setenv("TARVEN_SEED", std::to_string(seed).c_str(), 1);
    // execl takes a variable number of arguments, so the list has to end in a null of pointer
    // type; hence the cast.
    execl(TARVEN_BINARY, TARVEN_BINARY, "-S256", nArg.c_str(), "-Q0", file, "/dev/null", "-O",
          static_cast<char *>(nullptr));
    // Reached only when execl fails. _exit skips the flushing of stdio, which would print table
    // text inherited in the parent's buffer a second time; 127 makes Succeeded report the failure.
    _exit(127);
  }
  return child;
}

// True only for a normal exit with status 0; a run killed by a signal has no exit status and
// counts as failed.
bool Succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Runs the tool with TARVEN_THREADS = threads on file: seconds and peak KiB.
void RunToolNow(const char *file, int threads, int count, double *seconds, long *peakKiB) {
  // The clock covers the whole life of the process: fork, program start, reading the set and
  // drawing. The count must be large enough for the codebooks to outweigh the rest.
  const auto a = Clock::now();
  const pid_t child = StartTool(file, threads, count, 12345);
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, whereas getrusage with RUSAGE_CHILDREN would give
  // the largest peak of all children waited for so far. Linux gives ru_maxrss in KiB.
  wait4(child, &status, 0, &usage);
  *seconds = Seconds(a, Clock::now());
  *peakKiB = usage.ru_maxrss;
  if (!Succeeded(status)) std::printf("(tool failed on %s)\n", file);
}

// Runs copies one-thread runs of the tool on file at once, count codebooks
// each: the seconds until the last ends. What the machine itself gives
// independent work on all its CPUs, beside which the threads are measured.
double RunCopiesNow(const char *file, int copies, int count) {
  const auto a = Clock::now();
  std::vector<pid_t> children;
  // All copies are started before any is waited for, so they run side by side. Each gets its own
  // seed, 12345, 12346 and so on, so they do not all repeat the same work.
  for (int k = 0; k < copies; ++k) children.push_back(StartTool(file, 1, count, 12345 + k));
  bool failed = false;
  // Waits for each copy by its pid, since the launcher is a child of this process too and must not
  // be collected here. The order does not matter: the loop ends when the slowest copy has ended.
  for (const pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    failed = failed || !Succeeded(status);
  }
  if (failed) std::printf("(a copy of the tool failed on %s)\n", file);
  return Seconds(a, Clock::now());
}

// A child's peak memory counts the pages of the process it was forked
// from, so the runs are forked by a launcher started before this process
// reads any data: it takes requests through one pipe and answers through
// another.
struct Request {
  char file[4096];
  int threads, count;
};
struct Answer {
  double seconds;
  long peakKiB;
};
// The ends of the pipes that this process keeps. They stay at -1 when the pipes could not be made,
// and RunTool then starts the tool itself.
int toLauncher = -1, fromLauncher = -1;

void StartLauncher() {
  int requests[2], answers[2];
  if (pipe(requests) != 0 || pipe(answers) != 0) return;
  if (fork() == 0) {
    // The launcher must drop its own copy of the writing end. While that stayed open, read would
    // never report the end of the requests and the loop below would not finish after main closes
    // its end.
    close(requests[1]);
    close(answers[0]);
    Request r{};
    while (read(requests[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
      Answer a{};
      RunToolNow(r.file, r.threads, r.count, &a.seconds, &a.peakKiB);
      // The launcher leaves through _exit, which flushes nothing, so a failure message from
      // RunToolNow has to be pushed out here.
      std::fflush(stdout);
      if (write(answers[1], &a, sizeof a) != static_cast<ssize_t>(sizeof a)) break;
    }
    _exit(0);
  }
  // With its copy of answers[1] closed, this process gets an end of file instead of waiting
  // forever if the launcher dies before it answers.
  close(requests[0]);
  close(answers[1]);
  toLauncher = requests[1];
  fromLauncher = answers[0];
}

// Sends one request and waits for its one answer, so at most one run is under way and answers
// cannot be mixed up. If there is no launcher, or the write or read comes up short, the run is
// forked from here instead; its time is as good, but its peak may then include this process's
// pages.
void RunTool(const std::string &file, int threads, int count, double *seconds, long *peakKiB) {
  Request r{};
  std::snprintf(r.file, sizeof r.file, "%s", file.c_str());
  r.threads = threads;
  r.count = count;
  Answer a{};
  if (toLauncher < 0 || write(toLauncher, &r, sizeof r) != static_cast<ssize_t>(sizeof r) ||
      read(fromLauncher, &a, sizeof a) != static_cast<ssize_t>(sizeof a)) {
    RunToolNow(file.c_str(), threads, count, seconds, peakKiB);
    return;
  }
  *seconds = a.seconds;
  *peakKiB = a.peakKiB;
}

// Counts the CPUs this process may run on, not those of the machine, so a run confined by taskset
// to 4 CPUs reports 4. If the mask cannot be read the answer is 1.
int Cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

void Scaling(const std::vector<std::pair<std::string, std::string>> &files) {
  const int cpus = Cpus();
  std::vector<int> counts = {1, 2, 4, 8};
  // The columns 1, 2, 4 and 8 are there even on a machine with fewer CPUs; a fifth is added only
  // above 8, so that 8 never appears twice.
  if (cpus > 8) counts.push_back(cpus);
  std::printf(
      "\nCodebooks per second of the tool (S = 256, loop to /dev/null), by "
      "TARVEN_THREADS; in brackets the share of threads x one thread; last, %d one-thread "
      "runs at once (independent processes: what the machine gives on all its CPUs):\n\n",
      cpus);
  std::printf("| data |");
  for (int t : counts) std::printf(" %d |", t);
  std::printf(" %d runs at once |\n|---|", cpus);
  // One right-aligned column per thread count and one more for the copies, hence <=: four counts
  // give five.
  for (size_t k = 0; k <= counts.size(); ++k) std::printf("---:|");
  std::printf("\n");
  for (const auto &[name, file] : files) {
    std::printf("| %s |", name.c_str());
    double single = 0;
    for (int t : counts) {
      double best = 1e9;
      long peak = 0;
      // The work grows with the threads, 1500 codebooks for one and 12000 for eight, so that runs
      // of every width last about equally long if the scaling is good and start-up weighs the same
      // in each.
      const int n = (quick ? 300 : 1500) * t;
      for (int rep = 0; rep < (quick ? 1 : 3); ++rep) {
        double s = 0;
        RunTool(file, t, n, &s, &peak);
        best = std::min(best, s);
      }
      const double rate = n / best;
      // The shares in the rest of the row divide by this rate, so 1 must stay the first entry of
      // counts. With 1000 per second on one thread, 3600 on four prints as 3600 (0.90).
      if (t == 1) single = rate;
      std::printf(" %.0f (%.2f) |", rate, rate / (single * t));
      std::fflush(stdout);
    }
    const int each = quick ? 300 : 1500;
    double best = 1e9;
    // These runs bypass the launcher, since only their time is wanted and no peak memory.
    for (int rep = 0; rep < (quick ? 1 : 3); ++rep)
      best = std::min(best, RunCopiesNow(file.c_str(), cpus, each));
    const double rate = static_cast<double>(each) * cpus / best;
    std::printf(" %.0f (%.2f) |\n", rate, rate / (single * cpus));
  }
}

void Scale(const std::string &dir) {
  std::printf("\nScale: the tool on smooth random 4x4 sets (S = 256, one thread):\n\n");
  std::printf(
      "| vectors | file KiB | ms per codebook | us per 1000 vectors | peak KiB | "
      "limit KiB (3 x file + 32 MiB) |\n|---:|---:|---:|---:|---:|---:|\n");
  // The vectors grow from 16,000 to 600,000 while S stays at 256, so the column per 1000 vectors
  // shows whether the time grows in step with the set.
  for (int count : {16000, 150000, 600000}) {
    Codebook set = bench::RandomSet(count, 4, 4, 5);
    const std::string file = dir + "/scale" + std::to_string(count) + ".ts";
    WriteCodebook(file.c_str(), &set, 1);
    FreeCodebook(&set);
    const int n = quick ? 20 : 100;
    double best = 1e9;
    long peak = 0;
    for (int rep = 0; rep < 2; ++rep) {
      double s = 0;
      RunTool(file, 1, n, &s, &peak);
      best = std::min(best, s);
    }
    const long fileKiB = static_cast<long>(std::filesystem::file_size(file) / 1024);
    // With a best time of 0.5 s for 100 codebooks of 16,000 vectors, this prints 5.000 ms per
    // codebook and 5000 / 16 = 312.50 us per 1000 vectors. The limit is printed for comparison: a
    // file of 1000 KiB gives 3000 + 32768 = 35768.
    std::printf("| %d | %ld | %.3f | %.2f | %ld | %ld |\n", count, fileKiB, 1e3 * best / n,
                1e6 * best / n / (count / 1000.0), peak, 3 * fileKiB + 32 * 1024);
    std::fflush(stdout);
  }
}

void SingleThreadTable(const std::vector<Kind> &kinds) {
  std::printf(
      "One thread, per codebook (draw and evaluation), the tool's against the "
      "straightforward algorithm, the same codebooks:\n\n");
  std::printf(
      "| data (S = 256 unless said) | vectors | tool | straightforward | ratio | asked | "
      "errors equal |\n|---|---:|---:|---:|---:|---:|---|\n");
  for (const Kind &kind : kinds) {
    const Measured m = Measure(kind);
    char asked[32] = "-";
    if (kind.target > 0) std::snprintf(asked, sizeof asked, "%.0f", kind.target);
    std::printf("| %s | %d | %.3f ms | %.1f ms | %.0f | %s | %s |\n", kind.name.c_str(),
                kind.set->CodebookSize, 1e3 * m.fast, 1e3 * m.plain, m.plain / m.fast, asked,
                m.same ? "yes" : "NO");
    std::fflush(stdout);
  }
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// level added without a name.
const char *LevelName(KernelLevel level) {
  switch (level) {
    case KernelLevel::Plain:
      return "plain";
    case KernelLevel::Avx2:
      return "AVX2";
    case KernelLevel::Avx512:
      return "AVX-512";
    case KernelLevel::Avx512Vnni:
      return "AVX-512 with VNNI";
  }
  return "?";
}

// The processor's name as the kernel reports it.
std::string ProcessorName() {
  std::FILE *cpuinfo = std::fopen("/proc/cpuinfo", "r");
  char line[256];
  std::string name = "unknown processor";
  // Longer lines arrive in pieces of at most 255 characters, which does no harm, as only the start
  // of a piece is compared. The first match is enough, since the file repeats the entry for each
  // CPU.
  while (cpuinfo != nullptr && std::fgets(line, sizeof line, cpuinfo) != nullptr) {
    if (std::strncmp(line, "model name", 10) == 0 && std::strchr(line, ':') != nullptr) {
      // Skips the colon and the blank after it.
      name = std::strchr(line, ':') + 2;
      if (!name.empty() && name.back() == '\n') name.pop_back();
      break;
    }
  }
  if (cpuinfo != nullptr) std::fclose(cpuinfo);
  return name;
}

}  // namespace

int main(int argc, char **argv) {
  bool threadsOnly = false, levels = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--threads") == 0) threadsOnly = true;
    if (std::strcmp(argv[i], "--levels") == 0) levels = true;
  }
  std::fflush(stdout);
  // Has to stay ahead of the reads below: forked later, the launcher would carry the pages of
  // these sets into the peak memory of each run.
  StartLauncher();
  SetDefaultValuesForParameters();
  const std::string data = std::string(TARVEN_SOURCE_DIR) + "/data";
  Codebook camera, camera2x2, grass;
  ReadCodebook((data + "/camera.ts").c_str(), &camera);
  ReadCodebook((data + "/camera2x2.ts").c_str(), &camera2x2);
  ReadCodebook((data + "/grass.ts").c_str(), &grass);
  const bench::Image image = bench::ReadPgm(data + "/camera.pgm");
  Codebook camera8x8 = bench::Blocks8Bit(image, 8, 8);
  Codebook clustered = bench::Clustered16Bit(16384, 32, 0.05, 3);
  Codebook twoValued = bench::TwoValued(16384, 8, 0.10, 3);
  // The rows point to the codebooks above, so these must stay alive until the last table is done.
  // The two special cases at the end differ only in size, from 16 to 4096.
  const std::vector<Kind> kinds = {
      {"4x4 photograph (camera.ts)", &camera, 256, false, 150},
      {"4x4 photograph (grass.ts)", &grass, 256, false, 150},
      {"2x2 photograph (camera2x2.ts)", &camera2x2, 256, false, 200},
      {"8x8 photograph (camera.pgm)", &camera8x8, 256, false, 100},
      {"16-bit, 32 centres, s.d. 5 %", &clustered, 256, false, 50},
      {"two-valued, 8 patterns, 10 % flips", &twoValued, 256, false, 100},
      {"4x4 photograph, -W (camera.ts)", &camera, 256, true, 100},
      {"4x4 photograph, S = 16 (camera.ts)", &camera, 16, false, 80},
      {"4x4 photograph, S = 4096 (camera.ts)", &camera, 4096, false, 0},
  };
  std::printf("%s, kernel level %s\n\n", ProcessorName().c_str(), LevelName(BestKernelLevel()));
  if (levels) {
    // Relies on the levels being numbered from 0 upwards without gaps. The guard lives for one
    // pass, so each table is measured wholly under its own level.
    for (int level = 0; level <= static_cast<int>(BestKernelLevel()); ++level) {
      const KernelLevelGuard guard(static_cast<KernelLevel>(level));
      std::printf("Kernel level %s.\n\n", LevelName(static_cast<KernelLevel>(level)));
      SingleThreadTable(kinds);
      std::printf("\n");
    }
  } else if (!threadsOnly) {
    SingleThreadTable(kinds);
  }
  // The process id in the name keeps two benchmarks running at once out of each other's files.
  const std::string dir = "/tmp/tarven-speed-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string clusteredFile = dir + "/clustered.ts";
  WriteCodebook(clusteredFile.c_str(), &clustered, 1);
  // Runs in every mode, with --levels as well; the clustered set exists only in memory and is
  // therefore written to a file for the tool first.
  Scaling(
      {{"4x4 photograph (camera.ts)", data + "/camera.ts"}, {"16-bit, 32 centres", clusteredFile}});
  if (!threadsOnly) Scale(dir);
  std::filesystem::remove_all(dir);
  if (toLauncher >= 0) {
    // Closing the pipe ends the launcher's read loop and so the launcher; without it the wait
    // below would never return.
    close(toLauncher);
    wait(nullptr);
  }
  for (Codebook *c : {&camera, &camera2x2, &grass, &camera8x8, &clustered, &twoValued})
    FreeCodebook(c);
  return 0;
}
