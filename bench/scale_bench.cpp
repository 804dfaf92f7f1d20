// The tool on large training sets: generated sets of distinct 4x4 vectors of
// 8-bit values (blocks of a smooth image with texture and noise), a plain
// parse of each file into arrays, and the tool's start, cost per codebook
// and peak resident memory on it.
//   tarven-scale make VECTORS FILE       writes one generated set
//   tarven-scale parse FILE              times the plain parse (in the table,
//                                        a process of its own, timed whole)
//   tarven-scale commands VECTORS        peak memory of every command on one set
//   tarven-scale [VECTORS...]            the scale table (default 16k .. 10M)
// The sets are written to $TMPDIR (or /tmp) and removed afterwards.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Block = std::array<uint8_t, 16>;

volatile int64_t Sink = 0;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One block: a level, a gradient, texture and noise, clamped to 0..255.
Block MakeBlock(std::mt19937_64 &random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double level = 255.0 * unit(random);
  const double texture = 40.0 * std::pow(unit(random), 3.0);
  const double gx = (unit(random) - 0.5) * texture, gy = (unit(random) - 0.5) * texture;
  std::normal_distribution<double> noise(0.0, 1.0 + texture / 4);
  Block b;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const double v = level + gx * (x - 1.5) + gy * (y - 1.5) + noise(random);
      b[4 * y + x] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  return b;
}

// count distinct blocks in a fixed shuffled order.
std::vector<Block> MakeBlocks(int64_t count) {
  std::mt19937_64 random(20270103);
  std::vector<Block> blocks;
  while (static_cast<int64_t>(blocks.size()) < count) {
    const int64_t more = count - static_cast<int64_t>(blocks.size());
    for (int64_t i = 0; i < more + more / 8 + 16; ++i) blocks.push_back(MakeBlock(random));
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  }
  std::shuffle(blocks.begin(), blocks.end(), random);
  blocks.resize(static_cast<size_t>(count));
  return blocks;
}

void PutBigEndian(std::FILE *f, uint32_t v) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(v >> 24),
                                  static_cast<unsigned char>(v >> 16),
                                  static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v)};
  std::fwrite(bytes, 1, 4, f);
}

bool WriteSet(int64_t count, const char *name) {
  const std::vector<Block> blocks = MakeBlocks(count);
  std::vector<uint32_t> freq(blocks.size());
  uint64_t total = 0;
  for (size_t i = 0; i < freq.size(); ++i) {
    freq[i] = 1 + (i % 7 == 0 ? static_cast<uint32_t>(i % 5) : 0);
    total += freq[i];
  }
  std::FILE *f = std::fopen(name, "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "VQ TRAINING SET 2.0\n4\n4\n%lld\n%llu\n1\n0\n255\n0\n",
               static_cast<long long>(count), static_cast<unsigned long long>(total));
  std::fprintf(f, "generated blocks for the scale benchmark\n");
  std::fprintf(f, "-------------------------------------\n");
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::fputc(0, f);
    std::fwrite(blocks[i].data(), 1, 16, f);
    PutBigEndian(f, freq[i]);
  }
  return std::fclose(f) == 0;
}

