// Tests of the optimal partitioning and centroids, and nearest-vector ties.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "cb.h"
#include "model_records.h"

namespace {

// Checks the two halves of a k-means step, assigning training vectors to their nearest codevectors
// and moving codevectors to the centroids, mostly on sets small enough to work out by hand. The
// partitioning links the halves: the first fills its map, lists and sums, and the second uses it
// to rewrite the codebook. Ties matter here, since a vector's current partition is the first
// candidate and a codevector must be strictly nearer to take the vector away. A seeded random run
// at the end alternates both halves and compares the errors that separate routines give.
constexpr int32_t One = 1000000;

class OptimalTest : public ModelTest {};

TEST_F(OptimalTest, PartitionThenCentroids) {
  const Codebook ts = MakeTrainingSet({{{0}, 1}, {{1}, 1}, {{9}, 1}, {{10}, 1}});
  Codebook cb = MakeCodebook(ts, {{0}, {10}});
  Partitioning p;
  CreateNewPartitioning(&p, &ts, 2);
  // Squared distances 0, 1, 1 and 0 sum to 2 over four vectors of one element, hence 0.5.
  EXPECT_EQ(GenerateOptimalPartitioningMeanError(&ts, &cb, &p, MeanError), 0.5);
  EXPECT_EQ(MapOf(p), (std::vector<int>{0, 0, 1, 1}));
  ExpectConsistent(ts, p);
  GenerateOptimalCodebook(&ts, &cb, &p);
  // The member means 0.5 and 9.5 become 1 and 10: halves round up.
  EXPECT_EQ(VectorOf(cb.Book[0], 1), Elements{1});
  EXPECT_EQ(VectorOf(cb.Book[1], 1), Elements{10});
  EXPECT_EQ(cb.Book[0].Freq, 2);
  EXPECT_EQ(cb.Book[1].Freq, 2);
}

// The candidate given as first is kept unless another codevector has a strictly smaller squared
// distance, and among the others the lowest index wins a tie. For {5} against {9}, {6}, {4} from
// candidate 0 the distances are 16, 1 and 1, so the answer is 1.
TEST_F(OptimalTest, NearestVectorTieBreaks) {
  struct Case {
    const char *label;
    std::vector<Elements> codevectors;
    Elements x;
    int first;
    int nearest;
    int64_t distance;
  } cases[] = {
      {"halfway stays with the first candidate", {{0}, {10}}, {5}, 1, 1, 25},
      {"halfway stays with the other first candidate", {{0}, {10}}, {5}, 0, 0, 25},
      {"lowest index among the others", {{9}, {6}, {4}}, {5}, 0, 1, 1},
      {"first candidate against equal ones", {{6}, {4}, {6}, {4}}, {5}, 3, 3, 1},
      {"an exact match wins", {{7}, {3}, {5}, {5}}, {5}, 0, 2, 0},
      {"two elements", {{0, 0}, {3, 4}, {3, 5}}, {3, 5}, 1, 2, 0},
  };
  for (const Case &row : cases) {
    std::vector<TrainingVector> one = {{row.x, 1}};
    const Codebook ts = MakeTrainingSet(one);
    const Codebook cb = MakeCodebook(ts, row.codevectors);
    // No squared distance is negative, so a result that was not written would show.
    int64_t distance = -1;
    EXPECT_EQ(FindNearestVector(&ts.Book[0], &cb, &distance, row.first, MeanError), row.nearest)
        << row.label;
    EXPECT_EQ(distance, row.distance) << row.label;
  }
}

// Both vectors lie 25 from either codevector and keep their partitions. The swapped start {1, 0}
// matters: a search that began at codevector 0 for every vector would give {0, 0}.
TEST_F(OptimalTest, HalfwayVectorsDoNotMove) {
  const Codebook ts = MakeTrainingSet({{{5}, 1}, {{5}, 1}});
  const Codebook cb = MakeCodebook(ts, {{0}, {10}});
  Partitioning p = MakePartitioning(ts, 2, {1, 0});
  EXPECT_EQ(GenerateOptimalPartitioningMeanError(&ts, &cb, &p, MeanError), 25.0);
  EXPECT_EQ(MapOf(p), (std::vector<int>{1, 0}));
}

TEST_F(OptimalTest, CentroidsLeaveEmptyPartitionsCodevectors) {
  const Codebook ts = MakeTrainingSet({{{2, 4}, 1}, {{4, 4}, 1}});
  Codebook cb = MakeCodebook(ts, {{0, 0}, {7, 9}});
  // Marks the codevector of the empty partition to show what survives: elements, mean and name
  // stay, while the frequency drops to 0, the weight of no members.
  cb.Book[1].Freq = 5;
  cb.Book[1].VectorMean = 8;
  ChangeVectorName(&cb.Book[1], "spare");
  const Partitioning p = MakePartitioning(ts, 2, {0, 0});
  GenerateOptimalCodebook(&ts, &cb, &p);
  EXPECT_EQ(VectorOf(cb.Book[0], 2), (Elements{3, 4}));
  // The elements 3 and 4 average 3.5, which rounds up.
  EXPECT_EQ(cb.Book[0].VectorMean, 4);
  EXPECT_EQ(VectorOf(cb.Book[1], 2), (Elements{7, 9}));
  EXPECT_EQ(cb.Book[1].Freq, 0);
  EXPECT_EQ(cb.Book[1].VectorMean, 8);
  EXPECT_STREQ(cb.Book[1].Name, "spare");
}

TEST_F(OptimalTest, LocalRepartitioningOfOnePartition) {
  // In the last row partition 0 holds 10 and 8, which both move to codevector 10. The values 1 and
  // 0 stay in partition 1 although codevector 0 is nearer, because their partition is not the one
  // examined.
  struct Case {
    const char *label;
    std::vector<int> initial;
    int partition;
    std::vector<int> expected;
  } cases[] = {
      {"empty partition", {0, 0, 0, 0, 0}, 1, {0, 0, 0, 0, 0}},
      {"all members nearest already", {1, 0, 0, 1, 1}, 1, {1, 0, 0, 1, 1}},
      {"head, neighbours and last member move", {0, 0, 0, 0, 0}, 0, {1, 0, 0, 1, 1}},
      {"only the given partition is examined", {1, 1, 1, 0, 0}, 0, {1, 1, 1, 1, 1}},
  };
  // 9, 1, 0, 10, 8 against codevectors 0 and 10; the partition lists run in
  // index order, so vectors 0, 3 and 4 are first, inner and last.
  const Codebook ts = MakeTrainingSet({{{9}, 1}, {{1}, 1}, {{0}, 1}, {{10}, 1}, {{8}, 1}});
  const Codebook cb = MakeCodebook(ts, {{0}, {10}});
  for (const Case &row : cases) {
    Partitioning p;
    CreateNewPartitioning(&p, &ts, 2);
    for (int v = 4; v >= 0; --v) ChangePartition(&ts, &p, row.initial[v], v);
    LocalRepartitioningGeneral(&ts, &cb, &p, row.partition, MeanError);
    EXPECT_EQ(MapOf(p), row.expected) << row.label;
    ExpectConsistent(ts, p);
    FreePartitioning(&p);
  }
}

TEST_F(OptimalTest, RepartitionAgainstNewCodevectors) {
  struct Case {
    const char *label;
    std::vector<int> list;
    std::vector<int> expected;
  } cases[] = {
      {"a farther codevector changes nothing", {3}, {0, 0, 0}},
      {"a nearer one takes its vectors", {1}, {1, 1, 0}},
      {"first of the listed equals wins", {2, 1}, {2, 2, 0}},
      {"only strictly nearer ones count", {4}, {0, 0, 0}},
  };
  // Codevector 0 is the current one of every vector; 1 and 2 are twins.
  const Codebook ts = MakeTrainingSet({{{6}, 1}, {{7}, 1}, {{0}, 1}});
  // The values 6, 7 and 0 lie 25, 36 and 1 from codevector 1. Codevector 7 takes the first two at
  // distances 1 and 0, but not the third at 49. Codevector -1 is also 1 away from the value 0, and
  // that tie moves nothing.
  const Codebook cb = MakeCodebook(ts, {{1}, {7}, {7}, {100}, {-1}});
  for (const Case &row : cases) {
    Partitioning p;
    CreateNewPartitioning(&p, &ts, 5);
    // Only the row with two entries reaches the list routine; there index 2 is listed first and
    // beats its twin 1.
    if (row.list.size() == 1)
      RepartitionDueToNewVectorGeneral(&ts, &cb, &p, row.list[0], MeanError);
    else
      RepartitionDueToNewVectorsGeneral(&ts, &cb, &p, row.list.data(),
                                        static_cast<int>(row.list.size()), MeanError);
    EXPECT_EQ(MapOf(p), row.expected) << row.label;
    ExpectConsistent(ts, p);
    FreePartitioning(&p);
  }
}

TEST_F(OptimalTest, GeneralPartitioningPicksTheErrorOfTheCode) {
  const Codebook ts =
      MakeTrainingSet({{{One, 0}, 1}, {{One, 0}, 1}, {{0, One}, 1}, {{0, One}, 1}}, 1);
  const Codebook cb = MakeCodebook(ts, {{One - 1, 1}, {1, One - 1}});
  Partitioning p;
  CreateNewPartitioning(&p, &ts, 2);
  // Compared exactly, so even another order of the floating-point additions can fail this line.
  EXPECT_EQ(GenerateOptimalPartitioningGeneral(&ts, &cb, &p, SC), 3.3116851496232855);
  EXPECT_EQ(MapOf(p), (std::vector<int>{0, 0, 1, 1}));

  Partitioning q;
  CreateNewPartitioning(&q, &ts, 2);
  const double mean = GenerateOptimalPartitioningGeneral(&ts, &cb, &q, MeanError);
  EXPECT_EQ(mean, 1.0);  // every vector is one off in both elements
  EXPECT_EQ(MapOf(q), (std::vector<int>{0, 0, 1, 1}));

  // An unknown code ends the run with an error, so each call is made inside RunCaptured.
  for (ErrorFunction code : {7, -1, 2}) {
    const RunResult run =
        RunCaptured([&] { (void)GenerateOptimalPartitioningGeneral(&ts, &cb, &q, code); });
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "ERROR: Unknown error function.\n");
  }
}

