// Plain random codebooks: frequency-weighted draws of training vectors, or
// vectors drawn uniformly from the whole vector space, with or without
// duplicates, and the check that such codebooks can be drawn at all.
#include "study.h"

#include <algorithm>

#include "interfc.h"
#include "memctrl.h"
#include "random.h"

namespace {

// True when entry i equals one of the entries before it.
bool RepeatsEarlierEntry(const Codebook *codebook, int i) {
  const int length = VectorLength(codebook);
  for (int j = 0; j < i; ++j) {
    if (CompareVectors(codebook->Book[i].Vector, codebook->Book[j].Vector, length) == 0)
      return true;
  }
  return false;
}

// The number of different vectors among the training vectors of frequency
// above 0.
int DrawableVectors(const Codebook *trainingSet) {
  const int length = VectorLength(trainingSet);
  int32_t *order = ALLOCATE_ARRAY(int32_t, trainingSet->CodebookSize);
  int candidates = 0;
  for (int i = 0; i < trainingSet->CodebookSize; ++i)
    if (trainingSet->Book[i].Freq > 0) order[candidates++] = i;
  std::sort(order, order + candidates, [&](int32_t a, int32_t b) {
    return CompareVectors(trainingSet->Book[a].Vector, trainingSet->Book[b].Vector, length) < 0;
  });
  int distinct = 0;
  for (int k = 0; k < candidates; ++k) {
    if (k == 0 || CompareVectors(trainingSet->Book[order[k - 1]].Vector,
                                 trainingSet->Book[order[k]].Vector, length) != 0)
      ++distinct;
  }
  deallocate(order);
  return distinct;
}

// (MaxValue + 1) to the power of the vector length, or limit when it is at
// least that large.
int64_t WholeSpaceSize(const Codebook *codebook, int64_t limit) {
  const int64_t values = static_cast<int64_t>(codebook->MaxValue) + 1;
  int64_t size = 1;
  for (int k = 0; k < VectorLength(codebook) && size < limit; ++k) {
    if (values >= limit || size > limit / values) return limit;
    size *= values;
  }
  return std::min(size, limit);
}

}  // namespace

int FreqToIndex(int r, const Codebook *trainingSet) {
  if (r <= 0) return -1;
  int64_t sum = 0;
  for (int j = 0; j < trainingSet->CodebookSize; ++j) {
    sum += trainingSet->Book[j].Freq;
    if (sum >= r) return j;
  }
  return -1;
}

void GetRandomVector(BookNode *node, const Codebook *trainingSet) {
  const int r = irand(1, trainingSet->TotalFreq);
  const int j = FreqToIndex(r, trainingSet);
  CopyNode(&trainingSet->Book[j], node, VectorLength(trainingSet));
}

void CountRefusedDraw(int64_t *refused, int i) {
  if (++*refused <= MaxRefusedDraws) return;
  RefusedDrawsExhausted(i);
}

void RefusedDrawsExhausted(int i) {
  Fatal(
      "ERROR: Codevector %d was drawn as a duplicate %lld times in a row: almost all of the "
      "frequency lies on vectors already drawn. Allow duplicates (-D) or lower the size "
      "(-S).\n",
      i + 1, static_cast<long long>(MaxRefusedDraws));
}

void FillFromTrainingSet(Codebook *codebook, const Codebook *trainingSet, int size,
                         bool duplicates) {
  for (int i = 0; i < size; ++i) {
    int64_t refused = 0;
    GetRandomVector(&codebook->Book[i], trainingSet);
    while (!duplicates && RepeatsEarlierEntry(codebook, i)) {
      CountRefusedDraw(&refused, i);
      GetRandomVector(&codebook->Book[i], trainingSet);
    }
  }
}

void FillFromWholeSpace(Codebook *codebook, int size, bool duplicates) {
  const int length = VectorLength(codebook);
  for (int i = 0; i < size; ++i) {
    BookNode &node = codebook->Book[i];
    int64_t refused = 0;
    for (;;) {
      for (int j = 0; j < length; ++j) node.Vector[j] = irand(0, codebook->MaxValue);
      node.Freq = 1;
      if (duplicates || !RepeatsEarlierEntry(codebook, i)) break;
      CountRefusedDraw(&refused, i);
    }
  }
}

void CheckDrawable(const Codebook *trainingSet, int size, bool duplicates, bool wholeSpace) {
  for (int i = 0; i < trainingSet->CodebookSize; ++i)
    if (trainingSet->Book[i].Freq < 0)
      Fatal("ERROR: Training vector %d has a negative frequency (%d).\n", i,
            trainingSet->Book[i].Freq);
  if (trainingSet->TotalFreq < 1)
    Fatal("ERROR: The total frequency of the training set is %d; it must be at least 1.\n",
          trainingSet->TotalFreq);
  if (wholeSpace) {
    if (trainingSet->MaxValue < 0)
      Fatal("ERROR: MaxValue is %d; the whole vector space is empty.\n", trainingSet->MaxValue);
    const int64_t available = WholeSpaceSize(trainingSet, size);
    if (!duplicates && available < size)
      Fatal(
          "ERROR: Cannot draw %d different codevectors: the vector space holds only %lld "
          "vectors. Allow duplicates (-D) or lower the size (-S).\n",
          size, static_cast<long long>(available));
  } else if (!duplicates) {
    const int available = DrawableVectors(trainingSet);
    if (available < size)
      Fatal(
          "ERROR: Cannot draw %d different codevectors: the training set has only %d "
          "different vectors with a frequency above 0. Allow duplicates (-D) or lower the "
          "size (-S).\n",
          size, available);
  }
}
