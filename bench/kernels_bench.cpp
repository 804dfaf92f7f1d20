// Google Benchmark figures for the group kernels, the prepared evaluation
// and the prepared draws, each beside its plain counterpart.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cb.h"
#include "compact.h"
#include "datasets.h"
#include "fastsearch.h"
#include "fastsearch_kernels.h"
#include "memctrl.h"
#include "random.h"
#include "tarven.h"

namespace {

// Each benchmark prepares its input before the loop over state and frees it afterwards, so only
// the loop body is timed. The lane benchmarks use small computed blocks, the evaluations and
// ordinary draws share the one set ImageSet keeps, and the large draws take theirs from LargeSet,
// which keeps one per count. Parameters and the random generator are global and outlive a
// benchmark, so code that draws seeds the generator first, and Setup puts the parameters back
// before a size is chosen.
struct Block16 {
  std::vector<int16_t> block, vector;
  std::vector<int32_t> norms;
  int64_t norm = 0;
};

// A pair is two elements for each of 8 lanes, so the block needs 16 values a pair and the vector
// 2: pairs = 2 gives 32 and 4. Values stay within 0..255, and the norms stay zero.
Block16 MakeBlock16(int pairs) {
  Block16 b;
  b.block.resize(16 * pairs);
  b.vector.resize(2 * pairs);
  b.norms.assign(8, 0);
  for (int i = 0; i < 16 * pairs; ++i) b.block[i] = static_cast<int16_t>((i * 37) % 256);
  for (int i = 0; i < 2 * pairs; ++i) b.vector[i] = static_cast<int16_t>((i * 11) % 256);
  return b;
}

// The kernel is a template argument, so the variants run through the same loop on identical data
// and differ in the kernel alone.
template <void (*Kernel)(const int16_t *, const int32_t *, const int16_t *, int64_t, int,
                         int64_t *)>
void BM_Lanes16(benchmark::State &state) {
  const int pairs = static_cast<int>(state.range(0));
  Block16 b = MakeBlock16(pairs);
  int64_t d[8];
  for (auto _ : state) {
    Kernel(b.block.data(), b.norms.data(), b.vector.data(), b.norm, pairs, d);
    benchmark::DoNotOptimize(d);
  }
}
// The argument counts pairs, so 2, 8 and 32 mean vectors of 4, 16 and 64 elements.
BENCHMARK(BM_Lanes16<LaneDistances16>)->Arg(2)->Arg(8)->Arg(32);
#if TARVEN_X86_KERNELS
BENCHMARK(BM_Lanes16<LaneDistances16Avx2>)->Arg(2)->Arg(8)->Arg(32);
#endif

template <void (*Kernel)(const double *, const double *, const double *, int64_t, int, int64_t *)>
void BM_LanesF64(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  // Here n counts single elements, not pairs: n = 4 gives a block of 32 doubles, 4 for each of the
  // 8 lanes.
  std::vector<double> block(8 * n), vector(n), norms(8, 0.0);
  for (int i = 0; i < 8 * n; ++i) block[i] = (i * 37) % 65536;
  for (int i = 0; i < n; ++i) vector[i] = (i * 11) % 65536;
  int64_t d[8];
  for (auto _ : state) {
    Kernel(block.data(), norms.data(), vector.data(), 0, n, d);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_LanesF64<LaneDistancesF64>)->Arg(4)->Arg(16)->Arg(32);
#if TARVEN_X86_KERNELS
BENCHMARK(BM_LanesF64<LaneDistancesF64Avx2>)->Arg(4)->Arg(16)->Arg(32);
#endif

// The image set of the first shipped picture, made once.
const Codebook &ImageSet() {
  // A local static is built on the first call, which the benchmarks make ahead of their timed
  // loops. Without a readable picture, width is 0 and 16000 random vectors stand in, so figures
  // from the two cases are not comparable.
  static Codebook set = [] {
    const bench::Image image = bench::ReadPgm(std::string(TARVEN_SOURCE_DIR) + "/data/camera.pgm");
    return image.width > 0 ? bench::Blocks8Bit(image, 4, 4) : bench::RandomSet(16000, 4, 4, 1);
  }();
  return set;
}

void Setup(int s) {
  SetDefaultValuesForParameters();
  SetValue_(ParamSize, s);
}

// A codebook of s vectors drawn from the image set, the same every time.
Codebook DrawnCodebook(int s) {
  Setup(s);
  Codebook codebook;
  CreateNewCodebook(&codebook, s, &ImageSet());
  // Seeding directly before the draw makes the codebook repeat, however far earlier benchmarks
  // have advanced the generator. The caller frees the result.
  setrangen2(1, 2);
  GenerateRandomCodebook(&codebook, &ImageSet());
  return codebook;
}

void BM_PreparedMeanError(benchmark::State &state) {
  const int s = static_cast<int>(state.range(0));
  const Codebook &set = ImageSet();
  Codebook codebook = DrawnCodebook(s);
  PreparedTrainingSet prepared;
  SearchScratch scratch;
  PrepareTrainingSet(&set, &prepared);
  CreateSearchScratch(&prepared, s, &scratch);
  // The prepared set and the scratch space are reused by every iteration, so their cost is not in
  // this figure.
  for (auto _ : state) benchmark::DoNotOptimize(PreparedMeanError(&prepared, &scratch, &codebook));
  FreeSearchScratch(&scratch);
  FreePreparedTrainingSet(&prepared);
  FreeCodebook(&codebook);
}
BENCHMARK(BM_PreparedMeanError)->Arg(16)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

// The preparation of a shipped training set, as each run pays it (from the
// record, rows = 0) and the first Python evaluation on a set (from its
// vectors in one block, rows = 1).
void BM_PrepareTrainingSet(benchmark::State &state, const char *name) {
  Codebook set;
  ReadCodebook((std::string(TARVEN_SOURCE_DIR) + "/data/" + name).c_str(), &set);
  const int n = VectorLength(&set);
  std::vector<VectorElement> vectors;
  std::vector<int32_t> freq;
  for (int i = 0; i < set.CodebookSize; ++i) {
    // Vectors are laid end to end, so vector i starts at element i * n; with n = 16, vector 3
    // starts at 48.
    vectors.insert(vectors.end(), set.Book[i].Vector, set.Book[i].Vector + n);
    freq.push_back(set.Book[i].Freq);
  }
  for (auto _ : state) {
    PreparedTrainingSet prepared;
    if (state.range(0) != 0)
      PrepareTrainingRows(&set, vectors.data(), freq.data(), &prepared);
    else
      PrepareTrainingSet(&set, &prepared);
    benchmark::DoNotOptimize(prepared.Order);
    // Freeing belongs inside the loop, since every iteration prepares anew; its time is therefore
    // part of the figure.
    FreePreparedTrainingSet(&prepared);
  }
  FreeCodebook(&set);
}
BENCHMARK_CAPTURE(BM_PrepareTrainingSet, camera, "camera.ts")
    ->ArgName("rows")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PrepareTrainingSet, camera2x2, "camera2x2.ts")
    ->ArgName("rows")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PrepareTrainingSet, grass, "grass.ts")
    ->ArgName("rows")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

