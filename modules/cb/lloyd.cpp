// The generalised Lloyd algorithm: partitions by nearest codevector, built
// afresh each step, and centroid codebooks, one iteration at a time.
#include "lloyd.h"

#include "cballoc.h"
#include "compact.h"
#include "fastsearch.h"
#include "heaviest.h"
#include "interfc.h"

namespace {

// The training vectors a Lloyd run reads: the records, or the compact form.
struct TrainingRows {
  const Codebook *Records;
  const CompactSet *Compact;
  int Count() const { return Compact != nullptr ? Compact->Count : Records->CodebookSize; }
  int32_t Freq(int i) const {
    return Compact != nullptr ? CompactFreq(Compact, i) : Records->Book[i].Freq;
  }
  const Codebook *Header() const { return Compact != nullptr ? &Compact->Header : Records; }
  // Vector i, widened into buffer (Length elements) for the compact form.
  const VectorElement *Vector(int i, VectorElement *buffer) const {
    if (Compact == nullptr) return Records->Book[i].Vector;
    CompactVector(Compact, i, buffer);
    return buffer;
  }
};

TrainingRows RowsOf(const LloydRun *run) { return {run->TrainingSet, run->Compact}; }

// Makes the partitioning hold every training vector i in partition
// nearest[i], built afresh: moving the vectors one by one would walk a
// member list for every move, which grows with the square of the set.
// The sums are formed as ChangePartition forms them (modulo 2^64).
// Every partition emptied, then training vector i (of count) linked into
// partition nearest[i]: the map, the lists (in training-set order) and the
// counts; the frequencies and sums are left at 0 for the caller.
void LinkByNearest(const int32_t *nearest, int count, Partitioning *partitioning) {
  for (int k = 0; k < partitioning->PartitionCount; ++k) {
    partitioning->First[k] = -1;
    partitioning->Count[k] = 0;
    partitioning->CC[k].Freq = 0;
    for (int e = 0; e < partitioning->Dimension; ++e) partitioning->CC[k].Sum[e] = 0;
  }
  // From the last vector down, so that every list runs in training-set order.
  for (int i = count - 1; i >= 0; --i) {
    const int k = nearest[i];
    partitioning->Map[i] = k;
    partitioning->Next[i] = partitioning->First[k];
    partitioning->First[k] = i;
    partitioning->Count[k] += 1;
  }
}

void RebuildPartitioning(const TrainingRows &rows, const int32_t *nearest,
                         Partitioning *partitioning) {
  const int dimension = partitioning->Dimension;
  LinkByNearest(nearest, rows.Count(), partitioning);
  VectorElement *buffer = CB_ALLOCATE(VectorElement, dimension);
  for (int i = 0; i < rows.Count(); ++i) {
    const int k = nearest[i];
    const VectorElement *vector = rows.Vector(i, buffer);
    const int32_t freq = rows.Freq(i);
    partitioning->CC[k].Freq += freq;
    uint64_t *sum = reinterpret_cast<uint64_t *>(partitioning->CC[k].Sum);
    for (int e = 0; e < dimension; ++e)
      sum[e] += static_cast<uint64_t>(static_cast<int64_t>(vector[e]) * freq);
  }
  deallocate(buffer);
}

// Lanes of a laned set read ahead of the one at hand: their vectors'
// nearest codevectors and distances lie anywhere in the arrays, and each
// would wait for a cache miss of its own.
constexpr int LanesAhead = 64;

// RebuildPartitioning and the step's total over a set laned in place
// (CompactSet's Slot), order[lane] giving each lane's training vector: the
// lists in one pass over the vectors in training-set order, the sums, the
// frequencies and the total in a pass over the lanes, as the elements and
// frequencies lie. Every sum is one of non-negative terms or modulo 2^64,
// so it is the same in any order, and the total leaves 64 bits exactly
// when it does in training-set order. False when it does.
bool RebuildLaned(const CompactSet *set, const int32_t *order, const int32_t *nearest,
                  const int64_t *distance, Partitioning *partitioning, int64_t *total) {
  const int dimension = partitioning->Dimension;
  const int count = set->Count;
  LinkByNearest(nearest, count, partitioning);
  const auto *bytes = static_cast<const uint8_t *>(set->Elements);
  bool fits = true;
  int64_t sum = 0;
  for (int lane = 0; lane < count; ++lane) {
    if (lane + LanesAhead < count) {
      __builtin_prefetch(nearest + order[lane + LanesAhead]);
      __builtin_prefetch(distance + order[lane + LanesAhead]);
    }
    const int i = order[lane];
    const int k = nearest[i];
    const int32_t freq = set->Freq[lane];
    int64_t product;
    fits = fits && !__builtin_mul_overflow(distance[i], static_cast<int64_t>(freq), &product) &&
           !__builtin_add_overflow(sum, product, &sum);
    partitioning->CC[k].Freq += freq;
    // Element e of the lane: pairs of every lane of the group one after
    // the other.
    const uint8_t *group =
        bytes + static_cast<int64_t>(lane / CompactLanes) * CompactLanes * dimension;
    const uint8_t *pair = group + 2 * (lane % CompactLanes);
    uint64_t *sums = reinterpret_cast<uint64_t *>(partitioning->CC[k].Sum);
    for (int e = 0; e < dimension; e += 2) {
      const uint8_t *at = pair + e / 2 * (2 * CompactLanes);
      sums[e] += static_cast<uint64_t>(static_cast<int64_t>(at[0]) * freq);
      sums[e + 1] += static_cast<uint64_t>(static_cast<int64_t>(at[1]) * freq);
    }
  }
  *total = sum;
  return fits;
}

// PartitionByNearest over either form; order (lane -> training vector,
// given only for a compact set the run's own search laned, LaneOrder) lets
// that set be read as it lies.
LloydStep StepOf(const TrainingRows &rows, const int32_t *nearest, const int64_t *distance,
                 Partitioning *partitioning, const int32_t *order = nullptr) {
  LloydStep step;
  if (order != nullptr) {
    if (!RebuildLaned(rows.Compact, order, nearest, distance, partitioning, &step.Total))
      FatalOfKind(FailureOverflow, "ERROR: Squared error sum does not fit in 64 bits.\n");
  } else {
    RebuildPartitioning(rows, nearest, partitioning);
    for (int i = 0; i < rows.Count(); ++i) {
      int64_t product;
      if (__builtin_mul_overflow(distance[i], static_cast<int64_t>(rows.Freq(i)), &product) ||
          __builtin_add_overflow(step.Total, product, &step.Total)) {
        FatalOfKind(FailureOverflow, "ERROR: Squared error sum does not fit in 64 bits.\n");
      }
    }
  }
  // Both factors are positive 32-bit values of a set that was read.
  const Codebook *header = rows.Header();
  const int64_t elements = static_cast<int64_t>(VectorLength(header)) * header->TotalFreq;
  step.Error = static_cast<double>(step.Total) / static_cast<double>(elements);
  return step;
}

// Moves training vector v (of the compact form) from its partition to
// partition k, as ChangePartition moves a record's vector: out of the old
// list, to the head of the new one, the sums modulo 2^64.
void MoveCompactVector(const CompactSet *set, Partitioning *p, int k, int v,
                       VectorElement *buffer) {
  CompactVector(set, v, buffer);
  const int64_t freq = CompactFreq(set, v);
  const int o = p->Map[v];
  if (o != -1) {
    if (p->First[o] == v) {
      p->First[o] = p->Next[v];
    } else {
      int a = p->First[o];
      while (a != -1 && p->Next[a] != v) a = p->Next[a];
      if (a != -1) p->Next[a] = p->Next[v];
    }
    auto *sum = reinterpret_cast<uint64_t *>(p->CC[o].Sum);
    for (int e = 0; e < p->Dimension; ++e) sum[e] -= static_cast<uint64_t>(buffer[e] * freq);
    p->CC[o].Freq -= static_cast<int32_t>(freq);
    p->Count[o] -= 1;
  }
  p->Map[v] = k;
  p->Next[v] = p->First[k];
  p->First[k] = v;
  auto *sum = reinterpret_cast<uint64_t *>(p->CC[k].Sum);
  for (int e = 0; e < p->Dimension; ++e) sum[e] += static_cast<uint64_t>(buffer[e] * freq);
  p->CC[k].Freq += static_cast<int32_t>(freq);
  p->Count[k] += 1;
}

// FillEmptyPartitions over the compact form: each empty partition, in
// order, takes the costliest remaining training vector by weighted
// distance to its codevector (the earlier of equal ones), whose old
// partition then gets its new centroid.
void FillEmptyCompactPartitions(const CompactSet *set, Codebook *cb, Partitioning *p) {
  int empty = 0;
  for (int k = 0; k < p->PartitionCount; ++k)
    if (p->CC[k].Freq == 0) ++empty;
  if (empty == 0) return;
  int32_t *candidate = CB_ALLOCATE(int32_t, empty + 1);
  int64_t *weight = CB_ALLOCATE(int64_t, empty + 1);
  VectorElement *buffer = CB_ALLOCATE(VectorElement, set->Length);
  int listed = 0;
  for (int i = 0; i < set->Count; ++i) {
    const int home = p->Map[i];
    if (home < 0) continue;  // in no partition: it has no codevector to measure
    CompactVector(set, i, buffer);
    const int64_t distance =
        VectorDistance(cb->Book[home].Vector, buffer, set->Length, NoBound, MeanError);
    int64_t w;
    if (__builtin_mul_overflow(distance, static_cast<int64_t>(CompactFreq(set, i)), &w))
      w = INT64_MAX;
    KeepHeaviest(candidate, weight, &listed, empty, i, w);
  }
  int taken = 0;
  for (int k = 0; k < p->PartitionCount && taken < listed; ++k) {
    if (p->CC[k].Freq != 0) continue;
    const int v = candidate[taken++];
    const int o = p->Map[v];
    CompactToNode(set, v, &cb->Book[k]);
    MoveCompactVector(set, p, k, v, buffer);
    if (p->CC[o].Freq > 0)
      PartitionCentroid(p, o, &cb->Book[o]);
    else
      cb->Book[o].Freq = 0;
  }
  deallocate(buffer);
  deallocate(candidate);
  deallocate(weight);
}

}  // namespace