// The plain parse: the whole file read at once, the header taken apart line
// by line, every record decoded into an array of int32 elements and one of
// frequencies. Returns the seconds it took, negative on a fault.
double PlainParse(const char *name) {
  const auto start = std::chrono::steady_clock::now();
  std::FILE *f = std::fopen(name, "rb");
  if (f == nullptr) return -1;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  if (got != bytes.size()) return -1;
  size_t at = 0;
  auto line = [&] {
    std::string text;
    while (at < bytes.size() && bytes[at] != '\n') text += static_cast<char>(bytes[at++]);
    ++at;
    return text;
  };
  line();
  int header[8];
  for (int &h : header) h = std::atoi(line().c_str());
  while (at < bytes.size() && line().compare(0, 1, "-") != 0) {
  }
  const int length = header[0] * header[1], count = header[2], width = header[4];
  std::vector<int32_t> elements(static_cast<size_t>(count) * length);
  std::vector<int32_t> freq(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    while (at < bytes.size() && bytes[at] != 0) ++at;
    ++at;
    for (int k = 0; k < length; ++k) {
      uint32_t v = 0;
      for (int b = 0; b < width; ++b) v = (v << 8) | bytes[at++];
      elements[static_cast<size_t>(i) * length + k] = static_cast<int32_t>(v);
    }
    uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v = (v << 8) | bytes[at++];
    freq[static_cast<size_t>(i)] = static_cast<int32_t>(v);
  }
  const double seconds = Seconds(std::chrono::steady_clock::now() - start);
  // Keeps the arrays from being optimised away.
  Sink = elements.data()[elements.size() / 2] + freq.data()[freq.size() / 2];
  return seconds;
}

// Makes the files in a process of its own, which ends when they are
// written: Linux gives a spawned program the peak resident set of the
// process it was spawned from as its own starting peak, so the bench itself
// must stay small for the peaks of the programs it runs to be theirs.
template <class Work>
bool InChild(Work work) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Run {
  double seconds = -1;
  long peakKiB = 0;
};

// The program with the arguments; its wall time and peak resident set.
Run RunTool(const std::vector<std::string> &arguments) {
  std::vector<char *> argv;
  for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Run run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return run;
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return run;
  run.seconds = Seconds(std::chrono::steady_clock::now() - start);
  run.peakKiB = usage.ru_maxrss;
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// The least of three runs (the machine is shared).
Run Best(const std::vector<std::string> &arguments) {
  Run best;
  for (int k = 0; k < 3; ++k) {
    const Run run = RunTool(arguments);
    if (run.seconds < 0) return run;
    if (best.seconds < 0 || run.seconds < best.seconds) best = run;
  }
  return best;
}

std::string TemporaryName(int64_t count) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/tarven-scale-" + std::to_string(getpid()) +
         "-" + std::to_string(count) + ".ts";
}

int Table(const std::vector<int64_t> &sizes) {
  setenv("TARVEN_SEED", "12345", 1);
  setenv("TARVEN_THREADS", "1", 1);
  std::printf("%9s %8s %9s %9s %8s %11s %11s %10s %9s\n", "vectors", "file MB", "parse s",
              "start s", "start/p", "ms/codebook", "us/1000 vec", "peak MiB", "3f+32 MiB");
  for (const int64_t count : sizes) {
    const std::string name = TemporaryName(count);
    if (!InChild([&] { return WriteSet(count, name.c_str()); })) {
      std::fprintf(stderr, "cannot write %s\n", name.c_str());
      return 1;
    }
    // The parse in a process of its own, as the tool runs: both start with
    // no memory of their own yet.
    const Run parsed = Best({"/proc/self/exe", "parse", name});
    const double parse = parsed.seconds;
    struct stat status;
    stat(name.c_str(), &status);
    const double megabytes = static_cast<double>(status.st_size) / 1e6;
    const Run one = Best({TARVEN_BINARY, "-N1", name});
    const Run many = Best({TARVEN_BINARY, "-N101", name});
    std::remove(name.c_str());
    if (one.seconds < 0 || many.seconds < 0) {
      std::fprintf(stderr, "the tool failed on %lld vectors\n", static_cast<long long>(count));
      return 1;
    }
    const double perCodebook = (many.seconds - one.seconds) / 100 * 1e3;
    const double limit = 3 * static_cast<double>(status.st_size) / 1048576.0 + 32;
    std::printf("%9lld %8.1f %9.3f %9.3f %8.2f %11.2f %11.3f %10.1f %9.1f\n",
                static_cast<long long>(count), megabytes, parse, one.seconds, one.seconds / parse,
                perCodebook, perCodebook * 1e3 / (static_cast<double>(count) / 1000),
                static_cast<double>(std::max(one.peakKiB, many.peakKiB)) / 1024, limit);
    std::fflush(stdout);
  }
  return 0;
}

