// Plain random codebooks: frequency-weighted draws of training vectors, or
// vectors drawn uniformly from the whole vector space, with or without
// duplicates, and the check that such codebooks can be drawn at all.
#include "study.h"

#include <algorithm>

#include "compact.h"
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
  return NumberDistinctRecords(trainingSet, true, nullptr);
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

namespace {

// The checks of CheckDrawable on shape's header, freq(i) the frequencies
// and drawable() the count of different vectors among those of frequency
// above 0.
template <class Freq, class Drawable>
void CheckCanBeDrawn(const Codebook *shape, int size, bool duplicates, bool wholeSpace, Freq freq,
                     Drawable drawable) {
  for (int i = 0; i < shape->CodebookSize; ++i)
    if (freq(i) < 0)
      Fatal("ERROR: Training vector %d has a negative frequency (%d).\n", i, freq(i));
  if (shape->TotalFreq < 1)
    Fatal("ERROR: The total frequency of the training set is %d; it must be at least 1.\n",
          shape->TotalFreq);
  if (wholeSpace) {
    if (shape->MaxValue < 0)
      Fatal("ERROR: MaxValue is %d; the whole vector space is empty.\n", shape->MaxValue);
    const int64_t available = WholeSpaceSize(shape, size);
    if (!duplicates && available < size)
      Fatal(
          "ERROR: Cannot draw %d different codevectors: the vector space holds only %lld "
          "vectors. Allow duplicates (-D) or lower the size (-S).\n",
          size, static_cast<long long>(available));
  } else if (!duplicates) {
    const int available = drawable();
    if (available < size)
      Fatal(
          "ERROR: Cannot draw %d different codevectors: the training set has only %d "
          "different vectors with a frequency above 0. Allow duplicates (-D) or lower the "
          "size (-S).\n",
          size, available);
  }
}

}  // namespace

void CheckDrawable(const Codebook *trainingSet, int size, bool duplicates, bool wholeSpace) {
  CheckCanBeDrawn(
      trainingSet, size, duplicates, wholeSpace,
      [trainingSet](int i) { return trainingSet->Book[i].Freq; },
      [trainingSet] { return DrawableVectors(trainingSet); });
}

void CheckCompactDrawable(const CompactSet *trainingSet, const PreparedDraw *draw) {
  // The different vectors among those of frequency above 0: the distinct
  // numbers the draw gave them, when it numbered them.
  const auto drawable = [trainingSet, draw] {
    if (draw->Compact != trainingSet || draw->Duplicates || draw->WholeSpace)
      return NumberDistinctCompact(trainingSet, true, nullptr);
    uint8_t *seen = ALLOCATE_ARRAY(uint8_t, std::max(draw->Identities, 1));
    std::fill(seen, seen + draw->Identities, uint8_t{0});
    int distinct = 0;
    for (int i = 0; i < trainingSet->Count; ++i) {
      if (trainingSet->Freq[i] <= 0) continue;
      const int32_t identity = draw->Identity != nullptr ? draw->Identity[i] : i;
      distinct += seen[identity] == 0;
      seen[identity] = 1;
    }
    deallocate(seen);
    return distinct;
  };
  CheckCanBeDrawn(
      &trainingSet->Header, draw->Size, draw->Duplicates, draw->WholeSpace,
      [trainingSet](int i) { return trainingSet->Freq[i]; }, drawable);
}