void BM_ReferenceMeanError(benchmark::State &state) {
  const Codebook &set = ImageSet();
  // DrawnCodebook seeds alike each time, so at S = 256 this measures the same codebook as
  // BM_PreparedMeanError.
  Codebook codebook = DrawnCodebook(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(AverageErrorCBFastMeanError(&set, &codebook, nullptr, MeanError));
  FreeCodebook(&codebook);
}
BENCHMARK(BM_ReferenceMeanError)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_Draw(benchmark::State &state) {
  const int s = static_cast<int>(state.range(0));
  const bool prepared = state.range(1) != 0;
  const bool whole = state.range(2) != 0;
  Setup(s);
  // Must follow Setup, which would otherwise put the default back over this value.
  SetValue_(ParamWholeSpace, whole ? 1 : 0);
  const Codebook &set = ImageSet();
  Codebook codebook;
  CreateNewCodebook(&codebook, s, &set);
  PreparedDraw draw;
  // Prepared even for the plain rows, where it goes unused; being outside the loop, it costs them
  // nothing in the figure.
  PrepareDraw(&set, s, state.range(3) != 0, whole, &draw);
  // Seeded once, not per iteration, so the loop times a run of differing codebooks that starts
  // from the same state for every row.
  setrangen2(1, 2);
  for (auto _ : state) {
    if (prepared)
      DrawCodebook(&draw, &codebook);
    else
      whole ? GenerateFullyRandomCodebook(&codebook) : GenerateRandomCodebook(&codebook, &set);
  }
  FreePreparedDraw(&draw);
  FreeCodebook(&codebook);
}
BENCHMARK(BM_Draw)
    ->ArgNames({"S", "prepared", "whole", "D"})
    ->Args({256, 0, 0, 0})
    ->Args({256, 1, 0, 0})
    ->Args({256, 1, 0, 1})
    ->Args({4096, 1, 0, 0})
    ->Args({256, 0, 1, 0})
    ->Args({256, 1, 1, 0})
    ->Unit(benchmark::kMicrosecond);

// A compact set of count random 4x4 blocks of 8-bit values with
// frequencies 1 to 5, made once per count and kept for the process: the
// draw's table at sizes where it no longer stays in the cache.
const CompactSet *LargeSet(int count) {
  // Map nodes do not move when other counts are added, so pointers returned earlier stay valid. At
  // 10000000 vectors the elements take 160 million bytes and the frequencies 40 million, held
  // until the process ends.
  static std::map<int, CompactSet> sets;
  auto found = sets.find(count);
  if (found != sets.end()) return &found->second;
  Codebook shape;
  // A one-vector set serves only to fill in the header, and is freed once that is copied.
  CreateNewTrainingSet(&shape, 1, 4, 4, 1, 0, 255, 0, "");
  CompactSet &set = sets[count];
  CopyCodebookHeader(&shape, &set.Header);
  FreeCodebook(&shape);
  set.Header.CodebookSize = count;
  // The header must not refer to the vectors of the freed shape; the data lives in Elements and
  // Freq.
  set.Header.Book = nullptr;
  set.Header.AllocatedSize = 0;
  set.Count = count;
  set.Length = 16;
  set.Width = 1;
  auto *elements = ALLOCATE_ARRAY(uint8_t, int64_t{count} * 16);
  set.Elements = elements;
  set.Freq = ALLOCATE_ARRAY(int32_t, count);
  uint64_t state = 12345;
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < 16; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // The top byte is taken because the low bits of such a generator repeat with short periods.
      elements[int64_t{i} * 16 + k] = static_cast<uint8_t>(state >> 56);
    }
    // Reuses the state of the vector's last element: a remainder of 0 to 4 becomes a frequency of
    // 1 to 5.
    set.Freq[i] = static_cast<int32_t>(1 + (state >> 20) % 5);
    total += set.Freq[i];
  }
  // Fits 32 bits at the sizes used: 10000000 vectors of frequency 5 make 50 million.
  set.Header.TotalFreq = static_cast<int32_t>(total);
  return &set;
}

