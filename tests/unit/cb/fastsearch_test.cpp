// The prepared evaluation against the plain one: block kernels against
// VectorDistance, and whole evaluations against AverageErrorCBFastMeanError
// on every kind of data, through the SIMD and the plain search alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "cb.h"
#include "counted_fixture.h"
#include "fastsearch.h"
#include "fastsearch_kernels.h"
#include "fastsearch_pack.h"
#include "fastsearch_tuning.h"
#include "memctrl.h"
#include "model_records.h"
#include "shipped_data.h"
#include "test_heap.h"

namespace {

class FastSearchTest : public CountedMemoryTest {};

// ---- Kernels ----

// BlockLanes vectors of length n packed as the int16 and float64 kernels
// read them (as offsets from 0), with their norms.
struct PackedBlock {
  int n = 0;
  std::vector<Elements> lanes;
  Elements vector;
  std::vector<int16_t> block16, vector16;
  std::vector<int32_t> norms16;
  std::vector<double> blockF64, vectorF64, normsF64;
  int64_t norm = 0;
};

int64_t Norm(const Elements &v) {
  int64_t sum = 0;
  for (int32_t e : v) sum += static_cast<int64_t>(e) * e;
  return sum;
}

PackedBlock Pack(const std::vector<Elements> &lanes, const Elements &vector) {
  PackedBlock p;
  p.n = static_cast<int>(vector.size());
  p.lanes = lanes;
  p.vector = vector;
  const int pairs = (p.n + 1) / 2;
  p.block16.assign(16 * pairs, 0);
  p.vector16.assign(2 * pairs, 0);
  p.blockF64.assign(8 * p.n, 0.0);
  for (int k = 0; k < BlockLanes; ++k) {
    for (int e = 0; e < p.n; ++e) {
      p.block16[16 * (e / 2) + 2 * k + e % 2] = static_cast<int16_t>(lanes[k][e]);
      p.blockF64[8 * e + k] = lanes[k][e];
    }
    p.norms16.push_back(static_cast<int32_t>(Norm(lanes[k])));
    p.normsF64.push_back(static_cast<double>(Norm(lanes[k])));
  }
  for (int e = 0; e < p.n; ++e) {
    p.vector16[e] = static_cast<int16_t>(vector[e]);
    p.vectorF64.push_back(vector[e]);
  }
  p.norm = Norm(vector);
  return p;
}

using Kernel16 = void (*)(const int16_t *, const int32_t *, const int16_t *, int64_t, int,
                          int64_t *);
using KernelF64 = void (*)(const double *, const double *, const double *, int64_t, int, int64_t *);

struct Kernels {
  const char *name;
  Kernel16 int16;
  KernelF64 float64;
};

std::vector<Kernels> AvailableKernels() {
  std::vector<Kernels> kernels = {{"plain", LaneDistances16, LaneDistancesF64}};
#if TARVEN_X86_KERNELS
  if (BestKernelLevel() >= KernelLevel::Avx2)
    kernels.push_back({"avx2", LaneDistances16Avx2, LaneDistancesF64Avx2});
#endif
  return kernels;
}

// Every level this machine runs, lowest first.
std::vector<KernelLevel> AvailableLevels() {
  std::vector<KernelLevel> levels;
  for (int level = 0; level <= static_cast<int>(BestKernelLevel()); ++level)
    levels.push_back(static_cast<KernelLevel>(level));
  return levels;
}

const char *LevelName(KernelLevel level) {
  const char *names[] = {"plain", "avx2", "avx512", "avx512 vnni"};
  return names[static_cast<int>(level)];
}

// A prepared training set with scratch for codebooks of up to capacity.
struct Prepared {
  PreparedTrainingSet set;
  SearchScratch scratch;
};

void Prepare(const Codebook &ts, int capacity, Prepared *p) {
  PrepareTrainingSet(&ts, &p->set);
  CreateSearchScratch(&p->set, capacity, &p->scratch);
}

void Free(Prepared *p) {
  FreeSearchScratch(&p->scratch);
  FreePreparedTrainingSet(&p->set);
}

// The largest element the int16 packing admits for length n.
int32_t Int16Limit(int n) {
  int64_t d = 32767;
  while (n * d * d > (int64_t{1} << 29)) --d;
  return static_cast<int32_t>(d);
}

int32_t F64Limit(int n) {
  int64_t d = INT32_MAX;
  while (d * d > (int64_t{1} << 51) / n) d = d * 15 / 16;
  while ((d + 1) * (d + 1) <= (int64_t{1} << 51) / n) ++d;
  return static_cast<int32_t>(d);
}

// Lanes and vector for one row of the table: a pattern over 0..top.
enum Pattern { Random, Extremes, Equal, OneApart };

PackedBlock MakeCase(int n, int32_t top, Pattern pattern, std::mt19937 &rng) {
  std::uniform_int_distribution<int32_t> value(0, top);
  std::vector<Elements> lanes(BlockLanes, Elements(n));
  Elements vector(n);
  for (int e = 0; e < n; ++e) vector[e] = pattern == Extremes ? 0 : value(rng);
  for (int k = 0; k < BlockLanes; ++k) {
    for (int e = 0; e < n; ++e) {
      switch (pattern) {
        case Random:
          lanes[k][e] = value(rng);
          break;
        // The largest distance there is, and lanes part-way there.
        case Extremes:
          lanes[k][e] = k == 0 || e % (k + 1) == 0 ? top : 0;
          break;
        case Equal:
          lanes[k][e] = vector[e];
          break;
        case OneApart:
          lanes[k][e] = vector[e] + (e == k % n ? (vector[e] < top ? 1 : -1) : 0);
      }
    }
  }
  return Pack(lanes, vector);
}

TEST(BlockKernels, MatchVectorDistance) {
  std::vector<int> lengths;
  for (int n = 1; n <= 17; ++n) lengths.push_back(n);
  for (int n : {31, 32, 33, 64}) lengths.push_back(n);
  std::mt19937 rng(5);
  for (const Kernels &kernels : AvailableKernels()) {
    for (int n : lengths) {
      for (int32_t top16 : {1, 255, Int16Limit(n) - 1, Int16Limit(n)}) {
        for (Pattern pattern : {Random, Extremes, Equal, OneApart}) {
          const PackedBlock p = MakeCase(n, top16, pattern, rng);
          int64_t got[BlockLanes];
          kernels.int16(p.block16.data(), p.norms16.data(), p.vector16.data(), p.norm, (n + 1) / 2,
                        got);
          for (int k = 0; k < BlockLanes; ++k)
            ASSERT_EQ(got[k],
                      VectorDistance(p.lanes[k].data(), p.vector.data(), n, NoBound, MeanError))
                << kernels.name << " int16 n=" << n << " top=" << top16 << " pattern=" << pattern
                << " lane=" << k;
        }
      }
      for (int32_t top : {1, 65535, 1000000, F64Limit(n)}) {
        for (Pattern pattern : {Random, Extremes, Equal, OneApart}) {
          const PackedBlock p = MakeCase(n, top, pattern, rng);
          int64_t got[BlockLanes];
          kernels.float64(p.blockF64.data(), p.normsF64.data(), p.vectorF64.data(), p.norm, n, got);
          for (int k = 0; k < BlockLanes; ++k)
            ASSERT_EQ(got[k],
                      VectorDistance(p.lanes[k].data(), p.vector.data(), n, NoBound, MeanError))
                << kernels.name << " float64 n=" << n << " top=" << top << " pattern=" << pattern
                << " lane=" << k;
        }
      }
    }
  }
}

// The kernels the search runs, at every level, on the same table: a
// training set of several groups (so that kernels taking more than one group
// at once see full and partial spans) against one codevector, each lane
// through the search's own kernel as it measures it.
TEST(SearchKernels, MatchVectorDistance) {
  std::vector<int> lengths;
  for (int n = 1; n <= 17; ++n) lengths.push_back(n);
  for (int n : {21, 24, 28, 31, 32, 33, 64}) lengths.push_back(n);  // every bit-mask width
  std::mt19937 rng(9);
  const auto check = [&](int n, int32_t top, int32_t packing) {
    for (Pattern pattern : {Random, Extremes, Equal, OneApart}) {
      std::vector<TrainingVector> vectors;
      Elements codevector;
      for (int part = 0; part < 4; ++part) {
        const PackedBlock p = MakeCase(n, top, pattern, rng);
        for (const Elements &lane : p.lanes) vectors.push_back({lane, 1});
        codevector = p.vector;
      }
      // Both ends of the range, and a vector off every coarser grid, so
      // that the set is packed over 0..top in steps of 1.
      Elements spoiler(n, 0);
      spoiler[0] = 1;
      vectors.push_back({spoiler, 1});
      vectors.push_back({Elements(n, 0), 1});
      vectors.push_back({Elements(n, top), 1});
      Codebook ts = MakeTrainingSet(vectors, top);
      Codebook cb = MakeCodebook(ts, {codevector});
      Prepared prepared;
      Prepare(ts, 1, &prepared);
      ASSERT_EQ(prepared.set.Packing, packing) << "n=" << n << " top=" << top;
      ASSERT_EQ(PackCodebook(&prepared.set, &prepared.scratch, &cb), 1);
      for (KernelLevel level : AvailableLevels()) {
        const KernelLevelGuard guard(level);
        const SearchKernels *kernels = ActiveSearchKernels(&prepared.set);
        for (int variant = 0; variant < kernels->Variants; ++variant) {
          FixSearchChoices(&prepared.scratch, false, variant);
          std::vector<int64_t> got(ts.CodebookSize);
          kernels->Lanes(&prepared.set, &prepared.scratch, 0, got.data());
          for (int lane = 0; lane < ts.CodebookSize; ++lane) {
            const int i = prepared.set.Order[lane];
            ASSERT_EQ(got[lane],
                      VectorDistance(ts.Book[i].Vector, codevector.data(), n, NoBound, MeanError))
                << LevelName(level) << " variant " << variant << " n=" << n << " top=" << top
                << " pattern=" << pattern << " lane=" << lane;
          }
        }
      }
      Free(&prepared);
      FreeCodebook(&cb);
      FreeCodebook(&ts);
    }
  };
  for (int n : lengths) {
    // Elements 0 and 1 only: bit masks up to 32 elements.
    check(n, 1, n <= MaxBitsLength ? PackedBits : PackedInt16);
    for (int32_t top : {255, Int16Limit(n) - 1, Int16Limit(n)}) check(n, top, PackedInt16);
    for (int32_t top : {65535, 1000000, F64Limit(n)})
      if (top > Int16Limit(n)) check(n, top, PackedFloat64);
  }
}

// ---- Whole evaluations ----

struct SetLayout {
  const char *label;
  int length;
  int count;
  int32_t low, high;  // element range
  int32_t maxValue;
  bool zeroFreqs;     // some frequencies 0
  bool duplicates;    // some vectors repeated
  int32_t packing;    // the packing the set must get
  int32_t step = 1;   // elements lie on low + step x k
  int64_t scale = 1;  // the grid step the set must be packed in
};

Codebook RandomSet(const SetLayout &layout, std::mt19937 &rng) {
  std::uniform_int_distribution<int64_t> point(0,
                                               (int64_t{layout.high} - layout.low) / layout.step);
  const auto value = [&](std::mt19937 &r) { return layout.low + layout.step * point(r); };
  std::uniform_int_distribution<int32_t> freq(layout.zeroFreqs ? 0 : 1, 5);
  std::vector<TrainingVector> vectors;
  for (int i = 0; i < layout.count; ++i) {
    TrainingVector v;
    if (layout.duplicates && i % 3 == 2) {
      v.elements = vectors[i / 2].elements;
    } else {
      // Mostly near a level, like image blocks; now and then anywhere.
      const int64_t level = value(rng);
      for (int e = 0; e < layout.length; ++e) {
        // (Grid points anywhere: near a level they would all be the level.)
        int64_t x = i % 5 == 0 || layout.step > 1 ? value(rng) : level + (value(rng) - level) / 8;
        if (e == 0 && i < 2) x = i == 0 ? layout.low : layout.high;  // reach both ends
        v.elements.push_back(static_cast<int32_t>(x));
      }
    }
    v.freq = freq(rng);
    vectors.push_back(v);
  }
  return MakeTrainingSet(vectors, layout.maxValue);
}

// A codebook of size vectors: training vectors, or values anywhere in
// low..high.
Codebook RandomCodebook(const Codebook &ts, int size, bool fromSet, int64_t low, int64_t high,
                        std::mt19937 &rng) {
  std::uniform_int_distribution<int> pick(0, ts.CodebookSize - 1);
  std::uniform_int_distribution<int64_t> value(low, high);
  std::vector<Elements> vectors;
  for (int j = 0; j < size; ++j) {
    if (fromSet) {
      vectors.push_back(VectorOf(ts.Book[pick(rng)], VectorLength(&ts)));
    } else {
      Elements v;
      for (int e = 0; e < VectorLength(&ts); ++e) v.push_back(static_cast<int32_t>(value(rng)));
      vectors.push_back(v);
    }
  }
  return MakeCodebook(ts, vectors);
}

double Reference(const Codebook &ts, const Codebook &cb) {
  return AverageErrorCBFastMeanError(&ts, &cb, nullptr, MeanError);
}

// The prepared result through every kernel level this machine has, the
// unscaled companion's included.
void ExpectSameAsReference(Prepared &prepared, const Codebook &ts, const Codebook &cb,
                           const std::string &label) {
  const double expected = Reference(ts, cb);
  std::vector<int32_t> nearest(ts.CodebookSize);
  std::vector<int64_t> distance(ts.CodebookSize);
  for (KernelLevel level : AvailableLevels()) {
    const KernelLevelGuard guard(level);
    EXPECT_EQ(PreparedMeanError(&prepared.set, &prepared.scratch, &cb), expected)
        << label << " (" << LevelName(level) << " search)";
    if (!PreparedNearest(&prepared.set, &prepared.scratch, &cb, nearest.data(), distance.data()))
      continue;
    for (int i = 0; i < ts.CodebookSize; ++i) {
      int64_t d = -1;
      ASSERT_EQ(nearest[i], FindNearestVector(&ts.Book[i], &cb, &d, 0, MeanError))
          << label << " (" << LevelName(level) << " nearest) vector " << i;
      ASSERT_EQ(distance[i], d) << label << " (" << LevelName(level) << " nearest) vector " << i;
    }
  }
}

// One set of every kind the preparation tells apart.
const std::vector<SetLayout> &EveryKindOfSet() {
  static const std::vector<SetLayout> layouts = {
      {"8-bit 4x4", 16, 300, 0, 255, 255, false, false, PackedInt16},
      // Many vectors to a band of sums: groups ordered by spread, not sum.
      {"8-bit 4x4, crowded sums", 16, 3000, 0, 255, 255, false, true, PackedInt16},
      {"8-bit 2x2, zero frequencies", 4, 400, 0, 255, 255, true, false, PackedInt16},
      {"8-bit 1 element, duplicates", 1, 120, 0, 255, 255, false, true, PackedInt16},
      {"8-bit odd length", 7, 200, 0, 255, 255, true, true, PackedInt16},
      {"8-bit length 33", 33, 150, 0, 255, 255, false, false, PackedInt16},
      {"8-bit length 64", 64, 100, 0, 255, 255, false, false, PackedInt16},
      {"negative values", 9, 200, -1000, 1000, 1000, false, true, PackedInt16},
      {"12-bit", 16, 200, 0, 4095, 4095, false, false, PackedInt16},
      {"16-bit", 16, 250, 0, 65535, 65535, true, false, PackedFloat64},
      {"0..1000000", 32, 200, 0, 1000000, 1, false, true, PackedFloat64},
      // Elements on a grid are packed in grid steps; codebooks off the grid
      // go to the unscaled preparation.
      {"binary 0/1000000", 32, 200, 0, 1000000, 1, false, true, PackedBits, 1000000, 1000000},
      {"binary 0/1, 33 elements", 33, 200, 0, 1, 1, true, true, PackedInt16},
      {"binary 5/6, 9 elements", 9, 200, 5, 6, 6, false, true, PackedBits},
      {"grid of 4096 from -8", 9, 200, -8, 4 * 4096 - 8, 4 * 4096, true, false, PackedInt16, 4096,
       4096},
      {"grid too fine to help", 16, 200, 0, 254, 255, false, false, PackedInt16, 2, 1},
      {"17 elements of 2^23", 17, 100, 0, 1 << 23, 1 << 23, false, false, PackedFloat64},
      // n x D^2 at 2^29 and just past it, with an offset.
      {"at the int16 bound", 16, 200, -3000, 2792, 2792, false, false, PackedInt16},
      {"past the int16 bound", 16, 200, -3000, 2793, 2793, false, false, PackedFloat64},
      // Distances no double holds exactly: the reference does the work.
      {"4-byte, one element", 1, 200, -50000000, 50000000, 50000000, true, true, PackedNone},
      {"past exact doubles", 3, 200, 0, 30000000, 30000000, false, false, PackedNone},
  };
  return layouts;
}

TEST_F(FastSearchTest, RandomSetsOfEveryKindMatchTheReference) {
  std::mt19937 rng(11);
  for (const SetLayout &layout : EveryKindOfSet()) {
    Codebook ts = RandomSet(layout, rng);
    const int capacity = 70;
    Prepared prepared;
    Prepare(ts, capacity, &prepared);
    EXPECT_EQ(prepared.set.Packing, layout.packing) << layout.label;
    EXPECT_EQ(prepared.set.Scale, layout.scale) << layout.label;
    // A companion takes the codebooks off the grid, or beyond two values
    // that do not span the whole space.
    const bool companion = layout.scale > 1 || (layout.packing == PackedBits &&
                                                (layout.low > 0 || layout.high < layout.maxValue));
    EXPECT_EQ(prepared.set.Unscaled != nullptr, companion) << layout.label;
    for (int size : {1, 2, 7, 8, 9, 16, 31, 70}) {
      for (bool fromSet : {true, false}) {
        Codebook cb = RandomCodebook(ts, size, fromSet, std::min<int64_t>(layout.low, 0),
                                     std::max(layout.high, layout.maxValue), rng);
        ExpectSameAsReference(prepared, ts, cb,
                              std::string(layout.label) + " S=" + std::to_string(size) +
                                  (fromSet ? " drawn" : " whole space"));
        // Drawn and whole-space codebooks alike stay on a fast path.
        int64_t total = 0;
        EXPECT_EQ(PreparedErrorTotal(&prepared.set, &prepared.scratch, &cb, false, &total),
                  layout.packing != PackedNone)
            << layout.label;
        std::vector<int32_t> nearest(ts.CodebookSize);
        std::vector<int64_t> distance(ts.CodebookSize);
        EXPECT_EQ(PreparedNearest(&prepared.set, &prepared.scratch, &cb, nearest.data(),
                                  distance.data()),
                  layout.packing != PackedNone)
            << layout.label;
        // The same codebook read as a training set: frequencies do not count.
        SetVerString(cb.VersionString, TrainingSetFile);
        ExpectSameAsReference(prepared, ts, cb, std::string(layout.label) + " same kind");
        FreeCodebook(&cb);
      }
    }
    Free(&prepared);
    FreeCodebook(&ts);
  }
  checkmemory();
}

// ---- The prepared record ----

// The first entry where got differs from expected, reported as what[i].
template <class T>
void ExpectSameEntries(const T *got, const std::vector<T> &expected, const std::string &what) {
  ASSERT_NE(got, nullptr) << what;
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(got[i], expected[i]) << what << "[" << i << "]";
}

// The record's order, frequencies, group sum ranges, packed elements and
// norms against their plain definition, from the record's own offset, scale
// and packing: training vectors by ascending sum of their packed elements,
// in bands of VectorsPerBand by spread (n |x|^2 - (sum x)^2), ties by index
// throughout; spare lanes repeat the last vector. The unscaled companion
// likewise.
void ExpectRecordAsDefined(const PreparedTrainingSet &p, const Codebook &ts,
                           const std::string &label) {
  ASSERT_EQ(p.Count, ts.CodebookSize) << label;
  if (p.Packing == PackedNone) {
    EXPECT_EQ(p.Groups, 0) << label;
    EXPECT_EQ(p.Order, nullptr) << label;
    return;
  }
  const int n = p.Length, count = p.Count;
  std::vector<int64_t> sum(count, 0), norm(count, 0), spread(count);
  std::vector<uint32_t> mask(count, 0);
  const auto packed = [&](int i, int k) {
    return (static_cast<int64_t>(ts.Book[i].Vector[k]) - p.Offset) / p.Scale;
  };
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < n; ++k) {
      sum[i] += packed(i, k);
      norm[i] += packed(i, k) * packed(i, k);
      if (p.Packing == PackedBits) mask[i] |= static_cast<uint32_t>(packed(i, k)) << k;
    }
    spread[i] = n * norm[i] - sum[i] * sum[i];
  }
  std::vector<int32_t> order(count);
  for (int i = 0; i < count; ++i) order[i] = i;
  const auto by = [](const std::vector<int64_t> &key) {
    return [&key](int32_t a, int32_t b) { return key[a] != key[b] ? key[a] < key[b] : a < b; };
  };
  std::sort(order.begin(), order.end(), by(sum));
  for (int first = 0; first < count; first += VectorsPerBand)
    std::sort(order.begin() + first, order.begin() + std::min(count, first + VectorsPerBand),
              by(spread));

  ASSERT_EQ(p.Groups, (count + BlockLanes - 1) / BlockLanes) << label;
  const int lanes = p.Groups * BlockLanes;
  std::vector<int32_t> freq(count);
  std::vector<int64_t> low(p.Groups, INT64_MAX), high(p.Groups, INT64_MIN);
  std::vector<int16_t> groups16(p.Packing == PackedInt16 ? lanes * p.Stride : 0, 0);
  std::vector<double> groupsF64(p.Packing == PackedFloat64 ? lanes * p.Stride : 0, 0.0);
  std::vector<int32_t> norm16;
  std::vector<double> normF64;
  std::vector<uint32_t> bits;
  for (int lane = 0; lane < lanes; ++lane) {
    const int i = order[std::min(lane, count - 1)];
    const int g = lane / BlockLanes, slot = lane % BlockLanes;
    if (lane < count) freq[lane] = ts.Book[i].Freq;
    low[g] = std::min(low[g], sum[i]);
    high[g] = std::max(high[g], sum[i]);
    const int64_t group = static_cast<int64_t>(g) * p.Stride * BlockLanes;
    for (int k = 0; k < n; ++k) {
      if (p.Packing == PackedInt16)
        groups16[group + (k / 2) * 2 * BlockLanes + 2 * slot + k % 2] =
            static_cast<int16_t>(packed(i, k));
      else if (p.Packing == PackedFloat64)
        groupsF64[group + k * BlockLanes + slot] = static_cast<double>(packed(i, k));
    }
    norm16.push_back(static_cast<int32_t>(norm[i]));
    normF64.push_back(static_cast<double>(norm[i]));
    bits.push_back(mask[i]);
  }
  ExpectSameEntries(p.Order, order, label + " Order");
  ExpectSameEntries(p.Freq, freq, label + " Freq");
  ExpectSameEntries(p.GroupLow, low, label + " GroupLow");
  ExpectSameEntries(p.GroupHigh, high, label + " GroupHigh");
  if (p.Packing == PackedInt16) {
    ExpectSameEntries(p.Groups16, groups16, label + " Groups16");
    ExpectSameEntries(p.GroupNorm16, norm16, label + " GroupNorm16");
  } else if (p.Packing == PackedFloat64) {
    ExpectSameEntries(p.GroupsF64, groupsF64, label + " GroupsF64");
    ExpectSameEntries(p.GroupNormF64, normF64, label + " GroupNormF64");
  } else {
    ExpectSameEntries(p.GroupsBits, bits, label + " GroupsBits");
  }
  if (p.Unscaled != nullptr) ExpectRecordAsDefined(*p.Unscaled, ts, label + " unscaled");
}

