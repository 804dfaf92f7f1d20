// The nearest codevector of every training vector: the fast search where it
// can vouch for the result, the plain one otherwise.
#include "lloyd.h"

#include "cballoc.h"
#include "compact.h"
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

void PrepareCompactNearestSearch(const CompactSet *trainingSet, int capacity,
                                 NearestSearch *search) {
  NearestSearch s;
  s.TrainingSet = &trainingSet->Header;
  s.Compact = trainingSet;
  s.Set = CB_ALLOCATE(PreparedTrainingSet, 1);
  *s.Set = PreparedTrainingSet{};
  PrepareCompactSet(trainingSet, s.Set);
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

namespace {

// The plain search: FindNearestVector from codevector 0 for every vector.
bool PlainNearest(const Codebook *trainingSet, const Codebook *codebook, int32_t *nearest,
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

}  // namespace

bool FindNearestCodevectors(NearestSearch *search, const Codebook *codebook, int32_t *nearest,
                            int64_t *distance) {
  if (search->Set != nullptr &&
      PreparedNearest(search->Set, search->Scratch, codebook, nearest, distance))
    return true;
  if (search->Compact == nullptr)
    return PlainNearest(search->TrainingSet, codebook, nearest, distance);
  // The plain search over records of the compact set, made for the call.
  Codebook built;
  BuildRecords(search->Compact, &built);
  const bool exact = PlainNearest(&built, codebook, nearest, distance);
  FreeCodebook(&built);
  return exact;
}

bool NearestCodevectors(const Codebook *trainingSet, const Codebook *codebook, int32_t *nearest,
                        int64_t *distance) {
  NearestSearch search;
  PrepareNearestSearch(trainingSet, codebook->CodebookSize, &search);
  const bool exact = FindNearestCodevectors(&search, codebook, nearest, distance);
  FreeNearestSearch(&search);
  return exact;
}

bool CompactNearestCodevectors(const CompactSet *trainingSet, const Codebook *codebook,
                               int32_t *nearest, int64_t *distance) {
  NearestSearch search;
  PrepareCompactNearestSearch(trainingSet, codebook->CodebookSize, &search);
  const bool exact = FindNearestCodevectors(&search, codebook, nearest, distance);
  FreeNearestSearch(&search);
  return exact;
}

bool NearestCodevectorsOfRows(const VectorElement *vectors, int32_t count, int32_t blockX,
                              int32_t blockY, const Codebook *codebook, int32_t *nearest,
                              int64_t *distance) {
  // The rows under a header without vectors, frequencies 0 as in a new
  // record: the fast search reads them as it reads the record's vectors.
  Codebook header;
  SetVerString(header.VersionString, TrainingSetFile);
  header.BlockSizeX = blockX;
  header.BlockSizeY = blockY;
  header.CodebookSize = count;
  header.BytesPerElement = 4;
  int32_t *freq = CB_ALLOCATE(int32_t, count);
  for (int32_t i = 0; i < count; ++i) freq[i] = 0;
  PreparedTrainingSet prepared;
  PrepareTrainingRows(&header, vectors, freq, &prepared);
  SearchScratch scratch;
  CreateSearchScratch(&prepared, codebook->CodebookSize, &scratch);
  bool exact = PreparedNearest(&prepared, &scratch, codebook, nearest, distance);
  FreeSearchScratch(&scratch);
  FreePreparedTrainingSet(&prepared);
  deallocate(freq);
  if (exact) return true;
  // The plain search runs on a record of the rows.
  Codebook trainingSet;
  CreateNewTrainingSet(&trainingSet, count, blockX, blockY, 4, 0, 0, 0, "");
  const int length = VectorLength(&trainingSet);
  for (int32_t i = 0; i < count; ++i)
    CopyVector(vectors + static_cast<int64_t>(i) * length, trainingSet.Book[i].Vector, length);
  exact = PlainNearest(&trainingSet, codebook, nearest, distance);
  FreeCodebook(&trainingSet);
  return exact;
}
