// The best of many random codebooks against the plain loop under the same
// seed, and what a watch sees of the draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "compact.h"
#include "counted_fixture.h"
#include "lloyd.h"
#include "model_sets.h"
#include "random.h"
#include "study.h"

namespace {

class ResearchTest : public CountedMemoryTest {};

// The plain loop: every codebook drawn by the plain generators and measured
// by the reference evaluation; the first lowest one is kept.
BestCodebookResult PlainBest(const Codebook &ts, const BestCodebookSettings &s, int seed,
                             std::vector<int32_t> *elements, std::vector<double> *errors = nullptr,
                             std::vector<int32_t> *first = nullptr) {
  Codebook cb;
  CreateNewCodebook(&cb, s.Size, &ts);
  initrandom(seed);
  BestCodebookResult best;
  for (int k = 1; k <= s.Count; ++k) {
    s.WholeSpace ? FillFromWholeSpace(&cb, s.Size, s.Duplicates)
                 : FillFromTrainingSet(&cb, &ts, s.Size, s.Duplicates);
    const double error = AverageErrorCBFastMeanError(&ts, &cb, nullptr, MeanError);
    if (errors != nullptr) errors->push_back(error);
    if (first != nullptr && k == 1) *first = Elements(cb);
    if (k == 1 || error < best.Error) {
      best = {error, k, s.Count};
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
      // The same from the compact form of the set.
      CompactSet compact;
      MakeCompactSet(c.set, &compact);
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

// A watch sees every error in order and can end the draws early: the kept
// codebook is then the first lowest of those measured. The draws without a
// kept codebook give the same errors, and one codebook is the loop's first.
TEST_F(ResearchTest, WatchedDrawsGiveTheLoopsErrorsAndStopWhenAsked) {
  Codebook ts = RandomSet(400, 3, 31, 8);
  for (const bool whole : {false, true}) {
    BestCodebookSettings settings{20, 30, false, whole, 3};
    std::vector<int32_t> elements, first;
    std::vector<double> errors;
    (void)PlainBest(ts, settings, 5, &elements, &errors, &first);
    const std::string label = whole ? "whole space" : "from the set";

    std::vector<double> seen(30, -1.0);
    DrawWatch watch;
    watch.Errors = seen.data();
    initrandom(5);
    EXPECT_EQ(MeasureRandomCodebooks(&ts, &settings, &watch), 30) << label;
    EXPECT_EQ(seen, errors) << label;

    struct Stopper {
      int calls = 0;
    } stopper;
    watch.Stop = [](void *context) { return ++static_cast<Stopper *>(context)->calls == 7; };
    watch.Context = &stopper;
    std::fill(seen.begin(), seen.end(), -1.0);
    initrandom(5);
    Codebook best;
    BestCodebookResult result;
    DrawBestCodebook(&ts, &settings, &best, &result, &watch);
    EXPECT_EQ(result.Measured, 7) << label;
    EXPECT_EQ(std::vector<double>(seen.begin(), seen.begin() + 7),
              std::vector<double>(errors.begin(), errors.begin() + 7))
        << label;
    EXPECT_EQ(seen[7], -1.0) << label;
    settings.Count = 7;
    std::vector<int32_t> expected;
    const BestCodebookResult plain = PlainBest(ts, settings, 5, &expected);
    EXPECT_EQ(result.Number, plain.Number) << label;
    EXPECT_EQ(result.Error, plain.Error) << label;
    EXPECT_EQ(Elements(best), expected) << label;
    FreeCodebook(&best);

    initrandom(5);
    Codebook one;
    DrawOneCodebook(&ts, 20, false, whole, &one);
    EXPECT_EQ(Elements(one), first) << label;
    FreeCodebook(&one);
  }
  BestCodebookSettings none{20, 0, false, false, 1};
  EXPECT_EQ(MeasureRandomCodebooks(&ts, &none, nullptr), 0);
  FreeCodebook(&ts);
}

}  // namespace

namespace {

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
