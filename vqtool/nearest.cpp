// The nearest codevector of every training vector, by the plain search.
#include "vqtool.h"

bool NearestCodevectors(const Codebook *trainingSet, const Codebook *codebook, int32_t *nearest,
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
