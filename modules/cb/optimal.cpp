// Nearest codevectors, optimal partitionings and codebooks, and the
// repartitioning after codevectors change.
#include "cb.h"

#include <cstdint>

#include "errorsum.h"
#include "interfc.h"

// Returns the index of a codevector at least distance from vector, with that distance in
// *distance. first must be a valid index, as it is measured before the loop. Only a strictly
// smaller distance replaces the choice, so otherwise the lowest index wins: with first = 3 and
// distances 12, 8, 8, 10 the result is 1.
int FindNearestVector(const BookNode *vector, const Codebook *cb, int64_t *distance, int first,
                      ErrorFunction code) {
  const int n = VectorLength(cb);
  // The first candidate makes the bound tight from the start and keeps its
  // place against every codevector that is only as near.
  int64_t best = VectorDistance(cb->Book[first].Vector, vector->Vector, n, NoBound, code);
  *distance = best;
  int nearest = first;
  for (int j = 0; j < cb->CodebookSize; ++j) {
    const int64_t d = VectorDistance(cb->Book[j].Vector, vector->Vector, n, best, code);
    if (d < best) {
      best = d;
      nearest = j;
      if (d == 0) break;
    }
  }
  *distance = best;
  return nearest;
}

double GenerateOptimalPartitioningMeanError(const Codebook *ts, const Codebook *cb, Partitioning *p,
                                            ErrorFunction code) {
  // Each search starts from the vector's present partition, so every Map entry must be a valid
  // index here, and a tie moves nothing. The moves change p but not cb, so earlier moves do not
  // affect later searches.
  int64_t total = 0;
  for (int i = 0; i < ts->CodebookSize; ++i) {
    int64_t distance;
    const int nearest = FindNearestVector(&ts->Book[i], cb, &distance, p->Map[i], code);
    if (nearest != p->Map[i]) ChangePartition(ts, p, nearest, i);
    AddWeightedError(&total, distance, ts->Book[i].Freq);
  }
  const int64_t divisor = ErrorDivisor(ts, ts->TotalFreq);
  return static_cast<double>(total) / static_cast<double>(divisor);
}

double GenerateOptimalPartitioningGeneral(const Codebook *ts, const Codebook *cb, Partitioning *p,
                                          ErrorFunction code) {
  switch (code) {
    case MeanError:
    case Jaccard:
    case Dice:
      return GenerateOptimalPartitioningMeanError(ts, cb, p, code);
    // The pass is run for its moves alone; the error is then measured on the finished
    // partitioning, so the two calls cannot change places.
    case SC:
      (void)GenerateOptimalPartitioningMeanError(ts, cb, p, SC);
      return AverageErrorForSolution(ts, cb, p, SC);
    default:
      Fatal("ERROR: Unknown error function.\n");
  }
}

void GenerateOptimalCodebook(const Codebook *ts, Codebook *cb, const Partitioning *p) {
  (void)ts;
  for (int i = 0; i < cb->CodebookSize; ++i) {
    // PartitionCentroid stops the program on a frequency of zero, so an empty partition keeps its
    // old vector and only its Freq is cleared.
    if (p->CC[i].Freq > 0)
      PartitionCentroid(p, i, &cb->Book[i]);
    else
      cb->Book[i].Freq = 0;
  }
}

void LocalRepartitioningGeneral(const Codebook *ts, const Codebook *cb, Partitioning *p, int k,
                                ErrorFunction code) {
  int v = p->First[k];
  while (v != -1) {
    int64_t distance;
    const int nearest = FindNearestVector(&ts->Book[v], cb, &distance, p->Map[v], code);
    const int moving = v;
    // Step on before the move unlinks the vector from this list.
    v = p->Next[v];
    // A leaving vector enters another partition's list, so this walk meets each member of k once.
    if (nearest != k) ChangePartition(ts, p, nearest, moving);
  }
}

void RepartitionDueToNewVectorsGeneral(const Codebook *ts, const Codebook *cb, Partitioning *p,
                                       const int *list, int count, ErrorFunction code) {
  const int n = VectorLength(ts);
  for (int i = 0; i < ts->CodebookSize; ++i) {
    const VectorElement *x = ts->Book[i].Vector;
    // Only the present codevector and the listed ones are compared; a nearer one outside the list
    // goes unnoticed. With a present distance of 9 and listed distances 9, 7, 7 the second listed
    // one is taken.
    int64_t best = VectorDistance(cb->Book[p->Map[i]].Vector, x, n, NoBound, code);
    int target = -1;
    for (int j = 0; j < count; ++j) {
      const int64_t d = VectorDistance(cb->Book[list[j]].Vector, x, n, best, code);
      if (d < best) {
        best = d;
        target = list[j];
      }
    }
    if (target >= 0) ChangePartition(ts, p, target, i);
  }
}

void RepartitionDueToNewVectorGeneral(const Codebook *ts, const Codebook *cb, Partitioning *p,
                                      int k, ErrorFunction code) {
  RepartitionDueToNewVectorsGeneral(ts, cb, p, &k, 1, code);
}
