// The AVX-512 int16 kernels against the plain ones: built over SIMDe they
// run on any processor with AVX2, so their lane layouts, spans, variants and
// candidate bound are held to the reference here whatever the processor;
// the native build is held to it where the processor has AVX-512.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "avx512_emulated.h"
#include "cb.h"
#include "counted_fixture.h"
#include "fastsearch.h"
#include "fastsearch_kernels.h"
#include "fastsearch_pack.h"
#include "fastsearch_tuning.h"
#include "model_records.h"

namespace {

struct Table {
  std::string name;
  const SearchKernels *kernels;
};

// The AVX-512 tables this processor can run: the emulated ones wherever
// AVX2 runs, the native ones where AVX-512 does.
std::vector<Table> Avx512Tables() {
  std::vector<Table> tables;
  if (BestKernelLevel() < KernelLevel::Avx2) return tables;
  tables.push_back({"emulated avx512", &Avx512EmulatedKernels16});
  tables.push_back({"emulated avx512 vnni", &Avx512VnniEmulatedKernels16});
  if (BestKernelLevel() >= KernelLevel::Avx512) tables.push_back({"avx512", &Avx512Kernels16});
  if (BestKernelLevel() >= KernelLevel::Avx512Vnni)
    tables.push_back({"avx512 vnni", &Avx512VnniKernels16});
  return tables;
}

// The largest element the int16 packing admits for length n.
int32_t Int16Limit(int n) {
  int64_t d = 32767;
  while (n * d * d > (int64_t{1} << 29)) --d;
  return static_cast<int32_t>(d);
}

// count vectors of length n over 0..top, mostly near a level (like image
// blocks), with both ends of the range and a vector off every coarser grid,
// so that the set is packed over 0..top in steps of 1.
Codebook RandomSet(int n, int count, int32_t top, std::mt19937 &rng) {
  std::uniform_int_distribution<int32_t> value(0, top);
  std::uniform_int_distribution<int32_t> freq(0, 4);
  std::vector<TrainingVector> vectors;
  for (int i = 0; i < count; ++i) {
    const int32_t level = value(rng);
    Elements v(n);
    for (int e = 0; e < n; ++e) v[e] = i % 4 == 0 ? value(rng) : level + (value(rng) - level) / 8;
    vectors.push_back({v, freq(rng)});
  }
  Elements spoiler(n, 0);
  spoiler.at(0) = 1;
  vectors.push_back({spoiler, 1});
  vectors.push_back({Elements(n, 0), 1});
  vectors.push_back({Elements(n, top), 1});
  return MakeTrainingSet(vectors, top);
}

Codebook RandomCodebook(const Codebook &ts, int size, bool fromSet, int32_t top,
                        std::mt19937 &rng) {
  std::uniform_int_distribution<int> pick(0, ts.CodebookSize - 1);
  std::uniform_int_distribution<int32_t> value(0, top);
  std::vector<Elements> vectors;
  const int n = VectorLength(&ts);
  for (int j = 0; j < size; ++j) {
    if (fromSet) {
      vectors.push_back(VectorOf(ts.Book[pick(rng)], n));
    } else {
      Elements v(n);
      for (int32_t &x : v) x = value(rng);
      vectors.push_back(v);
    }
  }
  return MakeCodebook(ts, vectors);
}

class Avx512KernelsTest : public CountedMemoryTest {
 protected:
  void SetUp() override {
    CountedMemoryTest::SetUp();
    if (Avx512Tables().empty()) GTEST_SKIP() << "this processor has no AVX2 to emulate AVX-512 on";
  }
};

// Every lane's distance to one codevector, as each table's kernels measure
// it, for every length the kernels tell apart (fixed lengths, the long
// kernel's odd and even pair counts, partial spans) and value ranges up to
// the int16 packing's bound.
TEST_F(Avx512KernelsTest, LanesMatchVectorDistance) {
  std::vector<int> lengths;
  for (int n = 1; n <= 17; ++n) lengths.push_back(n);
  for (int n : {21, 24, 28, 31, 32, 33, 63, 64}) lengths.push_back(n);
  std::mt19937 rng(21);
  for (int n : lengths) {
    for (int32_t top : {2, 255, Int16Limit(n) - 1, Int16Limit(n)}) {
      // 8 x 7 + 3 vectors: several spans, the last one partly filled.
      Codebook ts = RandomSet(n, 56, top, rng);
      Codebook cb = RandomCodebook(ts, 1, false, top, rng);
      PreparedTrainingSet prepared;
      SearchScratch scratch;
      PrepareTrainingSet(&ts, &prepared);
      CreateSearchScratch(&prepared, 1, &scratch);
      ASSERT_EQ(prepared.Packing, PackedInt16) << "n=" << n << " top=" << top;
      ASSERT_EQ(PackCodebook(&prepared, &scratch, &cb), 1);
      for (const Table &table : Avx512Tables()) {
        for (int variant = 0; variant < table.kernels->Variants; ++variant) {
          FixSearchChoices(&scratch, false, variant);
          std::vector<int64_t> got(ts.CodebookSize, -1);
          table.kernels->Lanes(&prepared, &scratch, 0, got.data());
          for (int lane = 0; lane < ts.CodebookSize; ++lane) {
            const int i = prepared.Order[lane];
            ASSERT_EQ(got[lane],
                      VectorDistance(ts.Book[i].Vector, cb.Book[0].Vector, n, NoBound, MeanError))
                << table.name << " variant " << variant << " n=" << n << " top=" << top << " lane "
                << lane;
          }
        }
      }
      FreeSearchScratch(&scratch);
      FreePreparedTrainingSet(&prepared);
      FreeCodebook(&cb);
      FreeCodebook(&ts);
    }
  }
}

// Whole and split totals, weighted and not, with and without the candidate
// bound, in every variant, against the plain search on the same packing.
TEST_F(Avx512KernelsTest, TotalsMatchThePlainSearch) {
  struct Case {
    int n, count, size;
    int32_t top;
    bool fromSet;
  };
  const Case cases[] = {
      {4, 900, 256, 255, true},   {4, 900, 64, 255, false},   {16, 700, 256, 255, true},
      {16, 700, 256, 255, false}, {16, 300, 16, 4095, true},  {1, 200, 20, 255, false},
      {7, 400, 100, 1000, true},  {32, 300, 128, 255, true},  {33, 250, 50, 255, false},
      {64, 200, 256, 255, true},  {12, 500, 300, 255, false}, {16, 500, 256, 2792, false},
  };
  std::mt19937 rng(23);
  for (const Case &k : cases) {
    Codebook ts = RandomSet(k.n, k.count, k.top, rng);
    Codebook cb = RandomCodebook(ts, k.size, k.fromSet, k.top, rng);
    PreparedTrainingSet prepared;
    SearchScratch scratch;
    PrepareTrainingSet(&ts, &prepared);
    CreateSearchScratch(&prepared, k.size, &scratch);
    ASSERT_EQ(prepared.Packing, PackedInt16);
    const int size = PackCodebook(&prepared, &scratch, &cb);
    ASSERT_EQ(size, k.size);
    const int split = prepared.Groups / 2 / SpanAlign * SpanAlign;
    for (bool weighted : {true, false}) {
      for (bool filter : {false, true}) {
        FixSearchChoices(&scratch, filter, 0);
        int64_t expected = 0, low = 0, high = 0;
        ASSERT_TRUE(PlainKernels16.Total(&prepared, &scratch, size, weighted, 0, prepared.Groups,
                                         &expected));
        ASSERT_TRUE(PlainKernels16.Total(&prepared, &scratch, size, weighted, 0, split, &low));
        ASSERT_TRUE(PlainKernels16.Total(&prepared, &scratch, size, weighted, split,
                                         prepared.Groups, &high));
        for (const Table &table : Avx512Tables()) {
          for (int variant = 0; variant < table.kernels->Variants; ++variant) {
            FixSearchChoices(&scratch, filter, variant);
            const std::string label = table.name + " variant " + std::to_string(variant) +
                                      " n=" + std::to_string(k.n) +
                                      " size=" + std::to_string(k.size) +
                                      (filter ? " filtered" : "") + (weighted ? " weighted" : "");
            int64_t total = -1, a = -1, b = -1;
            ASSERT_TRUE(table.kernels->Total(&prepared, &scratch, size, weighted, 0,
                                             prepared.Groups, &total));
            EXPECT_EQ(total, expected) << label;
            ASSERT_TRUE(table.kernels->Total(&prepared, &scratch, size, weighted, 0, split, &a));
            ASSERT_TRUE(table.kernels->Total(&prepared, &scratch, size, weighted, split,
                                             prepared.Groups, &b));
            EXPECT_EQ(a, low) << label << " (first part)";
            EXPECT_EQ(b, high) << label << " (second part)";
          }
        }
      }
    }
    FreeSearchScratch(&scratch);
    FreePreparedTrainingSet(&prepared);
    FreeCodebook(&cb);
    FreeCodebook(&ts);
  }
}

// Whole evaluations at the native AVX-512 levels, through the search the
// tool runs; skipped, and saying so, on processors without AVX-512.
TEST_F(Avx512KernelsTest, NativeLevelsMatchTheReference) {
  if (BestKernelLevel() < KernelLevel::Avx512)
    GTEST_SKIP() << "this processor has no AVX-512: the native kernels were not run";
  std::mt19937 rng(25);
  for (int n : {4, 16, 33, 64}) {
    Codebook ts = RandomSet(n, 600, 255, rng);
    Codebook cb = RandomCodebook(ts, 200, true, 255, rng);
    PreparedTrainingSet prepared;
    SearchScratch scratch;
    PrepareTrainingSet(&ts, &prepared);
    CreateSearchScratch(&prepared, 200, &scratch);
    const double expected = AverageErrorCBFastMeanError(&ts, &cb, nullptr, MeanError);
    for (KernelLevel level : {KernelLevel::Avx512, KernelLevel::Avx512Vnni}) {
      if (BestKernelLevel() < level) continue;
      const KernelLevelGuard guard(level);
      for (int k = 0; k < VariantTrials + 2; ++k)
        EXPECT_EQ(PreparedMeanError(&prepared, &scratch, &cb), expected) << "n=" << n;
    }
    FreeSearchScratch(&scratch);
    FreePreparedTrainingSet(&prepared);
    FreeCodebook(&cb);
    FreeCodebook(&ts);
  }
}

}  // namespace
