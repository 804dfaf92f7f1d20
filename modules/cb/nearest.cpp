// The nearest codevector of every training vector: the fast search where it
// can vouch for the result, the plain one otherwise. And nearest distances
// lowered one codevector at a time over int16 groups, plainly here and
// through the AVX2 kernels where they run.
#include "nearest.h"
#include "lloyd.h"

#include "cballoc.h"
#include "compact.h"
#include "fastsearch.h"
#include "fastsearch_kernels.h"

void PrepareNearestSearch(const Codebook *trainingSet, int capacity, NearestSearch *search) {
  NearestSearch s;
  s.TrainingSet = trainingSet;
  s.Set = CB_ALLOCATE(PreparedTrainingSet, 1);
  *s.Set = PreparedTrainingSet{};
  PrepareTrainingSet(trainingSet, s.Set);
  s.Scratch = CB_ALLOCATE(SearchScratch, 1);
  *s.Scratch = SearchScratch{};
  CreateSearchScratch(s.Set, capacity, s.Scratch);
  *search = s;
}

void PrepareCompactNearestSearch(const CompactSet *trainingSet, int capacity,
                                 NearestSearch *search) {
  NearestSearch s;
  s.TrainingSet = &trainingSet->Header;
  s.Compact = trainingSet;
  s.Set = CB_ALLOCATE(PreparedTrainingSet, 1);
  *s.Set = PreparedTrainingSet{};
  PrepareCompactSet(trainingSet, s.Set);
  s.Scratch = CB_ALLOCATE(SearchScratch, 1);
  *s.Scratch = SearchScratch{};
  CreateSearchScratch(s.Set, capacity, s.Scratch);
  *search = s;
}

void PrepareLeanNearestSearch(CompactSet *trainingSet, int capacity, NearestSearch *search) {
  NearestSearch s;
  s.TrainingSet = &trainingSet->Header;
  s.Compact = trainingSet;
  s.Set = CB_ALLOCATE(PreparedTrainingSet, 1);
  *s.Set = PreparedTrainingSet{};
  PrepareLeanCompactSet(trainingSet, s.Set, true);
  s.Scratch = CB_ALLOCATE(SearchScratch, 1);
  *s.Scratch = SearchScratch{};
  CreateSearchScratch(s.Set, capacity, s.Scratch);
  *search = s;
}

void FreeNearestSearch(NearestSearch *search) {
  if (search->Scratch != nullptr) FreeSearchScratch(search->Scratch);
  if (search->Set != nullptr) FreePreparedTrainingSet(search->Set);
  deallocate(search->Scratch);
  deallocate(search->Set);
  *search = NearestSearch{};
}

namespace {

// The plain search: FindNearestVector from codevector 0 for every vector.
bool PlainNearest(const Codebook *trainingSet, const Codebook *codebook, int32_t *nearest,
                  int64_t *distance) {
  for (int i = 0; i < trainingSet->CodebookSize; ++i) {
    int64_t best = 0;
    nearest[i] = FindNearestVector(&trainingSet->Book[i], codebook, &best, 0, MeanError);
    // A saturated distance is no exact one.
    if (best == INT64_MAX) return false;
    distance[i] = best;
  }
  return true;
}

}  // namespace

bool FindNearestCodevectors(NearestSearch *search, const Codebook *codebook, int32_t *nearest,
                            int64_t *distance) {
  if (search->Set != nullptr &&
      PreparedNearest(search->Set, search->Scratch, codebook, nearest, distance))
    return true;
  if (search->Compact == nullptr)
    return PlainNearest(search->TrainingSet, codebook, nearest, distance);
  // The plain search over records of the compact set, made for the call.
  Codebook built;
  BuildRecords(search->Compact, &built);
  const bool exact = PlainNearest(&built, codebook, nearest, distance);
  FreeCodebook(&built);
  return exact;
}

bool NearestCodevectors(const Codebook *trainingSet, const Codebook *codebook, int32_t *nearest,
                        int64_t *distance) {
  NearestSearch search;
  PrepareNearestSearch(trainingSet, codebook->CodebookSize, &search);
  const bool exact = FindNearestCodevectors(&search, codebook, nearest, distance);
  FreeNearestSearch(&search);
  return exact;
}

bool CompactNearestCodevectors(const CompactSet *trainingSet, const Codebook *codebook,
                               int32_t *nearest, int64_t *distance) {
  NearestSearch search;
  PrepareCompactNearestSearch(trainingSet, codebook->CodebookSize, &search);
  const bool exact = FindNearestCodevectors(&search, codebook, nearest, distance);
  FreeNearestSearch(&search);
  return exact;
}

