// The research operations of the engine: the best of many random
// codebooks against the plain loop under the same seed, and the
// partitioning step against the modules' optimal partitioning.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "counted_fixture.h"
#include "lloyd.h"
#include "random.h"
#include "study.h"

namespace {

class ResearchTest : public CountedMemoryTest {};

// count vectors of length n over 0..top with frequencies 1 to 4.
Codebook RandomSet(int count, int n, int top, uint32_t seed) {
  std::mt19937 rng(seed);
  Codebook ts;
  CreateNewTrainingSet(&ts, count, n, 1, 1, 0, top, 0, "");
  for (int i = 0; i < count; ++i) {
    for (int e = 0; e < n; ++e) ts.Book[i].Vector[e] = static_cast<int32_t>(rng() % (top + 1));
    ts.Book[i].Freq = static_cast<int32_t>(1 + rng() % 4);
    ts.TotalFreq += ts.Book[i].Freq;
  }
  CalculateVectorMeans(&ts);
  return ts;
}

std::vector<int32_t> Elements(const Codebook &cb) {
  std::vector<int32_t> all;
  for (int i = 0; i < cb.CodebookSize; ++i)
    all.insert(all.end(), cb.Book[i].Vector, cb.Book[i].Vector + VectorLength(&cb));
  return all;
}

// The plain loop: every codebook drawn by the plain generators and measured
// by the reference evaluation; the first lowest one is kept.
BestCodebookResult PlainBest(const Codebook &ts, const BestCodebookSettings &s, int seed,
                             std::vector<int32_t> *elements) {
  Codebook cb;
  CreateNewCodebook(&cb, s.Size, &ts);
  initrandom(seed);
  BestCodebookResult best;
  for (int k = 1; k <= s.Count; ++k) {
    s.WholeSpace ? FillFromWholeSpace(&cb, s.Size, s.Duplicates)
                 : FillFromTrainingSet(&cb, &ts, s.Size, s.Duplicates);
    const double error = AverageErrorCBFastMeanError(&ts, &cb, nullptr, MeanError);
    if (k == 1 || error < best.Error) {
      best = {error, k};
      *elements = Elements(cb);
    }
  }
  FreeCodebook(&cb);
  return best;
}

TEST_F(ResearchTest, BestCodebookIsTheFirstLowestOfThePlainLoop) {
  Codebook ts = RandomSet(300, 4, 15, 3);
  // Eight different vectors: every codebook of 8 without duplicates holds
  // all of them, so all errors are equal and the first one stays.
  Codebook few = RandomSet(8, 1, 255, 4);
  for (int i = 0; i < few.CodebookSize; ++i) few.Book[i].Vector[0] = i * 30;
  const struct {
    const Codebook *set;
    BestCodebookSettings settings;
  } cases[] = {
      {&ts, {16, 40, false, false}}, {&ts, {16, 40, true, false}},  {&ts, {5, 25, false, true}},
      {&ts, {1, 1, false, false}},   {&few, {8, 10, false, false}},
  };
  for (const auto &c : cases) {
    for (int seed : {1, 77}) {
      std::vector<int32_t> expected;
      const BestCodebookResult plain = PlainBest(*c.set, c.settings, seed, &expected);
      initrandom(seed);
      Codebook best;
      BestCodebookResult result;
      DrawBestCodebook(c.set, &c.settings, &best, &result);
      const std::string label =
          "S " + std::to_string(c.settings.Size) + " seed " + std::to_string(seed);
      EXPECT_EQ(result.Error, plain.Error) << label;
      EXPECT_EQ(result.Number, plain.Number) << label;
      EXPECT_EQ(Elements(best), expected) << label;
      EXPECT_EQ(result.Error, CodebookMeanError(c.set, &best)) << label;
      if (c.set == &few) {
        EXPECT_EQ(result.Number, 1) << label;
      }
      FreeCodebook(&best);
    }
  }
  FreeCodebook(&few);
  FreeCodebook(&ts);
}

// With the nearest codevectors FindNearestVector finds from codevector 0,
// the step gives the partitioning and the error that the modules' optimal
// partitioning gives from a fresh partitioning, whatever the partitioning
// held before.
TEST_F(ResearchTest, PartitionStepIsTheModulesOptimalPartitioning) {
  Codebook ts = RandomSet(500, 3, 7, 9);  // few values: many equally near codevectors
  Codebook cb;
  CreateNewCodebook(&cb, 12, &ts);
  for (int j = 0; j < 12; ++j)
    for (int e = 0; e < 3; ++e) cb.Book[j].Vector[e] = (j * 5 + e * 3) % 8;
  std::vector<int32_t> nearest(500);
  std::vector<int64_t> distance(500);
  for (int i = 0; i < 500; ++i) {
    int64_t d = 0;
    nearest[i] = FindNearestVector(&ts.Book[i], &cb, &d, 0, MeanError);
    distance[i] = d;
  }
  Partitioning fresh;
  CreateNewPartitioning(&fresh, &ts, 12);
  const double expected = GenerateOptimalPartitioningMeanError(&ts, &cb, &fresh, MeanError);
  Partitioning stepped;
  CreateNewPartitioning(&stepped, &ts, 12);
  for (int i = 0; i < 500; ++i) ChangePartition(&ts, &stepped, (i * 7) % 12, i);
  const LloydStep step = PartitionByNearest(&ts, nearest.data(), distance.data(), &stepped);
  EXPECT_EQ(step.Error, expected);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(stepped.Map[i], fresh.Map[i]) << i;
  for (int k = 0; k < 12; ++k) {
    EXPECT_EQ(stepped.CC[k].Freq, fresh.CC[k].Freq) << k;
    EXPECT_EQ(stepped.Count[k], fresh.Count[k]) << k;
    for (int e = 0; e < 3; ++e) EXPECT_EQ(stepped.CC[k].Sum[e], fresh.CC[k].Sum[e]) << k;
    // Every list holds exactly the partition's members.
    int members = 0;
    for (int v = stepped.First[k]; v != -1; v = stepped.Next[v]) {
      ASSERT_EQ(stepped.Map[v], k);
      ++members;
    }
    EXPECT_EQ(members, stepped.Count[k]) << k;
  }
  EXPECT_TRUE(FrequenciesAllowLloyd(&ts));
  ts.Book[3].Freq = -1;
  EXPECT_FALSE(FrequenciesAllowLloyd(&ts));
  // A sum beyond 32 bits, which TotalFreq cannot hold.
  ts.Book[3].Freq = INT32_MAX;
  ts.Book[4].Freq = INT32_MAX;
  EXPECT_FALSE(FrequenciesAllowLloyd(&ts));
  for (int i = 0; i < 500; ++i) ts.Book[i].Freq = 0;
  EXPECT_FALSE(FrequenciesAllowLloyd(&ts));
  FreePartitioning(&stepped);
  FreePartitioning(&fresh);
  FreeCodebook(&cb);
  FreeCodebook(&ts);
}

}  // namespace
