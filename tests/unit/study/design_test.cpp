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

#include "capture.h"
#include "counted_fixture.h"
#include "design.h"
#include "fastsearch_kernels.h"
#include "random.h"
#include "shipped_data.h"
#include "study.h"

namespace {

class DesignTest : public CountedMemoryTest {};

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
      if (clusters > 0)
        v = std::clamp(centres[c * n + e] + static_cast<int32_t>(rng() % 9) - 4, low, high);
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

// ---- k-means++ ----

// The first index whose running weight passes r, or the last that carries
// weight.
int Pick(const std::vector<double> &running, double r) {
  int i = 0;
  while (i + 1 < static_cast<int>(running.size()) && !(running[i] > r)) ++i;
  while (i > 0 && running[i] == running[i - 1]) --i;
  return i;
}

// The start drawn step by step with the modules' distances: the first
// vector by frequency, then candidates by frequency x distance, the one of
// the least total kept.
std::vector<int> PlainKMeansPlusPlus(const Codebook &ts, int size, int candidates) {
  const int n = VectorLength(&ts);
  std::vector<double> running;
  int64_t total = 0;
  for (int i = 0; i < ts.CodebookSize; ++i) {
    total += ts.Book[i].Freq;
    running.push_back(static_cast<double>(total));
  }
  std::vector<int> chosen{Pick(running, irand(0, static_cast<int>(total - 1)))};
  std::vector<int64_t> nearest(ts.CodebookSize);
  for (int i = 0; i < ts.CodebookSize; ++i)
    nearest[i] =
        VectorDistance(ts.Book[chosen[0]].Vector, ts.Book[i].Vector, n, NoBound, MeanError);
  while (static_cast<int>(chosen.size()) < size) {
    double sum = 0;
    for (int i = 0; i < ts.CodebookSize; ++i) {
      sum += static_cast<double>(nearest[i]) * ts.Book[i].Freq;
      running[i] = sum;
    }
    std::vector<int> picks;
    for (int t = 0; t < candidates; ++t) picks.push_back(Pick(running, drand() * sum));
    int64_t bestTotal = INT64_MAX;
    std::vector<int64_t> bestNearest;
    int best = -1;
    for (int c : picks) {
      std::vector<int64_t> d(ts.CodebookSize);
      int64_t t = 0;
      for (int i = 0; i < ts.CodebookSize; ++i) {
        d[i] = std::min(nearest[i], VectorDistance(ts.Book[c].Vector, ts.Book[i].Vector, n, NoBound,
                                                   MeanError));
        t += d[i] * ts.Book[i].Freq;
      }
      if (t < bestTotal) {
        bestTotal = t;
        best = c;
        bestNearest = d;
      }
    }
    chosen.push_back(best);
    nearest = bestNearest;
  }
  return chosen;
}

// Every element times factor, the header's largest value with them.
Codebook Scaled(Codebook ts, int32_t factor) {
  for (int i = 0; i < ts.CodebookSize; ++i)
    for (int e = 0; e < VectorLength(&ts); ++e) ts.Book[i].Vector[e] *= factor;
  ts.MaxValue *= factor;
  CalculateVectorMeans(&ts);
  return ts;
}

// The start is the plain one's, its codevectors different training vectors,
// its error the codebook's exact error, at any thread count and kernel
// level: over int16 lanes of every packed length (spare lanes in the last
// group, elements on a coarse grid), and over partitions where the set
// packs otherwise.
TEST_F(DesignTest, KMeansPlusPlusIsThePlainDraw) {
  struct Case {
    const char *name;
    Codebook set;
    int size;
    int32_t packing = PackedInt16;  // as the set is prepared
    bool grid = false;              // in steps above 1
  };
  std::vector<Case> cases;
  cases.push_back({"random", MakeSet(3000, 4, 0, 255, 0, 11), 40});
  cases.push_back({"clustered", MakeSet(5000, 16, 0, 255, 30, 12), 64});
  cases.push_back({"negative", MakeSet(2500, 3, -50, 20, 0, 13), 20});
  cases.push_back({"few values", MakeSet(500, 2, 0, 3, 0, 14), 16});  // all 16 vectors
  cases.push_back({"one codevector", MakeSet(300, 5, 0, 9, 0, 15), 1});
  cases.push_back({"odd length, spare lanes", MakeSet(2003, 5, 0, 255, 0, 17), 30});
  cases.push_back({"long vectors", MakeSet(1500, 37, 0, 255, 12, 18), 24});
  cases.push_back(
      {"coarse grid", Scaled(MakeSet(2000, 6, 0, 250, 0, 19), 1000), 25, PackedInt16, true});
  // Elements too wide for int16 lanes: the partitions.
  cases.push_back({"wide elements", MakeSet(2000, 4, 0, 300000, 0, 20), 25, PackedFloat64});
  // Lanes, but totals beyond exact doubles: the partitions.
  cases.push_back(
      {"large totals", Scaled(MakeSet(2000, 4, 0, 60, 0, 21), 262144), 25, PackedInt16, true});
  for (Case &c : cases) {
    PreparedTrainingSet prepared;
    PrepareTrainingSet(&c.set, &prepared);
    EXPECT_EQ(prepared.Packing, c.packing) << c.name;
    EXPECT_EQ(prepared.Scale > 1, c.grid) << c.name;
    FreePreparedTrainingSet(&prepared);
    // A vector of frequency 0 is never drawn.
    c.set.TotalFreq -= c.set.Book[0].Freq;
    c.set.Book[0].Freq = 0;
    for (bool greedy : {true, false}) {
      const int candidates = greedy ? 2 + static_cast<int>(std::floor(std::log(c.size))) : 1;
      initrandom(5);
      const std::vector<int> expected = PlainKMeansPlusPlus(c.set, c.size, candidates);
      for (const auto &[threads, level] :
           {std::pair{1, KernelLevel::Plain}, std::pair{1, KernelLevel::Avx2},
            std::pair{4, KernelLevel::Avx2}}) {
        const KernelLevelGuard guard(level);
        const std::string where = std::string(c.name) + (greedy ? ", greedy" : ", plain") +
                                  ", threads " + std::to_string(threads) + ", level " +
                                  std::to_string(static_cast<int>(ActiveKernelLevel()));
        initrandom(5);
        KMeansPlusPlusSettings settings{c.size, greedy, threads};
        Codebook cb;
        const double error = KMeansPlusPlus(&c.set, &settings, &cb);
        EXPECT_EQ(error, AverageErrorCBFastMeanError(&c.set, &cb, nullptr, MeanError)) << where;
        std::set<std::vector<int32_t>> distinct;
        for (int j = 0; j < c.size; ++j) {
          const std::vector<int32_t> v(cb.Book[j].Vector, cb.Book[j].Vector + VectorLength(&cb));
          const std::vector<int32_t> w(c.set.Book[expected[j]].Vector,
                                       c.set.Book[expected[j]].Vector + VectorLength(&cb));
          ASSERT_EQ(v, w) << where << " codevector " << j;
          distinct.insert(v);
        }
        EXPECT_EQ(static_cast<int>(distinct.size()), c.size) << where;
        FreeCodebook(&cb);
      }
    }
    FreeCodebook(&c.set);
  }
}

TEST_F(DesignTest, KMeansPlusPlusRefusesTooFewDifferentVectors) {
  Codebook ts = MakeSet(200, 1, 0, 4, 0, 16);  // five different vectors
  KMeansPlusPlusSettings settings{6, true, 1};
  Codebook cb;
  const RunResult run = RunCaptured([&] { (void)KMeansPlusPlus(&ts, &settings, &cb); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err,
            "ERROR: The training set holds 5 different vectors of frequency above 0, fewer "
            "than 6.\n");
  ResetMemory();
}

// ---- Random swap ----

// The plain swap: the same draws, the modules' repartitioning and the plain
// Lloyd steps on a whole partitioning, the solution copied back when a
// trial did not lower the total.
struct PlainSwap {
  const Codebook *ts;
  Codebook current, best;
  Partitioning partitions, saved;
  int64_t bestTotal = 0;
  std::vector<int64_t> cumulative;

  int64_t Partition() {
    const int count = ts->CodebookSize;
    std::vector<int32_t> nearest(count);
    std::vector<int64_t> distance(count);
    for (int i = 0; i < count; ++i)
      nearest[i] = FindNearestVector(&ts->Book[i], &current, &distance[i], 0, MeanError);
    return PartitionByNearest(ts, nearest.data(), distance.data(), &partitions).Total;
  }
  void Start(const Codebook *set, const Codebook *cb) {
    ts = set;
    CreateNewCodebook(&current, cb->CodebookSize, cb);
    CopyCodebook(cb, &current);
    CreateNewCodebook(&best, cb->CodebookSize, cb);
    CopyCodebook(cb, &best);
    CreateNewPartitioning(&partitions, ts, cb->CodebookSize);
    CreateNewPartitioning(&saved, ts, cb->CodebookSize);
    bestTotal = Partition();
    CopyPartitioning(&partitions, &saved);
    int64_t total = 0;
    for (int i = 0; i < ts->CodebookSize; ++i) cumulative.push_back(total += ts->Book[i].Freq);
  }
  bool Trial() {
    const int j = irand(0, current.CodebookSize - 1);
    const int64_t r = irand(0, static_cast<int>(cumulative.back() - 1));
    int v = 0;
    while (cumulative[v] <= r) ++v;
    CopyNode(&ts->Book[v], &current.Book[j], VectorLength(ts));
    RepartitionDueToNewVectorGeneral(ts, &current, &partitions, j, MeanError);
    LocalRepartitioningGeneral(ts, &current, &partitions, j, MeanError);
    int64_t total = 0;
    for (int step = 0; step < 2; ++step) {
      CentroidCodebook(ts, &current, &partitions);
      total = Partition();
    }
    if (total < bestTotal) {
      bestTotal = total;
      CopyCodebook(&current, &best);
      CopyPartitioning(&partitions, &saved);
      return true;
    }
    CopyCodebook(&best, &current);
    CopyPartitioning(&saved, &partitions);
    return false;
  }
  void Free() {
    FreePartitioning(&saved);
    FreePartitioning(&partitions);
    FreeCodebook(&best);
    FreeCodebook(&current);
  }
};

// Trial for trial the plain swap's answer, total and codebook, at several
// thread counts; the total never rises and is the kept codebook's error.
TEST_F(DesignTest, SwapIsThePlainSwap) {
  struct Case {
    const char *name;
    Codebook set;
    int size;
    int trials;
  };
  std::vector<Case> cases;
  cases.push_back({"random", MakeSet(3000, 4, 0, 255, 0, 21), 24, 150});
  cases.push_back({"clustered", MakeSet(6000, 16, 0, 255, 30, 22), 40, 100});
  cases.push_back({"negative", MakeSet(2000, 3, -50, 20, 0, 23), 16, 150});
  cases.push_back({"few values", MakeSet(2000, 2, 0, 3, 0, 24), 20, 150});
  cases.push_back({"one codevector", MakeSet(200, 3, 0, 9, 0, 25), 1, 20});
  // Elements so far apart that the totals could leave 64 bits: the trials
  // repartition through the partitioning's lists.
  Codebook wide = MakeSet(1500, 4, 0, 1 << 17, 12, 26);
  wide.TotalFreq = 0;
  for (int i = 0; i < wide.CodebookSize; ++i) wide.TotalFreq += wide.Book[i].Freq *= 100000;
  cases.push_back({"wide", wide, 12, 60});
  // Vectors of frequency 0 are never drawn, yet move between partitions.
  Codebook zeros = MakeSet(2500, 3, 0, 40, 0, 27);
  for (int i = 0; i < zeros.CodebookSize; i += 3) {
    zeros.TotalFreq -= zeros.Book[i].Freq;
    zeros.Book[i].Freq = 0;
  }
  cases.push_back({"zero frequencies", zeros, 20, 150});
  // A photograph with the codebook size of the tool's runs, the blocks that
  // the new codevector's sum and shape rule out passed over.
  for (const std::string &path : ShippedTrainingSets()) {
    Codebook ts;
    ReadCodebook(path.c_str(), &ts);
    cases.push_back({"shipped", ts, 256, 25});
    break;
  }
  for (Case &c : cases) {
    for (int threads : {1, 3}) {
      const std::string where = std::string(c.name) + ", threads " + std::to_string(threads);
      Codebook start;
      FirstVectorsCodebook(c.set, c.size, 7, &start);
      PlainSwap plain;
      plain.Start(&c.set, &start);
      SwapRun run;
      StartSwap(&c.set, &start, threads, &run);
      EXPECT_EQ(run.Local, std::string(c.name) != "wide") << where;
      ASSERT_EQ(run.BestTotal, plain.bestTotal) << where;
      initrandom(9);
      for (int trial = 1; trial <= c.trials; ++trial) {
        int first = 0, second = 0;
        getseeds2(&first, &second);
        const bool expected = plain.Trial();
        int afterFirst = 0, afterSecond = 0;
        getseeds2(&afterFirst, &afterSecond);
        setrangen2(first, second);
        const int64_t before = run.BestTotal;
        const std::string at = where + " trial " + std::to_string(trial);
        ASSERT_EQ(SwapTrial(&run), expected) << at;
        int nowFirst = 0, nowSecond = 0;
        getseeds2(&nowFirst, &nowSecond);
        ASSERT_EQ(nowFirst, afterFirst) << at;
        ASSERT_EQ(nowSecond, afterSecond) << at;
        ASSERT_EQ(run.BestTotal, plain.bestTotal) << at;
        ASSERT_LE(run.BestTotal, before) << at;
        ExpectSameCodebook(run.Best, plain.best, at);
      }
      EXPECT_EQ(run.Trials, c.trials) << where;
      if (c.size > 1) {
        EXPECT_GT(run.LastGain, 0) << where;
      }
      EXPECT_EQ(run.BestError, AverageErrorCBFastMeanError(&c.set, &run.Best, nullptr, MeanError))
          << where;
      FreeSwap(&run);
      plain.Free();
      FreeCodebook(&start);
    }
    FreeCodebook(&c.set);
  }
}

}  // namespace