// The fields that choose the packing, the same in both records and their
// companions.
void ExpectSameChoices(const PreparedTrainingSet &a, const PreparedTrainingSet &b,
                       const std::string &label) {
  EXPECT_EQ(a.Packing, b.Packing) << label;
  EXPECT_EQ(a.Scale, b.Scale) << label;
  EXPECT_EQ(a.Offset, b.Offset) << label;
  EXPECT_EQ(a.Lowest, b.Lowest) << label;
  EXPECT_EQ(a.Highest, b.Highest) << label;
  EXPECT_EQ(a.Stride, b.Stride) << label;
  EXPECT_EQ(a.FrequenciesUsable, b.FrequenciesUsable) << label;
  EXPECT_EQ(a.TotalsFit, b.TotalsFit) << label;
  ASSERT_EQ(a.Unscaled != nullptr, b.Unscaled != nullptr) << label;
  if (a.Unscaled != nullptr) ExpectSameChoices(*a.Unscaled, *b.Unscaled, label + " unscaled");
}

// prepared (from ts) against the same vectors prepared from one block under
// a header without vectors, and from their compact form.
void ExpectSameFromRows(const PreparedTrainingSet &prepared, const Codebook &ts,
                        const std::string &label) {
  Codebook shape = ts;
  shape.Book = nullptr;
  std::vector<VectorElement> vectors;
  std::vector<int32_t> freq;
  for (int i = 0; i < ts.CodebookSize; ++i) {
    const Elements v = VectorOf(ts.Book[i], VectorLength(&ts));
    vectors.insert(vectors.end(), v.begin(), v.end());
    freq.push_back(ts.Book[i].Freq);
  }
  PreparedTrainingSet rows;
  PrepareTrainingRows(&shape, vectors.data(), freq.data(), &rows);
  EXPECT_EQ(rows.TrainingSet, &shape) << label;
  ExpectSameChoices(prepared, rows, label + " from rows");
  ExpectRecordAsDefined(rows, ts, label + " from rows");
  FreePreparedTrainingSet(&rows);
  CompactSet compact;
  MakeCompactSet(&ts, &compact);
  PreparedTrainingSet fromCompact;
  PrepareCompactSet(&compact, &fromCompact);
  EXPECT_EQ(fromCompact.TrainingSet, &compact.Header) << label;
  ExpectSameChoices(prepared, fromCompact, label + " from the compact form");
  ExpectRecordAsDefined(fromCompact, ts, label + " from the compact form");
  FreePreparedTrainingSet(&fromCompact);
  FreeCompactSet(&compact);
}

