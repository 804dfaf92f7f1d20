// The generalised Lloyd algorithm: the partitioning step against the
// modules' optimal partitioning, the whole run against its iterations one
// at a time, and the nearest codevectors of rows against those of a record.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cb.h"
#include "counted_fixture.h"
#include "lloyd.h"
#include "model_sets.h"

namespace {

class LloydTest : public CountedMemoryTest {};

// size codevectors taken from every seventh training vector.
void FirstGuess(const Codebook &ts, int size, Codebook *cb) {
  CreateNewCodebook(cb, size, &ts);
  for (int j = 0; j < size; ++j)
    CopyVector(ts.Book[(j * 7) % ts.CodebookSize].Vector, cb->Book[j].Vector, VectorLength(&ts));
  CalculateVectorMeans(cb);
}

// With the nearest codevectors FindNearestVector finds from codevector 0,
// the step gives the partitioning and the error that the modules' optimal
// partitioning gives from a fresh partitioning, whatever the partitioning
// held before.
TEST_F(LloydTest, PartitionStepIsTheModulesOptimalPartitioning) {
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

// The run to its end is the iterations one at a time: the same errors, the
// same codebook, the same count; a limit and a watch that stops it cut it
// short after the same iterations.
TEST_F(LloydTest, RunIsItsIterationsOneAtATime) {
  Codebook ts = RandomSet(800, 4, 63, 5);
  struct Seen {
    std::vector<double> errors;
    int32_t stopAfter = 0;  // 0: never
  };
  for (const int32_t limit : {0, 3}) {
    for (const int32_t stopAfter : {0, 2}) {
      Codebook stepped, whole;
      FirstGuess(ts, 24, &stepped);
      FirstGuess(ts, 24, &whole);
      std::vector<double> expected;
      LloydRun run;
      StartLloyd(&ts, &stepped, &run);
      for (int32_t iteration = 1; limit == 0 || iteration <= limit; ++iteration) {
        double error = 0;
        const bool goOn = LloydIteration(&run, &stepped, &error);
        expected.push_back(error);
        if (!goOn || iteration == stopAfter) break;
      }
      FreeLloyd(&run);
      Seen seen;
      seen.stopAfter = stopAfter;
      LloydWatch watch;
      watch.Iteration = [](void *context, int32_t iteration, double error) {
        auto *s = static_cast<Seen *>(context);
        EXPECT_EQ(iteration, static_cast<int32_t>(s->errors.size()) + 1);
        s->errors.push_back(error);
      };
      watch.Stop = [](void *context) {
        auto *s = static_cast<Seen *>(context);
        return static_cast<int32_t>(s->errors.size()) == s->stopAfter;
      };
      watch.Context = &seen;
      const LloydResult result = RefineCodebook(&ts, &whole, limit, &watch);
      const std::string label =
          "limit " + std::to_string(limit) + " stop after " + std::to_string(stopAfter);
      if (limit == 0 && stopAfter == 0) {
        ASSERT_GT(expected.size(), 3u) << "the run must take a few iterations";
      }
      EXPECT_EQ(seen.errors, expected) << label;
      EXPECT_EQ(result.Iterations, static_cast<int32_t>(expected.size())) << label;
      EXPECT_EQ(result.Error, expected.back()) << label;
      EXPECT_EQ(Elements(whole), Elements(stepped)) << label;
      FreeCodebook(&whole);
      FreeCodebook(&stepped);
    }
  }
  FreeCodebook(&ts);
}

// The rows give what the record gives, the plain search's answer included
// (elements whose distances the fast search cannot vouch for), and refuse
// what it refuses.
TEST_F(LloydTest, NearestOfRowsIsNearestOfTheRecord) {
  const struct {
    const char *label;
    int32_t top;  // elements from 0..top, or -top..top for a negative one
    bool signedRange;
  } cases[] = {
      {"bytes", 255, false},
      {"wide", 1 << 30, false},
      {"full range", INT32_MAX, true},
  };
  for (const auto &c : cases) {
    std::mt19937 rng(11);
    Codebook ts, cb;
    CreateNewTrainingSet(&ts, 300, 2, 2, 4, 0, 0, 0, "");
    for (int i = 0; i < 300; ++i)
      for (int e = 0; e < 4; ++e) {
        const auto value = static_cast<int64_t>(rng() % (static_cast<uint64_t>(c.top) + 1));
        ts.Book[i].Vector[e] = static_cast<int32_t>(c.signedRange && rng() % 2 ? -value : value);
      }
    FirstGuess(ts, 9, &cb);
    std::vector<int32_t> rows;
    for (int i = 0; i < 300; ++i) rows.insert(rows.end(), ts.Book[i].Vector, ts.Book[i].Vector + 4);
    std::vector<int32_t> nearest(300, -1), rowNearest(300, -2);
    std::vector<int64_t> distance(300, -1), rowDistance(300, -2);
    const bool exact = NearestCodevectors(&ts, &cb, nearest.data(), distance.data());
    const bool rowsExact = NearestCodevectorsOfRows(rows.data(), 300, 2, 2, &cb, rowNearest.data(),
                                                    rowDistance.data());
    EXPECT_EQ(rowsExact, exact) << c.label;
    if (exact) {
      EXPECT_EQ(rowNearest, nearest) << c.label;
      EXPECT_EQ(rowDistance, distance) << c.label;
    }
    FreeCodebook(&cb);
    FreeCodebook(&ts);
  }
}

}  // namespace
