// The fast forms of info, print and csv against the plain ones: the same
// duplicate count as DuplicatesInCodebook, the same bytes as PrintCodebook,
// and csv into a named file.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "interfc.h"

namespace {

using Listing = VqtoolTest;

// Vectors from a few values (so that many are equal), with the extremes
// and the widths the padding must handle.
Codebook RandomCodebook(std::mt19937 *random, int size, int length) {
  const int32_t values[] = {0, 7, -3, 99, 1000, 123456, INT32_MAX, INT32_MIN, -99, 5};
  Codebook codebook;
  CreateNewTrainingSet(&codebook, size, length, 1, 4, 0, INT32_MAX, 0, "random");
  std::uniform_int_distribution<int> pick(0, 9);
  for (int i = 0; i < size; ++i) {
    for (int k = 0; k < length; ++k)
      codebook.Book[i].Vector[k] = values[pick(*random) % 3 + (k % 4) * 2];
    codebook.Book[i].Freq = values[pick(*random)] & 0xFFFF;
  }
  CalculateVectorMeans(&codebook);
  return codebook;
}

TEST_F(Listing, FastFormsMatchThePlainOnes) {
  std::mt19937 random(16);
  for (int round = 0; round < 40; ++round) {
    const int size = 1 + round * 7;
    const int length = 1 + round % 9;
    Codebook codebook = RandomCodebook(&random, size, length);
    EXPECT_EQ(CountDuplicateVectors(&codebook), DuplicatesInCodebook(&codebook)) << round;
    RunResult plain = RunCaptured([&] {
      OpenInfoFlow(0);
      PrintCodebook(&codebook);
      OpenInfoFlow(1);
    });
    RunResult fast = RunCaptured([&] { WriteListing(stdout, &codebook); });
    EXPECT_EQ(fast.out, plain.out) << round;
    FreeCodebook(&codebook);
  }
}

TEST_F(Listing, CsvIntoANamedFileOrStandardOutput) {
  std::string set = WriteVectors("s.ts", 2, 1, 9, {{{1, 2}, 3}});
  const std::string expected = "e1,e2,freq\n1,2,3\n";
  EXPECT_EQ(Run({"csv", set, "-"}).out, expected);
  RunResult run = Run({"csv", set, dir.Path("s.csv")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadFileBytes(dir.Path("s.csv")), expected);
  run = Run({"csv", set, dir.Path("s.csv")});
  EXPECT_EQ(run.err, "ERROR: File already exists: " + dir.Path("s.csv") + "\n");
  CloseOpenedFiles();
  ResetMemory();
  EXPECT_EQ(Run({"csv", "-O", set, dir.Path("s.csv")}).status, 0);
}

}  // namespace