// Sets of every kind, sets whose counts fall on and just past the group
// and band edges with many equal sums and spreads, one value throughout
// (every key tied), and the shipped sets; from their records and from their
// vectors in one block.
TEST_F(FastSearchTest, PreparedRecordIsAsDefined) {
  std::vector<SetLayout> layouts = EveryKindOfSet();
  for (int count : {1, 8, 9, 191, 192, 193, 385, 1000})
    layouts.push_back({"8-bit 2x2, duplicates", 4, count, 0, 15, 255, false, true, PackedInt16});
  layouts.push_back({"one value throughout", 4, 500, 5, 5, 255, false, false, PackedInt16});
  std::mt19937 rng(29);
  for (const SetLayout &layout : layouts) {
    Codebook ts = RandomSet(layout, rng);
    PreparedTrainingSet prepared;
    PrepareTrainingSet(&ts, &prepared);
    const std::string label = std::string(layout.label) + " M=" + std::to_string(layout.count);
    ExpectRecordAsDefined(prepared, ts, label);
    ExpectSameFromRows(prepared, ts, label);
    FreePreparedTrainingSet(&prepared);
    FreeCodebook(&ts);
  }
  for (const std::string &path : ShippedTrainingSets()) {
    Codebook ts;
    ReadCodebook(path.c_str(), &ts);
    PreparedTrainingSet prepared;
    PrepareTrainingSet(&ts, &prepared);
    ExpectRecordAsDefined(prepared, ts, FileNameOf(path));
    ExpectSameFromRows(prepared, ts, FileNameOf(path));
    FreePreparedTrainingSet(&prepared);
    FreeCodebook(&ts);
  }
  checkmemory();
}