namespace {

bool FrequenciesAllow(const TrainingRows &rows) {
  int64_t total = 0;
  for (int i = 0; i < rows.Count(); ++i) {
    if (rows.Freq(i) < 0) return false;
    total += rows.Freq(i);
  }
  // TotalFreq and the partitions' frequencies hold the sum in 32 bits.
  return total > 0 && total <= INT32_MAX;
}

}  // namespace

bool FrequenciesAllowLloyd(const Codebook *trainingSet) {
  return FrequenciesAllow({trainingSet, nullptr});
}

bool CompactFrequenciesAllowLloyd(const CompactSet *trainingSet) {
  return FrequenciesAllow({&trainingSet->Header, trainingSet});
}

LloydStep PartitionByNearest(const Codebook *trainingSet, const int32_t *nearest,
                             const int64_t *distance, Partitioning *partitioning) {
  return StepOf({trainingSet, nullptr}, nearest, distance, partitioning);
}

void CentroidCodebook(const Codebook *trainingSet, Codebook *codebook, Partitioning *partitioning) {
  GenerateOptimalCodebook(trainingSet, codebook, partitioning);
  FillEmptyPartitions(trainingSet, codebook, partitioning);
}

// ---- The generalised Lloyd algorithm ----

namespace {

// The training vector of every lane (lane -> index) when the run's search
// laned its set in place, else null.
const int32_t *LaneOrder(const LloydRun *run) {
  const PreparedTrainingSet *p = run->Search.Set;
  return p != nullptr && p->Groups8 != nullptr ? p->Order : nullptr;
}

void FindNearestOrFail(LloydRun *run, const Codebook *codebook) {
  if (!FindNearestCodevectors(&run->Search, codebook, run->Nearest, run->Distance))
    FatalOfKind(FailureOverflow, "ERROR: A squared distance does not fit in 64 bits.\n");
}

// The run's arrays and first step, once its search is prepared. The
// partitioning of a compact set starts empty: the first step fills every
// list and sum.
void StartPrepared(const Codebook *codebook, LloydRun *run) {
  const int32_t count = run->TrainingSet->CodebookSize;
  run->Nearest = CB_ALLOCATE(int32_t, count);
  run->Earlier = CB_ALLOCATE(int32_t, count);
  run->Distance = CB_ALLOCATE(int64_t, count);
  if (run->Compact == nullptr) {
    CreateNewPartitioning(&run->Partitions, run->TrainingSet, codebook->CodebookSize);
  } else {
    CreateNewPartitioning(&run->Partitions, run->TrainingSet, 0);
    IncreaseNumberOfPartitions(&run->Partitions, codebook->CodebookSize);
  }
  CreateNewCodebook(&run->Previous, codebook->CodebookSize, codebook);
  FindNearestOrFail(run, codebook);
  run->Step = StepOf(RowsOf(run), run->Nearest, run->Distance, &run->Partitions, LaneOrder(run));
  run->Stale = 0;
}

}  // namespace

