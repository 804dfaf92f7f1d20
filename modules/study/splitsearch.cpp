// The fast evaluation of one codebook split over the pool's threads: the
// codebook is packed once on the caller, every thread sums its part of the
// training set, and the parts' integer totals are added in order.
#include "splitsearch.h"

#include "memctrl.h"

namespace {

// The parts of one split evaluation: each part's total and whether it fits.
struct SplitParts {
  const PackedSearch *packed;
  int parts;
  int64_t *totals;
  bool *fits;
};

void SumPart(void *context, int /*worker*/, int part) {
  const SplitParts *job = static_cast<SplitParts *>(context);
  job->fits[part] = PreparedPartTotal(job->packed, part, job->parts, &job->totals[part]);
}

}  // namespace

bool ThreadedErrorTotal(WorkerPool *pool, const PreparedTrainingSet *prepared,
                        SearchScratch *scratch, const Codebook *codebook, bool weighted,
                        int64_t *total) {
  PackedSearch packed;
  if (!PreparedPack(prepared, scratch, codebook, weighted, &packed)) return false;
  const int parts = pool->Threads;
  SplitParts job = {&packed, parts, ALLOCATE_ARRAY(int64_t, parts), ALLOCATE_ARRAY(bool, parts)};
  RunParts(pool, parts, SumPart, &job);
  bool fits = true;
  for (int k = 0; k < parts; ++k) fits = fits && job.fits[k];
  fits = fits && PreparedSumParts(&packed, job.totals, parts, total);
  deallocate(job.fits);
  deallocate(job.totals);
  return fits;
}

double ThreadedMeanError(WorkerPool *pool, const PreparedTrainingSet *prepared,
                         SearchScratch *scratch, const Codebook *codebook) {
  const bool weighted = PreparedWeighted(prepared, codebook);
  int64_t total;
  if (!ThreadedErrorTotal(pool, prepared, scratch, codebook, weighted, &total))
    return PreparedReferenceMeanError(prepared, codebook);
  return PreparedMeanOfTotal(prepared, weighted, total);
}