// Training sets that fill no group, one group, or a group and a part, and
// that leave the kernels that take several groups at once short of groups:
// the spare lanes repeat a vector and must never count. The lengths reach
// every kernel width.
TEST_F(FastSearchTest, PartlyFilledGroups) {
  std::mt19937 rng(17);
  for (int count : {1, 2, 7, 8, 9, 15, 16, 17, 25, 33, 64}) {
    for (int length : {1, 4, 5, 12, 14, 16, 31, 33}) {
      const SetLayout layout = {"", length, count, 0, 255, 255, false, count > 2, PackedInt16};
      Codebook ts = RandomSet(layout, rng);
      Prepared prepared;
      Prepare(ts, 20, &prepared);
      for (int size : {1, 3, 8, 9, 20}) {
        Codebook cb = RandomCodebook(ts, size, size % 2 == 0, 0, 255, rng);
        ExpectSameAsReference(prepared, ts, cb,
                              "M=" + std::to_string(count) + " n=" + std::to_string(length) +
                                  " S=" + std::to_string(size));
        FreeCodebook(&cb);
      }
      Free(&prepared);
      FreeCodebook(&ts);
    }
  }
  checkmemory();
}

// Wide-range vectors around a few centres: the groups go in cells of
// nearby vectors, searched with the codevectors' pair distances. Every
// level chooses the same grouping, and totals and nearest codevectors stay
// the reference's for drawn, whole-space and grid codebooks, with the pair
// bound (up to MaxPairCapacity codevectors) and without it.
Codebook ClusteredSet(int count, int centres, int32_t step, std::mt19937 &rng) {
  std::uniform_int_distribution<int32_t> anywhere(0, 65535 / step);
  std::normal_distribution<double> noise(0.0, 3000.0 / step);
  std::vector<Elements> middle(centres, Elements(16));
  for (Elements &c : middle)
    for (int32_t &e : c) e = anywhere(rng);
  std::vector<TrainingVector> vectors;
  for (int i = 0; i < count; ++i) {
    Elements v = middle[static_cast<size_t>(i) % middle.size()];
    for (int32_t &e : v)
      e = step * std::clamp(static_cast<int32_t>(e + noise(rng)), 0, 65535 / step);
    vectors.push_back({v, 1 + i % 3});
  }
  return MakeTrainingSet(vectors, 65535);
}

