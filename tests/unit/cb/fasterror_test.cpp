// Tests of the fast error evaluation against the plain one, ties and weights.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "cb.h"
#include "model_records.h"

namespace {

// Checks the average error of the fast evaluation against values worked by hand, against
// PlainAverage on random data, and against the dispatcher AverageErrorCBFast. Tests build a
// training set, then a codebook from it, and sometimes a partitioning that names the codevector
// where each vector's search starts. That start may change the work done but not the result.
// Averages are compared as exact doubles, which holds because distances are summed as integers and
// divided once at the end.
class FastErrorTest : public ModelTest {};

TEST_F(FastErrorTest, WeightedAgainstACodebookUnweightedAgainstItsOwnKind) {
  Codebook ts = MakeTrainingSet({{{0, 0}, 1}, {{2, 2}, 3}});
  Codebook cb = MakeCodebook(ts, {{0, 0}});
  // The squared distances are 0 and 8. Weighted by frequency that is 8 * 3 = 24, over 2 elements *
  // total frequency 4, so 3.0.
  EXPECT_EQ(AverageErrorCBFastMeanError(&ts, &cb, nullptr, MeanError), 3.0);
  // With this version string both sides are training sets, and frequencies no longer count: 8 over
  // 2 elements * 2 vectors is 2.0.
  SetVerString(cb.VersionString, TrainingSetFile);
  EXPECT_EQ(AverageErrorCBFastMeanError(&ts, &cb, nullptr, MeanError), 2.0);
}

TEST_F(FastErrorTest, ExactCopiesGiveZero) {
  const Codebook ts = MakeTrainingSet({{{5, 1}, 2}, {{7, 3}, 1}, {{0, 9}, 4}});
  // The copies stand in reverse order, so the first and last vectors must find theirs at another
  // index.
  const Codebook cb = MakeCodebook(ts, {{0, 9}, {7, 3}, {5, 1}});
  for (ErrorFunction code : {MeanError, Jaccard, Dice})
    EXPECT_EQ(AverageErrorCBFastMeanError(&ts, &cb, nullptr, code), 0.0) << code;
}

TEST_F(FastErrorTest, DissimilaritiesAreAveragedPerElement) {
  // One vector at Jaccard 2/3, Dice 1/2 from the only codevector.
  const Codebook ts = MakeTrainingSet({{{1, 1, 0, 0}, 2}});
  const Codebook cb = MakeCodebook(ts, {{1, 0, 1, 0}});
  // The distance counts twice for Freq 2 and is divided by 4 elements * 2. The average stays in
  // millionths.
  EXPECT_EQ(AverageErrorCBFastMeanError(&ts, &cb, nullptr, Jaccard), 666667.0 * 2 / 8);
  EXPECT_EQ(AverageErrorCBFastMeanError(&ts, &cb, nullptr, Dice), 500000.0 * 2 / 8);
}

// Squared distances of every training vector to every codevector, the least
// one taken: what the bounded search must add up to.
double PlainAverage(const Codebook &ts, const Codebook &cb) {
  int64_t total = 0;
  for (int i = 0; i < ts.CodebookSize; ++i) {
    // Needs at least one codevector; with none, this start value would go into the product with
    // Freq below.
    int64_t least = INT64_MAX;
    for (int j = 0; j < cb.CodebookSize; ++j) {
      int64_t d = 0;
      for (int e = 0; e < VectorLength(&ts); ++e) {
        // Widened before subtracting, so the difference is not confined to 32 bits.
        const int64_t diff = static_cast<int64_t>(cb.Book[j].Vector[e]) - ts.Book[i].Vector[e];
        d += diff * diff;
      }
      least = std::min(least, d);
    }
    total += least * ts.Book[i].Freq;
  }
  // TotalFreq must be the sum of the frequencies and not zero.
  return static_cast<double>(total) / (static_cast<double>(VectorLength(&ts)) * ts.TotalFreq);
}

TEST_F(FastErrorTest, FirstCandidatesNeverChangeTheResult) {
  // The seed is fixed, but the distributions may yield other numbers under another standard
  // library, so the expected value is computed by PlainAverage and not written down.
  std::mt19937 generator(7);
  std::uniform_int_distribution<int> value(0, 20);
  // Starting at 1 keeps the total frequency above zero.
  std::uniform_int_distribution<int> freq(1, 5);
  std::vector<TrainingVector> vectors;
  for (int i = 0; i < 40; ++i)
    vectors.push_back({{value(generator), value(generator), value(generator)}, freq(generator)});
  const Codebook ts = MakeTrainingSet(vectors);
  std::vector<Elements> codevectors;
  for (int j = 0; j < 6; ++j)
    codevectors.push_back({value(generator), value(generator), value(generator)});
  codevectors.push_back(codevectors[2]);  // an equally near twin
  const Codebook cb = MakeCodebook(ts, codevectors);

  const double plain = PlainAverage(ts, cb);
  EXPECT_EQ(AverageErrorCBFastMeanError(&ts, &cb, nullptr, MeanError), plain);

  // Every vector starting at its farthest codevector, then at its nearest
  // (distance 0 for none, so the scan runs on), then at a twin.
  std::vector<int> farthest, twin;
  for (int i = 0; i < ts.CodebookSize; ++i) {
    int far = 0;
    // Below any distance, so the first codevector is taken even at distance 0.
    int64_t most = -1;
    for (int j = 0; j < cb.CodebookSize; ++j) {
      // NoBound matters here: a scan cut short returns a partial sum and could rank the
      // codevectors wrongly.
      const int64_t d = VectorDistance(cb.Book[j].Vector, ts.Book[i].Vector, 3, NoBound, 0);
      if (d > most) {
        most = d;
        far = j;
      }
    }
    farthest.push_back(far);
    // Codevector 6 is the copy of 2. Even vectors start at one and odd vectors at the other,
    // whether or not the pair is near them.
    twin.push_back(i % 2 == 0 ? 2 : 6);
  }
  for (const std::vector<int> *map : {&farthest, &twin}) {
    const Partitioning p = MakePartitioning(ts, cb.CodebookSize, *map);
    EXPECT_EQ(AverageErrorCBFastMeanError(&ts, &cb, &p, MeanError), plain);
  }
}

// The vector 5 is at squared distance 4 from both 3 and 7, while 1 is at 4 from 3 and 36 from 7.
// The sum is 4 * 1 + 4 * 2 = 12 over a total frequency of 3, whichever codevector comes first.
TEST_F(FastErrorTest, TiedCodevectorsInEitherOrder) {
  const Codebook ts = MakeTrainingSet({{{5}, 1}, {{1}, 2}});
  const Codebook ab = MakeCodebook(ts, {{3}, {7}});
  const Codebook ba = MakeCodebook(ts, {{7}, {3}});
  EXPECT_EQ(AverageErrorCBFastMeanError(&ts, &ab, nullptr, MeanError), 12.0 / 3);
  EXPECT_EQ(AverageErrorCBFastMeanError(&ts, &ba, nullptr, MeanError), 12.0 / 3);
}

TEST_F(FastErrorTest, DispatcherMatchesTheFastMeanError) {
  const Codebook ts = MakeTrainingSet({{{1, 0, 1}, 2}, {{0, 0, 1}, 1}, {{1, 1, 1}, 3}});
  const Codebook cb = MakeCodebook(ts, {{1, 0, 0}, {0, 1, 1}});
  // The first and third vectors start at their farther codevector, at squared distance 2 where the
  // other is at 1, so the search has to move away from the start.
  const Partitioning p = MakePartitioning(ts, 2, {1, 1, 0});
  for (ErrorFunction code : {MeanError, Jaccard, Dice}) {
    EXPECT_EQ(AverageErrorCBFast(&ts, &cb, nullptr, code),
              AverageErrorCBFastMeanError(&ts, &cb, nullptr, code))
        << code;
    EXPECT_EQ(AverageErrorCBFast(&ts, &cb, &p, code),
              AverageErrorCBFastMeanError(&ts, &cb, &p, code))
        << code;
  }
}

// The overflow rows fail at successive stages: a single square beyond 64 bits, then 2^62 weighted
// by 3, then two terms of 2^62 whose sum 2^63 just exceeds INT64_MAX. The rows without frequency
// or vectors would divide by zero elements, which is reported as an error.
TEST_F(FastErrorTest, FatalCases) {
  const std::string overflow = "ERROR: Squared error sum does not fit in 64 bits.\n";
  struct Case {
    const char *label;
    std::vector<TrainingVector> vectors;
    std::vector<Elements> codevectors;
    int32_t totalFreq;  // -1: the frequency sum
    ErrorFunction code;
    // Picks the function called. The two refuse unknown codes with different messages, so the
    // expected text depends on this.
    bool dispatcher;
    std::string message;
  } cases[] = {
      {"saturated distance",
       {{{-2147483647 - 1}, 1}},
       {{2147483647}},
       -1,
       MeanError,
       false,
       overflow},
      {"weighted distance", {{{-1}, 3}}, {{2147483647}}, -1, MeanError, false, overflow},
      {"total", {{{-1}, 1}, {{-1}, 1}}, {{2147483647}}, -1, MeanError, false, overflow},
      {"no frequency",
       {{{1}, 0}},
       {{0}},
       -1,
       MeanError,
       false,
       "ERROR: Average error over 0 vector elements is undefined.\n"},
      {"no vectors",
       {},
       {{0}},
       -1,
       MeanError,
       false,
       "ERROR: Average error over 0 vector elements is undefined.\n"},
      {"unknown distance",
       {{{1}, 1}},
       {{0}},
       -1,
       3,
       false,
       "ERROR: unsupported vector distance metric\n"},
      {"dispatcher code 2", {{{1}, 1}}, {{0}}, -1, 2, true, "ERROR: Unknown error function.\n"},
      {"dispatcher code 5", {{{1}, 1}}, {{0}}, -1, 5, true, "ERROR: Unknown error function.\n"},
      {"dispatcher code -1", {{{1}, 1}}, {{0}}, -1, -1, true, "ERROR: Unknown error function.\n"},
  };
  for (const Case &row : cases) {
    Codebook ts = MakeTrainingSet(row.vectors);
    if (row.totalFreq >= 0) ts.TotalFreq = row.totalFreq;
    const Codebook cb = MakeCodebook(ts, row.codevectors);
    // The sets are built outside the capture, so only the evaluation can produce the expected
    // exit.
    const RunResult run = RunCaptured([&] {
      if (row.dispatcher)
        (void)AverageErrorCBFast(&ts, &cb, nullptr, row.code);
      else
        (void)AverageErrorCBFastMeanError(&ts, &cb, nullptr, row.code);
    });
    EXPECT_EQ(run.status, 255) << row.label;
    EXPECT_EQ(run.err, row.message) << row.label;
  }
}

}  // namespace
