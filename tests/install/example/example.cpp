// Reads a training set and a codebook and prints the codebook's error.
#include <cstdio>

#include <tarven/cb.h>
#include <tarven/memctrl.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: example TSFILE CBFILE\n");
    return 2;
  }
  Codebook trainingSet;
  Codebook codebook;
  ReadCodebook(argv[1], &trainingSet);  // a bad file ends the program with "ERROR: ..."
  ReadCodebook(argv[2], &codebook);
  const double error = AverageErrorCBFastMeanError(&trainingSet, &codebook, nullptr, MeanError);
  std::printf("%d training vectors, %d codevectors, error %f\n", trainingSet.CodebookSize,
              codebook.CodebookSize, error);
  FreeCodebook(&codebook);
  FreeCodebook(&trainingSet);
  checkmemory();  // every block given back, or an error
  return 0;
}
