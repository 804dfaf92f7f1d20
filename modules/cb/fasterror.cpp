// The reference evaluation of a codebook's average error: every training vector
// against every codevector, the one the fast evaluation is held to.
#include "cb.h"

#include <cstdint>

#include "errorsum.h"

// The reference search: every training vector against every codevector, each
// candidate after the first bounded by the best distance so far.
double AverageErrorCBFastMeanError(const Codebook *ts, const Codebook *cb, const Partitioning *p,
                                   ErrorFunction code) {
  const bool weighted = ErrorIsWeighted(ts, cb);
  const int n = VectorLength(cb);
  int64_t total = 0;
  for (int i = 0; i < ts->CodebookSize; ++i) {
    const VectorElement *x = ts->Book[i].Vector;
    const int start = p != nullptr ? p->Map[i] : 0;
    int64_t best = VectorDistance(cb->Book[start].Vector, x, n, NoBound, code);
    for (int j = 0; j < cb->CodebookSize; ++j) {
      const int64_t d = VectorDistance(cb->Book[j].Vector, x, n, best, code);
      if (d < best) {
        best = d;
        if (d == 0) break;
      }
    }
    AddWeightedError(&total, best, weighted ? ts->Book[i].Freq : 1);
  }
  return MeanOfErrorTotal(ts, weighted, total);
}
