// The generalised Lloyd iteration at about the cost of one evaluation: the
// nearest codevectors through the prepared search, part by part on the
// workers; the partitions' sums moved by the vectors that changed partition;
// the centroids formed again only where a partition changed.
#include "design.h"

#include <cstring>

#include "interfc.h"
#include "memctrl.h"

namespace {

// Products of two 64-bit values, exact.
__extension__ typedef __int128 Wide;

// Training vectors per part at the least: smaller parts cost more in
// packing the codebook than they save.
constexpr int32_t LeastPartVectors = 2048;

struct NearestParts {
  FastLloydRun *run;
  const Codebook *codebook;
  bool *fits;  // per part
};

// The nearest codevectors of one part's training vectors: the prepared
// search where it vouches for them, FindNearestVector otherwise.
void SearchPart(void *context, int /*worker*/, int part) {
  const NearestParts *job = static_cast<NearestParts *>(context);
  FastLloydRun *run = job->run;
  const int32_t from = run->PartStart[part];
  const int32_t to = run->PartStart[part + 1];
  job->fits[part] = true;
  if (PreparedNearest(&run->Sets[part], &run->Scratches[part], job->codebook, run->Nearest + from,
                      run->Distance + from))
    return;
  for (int32_t i = from; i < to; ++i) {
    int64_t best = 0;
    run->Nearest[i] =
        FindNearestVector(&run->TrainingSet->Book[i], job->codebook, &best, 0, MeanError);
    // A saturated distance is no exact one.
    if (best == INT64_MAX) {
      job->fits[part] = false;
      return;
    }
    run->Distance[i] = best;
  }
}

void FindNearest(FastLloydRun *run, const Codebook *codebook) {
  NearestParts job = {run, codebook, ALLOCATE_ARRAY(bool, run->Parts)};
  RunParts(&run->Pool, run->Parts, SearchPart, &job);
  bool fits = true;
  for (int k = 0; k < run->Parts; ++k) fits = fits && job.fits[k];
  deallocate(job.fits);
  if (!fits) Fatal("ERROR: A squared distance does not fit in 64 bits.\n");
}

// Sums are kept modulo 2^64, as the modules keep them: any order of adding
// and taking out members gives the same values.
// The vector comes from the run's copy of the rows, which the loop over the
// set reads in order (the records' own vectors lie anywhere).
void MoveVector(FastLloydRun *run, int32_t i, int32_t to) {
  Partitioning *p = &run->Partitions;
  const VectorElement *vector = run->PartRows + static_cast<int64_t>(i) * p->Dimension;
  const int32_t freq = run->PartFreq[i];
  const int32_t from = p->Map[i];
  uint64_t *source = reinterpret_cast<uint64_t *>(p->CC[from].Sum);
  uint64_t *target = reinterpret_cast<uint64_t *>(p->CC[to].Sum);
  for (int e = 0; e < p->Dimension; ++e) {
    const uint64_t product = static_cast<uint64_t>(static_cast<int64_t>(vector[e]) * freq);
    source[e] -= product;
    target[e] += product;
  }
  p->CC[from].Freq -= freq;
  p->CC[to].Freq += freq;
  p->Count[from] -= 1;
  p->Count[to] += 1;
  p->Map[i] = to;
  run->Changed[from] = 1;
  run->Changed[to] = 1;
}

// Moves every training vector to its nearest codevector and forms the total,
// as PartitionByNearest does from a fresh partitioning.
LloydStep Repartition(FastLloydRun *run, const Codebook *codebook) {
  const Codebook *trainingSet = run->TrainingSet;
  const int32_t count = trainingSet->CodebookSize;
  const int32_t *nearest = run->Nearest;
  const int32_t *map = run->Partitions.Map;
  bool moved = false;
  // Runs of vectors that stay are passed over a run at a time, in a loop
  // the compiler vectorises.
  constexpr int32_t Run = 16;
  for (int32_t start = 0; start < count; start += Run) {
    const int32_t end = count - start < Run ? count : start + Run;
    int32_t differs = 0;
    for (int32_t i = start; i < end; ++i) differs |= nearest[i] ^ map[i];
    if (differs == 0) continue;
    for (int32_t i = start; i < end; ++i) {
      if (nearest[i] != map[i]) {
        MoveVector(run, i, nearest[i]);
        moved = true;
      }
    }
  }
  if (moved) run->ListsCurrent = false;
  LloydStep step;
  const int64_t *distance = run->Distance;
  const int32_t *freq = run->PartFreq;
  // The largest distance the elements allow, from the training set's range
  // and the codebook's.
  VectorElement lowest = run->Lowest, highest = run->Highest;
  const int n = VectorLength(codebook);
  for (int k = 0; k < codebook->CodebookSize; ++k) {
    for (int e = 0; e < n; ++e) {
      const VectorElement v = codebook->Book[k].Vector[e];
      lowest = v < lowest ? v : lowest;
      highest = v > highest ? v : highest;
    }
  }
  const Wide span = static_cast<Wide>(highest) - lowest;
  if (span * span * n < (static_cast<Wide>(1) << 32) &&
      span * span * n * run->FreqSum < (static_cast<Wide>(1) << 63)) {
    // Every distance below 2^32 as well: products of two unsigned 32-bit
    // values, one multiply per four in AVX2.
    uint64_t total = 0;
    for (int32_t i = 0; i < count; ++i)
      total += static_cast<uint64_t>(static_cast<uint32_t>(distance[i])) *
               static_cast<uint32_t>(freq[i]);
    step.Total = static_cast<int64_t>(total);
  } else if (span * span * n * run->FreqSum < (static_cast<Wide>(1) << 63)) {
    // No partial sum can leave 64 bits (frequencies are not negative): a
    // plain sum the compiler can vectorise.
    int64_t total = 0;
    for (int32_t i = 0; i < count; ++i) total += distance[i] * freq[i];
    step.Total = total;
  } else {
    for (int32_t i = 0; i < count; ++i) {
      int64_t product;
      if (__builtin_mul_overflow(distance[i], static_cast<int64_t>(freq[i]), &product) ||
          __builtin_add_overflow(step.Total, product, &step.Total))
        Fatal("ERROR: Squared error sum does not fit in 64 bits.\n");
    }
  }
  // Both factors are positive 32-bit values of a set that was read.
  const int64_t elements = static_cast<int64_t>(VectorLength(trainingSet)) * trainingSet->TotalFreq;
  step.Error = static_cast<double>(step.Total) / static_cast<double>(elements);
  return step;
}

// GenerateOptimalCodebook, then FillEmptyPartitions: a codevector whose
// partition has not changed since it was made its centroid is that
// centroid already.
void Centroids(FastLloydRun *run, Codebook *codebook) {
  Partitioning *p = &run->Partitions;
  bool empty = false;
  for (int k = 0; k < codebook->CodebookSize; ++k) {
    if (p->CC[k].Freq == 0) empty = true;
    if (!run->Changed[k]) continue;
    if (p->CC[k].Freq > 0)
      PartitionCentroid(p, k, &codebook->Book[k]);
    else
      codebook->Book[k].Freq = 0;
    run->Changed[k] = 0;
  }
  if (!empty) return;
  // Filling moves vectors from partition to partition, which walks the
  // lists; the codevectors it sets are copies, not centroids.
  CurrentPartitionLists(run);
  FillEmptyPartitions(run->TrainingSet, codebook, p);
  MarkAllChanged(run);
}

// The part boundaries and each part's prepared search.
void PrepareParts(FastLloydRun *run, int threads, int capacity) {
  const Codebook *trainingSet = run->TrainingSet;
  const int32_t count = trainingSet->CodebookSize;
  int32_t parts = threads < 1 ? 1 : threads;
  if (parts > count / LeastPartVectors) parts = count / LeastPartVectors;
  if (parts < 1) parts = 1;
  run->Parts = parts;
  run->PartStart = ALLOCATE_ARRAY(int32_t, parts + 1);
  for (int k = 0; k <= parts; ++k)
    run->PartStart[k] = static_cast<int32_t>(static_cast<int64_t>(count) * k / parts);
  const int n = VectorLength(trainingSet);
  run->PartRows = ALLOCATE_ARRAY(VectorElement, static_cast<int64_t>(count) * n);
  run->PartFreq = ALLOCATE_ARRAY(int32_t, count);
  for (int32_t i = 0; i < count; ++i) {
    std::memcpy(run->PartRows + static_cast<int64_t>(i) * n, trainingSet->Book[i].Vector,
                sizeof(VectorElement) * static_cast<size_t>(n));
    run->PartFreq[i] = trainingSet->Book[i].Freq;
    run->FreqSum += trainingSet->Book[i].Freq;
    for (int e = 0; e < n; ++e) {
      const VectorElement v = trainingSet->Book[i].Vector[e];
      if ((i == 0 && e == 0) || v < run->Lowest) run->Lowest = v;
      if ((i == 0 && e == 0) || v > run->Highest) run->Highest = v;
    }
  }
  run->PartShape = ALLOCATE_ARRAY(Codebook, parts);
  run->Sets = ALLOCATE_ARRAY(PreparedTrainingSet, parts);
  run->Scratches = ALLOCATE_ARRAY(SearchScratch, parts);
  for (int k = 0; k < parts; ++k) {
    const int32_t from = run->PartStart[k];
    const int32_t to = run->PartStart[k + 1];
    Codebook *shape = &run->PartShape[k];
    *shape = Codebook{};
    CopyCodebookHeader(trainingSet, shape);
    shape->Book = nullptr;
    shape->CodebookSize = to - from;
    int64_t total = 0;
    for (int32_t i = from; i < to; ++i) total += run->PartFreq[i];
    shape->TotalFreq = static_cast<int32_t>(total);
    run->Sets[k] = PreparedTrainingSet{};
    run->Scratches[k] = SearchScratch{};
    PrepareTrainingRows(shape, run->PartRows + static_cast<int64_t>(from) * n, run->PartFreq + from,
                        &run->Sets[k]);
    CreateSearchScratch(&run->Sets[k], capacity, &run->Scratches[k]);
  }
}

}  // namespace

