// The straightforward error loop and draw the speed ratios are taken against.
#include "plain_loop.h"

#include <cstdint>

#include "random.h"

namespace bench {

// Computes the mean error by full search and draws codebooks by a linear walk, with no tables
// prepared beforehand. The two functions share no state, but the draw advances the global
// generator behind irand, so a repeatable result needs seeding by the caller. Both work in storage
// the caller owns.
double PlainLoopError(const Codebook *trainingSet, const Codebook *codebook, bool weighted) {
  const int n = VectorLength(trainingSet);
  int64_t total = 0;
  for (int i = 0; i < trainingSet->CodebookSize; ++i) {
    const VectorElement *x = trainingSet->Book[i].Vector;
    int64_t best = INT64_MAX;
    for (int j = 0; j < codebook->CodebookSize; ++j) {
      const VectorElement *c = codebook->Book[j].Vector;
      int64_t d = 0;
      // With best = 50 and differences 5 and 6, d reaches 61 and the loop stops; the partial sum
      // is already too large to win below.
      for (int k = 0; k < n && d < best; ++k) {
        const int64_t e = static_cast<int64_t>(x[k]) - c[k];
        d += e * e;
      }
      if (d < best) best = d;
    }
    total += weighted ? best * trainingSet->Book[i].Freq : best;
  }
  // The mean error per element, as the tool prints it.
  const int64_t divisor =
      n * static_cast<int64_t>(weighted ? trainingSet->TotalFreq : trainingSet->CodebookSize);
  return static_cast<double>(total) / static_cast<double>(divisor);
}

namespace {

// Entry i must be filled in before the call; entry 0 has nothing to repeat.
bool Repeats(const Codebook *codebook, int i, int n) {
  for (int j = 0; j < i; ++j) {
    bool same = true;
    for (int k = 0; k < n && same; ++k)
      same = codebook->Book[j].Vector[k] == codebook->Book[i].Vector[k];
    if (same) return true;
  }
  return false;
}

}  // namespace

// Without duplicates, the source must offer at least size distinct vectors, or the redraw never
// ends.
void PlainLoopDraw(const Codebook *trainingSet, Codebook *codebook, int size, bool duplicates,
                   bool wholeSpace) {
  const int n = VectorLength(trainingSet);
  for (int i = 0; i < size; ++i) {
    BookNode &node = codebook->Book[i];
    do {
      if (wholeSpace) {
        for (int k = 0; k < n; ++k) node.Vector[k] = irand(0, codebook->MaxValue);
        node.Freq = 1;
      } else {
        // Frequencies 3, 1, 2 give r in 1..6: 1 to 3 pick vector 0, 4 picks 1, 5 and 6 pick 2. The
        // walk stays in range because TotalFreq is their sum.
        const int r = irand(1, trainingSet->TotalFreq);
        int64_t sum = 0;
        int j = 0;
        while (sum + trainingSet->Book[j].Freq < r) sum += trainingSet->Book[j++].Freq;
        for (int k = 0; k < n; ++k) node.Vector[k] = trainingSet->Book[j].Vector[k];
        node.Freq = trainingSet->Book[j].Freq;
      }
    } while (!duplicates && Repeats(codebook, i, n));
  }
}

}  // namespace bench
