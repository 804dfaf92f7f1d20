// Keeps the best of 100 random codebooks of 64 vectors and refines it by
// the generalised Lloyd algorithm, as `vqtool best` and `vqtool refine` do.
#include <cstdio>

#include <tarven/lloyd.h>
#include <tarven/memctrl.h>
#include <tarven/random.h>
#include <tarven/study.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: study TSFILE\n");
    return 2;
  }
  Codebook trainingSet;
  ReadCodebook(argv[1], &trainingSet);
  initrandom(RunSeed());  // TARVEN_SEED, else the clock
  BestCodebookSettings settings;
  settings.Size = 64;
  settings.Count = 100;
  settings.Threads = RunThreads();  // TARVEN_THREADS, else the CPUs
  Codebook codebook;
  BestCodebookResult best;
  DrawBestCodebook(&trainingSet, &settings, &codebook, &best);
  std::printf("best: number %d, error %f\n", best.Number, best.Error);
  // Until no training vector moves (0: no limit on the iterations); the
  // frequencies must allow centroids (FrequenciesAllowLloyd).
  const LloydResult refined = RefineCodebook(&trainingSet, &codebook, 0);
  std::printf("refined: %d iterations, error %f\n", refined.Iterations, refined.Error);
  FreeCodebook(&codebook);
  FreeCodebook(&trainingSet);
  checkmemory();
  return 0;
}