TEST_F(FastSearchTest, ClusteredDataInCellsMatchesTheReference) {
  std::mt19937 rng(23);
  for (int32_t step : {1, 7}) {
    Codebook ts = ClusteredSet(1500, 12, step, rng);
    std::vector<int32_t> groupings;
    for (KernelLevel level : AvailableLevels()) {
      const KernelLevelGuard guard(level);
      PreparedTrainingSet set;
      PrepareTrainingSet(&ts, &set);
      groupings.push_back(set.Grouping);
      FreePreparedTrainingSet(&set);
    }
    EXPECT_EQ(groupings.front(), GroupedInCells) << "step " << step;
    EXPECT_EQ(groupings.back(), groupings.front()) << "step " << step;
    for (int capacity : {300, MaxPairCapacity + 1}) {
      Prepared prepared;
      Prepare(ts, capacity, &prepared);
      EXPECT_EQ(prepared.scratch.Pair != nullptr, capacity <= MaxPairCapacity);
      for (int size : {1, 9, 64, 300}) {
        for (bool fromSet : {true, false}) {
          Codebook cb = RandomCodebook(ts, size, fromSet, 0, 65535, rng);
          const std::string label = "step " + std::to_string(step) + " capacity " +
                                    std::to_string(capacity) + " S=" + std::to_string(size) +
                                    (fromSet ? " drawn" : " whole space");
          ExpectSameAsReference(prepared, ts, cb, label);
          // The pair distances bound the search: every level's are the
          // plain loop's, float for float.
          if (prepared.scratch.Pair != nullptr) {
            std::vector<std::vector<float>> pairs;
            for (KernelLevel level : AvailableLevels()) {
              const KernelLevelGuard guard(level);
              // Codebooks off the grid go to the companion, which has none.
              if (PackCodebook(&prepared.set, &prepared.scratch, &cb) != size) break;
              pairs.emplace_back(prepared.scratch.Pair, prepared.scratch.Pair + size * size);
            }
            for (const auto &levelPairs : pairs) EXPECT_EQ(levelPairs, pairs.front()) << label;
          }
          FreeCodebook(&cb);
        }
      }
      Free(&prepared);
    }
    FreeCodebook(&ts);
  }
  checkmemory();
}

