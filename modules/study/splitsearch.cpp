// The fast evaluation of one codebook split over the pool's threads: the
// codebook is packed once on the caller, every thread sums its part of the
// training set, and the parts' integer totals are added in order.
#include "splitsearch.h"

#include "memctrl.h"

namespace {

// Parts of one split evaluation, each run as a job.
struct PartJob {
  const PackedSearch *packed;
  int part;
  int parts;
  int64_t total;
  bool fits;
};

void RunPart(void *context, int /*worker*/) {
  auto *job = static_cast<PartJob *>(context);
  job->fits = PreparedPartTotal(job->packed, job->part, job->parts, &job->total);
}

}  // namespace

bool ThreadedErrorTotal(WorkerPool *pool, const PreparedTrainingSet *prepared,
                        SearchScratch *scratch, const Codebook *codebook, bool weighted,
                        int64_t *total) {
  PackedSearch packed;
  if (!PreparedPack(prepared, scratch, codebook, weighted, &packed)) return false;
  const int parts = pool->Threads;
  PartJob *runs = ALLOCATE_ARRAY(PartJob, parts);
  WorkerJob *jobs = ALLOCATE_ARRAY(WorkerJob, parts);
  int64_t *totals = ALLOCATE_ARRAY(int64_t, parts);
  for (int k = 0; k < parts; ++k) {
    runs[k] = {&packed, k, parts, 0, false};
    jobs[k] = {RunPart, &runs[k], true};
  }
  for (int k = 0; k < parts; ++k) SubmitJob(pool, &jobs[k]);
  bool fits = true;
  for (int k = 0; k < parts; ++k) {
    WaitJob(pool, &jobs[k]);
    fits = fits && runs[k].fits;
    totals[k] = runs[k].total;
  }
  fits = fits && PreparedSumParts(&packed, totals, parts, total);
  deallocate(totals);
  deallocate(jobs);
  deallocate(runs);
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
