// Random swap: a codevector replaced by a training vector, the vectors the
// change can move repartitioned, two Lloyd steps, and the result kept when
// the error fell. The draws come from the one generator on the caller;
// everything else is exact integers, so a seed gives the same codebook for
// any number of threads.
#include <cstring>

#include "design.h"
#include "interfc.h"
#include "memctrl.h"
#include "random.h"

namespace {

// Products of two 64-bit values, exact.
__extension__ typedef __int128 Wide;

// The solution the next trial may have to go back to: the current one.
void SaveSolution(SwapRun *run) {
  const Partitioning *p = &run->Lloyd.Partitions;
  std::memcpy(run->SavedMap, p->Map, sizeof(int32_t) * static_cast<size_t>(p->TrainingSetSize));
  for (int k = 0; k < p->PartitionCount; ++k) {
    run->SavedCount[k] = p->Count[k];
    run->SavedFreq[k] = p->CC[k].Freq;
    std::memcpy(run->SavedSums + static_cast<int64_t>(k) * p->Dimension, p->CC[k].Sum,
                sizeof(int64_t) * static_cast<size_t>(p->Dimension));
  }
}

void RestoreSolution(SwapRun *run) {
  Partitioning *p = &run->Lloyd.Partitions;
  std::memcpy(p->Map, run->SavedMap, sizeof(int32_t) * static_cast<size_t>(p->TrainingSetSize));
  for (int k = 0; k < p->PartitionCount; ++k) {
    p->Count[k] = run->SavedCount[k];
    p->CC[k].Freq = run->SavedFreq[k];
    std::memcpy(p->CC[k].Sum, run->SavedSums + static_cast<int64_t>(k) * p->Dimension,
                sizeof(int64_t) * static_cast<size_t>(p->Dimension));
  }
  run->Lloyd.ListsCurrent = false;
  CopyCodebook(&run->Best, &run->Current);
  MarkAllChanged(&run->Lloyd);
}

// A training vector drawn by frequency: the first whose running frequency
// passes a draw below the total.
int32_t DrawTrainingVector(const SwapRun *run) {
  const int32_t count = run->Lloyd.TrainingSet->CodebookSize;
  const int64_t total = run->CumulativeFreq[count - 1];
  const int64_t r = irand(0, static_cast<int>(total - 1));
  int32_t low = 0, high = count - 1;
  while (low < high) {
    const int32_t middle = low + (high - low) / 2;
    if (run->CumulativeFreq[middle] > r)
      high = middle;
    else
      low = middle + 1;
  }
  return low;
}

// RepartitionDueToNewVectorGeneral for codevector j, from the distances
// of the solution the trial started from: each vector's distance to its own
// codevector is known exactly, and a vector whose sum alone puts codevector
// j at least as far ((s - s')^2 >= n x distance) stays.
void RepartitionToNewCodevector(SwapRun *run, int j) {
  FastLloydRun *lloyd = &run->Lloyd;
  const Codebook *trainingSet = lloyd->TrainingSet;
  Partitioning *p = &lloyd->Partitions;
  const int n = VectorLength(trainingSet);
  const VectorElement *centre = run->Current.Book[j].Vector;
  int64_t centreSum = 0;
  for (int e = 0; e < n; ++e) centreSum += centre[e];
  for (int32_t i = 0; i < trainingSet->CodebookSize; ++i) {
    const int64_t known = run->BestDistance[i];
    if (p->Map[i] == j || known == 0) continue;
    const Wide gap = static_cast<Wide>(run->Sums[i]) - centreSum;
    if (gap * gap >= static_cast<Wide>(known) * n) continue;
    if (VectorDistance(centre, trainingSet->Book[i].Vector, n, known, MeanError) < known)
      ChangePartition(trainingSet, p, j, i);
  }
}

// LocalRepartitioningGeneral for partition j: each member goes to its
// nearest codevector, found as FindNearestVector finds it from its own
// (which keeps its place against equally near ones), where a codevector
// whose sum alone puts it at least as far as the best so far is passed
// over: it could not be strictly nearer.
void LocalRepartition(SwapRun *run, int j) {
  FastLloydRun *lloyd = &run->Lloyd;
  const Codebook *trainingSet = lloyd->TrainingSet;
  const Codebook *codebook = &run->Current;
  Partitioning *p = &lloyd->Partitions;
  const int n = VectorLength(trainingSet);
  const int size = codebook->CodebookSize;
  for (int k = 0; k < size; ++k) {
    int64_t sum = 0;
    for (int e = 0; e < n; ++e) sum += codebook->Book[k].Vector[e];
    run->CodeSums[k] = sum;
  }
  int v = p->First[j];
  while (v != -1) {
    const VectorElement *x = trainingSet->Book[v].Vector;
    int64_t best = VectorDistance(codebook->Book[j].Vector, x, n, NoBound, MeanError);
    int nearest = j;
    for (int k = 0; k < size && best != 0; ++k) {
      const Wide gap = static_cast<Wide>(run->Sums[v]) - run->CodeSums[k];
      if (gap * gap >= static_cast<Wide>(best) * n) continue;
      const int64_t d = VectorDistance(codebook->Book[k].Vector, x, n, best, MeanError);
      if (d < best) {
        best = d;
        nearest = k;
      }
    }
    const int moving = v;
    // Step on before the move unlinks the vector from this list.
    v = p->Next[v];
    if (nearest != j) ChangePartition(trainingSet, p, nearest, moving);
  }
}

}  // namespace

