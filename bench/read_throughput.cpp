// Reading a large training set: the reader's throughput beside a plain
// sequential read of the same file.
//   read_throughput [vectors] [elements] [bytes per element]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "cb.h"
#include "memctrl.h"

namespace {

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void WriteSet(const char *name, int vectors, int elements, int bytes) {
  Codebook set;
  // The largest value is that of the element's bytes, capped at three bytes so that neither the
  // shift nor MaxValue + 1 overflows an int: 2 bytes give 65535, 4 bytes give 16777215.
  CreateNewTrainingSet(&set, vectors, elements, 1, bytes, 0,
                       (1 << (8 * (bytes < 4 ? bytes : 3))) - 1, 0,
                       "generated for the read benchmark");
  unsigned state = 1;
  for (int i = 0; i < vectors; ++i) {
    for (int k = 0; k < elements; ++k) {
      // The low bits of such a generator repeat after short periods, so the lowest eight are
      // shifted out before the remainder is taken.
      state = state * 1103515245u + 12345u;
      set.Book[i].Vector[k] =
          static_cast<int>((state >> 8) % static_cast<unsigned>(set.MaxValue + 1));
    }
    set.Book[i].Freq = 1 + i % 5;
  }
  WriteCodebook(name, &set, 1);
  FreeCodebook(&set);
}

}  // namespace

int main(int argc, char **argv) {
  const int vectors = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int elements = argc > 2 ? std::atoi(argv[2]) : 16;
  const int bytes = argc > 3 ? std::atoi(argv[3]) : 1;
  // The process id keeps runs started side by side from sharing a file.
  std::string name = "/tmp/tarven-read-bench-" + std::to_string(getpid()) + ".ts";
  WriteSet(name.c_str(), vectors, elements, bytes);

  auto start = std::chrono::steady_clock::now();
  // The file has just been written, so both reads will normally be served from the page cache and
  // compare processing cost rather than the disk.
  std::FILE *file = std::fopen(name.c_str(), "rb");
  static char chunk[1 << 16];
  size_t total = 0, got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) total += got;
  std::fclose(file);
  double plain = Seconds(std::chrono::steady_clock::now() - start);

  start = std::chrono::steady_clock::now();
  Codebook set;
  ReadCodebook(name.c_str(), &set);
  double reader = Seconds(std::chrono::steady_clock::now() - start);
  FreeCodebook(&set);
  std::remove(name.c_str());
  checkmemory();

  // Both rates divide the same byte count, in units of 1e6 bytes, so their quotient equals the
  // quotient of the times.
  const double megabytes = static_cast<double>(total) / 1e6;
  std::printf("file: %d vectors of %d elements, %d byte(s) each, %.1f MB\n", vectors, elements,
              bytes, megabytes);
  std::printf("plain sequential read: %8.3f s  %8.1f MB/s\n", plain, megabytes / plain);
  std::printf("ReadCodebook:          %8.3f s  %8.1f MB/s  (%.1f times the plain read)\n", reader,
              megabytes / reader, reader / plain);
  return 0;
}
