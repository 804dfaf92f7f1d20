// The generalised Lloyd algorithm: partitions by nearest codevector, built
// afresh each step, and centroid codebooks, one iteration at a time.
#include "lloyd.h"

#include "cballoc.h"
#include "interfc.h"

namespace {

// Makes the partitioning hold every training vector i in partition
// nearest[i], built afresh: moving the vectors one by one would walk a
// member list for every move, which grows with the square of the set.
// The sums are formed as ChangePartition forms them (modulo 2^64).
void RebuildPartitioning(const Codebook *trainingSet, const int32_t *nearest,
                         Partitioning *partitioning) {
  const int dimension = partitioning->Dimension;
  for (int k = 0; k < partitioning->PartitionCount; ++k) {
    partitioning->First[k] = -1;
    partitioning->Count[k] = 0;
    partitioning->CC[k].Freq = 0;
    for (int e = 0; e < dimension; ++e) partitioning->CC[k].Sum[e] = 0;
  }
  // From the last vector down, so that every list runs in training-set order.
  for (int i = trainingSet->CodebookSize - 1; i >= 0; --i) {
    const int k = nearest[i];
    const BookNode &node = trainingSet->Book[i];
    partitioning->Map[i] = k;
    partitioning->Next[i] = partitioning->First[k];
    partitioning->First[k] = i;
    partitioning->Count[k] += 1;
    partitioning->CC[k].Freq += node.Freq;
    uint64_t *sum = reinterpret_cast<uint64_t *>(partitioning->CC[k].Sum);
    for (int e = 0; e < dimension; ++e)
      sum[e] += static_cast<uint64_t>(static_cast<int64_t>(node.Vector[e]) * node.Freq);
  }
}

}  // namespace

bool FrequenciesAllowLloyd(const Codebook *trainingSet) {
  int64_t total = 0;
  for (int i = 0; i < trainingSet->CodebookSize; ++i) {
    if (trainingSet->Book[i].Freq < 0) return false;
    total += trainingSet->Book[i].Freq;
  }
  // TotalFreq and the partitions' frequencies hold the sum in 32 bits.
  return total > 0 && total <= INT32_MAX;
}

LloydStep PartitionByNearest(const Codebook *trainingSet, const int32_t *nearest,
                             const int64_t *distance, Partitioning *partitioning) {
  RebuildPartitioning(trainingSet, nearest, partitioning);
  LloydStep step;
  for (int i = 0; i < trainingSet->CodebookSize; ++i) {
    int64_t product;
    if (__builtin_mul_overflow(distance[i], static_cast<int64_t>(trainingSet->Book[i].Freq),
                               &product) ||
        __builtin_add_overflow(step.Total, product, &step.Total)) {
      FatalOfKind(FailureOverflow, "ERROR: Squared error sum does not fit in 64 bits.\n");
    }
  }
  // Both factors are positive 32-bit values of a set that was read.
  const int64_t elements = static_cast<int64_t>(VectorLength(trainingSet)) * trainingSet->TotalFreq;
  step.Error = static_cast<double>(step.Total) / static_cast<double>(elements);
  return step;
}

void CentroidCodebook(const Codebook *trainingSet, Codebook *codebook, Partitioning *partitioning) {
  GenerateOptimalCodebook(trainingSet, codebook, partitioning);
  FillEmptyPartitions(trainingSet, codebook, partitioning);
}

// ---- The generalised Lloyd algorithm ----

namespace {

void FindNearestOrFail(LloydRun *run, const Codebook *codebook) {
  if (!FindNearestCodevectors(&run->Search, codebook, run->Nearest, run->Distance))
    FatalOfKind(FailureOverflow, "ERROR: A squared distance does not fit in 64 bits.\n");
}

}  // namespace

void StartLloyd(const Codebook *trainingSet, const Codebook *codebook, LloydRun *run) {
  const int32_t count = trainingSet->CodebookSize;
  run->TrainingSet = trainingSet;
  PrepareNearestSearch(trainingSet, codebook->CodebookSize, &run->Search);
  run->Nearest = CB_ALLOCATE(int32_t, count);
  run->Earlier = CB_ALLOCATE(int32_t, count);
  run->Distance = CB_ALLOCATE(int64_t, count);
  CreateNewPartitioning(&run->Partitions, trainingSet, codebook->CodebookSize);
  CreateNewCodebook(&run->Previous, codebook->CodebookSize, codebook);
  FindNearestOrFail(run, codebook);
  run->Step = PartitionByNearest(trainingSet, run->Nearest, run->Distance, &run->Partitions);
  run->Stale = 0;
}

bool LloydIteration(LloydRun *run, Codebook *codebook, double *error) {
  const Codebook *trainingSet = run->TrainingSet;
  CopyCodebook(codebook, &run->Previous);
  CentroidCodebook(trainingSet, codebook, &run->Partitions);
  int32_t *held = run->Earlier;
  run->Earlier = run->Nearest;
  run->Nearest = held;
  FindNearestOrFail(run, codebook);
  LloydStep next = PartitionByNearest(trainingSet, run->Nearest, run->Distance, &run->Partitions);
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
  run->Nearest = run->Earlier = nullptr;
  run->Distance = nullptr;
}

LloydResult RefineCodebook(const Codebook *trainingSet, Codebook *codebook, int32_t limit,
                           const LloydWatch *watch) {
  const LloydWatch none;
  const LloydWatch &w = watch != nullptr ? *watch : none;
  LloydRun run;
  StartLloyd(trainingSet, codebook, &run);
  LloydResult result;
  for (int32_t iteration = 1; limit == 0 || iteration <= limit; ++iteration) {
    const bool goOn = LloydIteration(&run, codebook, &result.Error);
    result.Iterations = iteration;
    if (w.Iteration != nullptr) w.Iteration(w.Context, iteration, result.Error);
    if (!goOn || (w.Stop != nullptr && w.Stop(w.Context))) break;
  }
  FreeLloyd(&run);
  return result;
}