void StartLloyd(const Codebook *trainingSet, const Codebook *codebook, LloydRun *run) {
  run->TrainingSet = trainingSet;
  run->Compact = nullptr;
  PrepareNearestSearch(trainingSet, codebook->CodebookSize, &run->Search);
  StartPrepared(codebook, run);
}

void StartCompactLloyd(const CompactSet *trainingSet, const Codebook *codebook, LloydRun *run) {
  run->TrainingSet = &trainingSet->Header;
  run->Compact = trainingSet;
  PrepareCompactNearestSearch(trainingSet, codebook->CodebookSize, &run->Search);
  StartPrepared(codebook, run);
}

void StartLeanCompactLloyd(CompactSet *trainingSet, const Codebook *codebook, LloydRun *run) {
  run->TrainingSet = &trainingSet->Header;
  run->Compact = trainingSet;
  PrepareLeanNearestSearch(trainingSet, codebook->CodebookSize, &run->Search);
  StartPrepared(codebook, run);
}

bool LloydIteration(LloydRun *run, Codebook *codebook, double *error) {
  const Codebook *trainingSet = run->TrainingSet;
  CopyCodebook(codebook, &run->Previous);
  if (run->Compact == nullptr) {
    CentroidCodebook(trainingSet, codebook, &run->Partitions);
  } else {
    GenerateOptimalCodebook(trainingSet, codebook, &run->Partitions);
    FillEmptyCompactPartitions(run->Compact, codebook, &run->Partitions);
  }
  int32_t *held = run->Earlier;
  run->Earlier = run->Nearest;
  run->Nearest = held;
  FindNearestOrFail(run, codebook);
  LloydStep next =
      StepOf(RowsOf(run), run->Nearest, run->Distance, &run->Partitions, LaneOrder(run));
  // Means of negative elements round toward zero, which can raise the
  // error: the codebook before that step is kept, and the run ends.
  const bool rose = next.Total > run->Step.Total;
  if (rose) {
    CopyCodebook(&run->Previous, codebook);
    next = run->Step;
  }
  run->Stale = next.Total < run->Step.Total ? 0 : run->Stale + 1;
  run->Step = next;
  *error = next.Error;
  bool moved = false;
  for (int32_t i = 0; i < trainingSet->CodebookSize && !moved; ++i)
    moved = run->Nearest[i] != run->Earlier[i];
  return !rose && moved && run->Stale < StaleLloydIterations;
}

