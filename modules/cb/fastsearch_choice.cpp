// The search's choices for a scratch: whether the candidate bound pays
// for the codebooks packed in it, and which kernel variant runs, chosen by
// timing the first evaluations.
#include "fastsearch_choice.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "fastsearch_kernels.h"
#include "fastsearch_tuning.h"

void ChooseFilter(const PreparedTrainingSet *p, SearchScratch *c, int size) {
  // Codebooks of one run are alike: the choice is sampled on one codebook
  // in FilterSampling (kernels without the bound ignore it).
  SearchChoices &choices = c->Choices;
  const SearchKernels *kernels = ActiveSearchKernels(p);
  if (kernels->PreferFilter != nullptr && !choices.Fixed && choices.Packed++ % FilterSampling == 0)
    choices.Filter = kernels->PreferFilter(p, c, size);
}

// While the scratch is choosing, its evaluations alternate between the
// variants, each timed; after VariantTrials in all the faster one stays:
// the default unless the other is faster by more than VariantMargin
// percent.
bool ChosenTotal(const PreparedTrainingSet *p, SearchScratch *c, int size, bool weighted,
                 int64_t *total) {
  SearchChoices &choices = c->Choices;
  const SearchKernels *kernels = ActiveSearchKernels(p);
  if (kernels->Variants < 2 || choices.Fixed || choices.Trials >= VariantTrials)
    return kernels->Total(p, c, size, weighted, 0, p->Groups, total);
  choices.Variant = choices.Trials % 2;
  const auto start = std::chrono::steady_clock::now();
  const bool fits = kernels->Total(p, c, size, weighted, 0, p->Groups, total);
  const int64_t spent =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  choices.Fastest[choices.Variant] = std::min(choices.Fastest[choices.Variant], spent);
  if (++choices.Trials == VariantTrials)
    choices.Variant = choices.Fastest[1] * 100 < choices.Fastest[0] * (100 - VariantMargin);
  return fits;
}

void FixSearchChoices(SearchScratch *scratch, bool filter, int32_t variant) {
  for (SearchScratch *c = scratch; c != nullptr; c = c->Unscaled) {
    c->Choices.Fixed = true;
    c->Choices.Filter = filter;
    c->Choices.Variant = variant;
  }
}