void StartSwap(const Codebook *trainingSet, const Codebook *codebook, int threads, SwapRun *run) {
  const int32_t count = trainingSet->CodebookSize;
  const int32_t size = codebook->CodebookSize;
  CreateNewCodebook(&run->Current, size, codebook);
  CopyCodebook(codebook, &run->Current);
  CreateNewCodebook(&run->Best, size, codebook);
  CopyCodebook(codebook, &run->Best);
  StartFastLloyd(trainingSet, &run->Current, threads, &run->Lloyd);
  run->BestTotal = run->Lloyd.Step.Total;
  run->BestError = run->Lloyd.Step.Error;
  run->Trials = 0;
  run->LastGain = 0;
  const int dimension = run->Lloyd.Partitions.Dimension;
  run->SavedMap = ALLOCATE_ARRAY(int32_t, count);
  run->SavedCount = ALLOCATE_ARRAY(int32_t, size);
  run->SavedFreq = ALLOCATE_ARRAY(int32_t, size);
  run->SavedSums = ALLOCATE_ARRAY(int64_t, static_cast<int64_t>(size) * dimension);
  run->CumulativeFreq = ALLOCATE_ARRAY(int64_t, count);
  run->BestDistance = ALLOCATE_ARRAY(int64_t, count);
  run->CodeSums = ALLOCATE_ARRAY(int64_t, size);
  run->Sums = ALLOCATE_ARRAY(int64_t, count);
  int64_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    total += trainingSet->Book[i].Freq;
    run->CumulativeFreq[i] = total;
    int64_t sum = 0;
    for (int e = 0; e < dimension; ++e) sum += trainingSet->Book[i].Vector[e];
    run->Sums[i] = sum;
    run->BestDistance[i] = run->Lloyd.Distance[i];
  }
  SaveSolution(run);
}

bool SwapTrial(SwapRun *run) {
  FastLloydRun *lloyd = &run->Lloyd;
  const Codebook *trainingSet = lloyd->TrainingSet;
  ++run->Trials;
  const int j = irand(0, run->Current.CodebookSize - 1);
  const int32_t v = DrawTrainingVector(run);
  CopyNode(&trainingSet->Book[v], &run->Current.Book[j], VectorLength(trainingSet));
  // The vectors nearer to the new codevector than to their own go to it;
  // then the old one's members go to their nearest.
  CurrentPartitionLists(lloyd);
  RepartitionToNewCodevector(run, j);
  LocalRepartition(run, j);
  MarkAllChanged(lloyd);
  FastLloydStep(lloyd, &run->Current);
  FastLloydStep(lloyd, &run->Current);
  if (lloyd->Step.Total < run->BestTotal) {
    run->BestTotal = lloyd->Step.Total;
    run->BestError = lloyd->Step.Error;
    run->LastGain = run->Trials;
    CopyCodebook(&run->Current, &run->Best);
    SaveSolution(run);
    std::memcpy(run->BestDistance, lloyd->Distance,
                sizeof(int64_t) * static_cast<size_t>(trainingSet->CodebookSize));
    return true;
  }
  RestoreSolution(run);
  lloyd->Step.Total = run->BestTotal;
  lloyd->Step.Error = run->BestError;
  return false;
}

void FreeSwap(SwapRun *run) {
  deallocate(run->Sums);
  deallocate(run->CodeSums);
  deallocate(run->BestDistance);
  deallocate(run->CumulativeFreq);
  deallocate(run->SavedSums);
  deallocate(run->SavedFreq);
  deallocate(run->SavedCount);
  deallocate(run->SavedMap);
  FreeFastLloyd(&run->Lloyd);
  FreeCodebook(&run->Best);
  FreeCodebook(&run->Current);
  *run = SwapRun{};
}