bool NearestCodevectorsOfRows(const VectorElement *vectors, int32_t count, int32_t blockX,
                              int32_t blockY, const Codebook *codebook, int32_t *nearest,
                              int64_t *distance) {
  // The rows under a header without vectors, frequencies 0 as in a new
  // record: the fast search reads them as it reads the record's vectors.
  Codebook header;
  SetVerString(header.VersionString, TrainingSetFile);
  header.BlockSizeX = blockX;
  header.BlockSizeY = blockY;
  header.CodebookSize = count;
  header.BytesPerElement = 4;
  int32_t *freq = CB_ALLOCATE(int32_t, count);
  for (int32_t i = 0; i < count; ++i) freq[i] = 0;
  PreparedTrainingSet prepared;
  PrepareTrainingRows(&header, vectors, freq, &prepared);
  SearchScratch scratch;
  CreateSearchScratch(&prepared, codebook->CodebookSize, &scratch);
  bool exact = PreparedNearest(&prepared, &scratch, codebook, nearest, distance);
  FreeSearchScratch(&scratch);
  FreePreparedTrainingSet(&prepared);
  deallocate(freq);
  if (exact) return true;
  // The plain search runs on a record of the rows.
  Codebook trainingSet;
  CreateNewTrainingSet(&trainingSet, count, blockX, blockY, 4, 0, 0, 0, "");
  const int length = VectorLength(&trainingSet);
  for (int32_t i = 0; i < count; ++i)
    CopyVector(vectors + static_cast<int64_t>(i) * length, trainingSet.Book[i].Vector, length);
  exact = PlainNearest(&trainingSet, codebook, nearest, distance);
  FreeCodebook(&trainingSet);
  return exact;
}

// ---- Lanes lowered one codevector at a time ----

namespace {

// Whether no lane of group g can come nearer to a codevector of element sum
// sum than the group's greatest distance: (sum gap)^2 / length is a lower
// bound of every lane's distance to it.
bool OutOfReach(const PreparedTrainingSet *p, const LaneDistances *lanes, int g, int64_t sum) {
  const int64_t gap = sum < p->GroupLow[g]    ? p->GroupLow[g] - sum
                      : sum > p->GroupHigh[g] ? sum - p->GroupHigh[g]
                                              : 0;
  return gap * gap >= static_cast<int64_t>(p->Length) * lanes->Greatest[g];
}

// The squared distance, in packed steps, of lane k of group g to the packed
// vector v, element by element.
int32_t LaneDistance(const PreparedTrainingSet *p, int g, int k, const int16_t *v) {
  const int16_t *group = p->Groups16 + static_cast<int64_t>(g) * p->Stride * BlockLanes;
  int32_t sum = 0;
  for (int e = 0; e < p->Stride / 2; ++e)
    for (int h = 0; h < 2; ++h) {
      const int32_t d = group[16 * e + 2 * k + h] - v[2 * e + h];
      sum += d * d;
    }
  return sum;
}

}  // namespace

bool LaneDistancesUsable(const PreparedTrainingSet *prepared) {
  return prepared->Packing == PackedInt16 && prepared->Groups16 != nullptr && prepared->Groups > 0;
}

void PackedLane(const PreparedTrainingSet *prepared, int64_t lane, int16_t *vector, int32_t *norm,
                int64_t *sum) {
  const int64_t g = lane / BlockLanes, k = lane % BlockLanes;
  const int16_t *group = prepared->Groups16 + g * prepared->Stride * BlockLanes;
  int64_t total = 0;
  for (int e = 0; e < prepared->Stride; ++e) {
    vector[e] = group[16 * (e / 2) + 2 * k + e % 2];
    total += vector[e];
  }
  *norm = prepared->GroupNorm16[lane];
  *sum = total;
}

void LaneGains(const PreparedTrainingSet *prepared, const LaneCodevectors *codevectors,
               const LaneDistances *lanes, int from, int to, int64_t *gains) {
#if TARVEN_X86_KERNELS
  if (ActiveKernelLevel() >= KernelLevel::Avx2)
    return LaneGainsAvx2(prepared, codevectors, lanes, from, to, gains);
#endif
  const int stride = prepared->Stride;
  for (int t = 0; t < codevectors->Count; ++t) {
    const int16_t *v = codevectors->Vectors + static_cast<int64_t>(t) * stride;
    int64_t gain = 0;
    for (int g = from; g < to; ++g) {
      if (OutOfReach(prepared, lanes, g, codevectors->Sums[t])) continue;
      for (int k = 0; k < BlockLanes; ++k) {
        const int64_t lane = static_cast<int64_t>(g) * BlockLanes + k;
        const int32_t d = LaneDistance(prepared, g, k, v);
        if (d < lanes->Distance[lane])
          gain += static_cast<int64_t>(lanes->Distance[lane] - d) * lanes->Weight[lane];
      }
    }
    gains[t] = gain;
  }
}

int64_t LowerLanes(const PreparedTrainingSet *prepared, const LaneCodevectors *codevectors,
                   int index, LaneDistances *lanes, int from, int to, int32_t *lowered) {
#if TARVEN_X86_KERNELS
  if (ActiveKernelLevel() >= KernelLevel::Avx2)
    return LowerLanesAvx2(prepared, codevectors, index, lanes, from, to, lowered);
#endif
  const int16_t *v = codevectors->Vectors + static_cast<int64_t>(index) * prepared->Stride;
  int64_t count = 0;
  for (int g = from; g < to; ++g) {
    if (OutOfReach(prepared, lanes, g, codevectors->Sums[index])) continue;
    int32_t greatest = 0;
    for (int k = 0; k < BlockLanes; ++k) {
      const int64_t lane = static_cast<int64_t>(g) * BlockLanes + k;
      const int32_t d = LaneDistance(prepared, g, k, v);
      if (d < lanes->Distance[lane]) {
        lanes->Distance[lane] = d;
        lowered[count++] = static_cast<int32_t>(lane);
      }
      greatest = lanes->Distance[lane] > greatest ? lanes->Distance[lane] : greatest;
    }
    lanes->Greatest[g] = greatest;
  }
  return count;
}