void StartFastLloyd(const Codebook *trainingSet, const Codebook *codebook, int threads,
                    FastLloydRun *run) {
  const int32_t count = trainingSet->CodebookSize;
  const int32_t size = codebook->CodebookSize;
  run->TrainingSet = trainingSet;
  PrepareParts(run, threads, size);
  run->Nearest = ALLOCATE_ARRAY(int32_t, count);
  run->Earlier = ALLOCATE_ARRAY(int32_t, count);
  run->Distance = ALLOCATE_ARRAY(int64_t, count);
  run->Changed = ALLOCATE_ARRAY(uint8_t, size);
  CreateNewPartitioning(&run->Partitions, trainingSet, size);
  run->ListsCurrent = true;
  CreateNewCodebook(&run->Previous, size, codebook);
  // The first search runs on the caller (the pool has no workers yet), so
  // that a fatal end of it leaves no thread behind.
  FindNearest(run, codebook);
  run->Step = Repartition(run, codebook);
  // Every codevector counts as changed until its first centroid step.
  MarkAllChanged(run);
  run->Stale = 0;
  StartWorkers(run->Parts, &run->Pool);
}

void FastLloydStep(FastLloydRun *run, Codebook *codebook) {
  Centroids(run, codebook);
  int32_t *held = run->Earlier;
  run->Earlier = run->Nearest;
  run->Nearest = held;
  FindNearest(run, codebook);
  run->Step = Repartition(run, codebook);
}

