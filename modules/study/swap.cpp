// Random swap: a codevector replaced by a training vector, the vectors the
// change can move repartitioned, two Lloyd steps, and the result kept when
// the error fell. The draws come from the one generator on the caller;
// everything else is exact integers, so a seed gives the same codebook for
// any number of threads.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "design.h"
#include "fastsearch_kernels.h"
#include "interfc.h"
#include "memctrl.h"
#include "random.h"
#include "swap_lanes.h"

namespace {

// Products of two 64-bit values, exact.
__extension__ typedef __int128 Wide;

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

// sqrt(n |x|^2 - s^2) of a vector of sum s.
double ShapeOf(const VectorElement *x, int n, int64_t s) {
  Wide square = 0;
  for (int e = 0; e < n; ++e) square += static_cast<Wide>(x[e]) * x[e];
  const Wide q = square * n - static_cast<Wide>(s) * s;
  return std::sqrt(static_cast<double>(q));
}

void CodevectorSums(SwapRun *run) {
  const Codebook *codebook = &run->Current;
  const int n = VectorLength(codebook);
  for (int k = 0; k < codebook->CodebookSize; ++k) {
    int64_t sum = 0;
    for (int e = 0; e < n; ++e) sum += codebook->Book[k].Vector[e];
    run->CodeSums[k] = sum;
    if (run->CodeShape != nullptr) run->CodeShape[k] = ShapeOf(codebook->Book[k].Vector, n, sum);
  }
}

// LocalRepartitioningGeneral's search for one member of partition j: its
// nearest codevector as FindNearestVector finds it from j (which keeps its
// place against equally near ones), where a codevector whose sum alone
// puts it at least as far as the best so far is passed over: it could not
// be strictly nearer.
int NearestFromReplaced(const SwapRun *run, const VectorElement *x, int64_t sum, int j) {
  const Codebook *codebook = &run->Current;
  const int n = VectorLength(codebook);
  int64_t best = VectorDistance(codebook->Book[j].Vector, x, n, NoBound, MeanError);
  int nearest = j;
  for (int k = 0; k < codebook->CodebookSize && best != 0; ++k) {
    const Wide gap = static_cast<Wide>(sum) - run->CodeSums[k];
    if (gap * gap >= static_cast<Wide>(best) * n) continue;
    const int64_t d = VectorDistance(codebook->Book[k].Vector, x, n, best, MeanError);
    if (d < best) {
      best = d;
      nearest = k;
    }
  }
  return nearest;
}

// ---- Whole steps: the partitioning's lists and a copy of the solution ----

void SaveWholeSolution(SwapRun *run) {
  const Partitioning *p = &run->Lloyd.Partitions;
  std::memcpy(run->SavedMap, p->Map, sizeof(int32_t) * static_cast<size_t>(p->TrainingSetSize));
  for (int k = 0; k < p->PartitionCount; ++k) {
    run->SavedCount[k] = p->Count[k];
    run->SavedFreq[k] = p->CC[k].Freq;
    std::memcpy(run->SavedSums + static_cast<int64_t>(k) * p->Dimension, p->CC[k].Sum,
                sizeof(int64_t) * static_cast<size_t>(p->Dimension));
  }
  std::memcpy(run->SavedChanged, run->Lloyd.Changed, static_cast<size_t>(p->PartitionCount));
}

// The partitions' sums, frequencies and counts, the codebook and the
// centroid marks of the saved solution.
void RestorePartitions(SwapRun *run) {
  Partitioning *p = &run->Lloyd.Partitions;
  for (int k = 0; k < p->PartitionCount; ++k) {
    p->Count[k] = run->SavedCount[k];
    p->CC[k].Freq = run->SavedFreq[k];
    std::memcpy(p->CC[k].Sum, run->SavedSums + static_cast<int64_t>(k) * p->Dimension,
                sizeof(int64_t) * static_cast<size_t>(p->Dimension));
  }
  std::memcpy(run->Lloyd.Changed, run->SavedChanged, static_cast<size_t>(p->PartitionCount));
  run->Lloyd.ListsCurrent = false;
  CopyCodebook(&run->Best, &run->Current);
  run->Lloyd.Step.Total = run->BestTotal;
  run->Lloyd.Step.Error = run->BestError;
}

// RepartitionDueToNewVectorGeneral for codevector j, from the distances
// of the solution the trial started from: each vector's distance to its own
// codevector is known exactly, and a vector whose sum alone puts codevector
// j at least as far ((s - s')^2 >= n x distance) stays.
void WholeToNewCodevector(SwapRun *run, int j, const int64_t *sums) {
  FastLloydRun *lloyd = &run->Lloyd;
  const Codebook *trainingSet = lloyd->TrainingSet;
  Partitioning *p = &lloyd->Partitions;
  const int n = VectorLength(trainingSet);
  const VectorElement *centre = run->Current.Book[j].Vector;
  const int64_t centreSum = run->CodeSums[j];
  for (int32_t i = 0; i < trainingSet->CodebookSize; ++i) {
    const int64_t known = run->BestDistance[i];
    if (p->Map[i] == j || known == 0) continue;
    const Wide gap = static_cast<Wide>(sums[i]) - centreSum;
    if (gap * gap >= static_cast<Wide>(known) * n) continue;
    if (VectorDistance(centre, trainingSet->Book[i].Vector, n, known, MeanError) < known)
      ChangePartition(trainingSet, p, j, i);
  }
}

// The trial on whole steps, for sets whose distances could leave 64 bits.
bool WholeTrial(SwapRun *run, int j, const int64_t *sums) {
  FastLloydRun *lloyd = &run->Lloyd;
  const Codebook *trainingSet = lloyd->TrainingSet;
  Partitioning *p = &lloyd->Partitions;
  CurrentPartitionLists(lloyd);
  CodevectorSums(run);
  WholeToNewCodevector(run, j, sums);
  // Then the old codevector's members go to their nearest.
  for (int v = p->First[j]; v != -1;) {
    const int nearest = NearestFromReplaced(run, trainingSet->Book[v].Vector, sums[v], j);
    const int moving = v;
    // Step on before the move unlinks the vector from this list.
    v = p->Next[v];
    if (nearest != j) ChangePartition(trainingSet, p, nearest, moving);
  }
  MarkAllChanged(lloyd);
  FastLloydStep(lloyd, &run->Current);
  FastLloydStep(lloyd, &run->Current);
  if (lloyd->Step.Total < run->BestTotal) {
    std::memcpy(run->BestDistance, lloyd->Distance,
                sizeof(int64_t) * static_cast<size_t>(trainingSet->CodebookSize));
    return true;
  }
  std::memcpy(p->Map, run->SavedMap, sizeof(int32_t) * static_cast<size_t>(p->TrainingSetSize));
  RestorePartitions(run);
  MarkAllChanged(lloyd);
  return false;
}

// ---- Repartitioning through the places ----

// Moves place s's vector into partition to, as ChangePartition moves it
// (sums modulo 2^64), leaving the lists to be made again.
void MoveToPartition(SwapRun *run, int32_t s, int to) {
  FastLloydRun *lloyd = &run->Lloyd;
  Partitioning *p = &lloyd->Partitions;
  const int32_t i = run->Order[s];
  const BookNode *node = &lloyd->TrainingSet->Book[i];
  const int32_t from = p->Map[i];
  uint64_t *source = reinterpret_cast<uint64_t *>(p->CC[from].Sum);
  uint64_t *target = reinterpret_cast<uint64_t *>(p->CC[to].Sum);
  for (int e = 0; e < p->Dimension; ++e) {
    const uint64_t product =
        static_cast<uint64_t>(static_cast<int64_t>(node->Vector[e]) * node->Freq);
    source[e] -= product;
    target[e] += product;
  }
  p->CC[from].Freq -= node->Freq;
  p->CC[to].Freq += node->Freq;
  p->Count[from] -= 1;
  p->Count[to] += 1;
  p->Map[i] = to;
  lloyd->Changed[from] = 1;
  lloyd->Changed[to] = 1;
  lloyd->ListsCurrent = false;
}

// The squared distances of codevector c to block b's places.
inline void BlockDistances(const SwapRun *run, int32_t b, const VectorElement *c, int64_t *out) {
  const int n = run->Lloyd.Partitions.Dimension;
  const VectorElement *block = run->Rows + static_cast<int64_t>(b) * n * SwapLanes;
  if (run->Narrow) {
    int32_t narrow[SwapLanes];
#if TARVEN_X86_KERNELS
    if (ActiveKernelLevel() >= KernelLevel::Avx2)
      SwapBlockDistances32Avx2(block, c, n, narrow);
    else
#endif
      SwapBlockDistances32(block, c, n, narrow);
    for (int k = 0; k < SwapLanes; ++k) out[k] = narrow[k];
  } else {
    SwapBlockDistances64(block, c, n, out);
  }
}

// The gap between value and the range low .. high.
template <class T>
inline T Gap(T value, T low, T high) {
  return value < low ? low - value : value > high ? value - high : 0;
}

// Whether a codevector of sum sum and shape shape may lie within distance
// worst of a vector of the range (equal distances included): n x the
// distance is at least (sum gap)^2 + (shape gap)^2, less what rounding
// can take from the shapes.
inline bool InReach(const SwapRun *run, int64_t sum, double shape, int64_t worst, int64_t low,
                    int64_t high, double shapeLow, double shapeHigh) {
  const double n = run->Lloyd.Partitions.Dimension;
  const double sumGap = static_cast<double>(Gap(sum, low, high));
  const double shapeGap = Gap(shape, shapeLow, shapeHigh);
  const double reach = n * static_cast<double>(worst);
  return sumGap * sumGap + shapeGap * shapeGap <= reach + run->ShapeSlack * (1.0 + reach);
}

// Calls visit(b) for every block within reach of a codevector of sum sum
// and shape shape.
template <class Visit>
inline void ForBlocksInReach(const SwapRun *run, int64_t sum, double shape, Visit visit) {
  for (int32_t band = 0; band < run->Bands; ++band) {
    if (!InReach(run, sum, shape, run->BandWorst[band], run->BandLow[band], run->BandHigh[band],
                 run->BandShapeLow[band], run->BandShapeHigh[band]))
      continue;
    const int32_t last = std::min((band + 1) * SwapBandBlocks, run->Blocks);
    for (int32_t b = band * SwapBandBlocks; b < last; ++b) {
      if (InReach(run, sum, shape, run->Worst[b], run->BlockLow[b], run->BlockHigh[b],
                  run->ShapeLow[b], run->ShapeHigh[b]))
        visit(b);
    }
  }
}

// Raises block b's greatest distance, and its band's, to distance.
inline void RaiseWorst(SwapRun *run, int32_t b, int64_t distance) {
  run->Worst[b] = std::max(run->Worst[b], distance);
  const int32_t band = b / SwapBandBlocks;
  run->BandWorst[band] = std::max(run->BandWorst[band], distance);
}

// Every block's and band's greatest distance from the places'.
void AllWorst(SwapRun *run) {
  for (int32_t band = 0; band < run->Bands; ++band) run->BandWorst[band] = 0;
  for (int32_t b = 0; b < run->Blocks; ++b) {
    int64_t worst = 0;
    for (int k = 0; k < SwapLanes; ++k) worst = std::max(worst, run->Distance[b * SwapLanes + k]);
    run->Worst[b] = 0;
    RaiseWorst(run, b, worst);
  }
}

// RepartitionDueToNewVectorGeneral for codevector j: a vector of another
// partition strictly nearer to it than to its own goes to it.
void LocalToNewCodevector(SwapRun *run, int j) {
  const VectorElement *centre = run->Current.Book[j].Vector;
  ForBlocksInReach(run, run->CodeSums[j], run->CodeShape[j], [&](int32_t b) {
    int64_t d[SwapLanes];
    BlockDistances(run, b, centre, d);
    for (int k = 0; k < SwapLanes; ++k) {
      const int32_t s = b * SwapLanes + k;
      if (d[k] >= run->Distance[s] || run->Near[s] == j) continue;
      MoveToPartition(run, s, j);
    }
  });
}

// LocalRepartitioningGeneral for partition j: its members in the saved
// solution (the vectors just moved into it stay, being nearer to it than to
// any other codevector) go to their nearest.
void LocalFromReplaced(SwapRun *run, int j) {
  const Codebook *trainingSet = run->Lloyd.TrainingSet;
  const int32_t places = run->Blocks * SwapLanes;
  for (int32_t s = 0; s < places; ++s) {
    if (run->Near[s] != j || run->Order[s] < 0) continue;
    const int nearest =
        NearestFromReplaced(run, trainingSet->Book[run->Order[s]].Vector, run->Sums[s], j);
    if (nearest == j) continue;
    MoveToPartition(run, s, nearest);
  }
}

// The trial from the places: the vectors the new codevector takes and the
// replaced one's members found through the blocks, then the two whole steps
// (FastLloydStep). A failed trial copies back the partitioning only: the
// places still hold the saved solution's nearest codevectors.
bool LocalTrial(SwapRun *run, int j) {
  FastLloydRun *lloyd = &run->Lloyd;
  Partitioning *p = &lloyd->Partitions;
  CodevectorSums(run);
  LocalToNewCodevector(run, j);
  LocalFromReplaced(run, j);
  // The replaced codevector is no centroid of its partition.
  lloyd->Changed[j] = 1;
  FastLloydStep(lloyd, &run->Current);
  FastLloydStep(lloyd, &run->Current);
  if (lloyd->Step.Total < run->BestTotal) {
    for (int32_t s = 0; s < run->Blocks * SwapLanes; ++s) {
      const int32_t i = run->Order[s];
      if (i < 0) continue;
      run->Near[s] = lloyd->Nearest[i];
      run->Distance[s] = lloyd->Distance[i];
    }
    AllWorst(run);
    return true;
  }
  std::memcpy(p->Map, run->SavedMap, sizeof(int32_t) * static_cast<size_t>(p->TrainingSetSize));
  RestorePartitions(run);
  return false;
}

// Whether every distance and weighted total of the training set and the
// codebook, and of any centroids and training vectors put in its place,
// fits in 64 bits (and in 31 bits for the narrow kernels).
void ChooseLocal(SwapRun *run, const Codebook *codebook) {
  const FastLloydRun *lloyd = &run->Lloyd;
  const int n = lloyd->Partitions.Dimension;
  // Means of negative elements round toward zero, up to 0 itself.
  int64_t lowest = std::min<int64_t>(lloyd->Lowest, 0);
  int64_t highest = std::max<int64_t>(lloyd->Highest, 0);
  for (int k = 0; k < codebook->CodebookSize; ++k) {
    for (int e = 0; e < n; ++e) {
      lowest = std::min<int64_t>(lowest, codebook->Book[k].Vector[e]);
      highest = std::max<int64_t>(highest, codebook->Book[k].Vector[e]);
    }
  }
  const Wide span = static_cast<Wide>(highest) - lowest;
  const Wide largest = span * span * n;
  const Wide limit = static_cast<Wide>(1) << 63;
  run->Local = largest < (static_cast<Wide>(1) << 62) && largest * lloyd->FreqSum < limit;
  run->Narrow = largest < (static_cast<Wide>(1) << 31);
}

// The places: the training vectors in bands of ascending sums (the
// earlier of equal ones first), in ascending order of shape within a band,
// in blocks.
void PreparePlaces(SwapRun *run, const int64_t *sums) {
  const FastLloydRun *lloyd = &run->Lloyd;
  const Codebook *trainingSet = lloyd->TrainingSet;
  const int32_t count = trainingSet->CodebookSize;
  const int n = lloyd->Partitions.Dimension;
  run->Blocks = (count + SwapLanes - 1) / SwapLanes;
  run->Bands = (run->Blocks + SwapBandBlocks - 1) / SwapBandBlocks;
  const int32_t places = run->Blocks * SwapLanes;
  double *shapes = ALLOCATE_ARRAY(double, count);
  double greatest = 0.0;
  for (int32_t i = 0; i < count; ++i) {
    shapes[i] = ShapeOf(trainingSet->Book[i].Vector, n, sums[i]);
    greatest = std::max(greatest, shapes[i]);
  }
  run->Order = ALLOCATE_ARRAY(int32_t, places);
  for (int32_t i = 0; i < count; ++i) run->Order[i] = i;
  std::stable_sort(run->Order, run->Order + count,
                   [sums](int32_t a, int32_t b) { return sums[a] < sums[b]; });
  for (int32_t from = 0; from < count; from += SwapBandBlocks * SwapLanes) {
    const int32_t to = std::min(from + SwapBandBlocks * SwapLanes, count);
    std::stable_sort(run->Order + from, run->Order + to,
                     [shapes](int32_t a, int32_t b) { return shapes[a] < shapes[b]; });
  }
  // Relative rounding of a few units in 2^-52 in the shapes and the
  // squares; this leaves a wide margin.
  run->ShapeSlack = 1e-9 * (1.0 + greatest * greatest);
  run->Rows = ALLOCATE_ARRAY(VectorElement, static_cast<int64_t>(places) * n);
  run->Sums = ALLOCATE_ARRAY(int64_t, places);
  run->Shape = ALLOCATE_ARRAY(double, places);
  run->BlockLow = ALLOCATE_ARRAY(int64_t, run->Blocks);
  run->BlockHigh = ALLOCATE_ARRAY(int64_t, run->Blocks);
  run->ShapeLow = ALLOCATE_ARRAY(double, run->Blocks);
  run->ShapeHigh = ALLOCATE_ARRAY(double, run->Blocks);
  run->Worst = ALLOCATE_ARRAY(int64_t, run->Blocks);
  run->BandLow = ALLOCATE_ARRAY(int64_t, run->Bands);
  run->BandHigh = ALLOCATE_ARRAY(int64_t, run->Bands);
  run->BandShapeLow = ALLOCATE_ARRAY(double, run->Bands);
  run->BandShapeHigh = ALLOCATE_ARRAY(double, run->Bands);
  run->BandWorst = ALLOCATE_ARRAY(int64_t, run->Bands);
  run->Near = ALLOCATE_ARRAY(int32_t, places);
  run->Distance = ALLOCATE_ARRAY(int64_t, places);
  for (int32_t s = 0; s < places; ++s) {
    // A spare place repeats the last vector, with no index and distance -1.
    const int32_t i = run->Order[s < count ? s : count - 1];
    if (s >= count) run->Order[s] = -1;
    const VectorElement *x = trainingSet->Book[i].Vector;
    VectorElement *block = run->Rows + static_cast<int64_t>(s / SwapLanes) * n * SwapLanes;
    for (int e = 0; e < n; ++e) block[e * SwapLanes + s % SwapLanes] = x[e];
    run->Sums[s] = sums[i];
    run->Shape[s] = shapes[i];
    run->Near[s] = s < count ? lloyd->Nearest[i] : -1;
    run->Distance[s] = s < count ? lloyd->Distance[i] : -1;
  }
  deallocate(shapes);
  for (int32_t b = 0; b < run->Blocks; ++b) {
    const int32_t first = b * SwapLanes;
    run->BlockLow[b] = run->BlockHigh[b] = run->Sums[first];
    run->ShapeLow[b] = run->ShapeHigh[b] = run->Shape[first];
    for (int k = 1; k < SwapLanes; ++k) {
      run->BlockLow[b] = std::min(run->BlockLow[b], run->Sums[first + k]);
      run->BlockHigh[b] = std::max(run->BlockHigh[b], run->Sums[first + k]);
      run->ShapeLow[b] = std::min(run->ShapeLow[b], run->Shape[first + k]);
      run->ShapeHigh[b] = std::max(run->ShapeHigh[b], run->Shape[first + k]);
    }
    const int32_t band = b / SwapBandBlocks;
    if (b % SwapBandBlocks == 0) {
      run->BandLow[band] = run->BlockLow[b];
      run->BandHigh[band] = run->BlockHigh[b];
      run->BandShapeLow[band] = run->ShapeLow[b];
      run->BandShapeHigh[band] = run->ShapeHigh[b];
    }
    run->BandLow[band] = std::min(run->BandLow[band], run->BlockLow[b]);
    run->BandHigh[band] = std::max(run->BandHigh[band], run->BlockHigh[b]);
    run->BandShapeLow[band] = std::min(run->BandShapeLow[band], run->ShapeLow[b]);
    run->BandShapeHigh[band] = std::max(run->BandShapeHigh[band], run->ShapeHigh[b]);
  }
  AllWorst(run);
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
  run->SavedChanged = ALLOCATE_ARRAY(uint8_t, size);
  run->CumulativeFreq = ALLOCATE_ARRAY(int64_t, count);
  run->CodeSums = ALLOCATE_ARRAY(int64_t, size);
  int64_t *sums = ALLOCATE_ARRAY(int64_t, count);
  int64_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    total += trainingSet->Book[i].Freq;
    run->CumulativeFreq[i] = total;
    int64_t sum = 0;
    for (int e = 0; e < dimension; ++e) sum += trainingSet->Book[i].Vector[e];
    sums[i] = sum;
  }
  ChooseLocal(run, codebook);
  if (run->Local) {
    run->CodeShape = ALLOCATE_ARRAY(double, size);
    PreparePlaces(run, sums);
    deallocate(sums);
  } else {
    // The whole trials keep each vector's sum and distance.
    run->Sums = sums;
    run->BestDistance = ALLOCATE_ARRAY(int64_t, count);
    std::memcpy(run->BestDistance, run->Lloyd.Distance,
                sizeof(int64_t) * static_cast<size_t>(count));
  }
  SaveWholeSolution(run);
}

