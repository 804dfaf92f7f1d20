// Codebook design: the fast Lloyd iteration against the plain one, k-means++
// starts and random swap against what they promise, each at several thread
// counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "design.h"
#include "fixture.h"
#include "random.h"
#include "shipped_data.h"
#include "tarven.h"

namespace {

class DesignTest : public ParameterTableTest {};

// count vectors of length n over low..high with frequencies 1 to 4; with
// clusters above 0, the vectors lie around that many centres.
Codebook MakeSet(int count, int n, int low, int high, int clusters, uint32_t seed) {
  std::mt19937 rng(seed);
  Codebook ts;
  CreateNewTrainingSet(&ts, count, n, 1, 4, 0, high, 0, "");
  std::vector<int32_t> centres(static_cast<size_t>(std::max(clusters, 1)) * n);
  for (int32_t &c : centres) c = low + static_cast<int32_t>(rng() % (high - low + 1));
  for (int i = 0; i < count; ++i) {
    const int c = clusters > 0 ? static_cast<int>(rng() % clusters) : 0;
    for (int e = 0; e < n; ++e) {
      int32_t v = low + static_cast<int32_t>(rng() % (high - low + 1));
      if (clusters > 0) v = std::clamp(centres[c * n + e] + static_cast<int32_t>(rng() % 9) - 4, low, high);
      ts.Book[i].Vector[e] = v;
    }
    ts.Book[i].Freq = static_cast<int32_t>(1 + rng() % 4);
    ts.TotalFreq += ts.Book[i].Freq;
  }
  CalculateVectorMeans(&ts);
  return ts;
}

// size training vectors, every stride-th one from the first.
void FirstVectorsCodebook(const Codebook &ts, int size, int stride, Codebook *cb) {
  CreateNewCodebook(cb, size, &ts);
  for (int j = 0; j < size; ++j)
    CopyNode(&ts.Book[(j * stride) % ts.CodebookSize], &cb->Book[j], VectorLength(&ts));
}

void ExpectSameCodebook(const Codebook &a, const Codebook &b, const std::string &where) {
  ASSERT_EQ(a.CodebookSize, b.CodebookSize) << where;
  for (int j = 0; j < a.CodebookSize; ++j) {
    for (int e = 0; e < VectorLength(&a); ++e)
      ASSERT_EQ(a.Book[j].Vector[e], b.Book[j].Vector[e]) << where << " codevector " << j;
    ASSERT_EQ(a.Book[j].Freq, b.Book[j].Freq) << where << " codevector " << j;
    ASSERT_EQ(a.Book[j].VectorMean, b.Book[j].VectorMean) << where << " codevector " << j;
  }
}

// The fast iteration gives the plain one's codebook, error and answer at
// every iteration, on random, clustered, negative and few-valued sets, with
// codebooks that leave partitions empty, at several thread counts.
TEST_F(DesignTest, FastLloydIsThePlainLloyd) {
  struct Case {
    const char *name;
    Codebook set;
    int size;
    int stride;
  };
  std::vector<Case> cases;
  cases.push_back({"random", MakeSet(3000, 4, 0, 255, 0, 1), 32, 7});
  cases.push_back({"clustered", MakeSet(9000, 16, 0, 255, 40, 2), 64, 13});
  // Negative elements: means round toward zero, which can raise the error.
  cases.push_back({"negative", MakeSet(2500, 3, -50, 20, 0, 3), 20, 1});
  // Few values: equal distances everywhere, and duplicate codevectors
  // that leave partitions empty.
  cases.push_back({"few values", MakeSet(7000, 2, 0, 3, 0, 4), 24, 1});
  cases.push_back({"few negative values", MakeSet(3000, 2, -3, 0, 0, 7), 24, 1});
  cases.push_back({"one codevector", MakeSet(500, 5, 0, 9, 0, 5), 1, 1});
  cases.push_back({"more codevectors than vectors", MakeSet(30, 2, 0, 99, 0, 6), 40, 1});
  for (const std::string &path : ShippedTrainingSets()) {
    Codebook ts;
    ReadCodebook(path.c_str(), &ts);
    cases.push_back({"shipped", ts, 256, 37});
    break;
  }
  for (Case &c : cases) {
    for (int threads : {1, 3, 8}) {
      const std::string where = std::string(c.name) + ", threads " + std::to_string(threads);
      Codebook plain, fast;
      FirstVectorsCodebook(c.set, c.size, c.stride, &plain);
      FirstVectorsCodebook(c.set, c.size, c.stride, &fast);
      LloydRun reference;
      StartLloyd(&c.set, &plain, &reference);
      FastLloydRun run;
      StartFastLloyd(&c.set, &fast, threads, &run);
      ASSERT_EQ(run.Step.Total, reference.Step.Total) << where;
      for (int iteration = 1; iteration <= 60; ++iteration) {
        double plainError = 0, fastError = 0;
        const bool plainOn = LloydIteration(&reference, &plain, &plainError);
        const bool fastOn = FastLloydIteration(&run, &fast, &fastError);
        ASSERT_EQ(fastError, plainError) << where << " iteration " << iteration;
        ASSERT_EQ(fastOn, plainOn) << where << " iteration " << iteration;
        ExpectSameCodebook(fast, plain, where + " iteration " + std::to_string(iteration));
        if (!plainOn) break;
      }
      FreeFastLloyd(&run);
      FreeLloyd(&reference);
      FreeCodebook(&fast);
      FreeCodebook(&plain);
    }
    FreeCodebook(&c.set);
  }
}

}  // namespace
