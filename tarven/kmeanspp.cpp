// k-means++ starts: each next codevector a training vector drawn with
// probability proportional to its frequency times its squared distance to
// the nearest codevector so far, greedy over a few candidates a step. The
// distances are exact integers; the candidates are measured part by part on
// the workers, and every total is an integer, so the start is the same for
// any number of threads.
#include <cmath>

#include "design.h"
#include "interfc.h"
#include "memctrl.h"
#include "random.h"

namespace {

// Products of two 64-bit values, exact.
__extension__ typedef __int128 Wide;

// Training vectors per part at the least.
constexpr int32_t LeastPartVectors = 1024;

struct Start {
  const Codebook *TrainingSet = nullptr;
  int32_t Length = 0;
  int64_t *Sums = nullptr;      // each training vector's element sum
  int64_t *Nearest = nullptr;   // squared distance to the nearest codevector so far
  int32_t Candidates = 1;       // per step
  int32_t *Chosen = nullptr;    // this step's candidates (training-set indices)
  int64_t *Distance = nullptr;  // Candidates x count: the distances with each candidate
  int32_t Parts = 1;
  int32_t *PartStart = nullptr;  // Parts + 1
  int64_t *PartTotal = nullptr;  // Parts x Candidates
  bool *PartFits = nullptr;      // Parts
};

struct PartJob {
  Start *start;
  int part;
};

// min(nearest so far, distance to the candidate) of every vector of the
// part, and the part's frequency-weighted total, for every candidate. A
// vector whose sum alone puts the candidate at least as far as its nearest
// codevector keeps its distance: (s - s')^2 <= n x distance.
void MeasurePart(void *context) {
  const PartJob *job = static_cast<PartJob *>(context);
  Start *s = job->start;
  const Codebook *ts = s->TrainingSet;
  const int32_t from = s->PartStart[job->part];
  const int32_t to = s->PartStart[job->part + 1];
  const int32_t count = ts->CodebookSize;
  bool fits = true;
  for (int t = 0; t < s->Candidates; ++t) {
    const int32_t c = s->Chosen[t];
    const VectorElement *centre = ts->Book[c].Vector;
    const int64_t centreSum = s->Sums[c];
    int64_t *out = s->Distance + static_cast<int64_t>(t) * count;
    int64_t total = 0;
    for (int32_t i = from; i < to; ++i) {
      const int64_t known = s->Nearest[i];
      int64_t d = known;
      const Wide gap = static_cast<Wide>(s->Sums[i]) - centreSum;
      if (gap * gap < static_cast<Wide>(known) * s->Length) {
        const int64_t measured =
            VectorDistance(centre, ts->Book[i].Vector, s->Length, known, MeanError);
        if (measured < known) d = measured;
      }
      out[i] = d;
      int64_t product;
      if (__builtin_mul_overflow(d, static_cast<int64_t>(ts->Book[i].Freq), &product) ||
          __builtin_add_overflow(total, product, &total))
        fits = false;
    }
    s->PartTotal[job->part * s->Candidates + t] = total;
  }
  s->PartFits[job->part] = fits;
}

// The candidates' totals over the whole set, measured on the pool.
void MeasureCandidates(WorkerPool *pool, Start *s, int64_t *totals) {
  PartJob *runs = ALLOCATE_ARRAY(PartJob, s->Parts);
  WorkerJob *jobs = ALLOCATE_ARRAY(WorkerJob, s->Parts);
  for (int k = 0; k < s->Parts; ++k) {
    runs[k] = {s, k};
    jobs[k] = {MeasurePart, &runs[k], true};
  }
  for (int k = 0; k < s->Parts; ++k) SubmitJob(pool, &jobs[k]);
  for (int k = 0; k < s->Parts; ++k) WaitJob(pool, &jobs[k]);
  deallocate(jobs);
  deallocate(runs);
  bool fits = true;
  for (int t = 0; t < s->Candidates; ++t) {
    totals[t] = 0;
    for (int k = 0; k < s->Parts; ++k) {
      fits = fits && s->PartFits[k];
      if (__builtin_add_overflow(totals[t], s->PartTotal[k * s->Candidates + t], &totals[t]))
        fits = false;
    }
  }
  if (!fits) Fatal("ERROR: Squared error sum does not fit in 64 bits.\n");
}

// The first index whose running weight passes r (weights of 0 are never
// picked): the running weights are in order and the last is above 0.
int32_t PickByWeight(const double *running, int32_t count, double r) {
  int32_t low = 0, high = count - 1;
  while (low < high) {
    const int32_t middle = low + (high - low) / 2;
    if (running[middle] > r)
      high = middle;
    else
      low = middle + 1;
  }
  // r rounded up to the whole: the last vector that carries weight.
  while (low > 0 && running[low] == running[low - 1]) --low;
  return low;
}

// Stops the workers on every way out, a trapped exit included.
struct PoolStopper {
  WorkerPool *pool;
  ~PoolStopper() { StopWorkers(pool); }
};

}  // namespace