// Vectors like image blocks: a level with small deviations, where the
// bound from sums and shape lengths comes close to the distances.
Codebook SmoothSet(int count, int length, int32_t top, std::mt19937 &rng) {
  std::uniform_int_distribution<int32_t> level(0, top), deviation(-top / 16, top / 16);
  std::vector<TrainingVector> vectors;
  for (int i = 0; i < count; ++i) {
    const int32_t base = level(rng);
    Elements v(length);
    for (int32_t &e : v) e = std::clamp(base + (i % 4 == 0 ? 0 : deviation(rng)), 0, top);
    vectors.push_back({v, 1 + i % 5});
  }
  return MakeTrainingSet(vectors, top);
}

// Every int16 kernel (fixed lengths and the one for any length, each
// variant) with its candidate bound (sums and shape lengths) forced on and
// off: drawn and whole-space codebooks, at the ends of the range, give the
// reference's total either way.
TEST_F(FastSearchTest, CandidateBoundAndVariantsMatchTheReference) {
  std::mt19937 rng(29);
  for (int length : {2, 3, 4, 7, 8, 12, 16, 25, 32, 64}) {
    for (int32_t top : {255, Int16Limit(length)}) {
      Codebook ts = SmoothSet(900, length, top, rng);
      Prepared prepared;
      Prepare(ts, 64, &prepared);
      ASSERT_EQ(prepared.set.Packing, PackedInt16);
      for (int size : {1, 16, 64}) {
        for (bool fromSet : {true, false}) {
          Codebook cb = RandomCodebook(ts, size, fromSet, 0, top, rng);
          for (int forced = 0; forced < 4; ++forced) {
            const bool filter = forced % 2 != 0;
            FixSearchChoices(&prepared.scratch, filter, forced / 2);
            ExpectSameAsReference(prepared, ts, cb,
                                  "n=" + std::to_string(length) + " top " + std::to_string(top) +
                                      " S=" + std::to_string(size) +
                                      (fromSet ? " drawn" : " whole space") +
                                      (filter ? " bounded" : "") + " variant " +
                                      std::to_string(forced / 2));
          }
          FreeCodebook(&cb);
        }
      }
      Free(&prepared);
      FreeCodebook(&ts);
    }
  }
  checkmemory();
}

// Fixed choices stay as set, in the scratch and its companion, through
// more packs and evaluations than would choose them anew, and every total
// on the way is the reference's.
TEST_F(FastSearchTest, FixedChoicesStayFixed) {
  std::mt19937 rng(37);
  Codebook ts = SmoothSet(2000, 16, 255, rng);
  Prepared prepared;
  Prepare(ts, 32, &prepared);
  Codebook cb = RandomCodebook(ts, 32, false, 0, 255, rng);
  const double expected = Reference(ts, cb);
  for (const auto &[filter, variant] : {std::pair{true, 1}, std::pair{false, 0}}) {
    FixSearchChoices(&prepared.scratch, filter, variant);
    for (int k = 0; k < VariantTrials + 3; ++k)
      ASSERT_EQ(PreparedMeanError(&prepared.set, &prepared.scratch, &cb), expected) << k;
    for (const SearchScratch *c = &prepared.scratch; c != nullptr; c = c->Unscaled) {
      EXPECT_TRUE(c->Choices.Fixed);
      EXPECT_EQ(c->Choices.Filter, filter);
      EXPECT_EQ(c->Choices.Variant, variant);
      EXPECT_EQ(c->Choices.Trials, 0);
    }
  }
  FreeCodebook(&cb);
  Free(&prepared);
  FreeCodebook(&ts);
  checkmemory();
}

