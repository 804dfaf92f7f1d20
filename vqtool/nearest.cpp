// The nearest codevector of every training vector, through the fast search.
#include "vqtool.h"

#include "lloyd.h"

bool NearestCodevectors(const Codebook *trainingSet, const Codebook *codebook, int32_t *nearest,
                        int64_t *distance) {
  NearestSearch search;
  PrepareNearestSearch(trainingSet, codebook->CodebookSize, &search);
  const bool exact = FindNearestCodevectors(&search, codebook, nearest, distance);
  FreeNearestSearch(&search);
  return exact;
}
