// The input becomes a small training set and codebook: any length, element
// range (up to the whole 32 bits), grid of values, frequencies (zero,
// negative, huge) and codebook kind (drawn from the set, anywhere in the
// range, off the grid, beyond the range). The fast evaluation must give
// what AverageErrorCBFastMeanError gives, the fatal outcomes with their
// messages included, at every kernel level; its total must be the same
// split into any number of parts and over real worker threads; the nearest
// codevectors must be FindNearestVector's; and the same vectors prepared
// from one block must give the same totals and nearest codevectors.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "capture.h"
#include "cb.h"
#include "fastsearch.h"
#include "fastsearch_kernels.h"
#include "harness.h"
#include "pool.h"
#include "splitsearch.h"
#if defined(TARVEN_EMULATED_AVX512)
#include "avx512_emulated.h"
#include "fastsearch_pack.h"
#endif

namespace {

// The input read as a stream of numbers; past its end every number is 0.
struct Reader {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  uint32_t Byte() { return at < size ? data[at++] : 0; }
  uint32_t Word() { return Byte() | Byte() << 8 | Byte() << 16 | Byte() << 24; }
  // A number from 0 to count - 1.
  uint32_t Below(uint32_t count) { return count == 0 ? 0 : Word() % count; }
};

struct Range {
  int64_t low, high, step;
};

// Element ranges from 1 bit to the whole of 32, on grids of 1, 2 or coarser.
Range PickRange(Reader &in) {
  static const int64_t spans[] = {1,       255,     4095,    23170,     65535,
                                  1000000, 1 << 23, 1 << 26, INT32_MAX, 4294967295};
  const int64_t span = spans[in.Below(10)];
  const int64_t low = in.Byte() % 4 == 0 ? INT32_MIN : -static_cast<int64_t>(in.Below(3) * 1000);
  const int64_t high = low + span > INT32_MAX ? INT32_MAX : low + span;
  static const int64_t steps[] = {1, 1, 2, 3, 4096, 1000000};
  int64_t step = steps[in.Below(6)];
  if (step > high - low) step = 1;
  return {low, high, step};
}

int32_t Value(Reader &in, const Range &r) {
  const int64_t points = (r.high - r.low) / r.step + 1;
  return static_cast<int32_t>(r.low + r.step * static_cast<int64_t>(in.Word() % points));
}

std::string Outcome(const RunResult &run) {
  return std::to_string(run.exited) + " " + std::to_string(run.status) + "\n" + run.out + "\n" +
         run.err;
}

void CheckNearest(const PreparedTrainingSet *prepared, SearchScratch *scratch, const Codebook &ts,
                  const Codebook &cb) {
  std::vector<int32_t> nearest(ts.CodebookSize);
  std::vector<int64_t> distance(ts.CodebookSize);
  if (!PreparedNearest(prepared, scratch, &cb, nearest.data(), distance.data())) return;
  for (int i = 0; i < ts.CodebookSize; ++i) {
    int64_t d = -1;
    FUZZ_CHECK(nearest[i] == FindNearestVector(&ts.Book[i], &cb, &d, 0, MeanError));
    FUZZ_CHECK(distance[i] == d);
  }
}

// The total split into 1 to 8 parts, and over real threads, against the
// whole search (the same bool and the same number).
void CheckSplits(const PreparedTrainingSet *prepared, SearchScratch *scratch, const Codebook &cb,
                 WorkerPool *pools, int poolCount) {
  for (bool weighted : {false, true}) {
    int64_t whole = 0;
    const bool fits = PreparedErrorTotal(prepared, scratch, &cb, weighted, &whole);
    PackedSearch packed;
    if (!PreparedPack(prepared, scratch, &cb, weighted, &packed)) {
      FUZZ_CHECK(!fits);
      continue;
    }
    for (int parts = 1; parts <= 8; ++parts) {
      int64_t totals[8];
      bool partsFit = true;
      for (int k = 0; k < parts; ++k)
        partsFit = PreparedPartTotal(&packed, k, parts, &totals[k]) && partsFit;
      int64_t total = 0;
      partsFit = partsFit && PreparedSumParts(&packed, totals, parts, &total);
      FUZZ_CHECK(partsFit == fits);
      if (fits) FUZZ_CHECK(total == whole);
    }
    for (int k = 0; k < poolCount; ++k) {
      int64_t total = 0;
      const bool threadedFits =
          ThreadedErrorTotal(&pools[k], prepared, scratch, &cb, weighted, &total);
      FUZZ_CHECK(threadedFits == fits);
      if (fits) FUZZ_CHECK(total == whole);
    }
  }
}

// The same vectors prepared from one block under a header without vectors:
// the same totals and nearest codevectors as the record's preparation.
void CheckRows(const PreparedTrainingSet *prepared, SearchScratch *scratch, const Codebook &ts,
               const Codebook &cb) {
  Codebook shape = ts;
  shape.Book = nullptr;
  const int n = VectorLength(&ts);
  std::vector<VectorElement> vectors;
  std::vector<int32_t> freq;
  for (int i = 0; i < ts.CodebookSize; ++i) {
    vectors.insert(vectors.end(), ts.Book[i].Vector, ts.Book[i].Vector + n);
    freq.push_back(ts.Book[i].Freq);
  }
  PreparedTrainingSet rows;
  SearchScratch rowsScratch;
  PrepareTrainingRows(&shape, vectors.data(), freq.data(), &rows);
  CreateSearchScratch(&rows, cb.CodebookSize, &rowsScratch);
  for (bool weighted : {false, true}) {
    int64_t total = 0, rowsTotal = 0;
    const bool fits = PreparedErrorTotal(prepared, scratch, &cb, weighted, &total);
    FUZZ_CHECK(PreparedErrorTotal(&rows, &rowsScratch, &cb, weighted, &rowsTotal) == fits);
    if (fits) FUZZ_CHECK(rowsTotal == total);
  }
  std::vector<int32_t> nearest(ts.CodebookSize), rowsNearest(ts.CodebookSize);
  std::vector<int64_t> distance(ts.CodebookSize), rowsDistance(ts.CodebookSize);
  const bool exact = PreparedNearest(prepared, scratch, &cb, nearest.data(), distance.data());
  FUZZ_CHECK(PreparedNearest(&rows, &rowsScratch, &cb, rowsNearest.data(), rowsDistance.data()) ==
             exact);
  if (exact) FUZZ_CHECK(rowsNearest == nearest && rowsDistance == distance);
  FreeSearchScratch(&rowsScratch);
  FreePreparedTrainingSet(&rows);
}

#if defined(TARVEN_EMULATED_AVX512)
// The AVX-512 int16 tables over SIMDe against the plain one on the packed
// codebook, with every fixed choice, weighted and not.
void CheckEmulatedAvx512(const PreparedTrainingSet *p, SearchScratch *s, const Codebook &cb) {
  if (p->Packing != PackedInt16 || BestKernelLevel() < KernelLevel::Avx2) return;
  const int size = PackCodebook(p, s, &cb);
  if (size == 0) return;
  for (int forced = 0; forced < 8; ++forced) {
    const bool weighted = forced >= 4;
    FixSearchChoices(s, forced % 2 != 0, (forced / 2) % 2);
    int64_t expected = 0;
    const bool fits = PlainKernels16.Total(p, s, size, weighted, 0, p->Groups, &expected);
    for (const SearchKernels *table : {&Avx512EmulatedKernels16, &Avx512VnniEmulatedKernels16}) {
      int64_t got = 0;
      FUZZ_CHECK(table->Total(p, s, size, weighted, 0, p->Groups, &got) == fits);
      FUZZ_CHECK(!fits || got == expected);
    }
  }
}
#endif

void RunInput(Reader &in) {
  const int length = 1 + static_cast<int>(in.Below(in.Byte() % 8 == 0 ? 70 : 17));
  const int count = 1 + static_cast<int>(in.Below(48));
  const int size = 1 + static_cast<int>(in.Below(24));
  const Range range = PickRange(in);
  const uint32_t flags = in.Byte();
  Codebook ts;
  CreateNewTrainingSet(&ts, count, length, 1, 4, 0,
                       static_cast<int>(range.high < 0 ? 0 : range.high), 0, "");
  int64_t total = 0;  // within 32 bits by the frequencies' limits
  for (int i = 0; i < count; ++i) {
    BookNode &node = ts.Book[i];
    // Repeats of earlier vectors now and then.
    const int repeat = (flags & 1) != 0 && i > 0 ? static_cast<int>(in.Below(2 * i)) : i;
    for (int e = 0; e < length; ++e)
      node.Vector[e] = repeat < i ? ts.Book[repeat].Vector[e] : Value(in, range);
    const uint32_t kind = (flags >> 1) & 3;
    node.Freq = kind == 0   ? 1
                : kind == 1 ? static_cast<int32_t>(in.Below(4))
                : kind == 2 ? static_cast<int32_t>(in.Below(7)) - 2
                            : static_cast<int32_t>(in.Below(0x7FFFFFFF / count));
    total += node.Freq;
  }
  ts.TotalFreq = static_cast<int32_t>(total);
  Codebook cb;
  CreateNewCodebook(&cb, size, &ts);
  const uint32_t source = (flags >> 3) & 3;
  for (int j = 0; j < size; ++j) {
    for (int e = 0; e < length; ++e) {
      int64_t v = source == 0 ? ts.Book[in.Below(count)].Vector[e] : Value(in, range);
      if (source == 2 && e == 0) v += 1;                        // off the grid
      if (source == 3 && e == 0) v = range.high + in.Below(3);  // beyond the range
      cb.Book[j].Vector[e] = static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v);
    }
  }
  if ((flags & 0x20) != 0) SetVerString(cb.VersionString, TrainingSetFile);