double KMeansPlusPlus(const Codebook *trainingSet, const KMeansPlusPlusSettings *settings,
                      Codebook *codebook) {
  const int32_t count = trainingSet->CodebookSize;
  const int32_t size = settings->Size;
  const int n = VectorLength(trainingSet);
  Start s;
  s.TrainingSet = trainingSet;
  s.Length = n;
  s.Candidates = settings->Greedy ? 2 + static_cast<int32_t>(std::floor(std::log(size))) : 1;
  s.Sums = ALLOCATE_ARRAY(int64_t, count);
  s.Nearest = ALLOCATE_ARRAY(int64_t, count);
  s.Chosen = ALLOCATE_ARRAY(int32_t, s.Candidates);
  s.Distance = ALLOCATE_ARRAY(int64_t, static_cast<int64_t>(s.Candidates) * count);
  int32_t parts = settings->Threads < 1 ? 1 : settings->Threads;
  if (parts > count / LeastPartVectors) parts = count / LeastPartVectors;
  if (parts < 1) parts = 1;
  s.Parts = parts;
  s.PartStart = ALLOCATE_ARRAY(int32_t, parts + 1);
  for (int k = 0; k <= parts; ++k)
    s.PartStart[k] = static_cast<int32_t>(static_cast<int64_t>(count) * k / parts);
  s.PartTotal = ALLOCATE_ARRAY(int64_t, static_cast<int64_t>(parts) * s.Candidates);
  s.PartFits = ALLOCATE_ARRAY(bool, parts);
  int64_t *totals = ALLOCATE_ARRAY(int64_t, s.Candidates);
  double *running = ALLOCATE_ARRAY(double, count);
  for (int32_t i = 0; i < count; ++i) {
    int64_t sum = 0;
    for (int e = 0; e < n; ++e) sum += trainingSet->Book[i].Vector[e];
    s.Sums[i] = sum;
    // No codevector yet: every distance counts as unbounded.
    s.Nearest[i] = NoBound;
  }
  CreateNewCodebook(codebook, size, trainingSet);
  WorkerPool pool;
  StartWorkers(parts, &pool);
  const PoolStopper stopper{&pool};

  // The first codevector by frequency alone.
  int64_t totalFreq = 0;
  for (int32_t i = 0; i < count; ++i) {
    totalFreq += trainingSet->Book[i].Freq;
    running[i] = static_cast<double>(totalFreq);
  }
  const int first = irand(0, static_cast<int>(totalFreq - 1));
  s.Chosen[0] = PickByWeight(running, count, first);
  const int32_t chosenCount = s.Candidates;
  s.Candidates = 1;
  MeasureCandidates(&pool, &s, totals);
  // An unbounded distance left is one that does not fit in 64 bits.
  for (int32_t i = 0; i < count; ++i)
    if (s.Distance[i] == NoBound) Fatal("ERROR: A squared distance does not fit in 64 bits.\n");
  CopyNode(&trainingSet->Book[s.Chosen[0]], &codebook->Book[0], n);
  for (int32_t i = 0; i < count; ++i) s.Nearest[i] = s.Distance[i];
  int64_t potential = totals[0];
  s.Candidates = chosenCount;

  for (int32_t k = 1; k < size; ++k) {
    if (potential == 0)
      Fatal("ERROR: The training set holds %d different vectors of frequency above 0, "
            "fewer than %d.\n",
            k, size);
    double sum = 0.0;
    for (int32_t i = 0; i < count; ++i) {
      sum += static_cast<double>(s.Nearest[i]) * static_cast<double>(trainingSet->Book[i].Freq);
      running[i] = sum;
    }
    for (int t = 0; t < s.Candidates; ++t) s.Chosen[t] = PickByWeight(running, count, drand() * sum);
    MeasureCandidates(&pool, &s, totals);
    int best = 0;
    for (int t = 1; t < s.Candidates; ++t)
      if (totals[t] < totals[best]) best = t;
    CopyNode(&trainingSet->Book[s.Chosen[best]], &codebook->Book[k], n);
    const int64_t *kept = s.Distance + static_cast<int64_t>(best) * count;
    for (int32_t i = 0; i < count; ++i) s.Nearest[i] = kept[i];
    potential = totals[best];
  }
  StopWorkers(&pool);
  deallocate(running);
  deallocate(totals);
  deallocate(s.PartFits);
  deallocate(s.PartTotal);
  deallocate(s.PartStart);
  deallocate(s.Distance);
  deallocate(s.Chosen);
  deallocate(s.Nearest);
  deallocate(s.Sums);
  const int64_t elements = static_cast<int64_t>(n) * trainingSet->TotalFreq;
  return static_cast<double>(potential) / static_cast<double>(elements);
}