void FreeLloyd(LloydRun *run) {
  FreeCodebook(&run->Previous);
  FreePartitioning(&run->Partitions);
  deallocate(run->Distance);
  deallocate(run->Earlier);
  deallocate(run->Nearest);
  FreeNearestSearch(&run->Search);
  run->Compact = nullptr;
  run->Nearest = run->Earlier = nullptr;
  run->Distance = nullptr;
}

namespace {

// RefineCodebook once the run is started.
LloydResult RunToTheEnd(LloydRun *run, Codebook *codebook, int32_t limit, const LloydWatch *watch) {
  const LloydWatch none;
  const LloydWatch &w = watch != nullptr ? *watch : none;
  LloydResult result;
  for (int32_t iteration = 1; limit == 0 || iteration <= limit; ++iteration) {
    const bool goOn = LloydIteration(run, codebook, &result.Error);
    result.Iterations = iteration;
    if (w.Iteration != nullptr) w.Iteration(w.Context, iteration, result.Error);
    if (!goOn || (w.Stop != nullptr && w.Stop(w.Context))) break;
  }
  FreeLloyd(run);
  return result;
}

}  // namespace

LloydResult RefineCodebook(const Codebook *trainingSet, Codebook *codebook, int32_t limit,
                           const LloydWatch *watch) {
  LloydRun run;
  StartLloyd(trainingSet, codebook, &run);
  return RunToTheEnd(&run, codebook, limit, watch);
}

LloydResult RefineCompactCodebook(CompactSet *trainingSet, Codebook *codebook, int32_t limit,
                                  const LloydWatch *watch) {
  LloydRun run;
  StartLeanCompactLloyd(trainingSet, codebook, &run);
  return RunToTheEnd(&run, codebook, limit, watch);
}