// A scratch's first evaluations alternate between the kernel variants,
// timing each, and then keep one; every total on the way is the
// reference's.
TEST_F(FastSearchTest, VariantChoiceKeepsTheTotals) {
  std::mt19937 rng(31);
  Codebook ts = SmoothSet(2000, 16, 255, rng);
  Prepared prepared;
  Prepare(ts, 32, &prepared);
  Codebook cb = RandomCodebook(ts, 32, true, 0, 255, rng);
  const double expected = Reference(ts, cb);
  for (int k = 0; k < VariantTrials + 3; ++k)
    ASSERT_EQ(PreparedMeanError(&prepared.set, &prepared.scratch, &cb), expected) << k;
  const SearchChoices &c = prepared.scratch.Choices;
  if (ActiveSearchKernels(&prepared.set)->Variants > 1) {
    EXPECT_EQ(c.Trials, VariantTrials);
    EXPECT_LT(c.Fastest[0], INT64_MAX);
    EXPECT_LT(c.Fastest[1], INT64_MAX);
    EXPECT_EQ(c.Variant, c.Fastest[1] * 100 < c.Fastest[0] * (100 - VariantMargin) ? 1 : 0);
  } else {
    EXPECT_EQ(c.Trials, 0);
  }
  FreeCodebook(&cb);
  Free(&prepared);
  FreeCodebook(&ts);
  checkmemory();
}

// Codebooks the prepared arrays cannot take go to the reference whole.
TEST_F(FastSearchTest, CodebooksOutsideThePreparationFallBack) {
  Codebook ts = MakeTrainingSet({{{0, 10}, 2}, {{200, 5}, 1}, {{90, 91}, 4}}, 255);
  Prepared prepared;
  Prepare(ts, 4, &prepared);
  ASSERT_EQ(prepared.set.Packing, PackedInt16);
  ASSERT_EQ(prepared.set.Highest, 255);
  const std::vector<std::vector<Elements>> codebooks = {
      {{0, 0}, {255, 255}, {1, 1}, {2, 2}, {3, 3}},  // more than the capacity
      {{256, 0}},                                    // above MaxValue
      {{-1, 7}},                                     // below 0
      {{INT32_MAX, INT32_MIN}},                      // saturates: the reference ends the run
  };
  for (const auto &vectors : codebooks) {
    Codebook cb = MakeCodebook(ts, vectors);
    const RunResult expected = RunCaptured([&] { std::printf("%.17g", Reference(ts, cb)); });
    const RunResult got = RunCaptured(
        [&] { std::printf("%.17g", PreparedMeanError(&prepared.set, &prepared.scratch, &cb)); });
    EXPECT_EQ(got.exited, expected.exited);
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.out, expected.out);
    EXPECT_EQ(got.err, expected.err);
    FreeCodebook(&cb);
  }
  Free(&prepared);
  FreeCodebook(&ts);
}

// Codevectors at the very ends of the packed range: the codebook's norms then
// reach the packing's limit (n x D^2 just below 2^29 for int16, the grid's
// last step when scaled), and a codevector that sits off the grid by one
// goes to the unscaled preparation.
TEST_F(FastSearchTest, CodevectorsAtTheEndsOfTheRange) {
  struct Row {
    const char *label;
    int length;
    int32_t low, high, step;
    int32_t packing;
  };
  const Row rows[] = {
      {"int16 at its bound", 16, -3000, 2792, 1, PackedInt16},
      {"float64 past it", 16, -3000, 2793, 1, PackedFloat64},
      {"grid of 1000000", 32, 0, 1000000, 1000000, PackedBits},
      {"grid of 4096 from -8", 9, -8, 4 * 4096 - 8, 4096, PackedInt16},
  };
  std::mt19937 rng(23);
  for (const Row &row : rows) {
    std::vector<TrainingVector> vectors;
    std::uniform_int_distribution<int32_t> point(0, (row.high - row.low) / row.step);
    for (int i = 0; i < 40; ++i) {
      Elements v(row.length);
      for (int32_t &e : v) e = row.low + row.step * point(rng);
      v[0] = i == 0 ? row.low : i == 1 ? row.high : v[0];
      vectors.push_back({v, 1 + i % 4});
    }
    Codebook ts = MakeTrainingSet(vectors, row.high);
    Prepared prepared;
    Prepare(ts, 4, &prepared);
    EXPECT_EQ(prepared.set.Packing, row.packing) << row.label;
    const Elements lowest(row.length, row.low), highest(row.length, row.high);
    Elements offGrid = highest;
    offGrid[row.length - 1] -= 1;
    const std::vector<std::vector<Elements>> codebooks = {
        {lowest}, {highest}, {lowest, highest}, {highest, vectors[5].elements, lowest}, {offGrid}};
    for (const auto &codevectors : codebooks) {
      Codebook cb = MakeCodebook(ts, codevectors);
      ExpectSameAsReference(prepared, ts, cb,
                            std::string(row.label) + " S=" + std::to_string(codevectors.size()));
      FreeCodebook(&cb);
    }
    Free(&prepared);
    FreeCodebook(&ts);
  }
  checkmemory();
}