bool FastLloydIteration(FastLloydRun *run, Codebook *codebook, double *error) {
  const Codebook *trainingSet = run->TrainingSet;
  CopyCodebook(codebook, &run->Previous);
  const LloydStep before = run->Step;
  FastLloydStep(run, codebook);
  LloydStep next = run->Step;
  // Means of negative elements round toward zero, which can raise the
  // error: the codebook before that step is kept, and the run ends.
  const bool rose = next.Total > before.Total;
  if (rose) {
    CopyCodebook(&run->Previous, codebook);
    MarkAllChanged(run);
    next = before;
  }
  run->Stale = next.Total < before.Total ? 0 : run->Stale + 1;
  run->Step = next;
  *error = next.Error;
  bool moved = false;
  for (int32_t i = 0; i < trainingSet->CodebookSize && !moved; ++i)
    moved = run->Nearest[i] != run->Earlier[i];
  return !rose && moved && run->Stale < StaleLloydIterations;
}

void CurrentPartitionLists(FastLloydRun *run) {
  if (run->ListsCurrent) return;
  Partitioning *p = &run->Partitions;
  for (int k = 0; k < p->PartitionCount; ++k) p->First[k] = -1;
  // From the last vector down, so that every list runs in training-set order.
  for (int32_t i = p->TrainingSetSize - 1; i >= 0; --i) {
    const int32_t k = p->Map[i];
    p->Next[i] = p->First[k];
    p->First[k] = i;
  }
  run->ListsCurrent = true;
}

void MarkAllChanged(FastLloydRun *run) {
  std::memset(run->Changed, 1, static_cast<size_t>(run->Partitions.PartitionCount));
}

void FreeFastLloyd(FastLloydRun *run) {
  StopWorkers(&run->Pool);
  FreeCodebook(&run->Previous);
  FreePartitioning(&run->Partitions);
  deallocate(run->Changed);
  deallocate(run->Distance);
  deallocate(run->Earlier);
  deallocate(run->Nearest);
  for (int k = 0; k < run->Parts; ++k) {
    FreeSearchScratch(&run->Scratches[k]);
    FreePreparedTrainingSet(&run->Sets[k]);
  }
  deallocate(run->Scratches);
  deallocate(run->Sets);
  deallocate(run->PartShape);
  deallocate(run->PartFreq);
  deallocate(run->PartRows);
  deallocate(run->PartStart);
  *run = FastLloydRun{};
}

LloydResult FastRefineCodebook(const Codebook *trainingSet, Codebook *codebook, int32_t limit,
                               int threads, const LloydWatch *watch) {
  const LloydWatch none;
  const LloydWatch &w = watch != nullptr ? *watch : none;
  FastLloydRun run;
  StartFastLloyd(trainingSet, codebook, threads, &run);
  const WorkersStopper stopper{&run.Pool};
  LloydResult result;
  for (int32_t iteration = 1; limit == 0 || iteration <= limit; ++iteration) {
    const bool goOn = FastLloydIteration(&run, codebook, &result.Error);
    result.Iterations = iteration;
    if (w.Iteration != nullptr) w.Iteration(w.Context, iteration, result.Error);
    if (!goOn || (w.Stop != nullptr && w.Stop(w.Context))) break;
  }
  FreeFastLloyd(&run);
  return result;
}
