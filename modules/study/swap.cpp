// Random swap: a codevector replaced by a training vector, the vectors the
// change can move repartitioned, two Lloyd steps, and the result kept when
// the error fell. The draws come from the one generator on the caller;
// everything else is exact integers, so a seed gives the same codebook for
// any number of threads.
#include <algorithm>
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

void CodevectorSums(SwapRun *run) {
  const Codebook *codebook = &run->Current;
  const int n = VectorLength(codebook);
  for (int k = 0; k < codebook->CodebookSize; ++k) {
    int64_t sum = 0;
    for (int e = 0; e < n; ++e) sum += codebook->Book[k].Vector[e];
    run->CodeSums[k] = sum;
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

// ---- Local steps ----

// Lists place s among those the trial changed.
inline void Touch(SwapRun *run, int32_t s) {
  if (run->TouchedIn[s] == run->Trials) return;
  run->TouchedIn[s] = run->Trials;
  run->Touched[run->TouchedCount++] = s;
}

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
    const uint64_t product = static_cast<uint64_t>(static_cast<int64_t>(node->Vector[e]) * node->Freq);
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

// Whether a codevector of sum sum may lie within distance worst of a vector
// of block b ((sum gap)^2 <= n x worst), equal distances included.
inline bool BlockInReach(const SwapRun *run, int32_t b, int64_t sum, int64_t worst) {
  const int64_t gap = sum < run->BlockLow[b]    ? run->BlockLow[b] - sum
                      : sum > run->BlockHigh[b] ? sum - run->BlockHigh[b]
                                                : 0;
  return static_cast<Wide>(gap) * gap <= static_cast<Wide>(worst) * run->Lloyd.Partitions.Dimension;
}

// RepartitionDueToNewVectorGeneral for codevector j: a vector of another
// partition strictly nearer to it than to its own goes to it.
void LocalToNewCodevector(SwapRun *run, int j) {
  const Partitioning *p = &run->Lloyd.Partitions;
  const VectorElement *centre = run->Current.Book[j].Vector;
  const int64_t sum = run->CodeSums[j];
  int64_t d[SwapLanes];
  for (int32_t b = 0; b < run->Blocks; ++b) {
    if (!BlockInReach(run, b, sum, run->Worst[b])) continue;
    BlockDistances(run, b, centre, d);
    for (int k = 0; k < SwapLanes; ++k) {
      const int32_t s = b * SwapLanes + k;
      if (d[k] >= run->Distance[s] || run->Near[s] == j) continue;
      Touch(run, s);
      MoveToPartition(run, s, j);
    }
  }
  (void)p;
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
    Touch(run, s);
    MoveToPartition(run, s, nearest);
  }
}

// The centroid step of FastLloydStep where no partition is empty: the
// codevectors of the changed partitions become their centroids. Lists the
// codevectors whose vector differs from the one the places' nearest were
// found for (from reference: the replaced codevector's old vector in the
// first step).
void LocalCentroids(SwapRun *run, int replaced) {
  FastLloydRun *lloyd = &run->Lloyd;
  const Partitioning *p = &lloyd->Partitions;
  Codebook *codebook = &run->Current;
  const int n = p->Dimension;
  run->MovedCount = 0;
  std::memset(run->MovedFlag, 0, static_cast<size_t>(codebook->CodebookSize));
  VectorElement *before = run->Before;
  for (int k = 0; k < codebook->CodebookSize; ++k) {
    const VectorElement *was = k == replaced ? run->Best.Book[k].Vector : codebook->Book[k].Vector;
    if (lloyd->Changed[k]) {
      std::memcpy(before, was, sizeof(VectorElement) * static_cast<size_t>(n));
      was = before;
      PartitionCentroid(p, k, &codebook->Book[k]);
      lloyd->Changed[k] = 0;
    } else if (k != replaced) {
      continue;
    }
    if (std::memcmp(was, codebook->Book[k].Vector, sizeof(VectorElement) * static_cast<size_t>(n)) !=
        0) {
      run->MovedFlag[k] = 1;
      run->Moved[run->MovedCount++] = k;
    }
  }
}

// The codebook's codevectors in ascending order of their sums.
void SortCodebook(SwapRun *run) {
  const int size = run->Current.CodebookSize;
  CodevectorSums(run);
  for (int k = 0; k < size; ++k) run->CodeOrder[k] = k;
  const int64_t *sums = run->CodeSums;
  std::sort(run->CodeOrder, run->CodeOrder + size, [sums](int32_t a, int32_t b) {
    return sums[a] < sums[b] || (sums[a] == sums[b] && a < b);
  });
  for (int k = 0; k < size; ++k) run->SortedSums[k] = sums[run->CodeOrder[k]];
}

// The nearest codevector of place s, the least index of equally near ones,
// walking the codebook outward from the vector's sum until the sums alone
// put every farther codevector beyond the best so far.
void SearchWhole(SwapRun *run, int32_t s) {
  const Codebook *codebook = &run->Current;
  const int n = VectorLength(codebook);
  const int size = codebook->CodebookSize;
  const VectorElement *x = run->Lloyd.TrainingSet->Book[run->Order[s]].Vector;
  const int64_t sum = run->Sums[s];
  int64_t best = NoBound;
  int nearest = -1;
  auto measure = [&](int t) {
    const int k = run->CodeOrder[t];
    const int64_t d =
        VectorDistance(codebook->Book[k].Vector, x, n, best == NoBound ? NoBound : best + 1, MeanError);
    if (d < best || (d == best && k < nearest)) {
      best = d;
      nearest = k;
    }
  };
  int up = static_cast<int>(std::lower_bound(run->SortedSums, run->SortedSums + size, sum) -
                            run->SortedSums);
  int down = up - 1;
  while (up < size || down >= 0) {
    if (up < size) {
      const Wide gap = static_cast<Wide>(run->SortedSums[up]) - sum;
      if (best != NoBound && gap * gap > static_cast<Wide>(best) * n)
        up = size;
      else
        measure(up++);
    }
    if (down >= 0) {
      const Wide gap = static_cast<Wide>(sum) - run->SortedSums[down];
      if (best != NoBound && gap * gap > static_cast<Wide>(best) * n)
        down = -1;
      else
        measure(down--);
    }
  }
  run->Near[s] = nearest;
  run->Distance[s] = best;
}

// The search of FastLloydStep after LocalCentroids: a place whose nearest
// codevector did not move can only go to one that moved, or stay; one whose
// codevector moved nearer or no farther the same; one whose codevector moved
// away searches the whole codebook. Then every vector goes to its nearest
// and the total is formed.
void LocalSearch(SwapRun *run) {
  const Codebook *codebook = &run->Current;
  const int n = VectorLength(codebook);
  int32_t searches = 0;
  int64_t d[SwapLanes];
  for (int32_t b = 0; b < run->Blocks; ++b) {
    int64_t worst = 0;
    for (int k = 0; k < SwapLanes; ++k) {
      const int32_t s = b * SwapLanes + k;
      const int32_t own = run->Near[s];
      if (own >= 0 && run->MovedFlag[own]) {
        Touch(run, s);
        const int64_t now = VectorDistance(codebook->Book[own].Vector,
                                           run->Lloyd.TrainingSet->Book[run->Order[s]].Vector, n,
                                           NoBound, MeanError);
        if (now > run->Distance[s]) {
          // Set aside for the whole search: nothing lowers distance -1.
          run->Search[searches++] = s;
          run->Distance[s] = -1;
          continue;
        }
        run->Distance[s] = now;
      }
      worst = std::max(worst, run->Distance[s]);
    }
    run->Worst[b] = worst;
  }
  for (int32_t m = 0; m < run->MovedCount; ++m) {
    const int t = run->Moved[m];
    const VectorElement *c = codebook->Book[t].Vector;
    const int64_t sum = run->CodeSums[t];
    for (int32_t b = 0; b < run->Blocks; ++b) {
      if (!BlockInReach(run, b, sum, run->Worst[b])) continue;
      BlockDistances(run, b, c, d);
      for (int k = 0; k < SwapLanes; ++k) {
        const int32_t s = b * SwapLanes + k;
        if (d[k] < run->Distance[s] || (d[k] == run->Distance[s] && t < run->Near[s])) {
          Touch(run, s);
          run->Near[s] = t;
          run->Distance[s] = d[k];
        }
      }
    }
  }
  if (searches > 0) {
    SortCodebook(run);
    for (int32_t q = 0; q < searches; ++q) {
      const int32_t s = run->Search[q];
      SearchWhole(run, s);
      const int32_t b = s / SwapLanes;
      run->Worst[b] = std::max(run->Worst[b], run->Distance[s]);
    }
  }
  // Every place whose vector, nearest codevector or distance differs from
  // the saved solution is listed.
  Partitioning *p = &run->Lloyd.Partitions;
  uint64_t total = static_cast<uint64_t>(run->BestTotal);
  for (int32_t q = 0; q < run->TouchedCount; ++q) {
    const int32_t s = run->Touched[q];
    const int32_t i = run->Order[s];
    if (run->Near[s] != p->Map[i]) MoveToPartition(run, s, run->Near[s]);
    const uint64_t freq = static_cast<uint64_t>(run->Lloyd.TrainingSet->Book[i].Freq);
    total += (static_cast<uint64_t>(run->Distance[s]) - static_cast<uint64_t>(run->SavedDistance[s])) *
             freq;
  }
  LloydStep step;
  step.Total = static_cast<int64_t>(total);
  const int64_t elements =
      static_cast<int64_t>(n) * run->Lloyd.TrainingSet->TotalFreq;
  step.Error = static_cast<double>(step.Total) / static_cast<double>(elements);
  run->Lloyd.Step = step;
}

// FastLloydStep itself, where a partition is empty; the places then take
// its nearest codevectors.
void WholeStep(SwapRun *run) {
  FastLloydRun *lloyd = &run->Lloyd;
  FastLloydStep(lloyd, &run->Current);
  for (int32_t b = 0; b < run->Blocks; ++b) {
    int64_t worst = 0;
    for (int k = 0; k < SwapLanes; ++k) {
      const int32_t s = b * SwapLanes + k;
      const int32_t i = run->Order[s];
      if (i < 0) continue;
      run->Near[s] = lloyd->Nearest[i];
      run->Distance[s] = lloyd->Distance[i];
      worst = std::max(worst, run->Distance[s]);
    }
    run->Worst[b] = worst;
  }
  // Every place may differ from the saved solution now.
  for (int32_t s = 0; s < run->Blocks * SwapLanes; ++s) {
    if (run->Order[s] >= 0) Touch(run, s);
  }
}

void LocalStep(SwapRun *run, int replaced) {
  const Partitioning *p = &run->Lloyd.Partitions;
  bool empty = false;
  for (int k = 0; k < p->PartitionCount && !empty; ++k) empty = p->CC[k].Freq == 0;
  if (empty) {
    WholeStep(run);
    return;
  }
  LocalCentroids(run, replaced);
  CodevectorSums(run);
  LocalSearch(run);
}

bool LocalTrial(SwapRun *run, int j) {
  FastLloydRun *lloyd = &run->Lloyd;
  run->TouchedCount = 0;
  CodevectorSums(run);
  LocalToNewCodevector(run, j);
  LocalFromReplaced(run, j);
  // The replaced codevector is no centroid of its partition.
  lloyd->Changed[j] = 1;
  LocalStep(run, j);
  LocalStep(run, -1);
  if (lloyd->Step.Total < run->BestTotal) {
    for (int32_t q = 0; q < run->TouchedCount; ++q) {
      const int32_t s = run->Touched[q];
      run->SavedNear[s] = run->Near[s];
      run->SavedDistance[s] = run->Distance[s];
      run->SavedMap[run->Order[s]] = lloyd->Partitions.Map[run->Order[s]];
    }
    return true;
  }
  // Only the listed places differ; a block's greatest distance only rises
  // back to what it was.
  Partitioning *p = &lloyd->Partitions;
  for (int32_t q = 0; q < run->TouchedCount; ++q) {
    const int32_t s = run->Touched[q];
    run->Near[s] = run->SavedNear[s];
    run->Distance[s] = run->SavedDistance[s];
    p->Map[run->Order[s]] = run->SavedMap[run->Order[s]];
    const int32_t b = s / SwapLanes;
    run->Worst[b] = std::max(run->Worst[b], run->Distance[s]);
  }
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

// The places: the training vectors in ascending order of their sums (the
// earlier of equal ones first), in blocks.
void PreparePlaces(SwapRun *run, const int64_t *sums) {
  const FastLloydRun *lloyd = &run->Lloyd;
  const Codebook *trainingSet = lloyd->TrainingSet;
  const int32_t count = trainingSet->CodebookSize;
  const int n = lloyd->Partitions.Dimension;
  run->Blocks = (count + SwapLanes - 1) / SwapLanes;
  const int32_t places = run->Blocks * SwapLanes;
  run->Order = ALLOCATE_ARRAY(int32_t, places);
  for (int32_t i = 0; i < count; ++i) run->Order[i] = i;
  std::stable_sort(run->Order, run->Order + count,
                   [sums](int32_t a, int32_t b) { return sums[a] < sums[b]; });
  run->Rows = ALLOCATE_ARRAY(VectorElement, static_cast<int64_t>(places) * n);
  run->Sums = ALLOCATE_ARRAY(int64_t, places);
  run->BlockLow = ALLOCATE_ARRAY(int64_t, run->Blocks);
  run->BlockHigh = ALLOCATE_ARRAY(int64_t, run->Blocks);
  run->Worst = ALLOCATE_ARRAY(int64_t, run->Blocks);
  run->Near = ALLOCATE_ARRAY(int32_t, places);
  run->Distance = ALLOCATE_ARRAY(int64_t, places);
  run->SavedNear = ALLOCATE_ARRAY(int32_t, places);
  run->SavedDistance = ALLOCATE_ARRAY(int64_t, places);
  run->Touched = ALLOCATE_ARRAY(int32_t, places);
  run->TouchedIn = ALLOCATE_ARRAY(int64_t, places);
  run->Search = ALLOCATE_ARRAY(int32_t, places);
  for (int32_t s = 0; s < places; ++s) {
    // A spare place repeats the last vector, with no index and distance -1.
    const int32_t i = run->Order[s < count ? s : count - 1];
    if (s >= count) run->Order[s] = -1;
    const VectorElement *x = trainingSet->Book[i].Vector;
    VectorElement *block = run->Rows + static_cast<int64_t>(s / SwapLanes) * n * SwapLanes;
    for (int e = 0; e < n; ++e) block[e * SwapLanes + s % SwapLanes] = x[e];
    run->Sums[s] = sums[i];
    run->Near[s] = s < count ? lloyd->Nearest[i] : -1;
    run->Distance[s] = s < count ? lloyd->Distance[i] : -1;
    run->TouchedIn[s] = -1;
  }
  for (int32_t b = 0; b < run->Blocks; ++b) {
    run->BlockLow[b] = run->Sums[b * SwapLanes];
    run->BlockHigh[b] = run->Sums[b * SwapLanes + SwapLanes - 1];
    int64_t worst = 0;
    for (int k = 0; k < SwapLanes; ++k) worst = std::max(worst, run->Distance[b * SwapLanes + k]);
    run->Worst[b] = worst;
  }
  std::memcpy(run->SavedNear, run->Near, sizeof(int32_t) * static_cast<size_t>(places));
  std::memcpy(run->SavedDistance, run->Distance, sizeof(int64_t) * static_cast<size_t>(places));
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
  run->Moved = ALLOCATE_ARRAY(int32_t, size);
  run->MovedFlag = ALLOCATE_ARRAY(uint8_t, size);
  run->CodeOrder = ALLOCATE_ARRAY(int32_t, size);
  run->SortedSums = ALLOCATE_ARRAY(int64_t, size);
  run->Before = ALLOCATE_ARRAY(VectorElement, dimension > 0 ? dimension : 1);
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
    PreparePlaces(run, sums);
    deallocate(sums);
  } else {
    // The whole trials keep each vector's sum and distance.
    run->Sums = sums;
    run->BestDistance = ALLOCATE_ARRAY(int64_t, count);
    std::memcpy(run->BestDistance, run->Lloyd.Distance, sizeof(int64_t) * static_cast<size_t>(count));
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
  const Partitioning *p = &lloyd->Partitions;
  if (!run->Local) {
    SaveWholeSolution(run);
  } else {
    for (int k = 0; k < p->PartitionCount; ++k) {
      run->SavedCount[k] = p->Count[k];
      run->SavedFreq[k] = p->CC[k].Freq;
      std::memcpy(run->SavedSums + static_cast<int64_t>(k) * p->Dimension, p->CC[k].Sum,
                  sizeof(int64_t) * static_cast<size_t>(p->Dimension));
    }
    std::memcpy(run->SavedChanged, lloyd->Changed, static_cast<size_t>(p->PartitionCount));
  }
  return true;
}

void FreeSwap(SwapRun *run) {
  deallocate(run->BestDistance);
  deallocate(run->Before);
  deallocate(run->SortedSums);
  deallocate(run->CodeOrder);
  deallocate(run->Search);
  deallocate(run->MovedFlag);
  deallocate(run->Moved);
  deallocate(run->TouchedIn);
  deallocate(run->Touched);
  deallocate(run->SavedDistance);
  deallocate(run->SavedNear);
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