// Totals that leave 64 bits, and averages over nothing, end the run with the
// reference's own message.
TEST_F(FastSearchTest, FatalTotalsAndDivisorsMatchTheReference) {
  struct Row {
    const char *label;
    std::vector<TrainingVector> vectors;
    std::vector<Elements> codebook;
    bool sameKind;
    bool fatal;
  };
  const int32_t far = 1 << 25;
  const Row rows[] = {
      // 2 x 2^50 per vector times a frequency near 2^31: beyond 2^63.
      {"weighted total overflows",
       {{{0, 0}, INT32_MAX - 1}, {{far, far}, 1}},
       {{far, far}},
       false,
       true},
      // The same off any grid, so packed in steps of 1.
      {"weighted total overflows unscaled",
       {{{0, 0}, INT32_MAX - 1}, {{far, far - 1}, 1}},
       {{far, far - 1}},
       false,
       true},
      {"total frequency 0", {{{1, 2}, 0}, {{3, 4}, 0}}, {{0, 0}}, false, true},
      {"negative frequencies", {{{1, 2}, -3}, {{9, 4}, 5}}, {{0, 0}, {8, 8}}, false, false},
      {"unweighted fits", {{{0, 0}, INT32_MAX - 1}, {{far, far}, 1}}, {{far, far}}, true, false},
      // Two grid points 2^32 - 1 apart: one distance alone is beyond 2^63,
      // also when its frequency is 0.
      {"extreme grid", {{{INT32_MIN}, 1}, {{INT32_MAX}, 1}}, {{INT32_MIN}}, false, true},
      {"extreme grid, frequency 0",
       {{{INT32_MIN}, 1}, {{INT32_MAX}, 0}},
       {{INT32_MIN}},
       false,
       true},
  };
  for (const Row &row : rows) {
    Codebook ts = MakeTrainingSet(row.vectors, far);
    Codebook cb = MakeCodebook(ts, row.codebook);
    if (row.sameKind) SetVerString(cb.VersionString, TrainingSetFile);
    Prepared prepared;
    Prepare(ts, 8, &prepared);
    const RunResult expected = RunCaptured([&] { std::printf("%.17g", Reference(ts, cb)); });
    const RunResult got = RunCaptured(
        [&] { std::printf("%.17g", PreparedMeanError(&prepared.set, &prepared.scratch, &cb)); });
    EXPECT_EQ(expected.exited, row.fatal) << row.label;
    EXPECT_EQ(got.exited, expected.exited) << row.label;
    EXPECT_EQ(got.status, expected.status) << row.label;
    EXPECT_EQ(got.out, expected.out) << row.label;
    EXPECT_EQ(got.err, expected.err) << row.label;
    Free(&prepared);
    FreeCodebook(&cb);
    FreeCodebook(&ts);
  }
}

// Exactly the worked example: distances 0 and 8, weights 1 and 3.
TEST_F(FastSearchTest, WorkedExample) {
  Codebook ts = MakeTrainingSet({{{0, 0}, 1}, {{2, 2}, 3}});
  Codebook cb = MakeCodebook(ts, {{0, 0}});
  Prepared prepared;
  Prepare(ts, 1, &prepared);
  int64_t total = 0;
  ASSERT_TRUE(PreparedErrorTotal(&prepared.set, &prepared.scratch, &cb, true, &total));
  EXPECT_EQ(total, 24);
  EXPECT_EQ(PreparedMeanError(&prepared.set, &prepared.scratch, &cb), 3.0);
  ASSERT_TRUE(PreparedErrorTotal(&prepared.set, &prepared.scratch, &cb, false, &total));
  EXPECT_EQ(total, 8);
  SetVerString(cb.VersionString, TrainingSetFile);
  EXPECT_EQ(PreparedMeanError(&prepared.set, &prepared.scratch, &cb), 2.0);
  Free(&prepared);
  FreeCodebook(&cb);
  FreeCodebook(&ts);
}

// Many codevectors at the same sum and at the same distance: the search may
// close a side only on a proof, never on a tie.
TEST_F(FastSearchTest, TiesInSumAndDistance) {
  std::vector<TrainingVector> vectors;
  std::vector<Elements> codebook;
  for (int a = 0; a <= 12; ++a) {
    vectors.push_back({{a, 12 - a, 6, 6}, 1 + a % 3});
    codebook.push_back({12 - a, a, 6, 6});  // every sum is 24
  }
  codebook.push_back({0, 0, 0, 0});
  codebook.push_back({24, 0, 0, 0});
  Codebook ts = MakeTrainingSet(vectors);
  Codebook cb = MakeCodebook(ts, codebook);
  Prepared prepared;
  Prepare(ts, 32, &prepared);
  ExpectSameAsReference(prepared, ts, cb, "ties");
  Free(&prepared);
  FreeCodebook(&cb);
  FreeCodebook(&ts);
}

// Within a band of sums the groups follow the spread, so a group's first
// vector need not have its least sum nor its last the greatest: a flat
// vector of sum 240 comes before a rougher one of sum 40. The codevector
// nearest the rougher one lies 200 below the flat one's sum (first
// codebook), or the one nearest the flat vector 216 above the rough one's
// (second): a group range taken from the end lanes would close that side
// before reaching it.
TEST_F(FastSearchTest, GroupSumRangeCoversEveryLane) {
  const auto flat = [](int32_t value) { return Elements(16, value); };
  const auto rough = [](int32_t base) {
    Elements v(16, base);
    for (int k = 0; k < 8; ++k) v[k] = base + 1;
    return v;
  };
  Codebook ts = MakeTrainingSet({{flat(15), 1}, {rough(2), 1}}, 4095);
  Prepared prepared;
  Prepare(ts, 2, &prepared);
  ASSERT_EQ(prepared.set.Groups, 1);
  for (const auto &vectors :
       {std::vector<Elements>{rough(1), flat(15)}, std::vector<Elements>{rough(2), flat(16)}}) {
    Codebook cb = MakeCodebook(ts, vectors);
    ExpectSameAsReference(prepared, ts, cb, "sum range");
    FreeCodebook(&cb);
  }
  Free(&prepared);
  FreeCodebook(&ts);
}

TEST_F(FastSearchTest, ShippedTrainingSets) {
  const std::vector<std::string> sets = ShippedTrainingSets();
  ASSERT_FALSE(sets.empty());
  for (const std::string &path : sets) {
    Codebook ts;
    ReadCodebook(path.c_str(), &ts);
    std::mt19937 rng(3);
    Prepared prepared;
    Prepare(ts, 300, &prepared);
    for (int size : {5, 300}) {
      for (bool fromSet : {true, false}) {
        Codebook cb = RandomCodebook(ts, size, fromSet, 0, ts.MaxValue, rng);
        ExpectSameAsReference(prepared, ts, cb, FileNameOf(path));
        FreeCodebook(&cb);
      }
    }
    Free(&prepared);
    FreeCodebook(&ts);
  }
}

}  // namespace