bool SwapTrial(SwapRun *run) {
  FastLloydRun *lloyd = &run->Lloyd;
  const Codebook *trainingSet = lloyd->TrainingSet;
  ++run->Trials;
  const int j = irand(0, run->Current.CodebookSize - 1);
  const int32_t v = DrawTrainingVector(run);
  CopyNode(&trainingSet->Book[v], &run->Current.Book[j], VectorLength(trainingSet));
  if (!(run->Local ? LocalTrial(run, j) : WholeTrial(run, j, run->Sums))) return false;
  run->BestTotal = lloyd->Step.Total;
  run->BestError = lloyd->Step.Error;
  run->LastGain = run->Trials;
  CopyCodebook(&run->Current, &run->Best);
  SaveWholeSolution(run);
  return true;
}

void FreeSwap(SwapRun *run) {
  deallocate(run->BestDistance);
  deallocate(run->CodeShape);
  deallocate(run->BandWorst);
  deallocate(run->BandShapeHigh);
  deallocate(run->BandShapeLow);
  deallocate(run->BandHigh);
  deallocate(run->BandLow);
  deallocate(run->ShapeHigh);
  deallocate(run->ShapeLow);
  deallocate(run->Shape);
  deallocate(run->Distance);
  deallocate(run->Near);
  deallocate(run->Worst);
  deallocate(run->BlockHigh);
  deallocate(run->BlockLow);
  deallocate(run->Sums);
  deallocate(run->Rows);
  deallocate(run->Order);
  deallocate(run->CodeSums);
  deallocate(run->CumulativeFreq);
  deallocate(run->SavedChanged);
  deallocate(run->SavedSums);
  deallocate(run->SavedFreq);
  deallocate(run->SavedCount);
  deallocate(run->SavedMap);
  FreeFastLloyd(&run->Lloyd);
  FreeCodebook(&run->Best);
  FreeCodebook(&run->Current);
  *run = SwapRun{};
}