// Alternating both halves never raises the error, keeps the sums exact, and
// each partition step's error is the codebook's fast nearest-codevector error.
TEST_F(OptimalTest, KMeansLoopConverges) {
  std::mt19937 generator(11);
  std::uniform_int_distribution<int> value(0, 255);
  std::uniform_int_distribution<int> freq(1, 4);
  std::vector<TrainingVector> vectors;
  for (int i = 0; i < 300; ++i) {
    const int centre = 40 * (i % 6);
    vectors.push_back(
        {{centre + value(generator) % 30, value(generator), centre, value(generator) % 7},
         freq(generator)});
  }
  Codebook ts = MakeTrainingSet(vectors);
  std::vector<Elements> seeds;
  // The seeds are vectors 0, 5, up to 35, whose i % 6 runs 0, 5, 4, 3, 2, 1, 0, 5, so each of the
  // six centres has a seed.
  for (int j = 0; j < 8; ++j) seeds.push_back(vectors[j * 5].elements);
  Codebook cb = MakeCodebook(ts, seeds);
  Partitioning p;
  CreateNewPartitioning(&p, &ts, cb.CodebookSize);

  double previous = 1e300;
  for (int round = 0; round < 12; ++round) {
    // The errors are compared before the centroids change the codebook, because the map belongs to
    // the codevectors it was made from.
    const double fast = AverageErrorCBFastMeanError(&ts, &cb, nullptr, MeanError);
    const double error = GenerateOptimalPartitioningMeanError(&ts, &cb, &p, MeanError);
    EXPECT_EQ(error, fast) << "round " << round;
    EXPECT_EQ(AverageErrorForSolution(&ts, &cb, &p, MeanError), error) << "round " << round;
    EXPECT_LE(error, previous) << "round " << round;
    ExpectConsistent(ts, p);
    previous = error;
    GenerateOptimalCodebook(&ts, &cb, &p);
    // Runs after the centroids, which leave an empty partition's codevector in place. The next
    // round's comparison with previous covers both steps.
    FillEmptyPartitions(&ts, &cb, &p);
    ExpectConsistent(ts, p);
  }
}

}  // namespace