  const std::string expected = Outcome(RunCaptured(
      [&] { std::printf("%.17g", AverageErrorCBFastMeanError(&ts, &cb, nullptr, MeanError)); }));
  PreparedTrainingSet prepared;
  SearchScratch scratch;
  PrepareTrainingSet(&ts, &prepared);
  CreateSearchScratch(&prepared, size, &scratch);
  WorkerPool pools[3];
  const int threads[3] = {2, 3, 8};
  for (int k = 0; k < 3; ++k) StartWorkers(threads[k], &pools[k]);
  for (int level = 0; level <= static_cast<int>(BestKernelLevel()); ++level) {
    const KernelLevelGuard guard(static_cast<KernelLevel>(level));
    // The candidate bound fixed off and on, with each kernel variant
    // (otherwise chosen by a sample of walks and by timing).
    for (int forced = 0; forced < 4; ++forced) {
      FixSearchChoices(&scratch, forced % 2 != 0, forced / 2);
      const std::string got = Outcome(
          RunCaptured([&] { std::printf("%.17g", PreparedMeanError(&prepared, &scratch, &cb)); }));
      FUZZ_CHECK(got == expected);
      CheckSplits(&prepared, &scratch, cb, pools, 3);
    }
    CheckNearest(&prepared, &scratch, ts, cb);
  }
  CheckRows(&prepared, &scratch, ts, cb);
#if defined(TARVEN_EMULATED_AVX512)
  CheckEmulatedAvx512(&prepared, &scratch, cb);
#endif
  for (WorkerPool &pool : pools) StopWorkers(&pool);
  FreeSearchScratch(&scratch);
  FreePreparedTrainingSet(&prepared);
  FreeCodebook(&cb);
  FreeCodebook(&ts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Initialize();
  Reader in{data, size};
  FUZZ_CHECK(fuzz::Guarded([&] { RunInput(in); }));
  return 0;
}
