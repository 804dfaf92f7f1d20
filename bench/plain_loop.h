#pragma once
// The straightforward algorithm every speed ratio is taken against: the loop
// a user would write. Built at -O2 in its own source, without the modules'
// partitioning or overflow handling.

#include "cb.h"

namespace bench {

// For each training vector, each codevector: the squared distance with the
// early exit at the best so far, 64-bit sums; the average weighted by the
// frequencies (or over the vectors when weighted is false), per element.
double PlainLoopError(const Codebook *trainingSet, const Codebook *codebook, bool weighted);

// S codevectors drawn as the tool draws them: r = irand(1, TotalFreq), the
// linear walk over the frequencies, and (without duplicates) the pairwise
// test against every entry drawn before. Whole space: every element
// irand(0, MaxValue), frequency 1.
void PlainLoopDraw(const Codebook *trainingSet, Codebook *codebook, int size, bool duplicates,
                   bool wholeSpace);

}  // namespace bench
