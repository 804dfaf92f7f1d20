// Writes a training set of three vectors, reads it back, and prints the
// error of a one-vector codebook for it, and one draw of the generator.
#include <cstdio>

#include "cb.h"
#include "interfc.h"
#include "memctrl.h"
#include "random.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer FILE.ts\n");
    return 2;
  }
  const int values[3][2] = {{0, 0}, {10, 0}, {0, 20}};
  Codebook made;
  CreateNewTrainingSet(&made, 3, 2, 1, 1, 0, 255, 0, "made by the consumer");
  for (int i = 0; i < 3; ++i) {
    made.Book[i].Vector[0] = values[i][0];
    made.Book[i].Vector[1] = values[i][1];
    made.Book[i].Freq = i + 1;
  }
  WriteCodebook(argv[1], &made, 1);
  FreeCodebook(&made);

  Codebook trainingSet;
  ReadCodebook(argv[1], &trainingSet);
  Codebook codebook;
  CreateNewCodebook(&codebook, 1, &trainingSet);
  codebook.Book[0].Vector[0] = 0;
  codebook.Book[0].Vector[1] = 0;
  codebook.Book[0].Freq = 1;
  // (2 x 100 + 3 x 400) / (6 vectors x 2 elements)
  double error = AverageErrorCBFastMeanError(&trainingSet, &codebook, nullptr, MeanError);
  initrandom(1);
  PrintMessage("vectors=%d totalfreq=%d error=%f draw=%d\n", trainingSet.CodebookSize,
               trainingSet.TotalFreq, error, irand(5, 5));
  FreeCodebook(&trainingSet);
  FreeCodebook(&codebook);
  checkmemory();
  return 0;
}
