// The nearest codevector of every training vector: the fast search where it
// can vouch for the result, the plain one otherwise.
#include "lloyd.h"

#include "cballoc.h"
#include "fastsearch.h"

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

void FreeNearestSearch(NearestSearch *search) {
  if (search->Scratch != nullptr) FreeSearchScratch(search->Scratch);
  if (search->Set != nullptr) FreePreparedTrainingSet(search->Set);
  deallocate(search->Scratch);
  deallocate(search->Set);
  *search = NearestSearch{};
}

bool FindNearestCodevectors(NearestSearch *search, const Codebook *codebook, int32_t *nearest,
                            int64_t *distance) {
  if (PreparedNearest(search->Set, search->Scratch, codebook, nearest, distance)) return true;
  const Codebook *trainingSet = search->TrainingSet;
  for (int i = 0; i < trainingSet->CodebookSize; ++i) {
    int64_t best = 0;
    nearest[i] = FindNearestVector(&trainingSet->Book[i], codebook, &best, 0, MeanError);
    // A saturated distance is no exact one.
    if (best == INT64_MAX) return false;
    distance[i] = best;
  }
  return true;
}
