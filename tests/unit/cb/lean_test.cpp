// The lean preparation: the compact set laned in place. Its bytes and
// per-lane records are those of the int16 preparation of the same set, its
// accessors still give every vector in file order, every evaluation at
// every kernel level and choice is the reference's, and the sets it cannot
// take are prepared as before and left in file order.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cb.h"
#include "compact.h"
#include "counted_fixture.h"
#include "fastsearch.h"
#include "fastsearch_kernels.h"
#include "fastsearch_pack.h"
#include "lloyd.h"
#include "memctrl.h"
#include "model_sets.h"
#include "reader_forms.h"
#include "shipped_data.h"

namespace {

class LeanTest : public CountedMemoryTest {};

struct LeanCase {
  const char *label;
  int x, y;       // block size: the vector length is x * y
  int count;      // vectors
  int low, high;  // element range
  int maxValue;
  int freqs;   // 0: 1 to 5; 1: some 0; 2: some negative
  bool named;  // a name on every third vector
  bool lean;   // whether the lean form takes the set
};

// Sets the lean form takes: counts just past and on group edges (spare
// lanes), lengths of every kernel width, duplicates, frequencies of 0 and
// below; and the sets it leaves to the int16 or another preparation.
const std::vector<LeanCase> &Cases() {
  static const std::vector<LeanCase> cases = {
      {"4x4, 57 vectors", 4, 4, 57, 0, 255, 255, 0, false, true},
      {"4x4, 63 vectors, names", 4, 4, 63, 0, 255, 255, 0, true, true},
      {"4x4, 64 vectors", 4, 4, 64, 0, 255, 255, 1, false, true},
      {"4x4, 1001 vectors, zero frequencies", 4, 4, 1001, 0, 255, 255, 1, true, true},
      {"4x4, 5003 vectors, narrow values", 4, 4, 5003, 90, 140, 255, 0, false, true},
      {"2x1, 300 vectors, many duplicates", 2, 1, 300, 0, 3, 255, 0, false, true},
      {"2x2, 777 vectors", 2, 2, 777, 0, 255, 255, 2, false, true},
      {"4x2, 193 vectors", 4, 2, 193, 0, 255, 255, 0, false, true},
      {"3x2, 120 vectors", 3, 2, 120, 0, 255, 255, 0, false, true},
      {"6x2, 99 vectors", 6, 2, 99, 0, 255, 255, 0, false, true},
      {"8x4, 130 vectors", 8, 4, 130, 0, 255, 255, 0, false, true},
      {"odd length 3x3", 3, 3, 400, 0, 255, 255, 0, false, false},
      {"two bytes", 4, 4, 300, 0, 1000, 1000, 0, false, false},
      {"an offset (wide MaxValue)", 4, 4, 300, 10, 200, 65535, 0, false, false},
      {"too few for the spare room", 4, 4, 55, 0, 255, 255, 0, false, false},
      {"two values", 4, 4, 300, 0, 1, 1, 0, false, false},
  };
  return cases;
}

Codebook MakeSet(const LeanCase &c, std::mt19937 &rng) {
  Codebook ts;
  CreateNewTrainingSet(&ts, c.count, c.x, c.y, c.maxValue > 255 ? 2 : 1, 0, c.maxValue, 0, "lean");
  const int n = c.x * c.y;
  const auto value = [&] { return c.low + static_cast<int>(rng() % (c.high - c.low + 1)); };
  for (int i = 0; i < c.count; ++i) {
    BookNode &node = ts.Book[i];
    for (int k = 0; k < n; ++k) node.Vector[k] = i % 5 == 4 ? ts.Book[i / 5].Vector[k] : value();
    node.Freq = 1 + static_cast<int32_t>(rng() % 5);
    if (c.freqs == 1 && i % 7 == 3) node.Freq = 0;
    if (c.freqs == 2 && i % 9 == 5) node.Freq = -2;
    if (c.named && i % 3 == 0) ChangeVectorName(&node, ("v" + std::to_string(i)).c_str());
    ts.TotalFreq += node.Freq;
  }
  CalculateVectorMeans(&ts);
  return ts;
}

// A codebook of size vectors: drawn from the set, from the whole space,
// or with elements beyond every packing's range (then the reference runs).
enum class Drawn { FromSet, WholeSpace, OffRange };

Codebook MakeCodebook(const Codebook &ts, int size, Drawn drawn, std::mt19937 &rng) {
  Codebook cb;
  CreateNewCodebook(&cb, size, &ts);
  const int n = VectorLength(&ts);
  for (int j = 0; j < size; ++j) {
    const BookNode &pick = ts.Book[rng() % ts.CodebookSize];
    for (int k = 0; k < n; ++k) {
      cb.Book[j].Vector[k] = drawn == Drawn::FromSet
                                 ? pick.Vector[k]
                                 : static_cast<int32_t>(rng() % (ts.MaxValue + 1));
      if (drawn == Drawn::OffRange && j == size / 2 && k == 0) cb.Book[j].Vector[k] = 70000;
    }
    cb.Book[j].Freq = 1;
  }
  CalculateVectorMeans(&cb);
  return cb;
}

// The laned set of case c against the int16 preparation of the same set.
void ExpectLanedAsInt16(const LeanCase &c, std::mt19937 &rng) {
  Codebook ts = MakeSet(c, rng);
  CompactSet plain, laned;
  MakeCompactSet(&ts, &plain);
  MakeCompactSet(&ts, &laned);
  PreparedTrainingSet normal, lean;
  PrepareCompactSet(&plain, &normal);
  PrepareLeanCompactSet(&laned, &lean);
  EXPECT_EQ(lean.Groups8 != nullptr, c.lean) << c.label;
  EXPECT_EQ(laned.Slot != nullptr, c.lean) << c.label;
  EXPECT_TRUE(CompactMatchesRecords(laned, ts)) << c.label;
  Codebook back;
  BuildRecords(&laned, &back);
  EXPECT_TRUE(SameRecords(back, ts)) << c.label;
  FreeCodebook(&back);
  EXPECT_EQ(lean.Packing, normal.Packing) << c.label;
  EXPECT_EQ(lean.Groups, normal.Groups) << c.label;
  EXPECT_EQ(lean.FrequenciesUsable, normal.FrequenciesUsable) << c.label;
  EXPECT_EQ(lean.TotalsFit, normal.TotalsFit) << c.label;
  if (c.lean && lean.Groups8 != nullptr && lean.Groups == normal.Groups) {
    const int64_t lanes = int64_t{lean.Groups} * BlockLanes;
    EXPECT_EQ(lean.Order, nullptr) << c.label;
    for (int64_t e = 0; e < lanes * lean.Stride; ++e)
      ASSERT_EQ(lean.Groups8[e], normal.Groups16[e]) << c.label << " element " << e;
    for (int64_t l = 0; l < lanes; ++l)
      ASSERT_EQ(lean.GroupNorm16[l], normal.GroupNorm16[l]) << c.label << " lane " << l;
    for (int l = 0; l < lean.Count; ++l) {
      ASSERT_EQ(lean.Freq[l], normal.Freq[l]) << c.label << " lane " << l;
      ASSERT_EQ(laned.Slot[normal.Order[l]], l) << c.label << " lane " << l;
    }
    for (int g = 0; g < lean.Groups; ++g) {
      ASSERT_EQ(lean.GroupLow[g], normal.GroupLow[g]) << c.label;
      ASSERT_EQ(lean.GroupHigh[g], normal.GroupHigh[g]) << c.label;
    }
    // Every kernel's distances, the widened loads against the int16 ones.
    Codebook cb = MakeCodebook(ts, 64, Drawn::WholeSpace, rng);
    for (const KernelLevel level : {KernelLevel::Plain, BestKernelLevel()}) {
      KernelLevelGuard guard(level);
      for (int variant = 0; variant < 2; ++variant) {
        SearchScratch a, b;
        CreateSearchScratch(&normal, 64, &a);
        CreateSearchScratch(&lean, 64, &b);
        FixSearchChoices(&a, false, variant);
        FixSearchChoices(&b, false, variant);
        EXPECT_EQ(PackCodebook(&normal, &a, &cb), 64);
        EXPECT_EQ(PackCodebook(&lean, &b, &cb), 64);
        std::vector<int64_t> x(lean.Count), y(lean.Count);
        for (int j = 0; j < 64; j += 9) {
          ActiveSearchKernels(&normal)->Lanes(&normal, &a, j, x.data());
          ActiveSearchKernels(&lean)->Lanes(&lean, &b, j, y.data());
          EXPECT_EQ(x, y) << c.label << " level " << static_cast<int>(level) << " variant "
                          << variant << " codevector " << j;
        }
        FreeSearchScratch(&a);
        FreeSearchScratch(&b);
      }
    }
    FreeCodebook(&cb);
  }
  FreePreparedTrainingSet(&lean);
  FreePreparedTrainingSet(&normal);
  FreeCompactSet(&laned);
  FreeCompactSet(&plain);
  FreeCodebook(&ts);
}

// The lean form of a suitable set holds what the int16 preparation of the
// same set holds (its bytes the int16 groups, spare lanes included, and
// the same norms, sums and frequencies), its kernels measure every lane
// as the int16 kernels do, and the set still reads as its records.
TEST_F(LeanTest, LanedSetHoldsTheInt16RecordAndReadsInFileOrder) {
  std::mt19937 rng(41);
  for (const LeanCase &c : Cases()) ExpectLanedAsInt16(c, rng);
  EXPECT_EQ(_nallocated, _ndeallocated);
}

// Sets large enough that the permutation deals its rows out over two
// levels of runs before it follows the cycles of the last ones.
TEST_F(LeanTest, LargeSetsArePermutedThroughEveryLevel) {
  std::mt19937 rng(59);
  for (const LeanCase &c :
       {LeanCase{"4x4, 70001 vectors", 4, 4, 70001, 0, 255, 255, 1, false, true},
        LeanCase{"2x2, 300007 vectors", 2, 2, 300007, 0, 255, 255, 0, false, true}})
    ExpectLanedAsInt16(c, rng);
  EXPECT_EQ(_nallocated, _ndeallocated);
}

// Every evaluation of the lean form is the reference's: codebooks of every
// kind and size, at every kernel level, with the candidate bound on and off
// and each kernel variant, whole and split into parts; the codebooks off
// the packing's range and the weights that cannot be used go to the
// reference over records built from the laned set.
TEST_F(LeanTest, LeanEvaluationsAreTheReference) {
  std::mt19937 rng(43);
  for (const LeanCase &c : Cases()) {
    Codebook ts = MakeSet(c, rng);
    CompactSet laned;
    MakeCompactSet(&ts, &laned);
    PreparedTrainingSet lean;
    PrepareLeanCompactSet(&laned, &lean);
    for (const int size : {1, 7, 64, 256}) {
      for (const Drawn drawn : {Drawn::FromSet, Drawn::WholeSpace, Drawn::OffRange}) {
        Codebook cb = MakeCodebook(ts, size, drawn, rng);
        const std::string label = std::string(c.label) + " S=" + std::to_string(size) + " drawn " +
                                  std::to_string(static_cast<int>(drawn));
        const double reference = AverageErrorCBFastMeanError(&ts, &cb, nullptr, MeanError);
        for (const KernelLevel level : {KernelLevel::Plain, BestKernelLevel()}) {
          KernelLevelGuard guard(level);
          for (int choice = 0; choice < 4; ++choice) {
            SearchScratch scratch;
            CreateSearchScratch(&lean, size, &scratch);
            FixSearchChoices(&scratch, choice / 2 != 0, choice % 2);
            ASSERT_EQ(PreparedMeanError(&lean, &scratch, &cb), reference)
                << label << " level " << static_cast<int>(level) << " choice " << choice;
            PackedSearch packed;
            const bool weighted = PreparedWeighted(&lean, &cb);
            int64_t whole = 0;
            if (PreparedErrorTotal(&lean, &scratch, &cb, weighted, &whole) &&
                PreparedPack(&lean, &scratch, &cb, weighted, &packed)) {
              int64_t parts[3], total = 0;
              for (int part = 0; part < 3; ++part)
                ASSERT_TRUE(PreparedPartTotal(&packed, part, 3, &parts[part])) << label;
              ASSERT_TRUE(PreparedSumParts(&packed, parts, 3, &total)) << label;
              EXPECT_EQ(total, whole) << label;
            }
            FreeSearchScratch(&scratch);
          }
        }
        EXPECT_EQ(PreparedReferenceMeanError(&lean, &cb), reference) << label;
        FreeCodebook(&cb);
      }
    }
    FreePreparedTrainingSet(&lean);
    FreeCompactSet(&laned);
    FreeCodebook(&ts);
  }
  EXPECT_EQ(_nallocated, _ndeallocated);
}

// What needs the training-set order declines the lean form without its
// Order: the nearest codevectors; the lane operations decline it either
// way.
TEST_F(LeanTest, NearestDeclinesTheLeanForm) {
  std::mt19937 rng(47);
  Codebook ts = MakeSet(Cases()[0], rng);
  CompactSet laned;
  MakeCompactSet(&ts, &laned);
  PreparedTrainingSet lean;
  PrepareLeanCompactSet(&laned, &lean);
  ASSERT_NE(lean.Groups8, nullptr);
  Codebook cb = MakeCodebook(ts, 16, Drawn::FromSet, rng);
  SearchScratch scratch;
  CreateSearchScratch(&lean, 16, &scratch);
  std::vector<int32_t> nearest(ts.CodebookSize);
  std::vector<int64_t> distance(ts.CodebookSize);
  EXPECT_FALSE(PreparedNearest(&lean, &scratch, &cb, nearest.data(), distance.data()));
  EXPECT_FALSE(LaneDistancesUsable(&lean));
  FreeSearchScratch(&scratch);
  FreePreparedTrainingSet(&lean);
  FreeCompactSet(&laned);
  MakeCompactSet(&ts, &laned);
  PrepareLeanCompactSet(&laned, &lean, true);
  ASSERT_NE(lean.Groups8, nullptr);
  CreateSearchScratch(&lean, 16, &scratch);
  EXPECT_TRUE(PreparedNearest(&lean, &scratch, &cb, nearest.data(), distance.data()));
  EXPECT_FALSE(LaneDistancesUsable(&lean));
  FreeSearchScratch(&scratch);
  FreeCodebook(&cb);
  FreePreparedTrainingSet(&lean);
  FreeCompactSet(&laned);
  FreeCodebook(&ts);
  EXPECT_EQ(_nallocated, _ndeallocated);
}

// Every kernel level the processor runs, from the plain one up.
std::vector<KernelLevel> Levels() {
  std::vector<KernelLevel> levels;
  for (int level = 0; level <= static_cast<int>(BestKernelLevel()); ++level)
    levels.push_back(static_cast<KernelLevel>(level));
  return levels;
}

// Every third codevector repeats the one before it: equally near
// codevectors, of which the lowest index wins, and partitions left empty.
// The middle one (off the range in Drawn::OffRange) stays.
void RepeatCodevectors(Codebook *cb) {
  const int n = VectorLength(cb);
  for (int j = 2; j < cb->CodebookSize; j += 3)
    if (j != cb->CodebookSize / 2) CopyNode(&cb->Book[j - 1], &cb->Book[j], n);
}

// With its Order kept, the laned set's nearest codevectors, read from the
// bytes, are those of the int16 preparation of the same set at every
// kernel level: codebooks of every kind and size (keys of value and index
// in 32 bits and the wider compare), equally near codevectors, and the
// codebooks off the packing's range, which both decline.
TEST_F(LeanTest, NearestOnTheBytesIsTheInt16Nearest) {
  std::mt19937 rng(61);
  for (const LeanCase &c : Cases()) {
    Codebook ts = MakeSet(c, rng);
    CompactSet plain, laned;
    MakeCompactSet(&ts, &plain);
    MakeCompactSet(&ts, &laned);
    PreparedTrainingSet normal, lean;
    PrepareCompactSet(&plain, &normal);
    PrepareLeanCompactSet(&laned, &lean, true);
    ASSERT_EQ(lean.Groups8 != nullptr, c.lean) << c.label;
    ASSERT_NE(lean.Order, nullptr) << c.label;
    for (int l = 0; l < lean.Count && c.lean; ++l)
      ASSERT_EQ(laned.Slot[lean.Order[l]], l) << c.label << " lane " << l;
    EXPECT_TRUE(CompactMatchesRecords(laned, ts)) << c.label;
    for (const int size : {1, 7, 64, 300, 2048}) {
      for (const Drawn drawn : {Drawn::FromSet, Drawn::WholeSpace, Drawn::OffRange}) {
        Codebook cb = MakeCodebook(ts, size, drawn, rng);
        RepeatCodevectors(&cb);
        const std::string label = std::string(c.label) + " S=" + std::to_string(size) + " drawn " +
                                  std::to_string(static_cast<int>(drawn));
        for (const KernelLevel level : Levels()) {
          KernelLevelGuard guard(level);
          SearchScratch a, b;
          CreateSearchScratch(&normal, size, &a);
          CreateSearchScratch(&lean, size, &b);
          std::vector<int32_t> nearest(ts.CodebookSize, -1), leanNearest(ts.CodebookSize, -2);
          std::vector<int64_t> distance(ts.CodebookSize, -1), leanDistance(ts.CodebookSize, -2);
          const bool exact = PreparedNearest(&normal, &a, &cb, nearest.data(), distance.data());
          const bool leanExact =
              PreparedNearest(&lean, &b, &cb, leanNearest.data(), leanDistance.data());
          const std::string at = label + " level " + std::to_string(static_cast<int>(level));
          ASSERT_EQ(leanExact, exact) << at;
          if (drawn != Drawn::WholeSpace) {
            EXPECT_EQ(exact, drawn == Drawn::FromSet) << at;
          }
          if (exact) {
            ASSERT_EQ(leanNearest, nearest) << at;
            ASSERT_EQ(leanDistance, distance) << at;
          }
          FreeSearchScratch(&a);
          FreeSearchScratch(&b);
        }
        // The int16 preparation's answer is FindNearestVector's.
        SearchScratch a;
        CreateSearchScratch(&normal, size, &a);
        std::vector<int32_t> nearest(ts.CodebookSize);
        std::vector<int64_t> distance(ts.CodebookSize);
        if (PreparedNearest(&normal, &a, &cb, nearest.data(), distance.data())) {
          for (int i = 0; i < ts.CodebookSize; ++i) {
            int64_t d = 0;
            ASSERT_EQ(nearest[i], FindNearestVector(&ts.Book[i], &cb, &d, 0, MeanError))
                << label << " vector " << i;
            ASSERT_EQ(distance[i], d) << label << " vector " << i;
          }
        }
        FreeSearchScratch(&a);
        FreeCodebook(&cb);
      }
    }
    FreePreparedTrainingSet(&lean);
    FreePreparedTrainingSet(&normal);
    FreeCompactSet(&laned);
    FreeCompactSet(&plain);
    FreeCodebook(&ts);
  }
  EXPECT_EQ(_nallocated, _ndeallocated);
}

// Whether two partitionings hold the same partitions: maps, lists in the
// same order, counts, frequencies and sums.
bool SamePartitions(const Partitioning &a, const Partitioning &b, int count) {
  if (a.PartitionCount != b.PartitionCount || a.Dimension != b.Dimension) return false;
  for (int i = 0; i < count; ++i)
    if (a.Map[i] != b.Map[i] || a.Next[i] != b.Next[i]) return false;
  for (int k = 0; k < a.PartitionCount; ++k) {
    if (a.First[k] != b.First[k] || a.Count[k] != b.Count[k] || a.CC[k].Freq != b.CC[k].Freq)
      return false;
    for (int e = 0; e < a.Dimension; ++e)
      if (a.CC[k].Sum[e] != b.CC[k].Sum[e]) return false;
  }
  return true;
}

// The Lloyd run on the laned set against the run on its records, iteration
// by iteration at every kernel level: the same partitioning, total, error,
// codebook and outcome, on sets of odd counts, few values (equally near
// codevectors), repeated vectors and frequencies of 0, from codebooks with
// repeated codevectors (empty partitions filled from the costliest
// vectors) and with one off the packing's range (the plain search over
// records built from the laned set); the sets the lean form declines run
// as before. And the run to its end, RefineCompactCodebook, is
// RefineCodebook: the same lines and codebook, the set left laned but read
// in file order.
TEST_F(LeanTest, LloydOnTheLanedSetIsTheLloydOnRecords) {
  std::mt19937 rng(67);
  const LeanCase cases[] = {
      {"4x4, 1001 vectors, zero frequencies", 4, 4, 1001, 0, 255, 255, 1, false, true},
      {"2x2, 777 vectors, few values", 2, 2, 777, 0, 3, 255, 0, false, true},
      {"2x1, 301 vectors, many duplicates", 2, 1, 301, 0, 3, 255, 1, true, true},
      {"4x2, 4097 vectors", 4, 2, 4097, 0, 255, 255, 0, false, true},
      {"8x4, 130 vectors", 8, 4, 130, 0, 255, 255, 0, false, true},
      {"odd length 3x3", 3, 3, 400, 0, 255, 255, 1, false, false},
      {"too few for the spare room", 4, 4, 55, 0, 255, 255, 0, false, false},
  };
  for (const LeanCase &c : cases) {
    Codebook ts = MakeSet(c, rng);
    for (const Drawn drawn : {Drawn::FromSet, Drawn::OffRange}) {
      const int size = 24;
      Codebook start = MakeCodebook(ts, size, drawn, rng);
      RepeatCodevectors(&start);
      for (const KernelLevel level : Levels()) {
        KernelLevelGuard guard(level);
        const std::string label = std::string(c.label) + " drawn " +
                                  std::to_string(static_cast<int>(drawn)) + " level " +
                                  std::to_string(static_cast<int>(level));
        CompactSet laned;
        MakeCompactSet(&ts, &laned);
        Codebook a, b;
        CreateNewCodebook(&a, size, &start);
        CreateNewCodebook(&b, size, &start);
        CopyCodebook(&start, &a);
        CopyCodebook(&start, &b);
        LloydRun onRecords, onLanes;
        StartLloyd(&ts, &a, &onRecords);
        StartLeanCompactLloyd(&laned, &b, &onLanes);
        ASSERT_EQ(laned.Slot != nullptr, c.lean) << label;
        ASSERT_EQ(onLanes.Step.Total, onRecords.Step.Total) << label;
        ASSERT_TRUE(SamePartitions(onLanes.Partitions, onRecords.Partitions, ts.CodebookSize))
            << label;
        int iterations = 0;
        for (int iteration = 1; iteration <= 40; ++iteration) {
          double errorA = 0, errorB = 0;
          const bool goOnA = LloydIteration(&onRecords, &a, &errorA);
          const bool goOnB = LloydIteration(&onLanes, &b, &errorB);
          const std::string at = label + " iteration " + std::to_string(iteration);
          ASSERT_EQ(goOnB, goOnA) << at;
          ASSERT_EQ(errorB, errorA) << at;
          ASSERT_EQ(Contents(b), Contents(a)) << at;
          ASSERT_TRUE(SamePartitions(onLanes.Partitions, onRecords.Partitions, ts.CodebookSize))
              << at;
          iterations = iteration;
          if (!goOnA) break;
        }
        EXPECT_GT(iterations, 1) << label;
        FreeLloyd(&onRecords);
        FreeLloyd(&onLanes);
        EXPECT_TRUE(CompactMatchesRecords(laned, ts)) << label;
        FreeCompactSet(&laned);

        // The whole run, its lines included, from a set not laned yet.
        struct Lines {
          std::vector<double> errors;
        } seenA, seenB;
        LloydWatch watchA, watchB;
        watchA.Iteration = watchB.Iteration = [](void *context, int32_t, double error) {
          static_cast<Lines *>(context)->errors.push_back(error);
        };
        watchA.Context = &seenA;
        watchB.Context = &seenB;
        MakeCompactSet(&ts, &laned);
        CopyCodebook(&start, &a);
        CopyCodebook(&start, &b);
        const LloydResult whole = RefineCodebook(&ts, &a, 0, &watchA);
        const LloydResult lean = RefineCompactCodebook(&laned, &b, 0, &watchB);
        EXPECT_EQ(laned.Slot != nullptr, c.lean) << label;
        EXPECT_EQ(lean.Iterations, whole.Iterations) << label;
        EXPECT_EQ(lean.Error, whole.Error) << label;
        EXPECT_EQ(seenB.errors, seenA.errors) << label;
        EXPECT_EQ(Contents(b), Contents(a)) << label;
        FreeCompactSet(&laned);
        FreeCodebook(&a);
        FreeCodebook(&b);
      }
      FreeCodebook(&start);
    }
    FreeCodebook(&ts);
  }
  EXPECT_EQ(_nallocated, _ndeallocated);
}

// The shipped sets read from their files, laned: as their records, and
// evaluated as the reference.
TEST_F(LeanTest, ShippedSetsLaned) {
  std::mt19937 rng(53);
  for (const std::string &path : ShippedTrainingSets()) {
    Codebook ts;
    ReadCodebook(path.c_str(), &ts);
    CompactSet laned;
    ReadCompactSet(path.c_str(), &laned);
    PreparedTrainingSet lean;
    PrepareLeanCompactSet(&laned, &lean);
    EXPECT_TRUE(CompactMatchesRecords(laned, ts)) << path;
    SearchScratch scratch;
    CreateSearchScratch(&lean, 256, &scratch);
    for (const Drawn drawn : {Drawn::FromSet, Drawn::WholeSpace}) {
      Codebook cb = MakeCodebook(ts, 256, drawn, rng);
      EXPECT_EQ(PreparedMeanError(&lean, &scratch, &cb),
                AverageErrorCBFastMeanError(&ts, &cb, nullptr, MeanError))
          << path;
      FreeCodebook(&cb);
    }
    FreeSearchScratch(&scratch);
    FreePreparedTrainingSet(&lean);
    FreeCompactSet(&laned);
    FreeCodebook(&ts);
  }
  EXPECT_EQ(_nallocated, _ndeallocated);
}

}  // namespace