// A grey PGM of about count 4x4 blocks: the generated blocks laid side by
// side, 1024 blocks to a row.
bool WriteImage(int64_t count, const char *name) {
  const std::vector<Block> blocks = MakeBlocks(count);
  const int64_t across = 1024, rows = (count + across - 1) / across;
  std::vector<uint8_t> pixels(static_cast<size_t>(across * 4 * rows * 4));
  for (size_t b = 0; b < blocks.size(); ++b) {
    const int64_t left = static_cast<int64_t>(b) % across * 4,
                  top = static_cast<int64_t>(b) / across * 4;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        pixels[static_cast<size_t>((top + y) * across * 4 + left + x)] = blocks[b][4 * y + x];
  }
  std::FILE *f = std::fopen(name, "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P5 %lld %lld 255\n", static_cast<long long>(across * 4),
               static_cast<long long>(rows * 4));
  std::fwrite(pixels.data(), 1, pixels.size(), f);
  return std::fclose(f) == 0;
}

double MiB(const std::string &name) {
  struct stat status;
  return stat(name.c_str(), &status) == 0 ? static_cast<double>(status.st_size) / 1048576.0 : 0;
}

// The peak memory of every command that reads the set, beside 3 x its
// input + 32 MiB.
int Commands(int64_t count) {
  setenv("TARVEN_SEED", "12345", 1);
  setenv("TARVEN_THREADS", "1", 1);
  const std::string set = TemporaryName(count), book = set + ".cb", out = set + ".out.cb",
                    image = set + ".pgm", coded = set + ".coded.pgm";
  if (!InChild([&] { return WriteSet(count, set.c_str()) && WriteImage(count, image.c_str()); }))
    return 1;
  RunTool({TARVEN_BINARY, "-N1", "-C", "-O", set, book});
  const struct {
    const char *what;
    std::vector<std::string> arguments;
    std::string input;
  } commands[] = {
      {"tarven -N100", {TARVEN_BINARY, "-N100", set}, set},
      {"tarven -C", {TARVEN_BINARY, "-N1", "-C", "-O", set, out}, set},
      {"vqtool error", {VQTOOL_BINARY, "error", set, book}, set},
      {"vqtool best", {VQTOOL_BINARY, "best", "-O", set, "256", "20", out}, set},
      {"vqtool refine", {VQTOOL_BINARY, "refine", "-O", "--iterations=5", set, book, out}, set},
      {"vqtool encode", {VQTOOL_BINARY, "encode", "-O", image, book, coded}, image},
  };
  std::printf("%d vectors, %.1f MiB file, %.1f MiB image\n", static_cast<int>(count), MiB(set),
              MiB(image));
  std::printf("%-15s %9s %9s %10s\n", "command", "seconds", "peak MiB", "limit MiB");
  for (const auto &c : commands) {
    const Run run = RunTool(c.arguments);
    std::printf("%-15s %9.3f %9.1f %10.1f\n", c.what, run.seconds,
                static_cast<double>(run.peakKiB) / 1024, 3 * MiB(c.input) + 32);
  }
  for (const std::string &name : {set, book, out, image, coded}) std::remove(name.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "commands") == 0) return Commands(std::atoll(argv[2]));
  if (argc == 4 && std::strcmp(argv[1], "make") == 0)
    return WriteSet(std::atoll(argv[2]), argv[3]) ? 0 : 1;
  if (argc == 3 && std::strcmp(argv[1], "parse") == 0) {
    const double seconds = PlainParse(argv[2]);
    std::printf("plain parse: %.3f s\n", seconds);
    return seconds < 0 ? 1 : 0;
  }
  std::vector<int64_t> sizes;
  for (int k = 1; k < argc; ++k) sizes.push_back(std::atoll(argv[k]));
  if (sizes.empty()) sizes = {16384, 150000, 600000, 2500000, 10000000};
  return Table(sizes);
}