// Picks of codebooks of 256 entries from a large set (the draw's table
// alone: the running sums, the guide and the refusal of repeats), and
// whole draws with the copies.
void BM_DrawLarge(benchmark::State &state) {
  const CompactSet *set = LargeSet(static_cast<int>(state.range(0)));
  const bool duplicates = state.range(1) != 0;
  const bool picksOnly = state.range(2) != 0;
  constexpr int Size = 256;
  PreparedDraw draw;
  PrepareCompactDraw(set, Size, duplicates, false, &draw);
  Codebook codebook;
  // Allocated once, so whole draws time the picking and copying without the allocation.
  CreateNewCodebook(&codebook, Size, &set->Header);
  std::vector<int32_t> picks(Size);
  setrangen2(1, 2);
  int refused = 0;
  for (auto _ : state) {
    if (picksOnly)
      benchmark::DoNotOptimize(TryPickCodebook(&draw, picks.data(), &refused));
    else
      DrawCodebook(&draw, &codebook);
  }
  FreeCodebook(&codebook);
  FreePreparedDraw(&draw);
}
BENCHMARK(BM_DrawLarge)
    ->ArgNames({"vectors", "D", "picks"})
    ->Args({610191, 0, 1})
    ->Args({610191, 1, 1})
    ->Args({610191, 0, 0})
    ->Args({10000000, 0, 1})
    ->Args({10000000, 1, 1})
    ->Args({10000000, 0, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which reads flags such as --benchmark_filter and runs the benchmarks registered
// above.
BENCHMARK_MAIN();
