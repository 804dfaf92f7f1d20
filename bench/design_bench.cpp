// Codebook design timed on one core or more: one exact evaluation of a
// codebook, one plain and one fast Lloyd iteration from the same codebook,
// k-means++ starts and swap trials, on the shipped training sets.
//
//   design-bench [SET.ts ...] [--size=S] [--threads=T]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "design.h"
#include "lloyd.h"
#include "random.h"
#include "study.h"

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The least time of repeated calls, in milliseconds.
template <class F>
double LeastMs(int repeats, F &&work) {
  double least = 1e30;
  for (int k = 0; k < repeats; ++k) {
    const double start = Now();
    work();
    least = std::min(least, Now() - start);
  }
  return least * 1e3;
}

void Measure(const char *path, int size, int threads) {
  Codebook ts;
  ReadCodebook(path, &ts);
  initrandom(1);
  Codebook start;
  KMeansPlusPlusSettings settings;
  settings.Size = size;
  settings.Threads = threads;
  // The least of 5 starts from the same seed, each the same codebook.
  double startError = 0;
  const double kmeansMs = LeastMs(5, [&] {
    initrandom(1);
    FreeCodebook(&start);
    startError = KMeansPlusPlus(&ts, &settings, &start);
  });
  // The iterations are timed from a codebook a few iterations in, where
  // a refine run spends most of its time.
  Codebook book;
  CreateNewCodebook(&book, size, &start);
  CopyCodebook(&start, &book);
  PreparedTrainingSet prepared;
  PrepareTrainingSet(&ts, &prepared);
  SearchScratch scratch;
  CreateSearchScratch(&prepared, size, &scratch);
  double error = 0;
  const double evaluationMs =
      LeastMs(200, [&] { error = PreparedMeanError(&prepared, &scratch, &book); });
  Codebook plain;
  CreateNewCodebook(&plain, size, &start);
  double plainMs = 1e30;
  double fastMs = 1e30;
  for (int round = 0; round < 20; ++round) {
    CopyCodebook(&start, &plain);
    LloydRun reference;
    StartLloyd(&ts, &plain, &reference);
    double e = 0;
    for (int k = 0; k < 3; ++k) (void)LloydIteration(&reference, &plain, &e);
    plainMs = std::min(plainMs, LeastMs(1, [&] { (void)LloydIteration(&reference, &plain, &e); }));
    FreeLloyd(&reference);
    CopyCodebook(&start, &book);
    FastLloydRun run;
    StartFastLloyd(&ts, &book, threads, &run);
    for (int k = 0; k < 3; ++k) (void)FastLloydIteration(&run, &book, &e);
    fastMs = std::min(fastMs, LeastMs(1, [&] { (void)FastLloydIteration(&run, &book, &e); }));
    FreeFastLloyd(&run);
  }
  std::printf("%-12s %6d vectors  S %d  threads %d\n",
              std::filesystem::path(path).filename().c_str(), ts.CodebookSize, size, threads);
  std::printf("  evaluation          %8.3f ms\n", evaluationMs);
  std::printf("  Lloyd iteration     %8.3f ms plain, %8.3f ms fast (%.2f x an evaluation)\n",
              plainMs, fastMs, fastMs / evaluationMs);
  std::printf("  k-means++ start     %8.3f ms, error %f\n", kmeansMs, startError);
  // Swap trials from the start refined, as vqtool swap runs them: the
  // trials of the first second, from seed 1.
  CopyCodebook(&start, &book);
  (void)FastRefineCodebook(&ts, &book, 0, threads);
  SwapRun swap;
  StartSwap(&ts, &book, threads, &swap);
  initrandom(1);
  const double swapStart = Now();
  while (Now() - swapStart < 1.0) (void)SwapTrial(&swap);
  std::printf("  swap trials         %8.0f a second, error %f after %lld\n",
              static_cast<double>(swap.Trials) / (Now() - swapStart), swap.BestError,
              static_cast<long long>(swap.Trials));
  FreeSwap(&swap);
  FreeCodebook(&plain);
  FreeSearchScratch(&scratch);
  FreePreparedTrainingSet(&prepared);
  FreeCodebook(&book);
  FreeCodebook(&start);
  FreeCodebook(&ts);
}

}  // namespace

int main(int argc, char **argv) {
  int size = 256;
  int threads = 1;
  std::vector<std::string> sets;
  for (int k = 1; k < argc; ++k) {
    if (std::strncmp(argv[k], "--size=", 7) == 0)
      size = std::atoi(argv[k] + 7);
    else if (std::strncmp(argv[k], "--threads=", 10) == 0)
      threads = std::atoi(argv[k] + 10);
    else
      sets.push_back(argv[k]);
  }
  if (sets.empty()) {
    for (const auto &entry : std::filesystem::directory_iterator(TARVEN_SOURCE_DIR "/data"))
      if (entry.path().extension() == ".ts") sets.push_back(entry.path().string());
    std::sort(sets.begin(), sets.end());
  }
  for (const std::string &set : sets) Measure(set.c_str(), size, threads);
  return 0;
}
