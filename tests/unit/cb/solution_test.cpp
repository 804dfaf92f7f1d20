// Tests of the solutions: errors, dissimilarities and code lengths.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture.h"
#include "cb.h"
#include "memctrl.h"
#include "model_records.h"

namespace {

// The vector element that counts as a set bit in the code length tests. The measure accepts this
// value and 0, and nothing else.
constexpr int32_t One = 1000000;

class SolutionTest : public ModelTest {};

TEST_F(SolutionTest, ThePartitioningDecidesNotTheNearestCodevector) {
  const Codebook ts = MakeTrainingSet({{{9}, 1}});
  const Codebook cb = MakeCodebook(ts, {{0}, {10}});
  const Partitioning p = MakePartitioning(ts, 2, {0});
  // The assigned codevector 0 gives 9 * 9 = 81. The nearest one, 10, would give 1, so a search for
  // the nearest codevector would show here.
  EXPECT_EQ(AverageErrorForSolution(&ts, &cb, &p, MeanError), 81.0);
}

// Dissimilarities are scaled to 1000000 and averaged over 3 * 4 = 12 weighted elements. Under p
// the first vector shares no bit with its codevector, which costs 2 * 1000000, and the second
// equals its own and costs 0. Under q the first shares 1 bit of 3 set in either, so Jaccard gives
// 1 - 1/3, rounded to 666667, and Dice gives 1 - 2/4 = 500000.
TEST_F(SolutionTest, DissimilaritiesOfTheAssignedCodevectors) {
  const Codebook ts = MakeTrainingSet({{{1, 1, 0, 0}, 2}, {{1, 0, 1, 0}, 1}});
  const Codebook cb = MakeCodebook(ts, {{1, 0, 1, 0}, {0, 0, 0, 0}});
  const Partitioning p = MakePartitioning(ts, 2, {1, 0});
  EXPECT_EQ(AverageErrorForSolution(&ts, &cb, &p, Jaccard), 2000000.0 / 12);
  EXPECT_EQ(AverageErrorForSolution(&ts, &cb, &p, Dice), 2000000.0 / 12);
  const Partitioning q = MakePartitioning(ts, 2, {0, 1});
  EXPECT_EQ(AverageErrorForSolution(&ts, &cb, &q, Jaccard), (666667.0 * 2 + 1000000) / 12);
  EXPECT_EQ(AverageErrorForSolution(&ts, &cb, &q, Dice), (500000.0 * 2 + 1000000) / 12);
}

struct ScCase {
  const char *label;
  std::vector<TrainingVector> vectors;
  int codevectors;
  std::vector<int> map;
  double expected;
};

// The doubles are compared without tolerance, so a change in the order of summation can fail this
// test even when the formula stays mathematically equal.
TEST_F(SolutionTest, CodeLengthOfASolutionIsBitExact) {
  const ScCase cases[] = {
      {"one partition", {{{One}, 1}, {{0}, 1}}, 1, {0, 0}, 1.792481250360578},
      {"own partitions", {{{One}, 1}, {{0}, 1}}, 2, {0, 1}, 2.792481250360578},
      {"two columns",
       {{{One, 0}, 1}, {{One, 0}, 1}, {{0, One}, 1}, {{0, One}, 1}},
       2,
       {0, 0, 1, 1},
       3.3116851496232855},
      // Long enough sums for the order of the terms to show in the last bits.
      {"frequencies and three columns",
       {{{One, 0, One}, 3},
        {{One, One, 0}, 2},
        {{0, 0, One}, 5},
        {{0, One, One}, 1},
        {{One, One, One}, 4},
        {{0, 0, 0}, 2}},
       3,
       {0, 0, 1, 1, 2, 2},
       4.676519375931287},
  };
  for (const ScCase &row : cases) {
    const Codebook ts = MakeTrainingSet(row.vectors, 1);
    // The codevectors' elements do not enter the measure.
    const Codebook cb = MakeCodebook(ts, std::vector<Elements>(row.codevectors, Elements(3, 123)));
    const Partitioning p = MakePartitioning(ts, row.codevectors, row.map);
    EXPECT_EQ(AverageErrorForSolutionSC(&ts, &cb, &p), row.expected) << row.label;
    // The general function with code SC must lead to the same result as the direct call above.
    EXPECT_EQ(AverageErrorForSolution(&ts, &cb, &p, SC), row.expected) << row.label;
  }
}

TEST_F(SolutionTest, ErrorOfAPartitioningUsesItsCentroids) {
  const Codebook ts = MakeTrainingSet({{{3, 3}, 1}, {{3, 3}, 2}, {{8, 1}, 1}});
  Partitioning p = MakePartitioning(ts, 3, {0, 0, 1});
  const uint32_t held = _nallocated - _ndeallocated;
  // Partition 2 is empty, and PartitionCentroid would end the process on it, so the function has
  // to pass over empty partitions. The others hold equal vectors or a single one, so their
  // centroids are exact and the error is 0.
  EXPECT_EQ(AverageErrorForPartitioning(&ts, &p, MeanError), 0.0);
  EXPECT_EQ(_nallocated - _ndeallocated, held);

  // Centroid (0 + 3) / 2 rounds to 2: errors 4 and 1.
  const Codebook pair = MakeTrainingSet({{{0}, 1}, {{3}, 1}});
  const Partitioning q = MakePartitioning(pair, 1, {0, 0});
  EXPECT_EQ(AverageErrorForPartitioning(&pair, &q, MeanError), 2.5);
}

TEST_F(SolutionTest, CodebookCodeLengthAfterAnOptimalPartitioning) {
  const Codebook ts = MakeTrainingSet({{{One}, 1}, {{0}, 1}}, 1);
  const Codebook cb = MakeCodebook(ts, {{One}, {0}});
  // A deliberately poor partitioning. The code length must ignore it, giving the value for one
  // vector per partition, and must also leave it unchanged.
  const Partitioning everyoneInOne = MakePartitioning(ts, 2, {1, 1});
  const uint32_t held = _nallocated - _ndeallocated;
  const uint32_t calls = _nallocated;
  EXPECT_EQ(AverageErrorCBFastSC(&ts, &cb), 2.792481250360578);
  EXPECT_EQ(_nallocated - _ndeallocated, held);
  // Shows that the call did allocate, so that the unchanged number of held blocks above really
  // means that its temporary blocks were freed.
  EXPECT_GT(_nallocated, calls);
  EXPECT_EQ(AverageErrorCBFast(&ts, &cb, nullptr, SC), 2.792481250360578);
  EXPECT_EQ(AverageErrorCBFast(&ts, &cb, &everyoneInOne, SC), 2.792481250360578);
  EXPECT_EQ(MapOf(everyoneInOne), (std::vector<int>{1, 1}));
}

// Each case must end the process with its own message. The plain errors divide by total frequency
// times dimension, the code length by the total frequency alone, which is why the two
// zero-frequency messages differ. The non-bit case goes through the codebook function, where the
// elements themselves are read.
TEST_F(SolutionTest, FatalCases) {
  const std::string unknown = "ERROR: Unknown error function.\n";
  struct Case {
    const char *label;
    std::vector<TrainingVector> vectors;
    int operation;  // 0 solution, 1 partitioning, 2 codebook code length
    ErrorFunction code;
    std::string message;
  } cases[] = {
      {"solution, code 4", {{{1}, 1}}, 0, 4, unknown},
      {"solution, code -1", {{{1}, 1}}, 0, -1, unknown},
      {"partitioning, code 4", {{{1}, 1}}, 1, 4, unknown},
      {"no frequency",
       {{{1}, 0}},
       0,
       MeanError,
       "ERROR: Average error over 0 vector elements is undefined.\n"},
      {"code length without frequency",
       {{{0}, 0}},
       0,
       SC,
       "ERROR: Average error over a total frequency of 0 is undefined.\n"},
      {"code length of a non-bit",
       {{{One}, 1}, {{2}, 1}},
       2,
       SC,
       "ERROR: input vector elements should be either 0 or 1000000 (was 2).\n"},
  };
  for (const Case &row : cases) {
    const Codebook ts = MakeTrainingSet(row.vectors, 1);
    const Codebook cb = MakeCodebook(ts, {{0}});
    const Partitioning p = MakePartitioning(ts, 1, {});
    // The calls run inside RunCaptured because they end the process. The results are discarded,
    // since only status and message count.
    const RunResult run = RunCaptured([&] {
      if (row.operation == 0) (void)AverageErrorForSolution(&ts, &cb, &p, row.code);
      if (row.operation == 1) (void)AverageErrorForPartitioning(&ts, &p, row.code);
      if (row.operation == 2) (void)AverageErrorCBFastSC(&ts, &cb);
    });
    EXPECT_EQ(run.status, 255) << row.label;
    EXPECT_EQ(run.err, row.message) << row.label;
  }
}

}  // namespace
