#pragma once
// Internal to the cb module and not installed.
// The search's choices for a scratch (its SearchChoices): the candidate
// bound, sampled on the codebooks packed in it, and the kernel variant,
// chosen by timing its first evaluations. Neither changes a result.

#include <cstdint>

#include "fastsearch.h"

// After the codebook (size vectors) is packed into the scratch: samples
// anew, when due, whether the candidate bound pays for it.
void ChooseFilter(const PreparedTrainingSet *prepared, SearchScratch *scratch, int size);

// The whole search of the packed codebook through the scratch's kernel
// variant, as the level's Total (false when the total leaves 64 bits);
// while the variant is being chosen, timed.
[[nodiscard]] bool ChosenTotal(const PreparedTrainingSet *prepared, SearchScratch *scratch,
                               int size, bool weighted, int64_t *total);
