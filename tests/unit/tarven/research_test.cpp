// The research operations of the tool's library: the best of many random
// codebooks against the plain loop under the same seed, and the
// partitioning step against the modules' optimal partitioning.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "random.h"
#include "research.h"
#include "tarven.h"

namespace {

class ResearchTest : public ParameterTableTest {};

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
  SetValue_(ParamSize, s.Size);
  SetValue_(ParamDuplicates, s.Duplicates);
  SetValue_(ParamWholeSpace, s.WholeSpace);
  Codebook cb;
  CreateNewCodebook(&cb, s.Size, &ts);
  initrandom(seed);
  BestCodebookResult best;
  for (int k = 1; k <= s.Count; ++k) {
    s.WholeSpace ? GenerateFullyRandomCodebook(&cb) : GenerateRandomCodebook(&cb, &ts);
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
      SetDefaultValuesForParameters();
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
      // The same from the compact form of the set.
      CompactSet compact;
      MakeCompactSet(c.set, &compact);
      SetDefaultValuesForParameters();
      initrandom(seed);
      Codebook fromCompact;
      BestCodebookResult compactResult;
      DrawBestCompactCodebook(&compact, &c.settings, &fromCompact, &compactResult);
      EXPECT_EQ(compactResult.Error, plain.Error) << label << " compact";
      EXPECT_EQ(compactResult.Number, plain.Number) << label << " compact";
      EXPECT_EQ(Elements(fromCompact), expected) << label << " compact";
      EXPECT_EQ(CompactCodebookMeanError(&compact, &best, 3), result.Error) << label;
      FreeCodebook(&fromCompact);
      FreeCompactSet(&compact);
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

namespace {

// Every element, frequency and mean of a codebook.
std::vector<int64_t> Contents(const Codebook &cb) {
  std::vector<int64_t> all;
  for (int i = 0; i < cb.CodebookSize; ++i) {
    all.insert(all.end(), cb.Book[i].Vector, cb.Book[i].Vector + VectorLength(&cb));
    all.push_back(cb.Book[i].Freq);
    all.push_back(cb.Book[i].VectorMean);
  }
  return all;
}

// The run on the compact form against the run on the records, iteration by
// iteration: 8-bit, 17-bit (held at 4 bytes) and wide signed elements (the
// plain search over records built for the call), codebooks with repeated
// codevectors (empty partitions filled from the costliest vectors) and
// frequencies 0.
TEST_F(ResearchTest, LloydOnTheCompactFormIsTheLloydOnRecords) {
  const struct {
    int count, n, top, size;
    bool wide;
  } cases[] = {{600, 4, 255, 24, false},
               {300, 3, 70000, 9, false},
               {200, 2, 9, 12, false},
               {80, 5, 0, 6, true}};
  for (const auto &c : cases) {
    Codebook ts = RandomSet(c.count, c.n, c.top, 41);
    std::mt19937 rng(8);
    for (int i = 0; i < ts.CodebookSize; ++i) {
      if (c.wide)
        for (int e = 0; e < c.n; ++e)
          ts.Book[i].Vector[e] = static_cast<int32_t>(rng() % (1u << 26)) - (1 << 25);
      if (i % 7 == 3) {
        ts.TotalFreq -= ts.Book[i].Freq;
        ts.Book[i].Freq = 0;
      }
    }
    CalculateVectorMeans(&ts);
    Codebook start;
    CreateNewCodebook(&start, c.size, &ts);
    // Every third codevector repeats the one before it.
    for (int j = 0; j < c.size; ++j)
      CopyNode(&ts.Book[j % 3 == 2 ? j - 1 : j * 5], &start.Book[j], c.n);
    CompactSet compact;
    MakeCompactSet(&ts, &compact);
    Codebook a, b;
    CreateNewCodebook(&a, c.size, &start);
    CreateNewCodebook(&b, c.size, &start);
    CopyCodebook(&start, &a);
    CopyCodebook(&start, &b);
    LloydRun onRecords, onCompact;
    StartLloyd(&ts, &a, &onRecords);
    StartCompactLloyd(&compact, &b, &onCompact);
    const std::string label = "M " + std::to_string(c.count) + " top " + std::to_string(c.top);
    EXPECT_EQ(onCompact.Step.Total, onRecords.Step.Total) << label;
    for (int iteration = 1; iteration <= 40; ++iteration) {
      double errorA = 0, errorB = 0;
      const bool goOnA = LloydIteration(&onRecords, &a, &errorA);
      const bool goOnB = LloydIteration(&onCompact, &b, &errorB);
      ASSERT_EQ(goOnB, goOnA) << label << " iteration " << iteration;
      ASSERT_EQ(errorB, errorA) << label << " iteration " << iteration;
      ASSERT_EQ(Contents(b), Contents(a)) << label << " iteration " << iteration;
      if (!goOnA) break;
    }
    FreeLloyd(&onRecords);
    FreeLloyd(&onCompact);
    FreeCodebook(&a);
    FreeCodebook(&b);
    FreeCodebook(&start);
    FreeCompactSet(&compact);
    FreeCodebook(&ts);
  }
}

}  // namespace
