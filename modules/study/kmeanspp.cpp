// k-means++ starts: each next codevector a training vector drawn with
// probability proportional to its frequency times its squared distance to
// the nearest codevector so far, greedy over a few candidates a step. The
// distances are exact integers. The vectors are kept in the partitions of
// their nearest codevectors; by the triangle inequality a candidate at
// least twice as far from a codevector as the partition's farthest member
// lowers none of its distances, so the partition counts with its total.
// The candidates are measured over parts of the partitions on the workers,
// and every total is an integer: the start is the same for any number of
// threads.
#include "design.h"

#include <cmath>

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
  int32_t Centres = 0;         // codevectors so far
  int32_t Size = 0;            // codevectors to draw
  bool Pruned = false;         // distances far enough from 64 bits for the bound
  bool Narrow = false;         // every distance and partial sum fits in 32 bits
  int64_t *Nearest = nullptr;  // squared distance to the nearest codevector so far
  int32_t *Owner = nullptr;    // that codevector
  int32_t *Order = nullptr;    // training vectors by owner, then index
  int32_t *First = nullptr;    // Size + 1: each owner's first place in Order
  int32_t *Cursor = nullptr;   // Size: for the sort
  int64_t *Worst = nullptr;    // Size: each partition's greatest distance
  int64_t *Total = nullptr;    // Size: its frequency-weighted total
  int32_t Candidates = 1;      // per step
  int32_t *Chosen = nullptr;   // this step's candidates (training-set indices)
  int64_t *Pair = nullptr;     // Candidates x Size: candidate to codevector distances
  int32_t Parts = 1;
  int32_t *PartStart = nullptr;  // Parts + 1 partition indices
  int64_t *PartTotal = nullptr;  // Parts x Candidates
  bool *PartFits = nullptr;      // Parts
  int32_t Keep = -1;             // the candidate a part moves the vectors to (-1: none)
};

struct PartJob {
  Start *start;
  int part;
};

// The squared distance where it fits in 32 bits with every partial sum
// (Narrow): a plain loop the compiler vectorises.
int64_t NarrowDistance(const VectorElement *a, const VectorElement *b, int n) {
  int32_t sum = 0;
  for (int e = 0; e < n; ++e) {
    const int32_t d = a[e] - b[e];
    sum += d * d;
  }
  return sum;
}

// min(known, the distance), exactly.
int64_t NearerOf(const Start *s, const VectorElement *centre, const VectorElement *x,
                 int64_t known) {
  if (s->Narrow) {
    const int64_t d = NarrowDistance(centre, x, s->Length);
    return d < known ? d : known;
  }
  const int64_t d = VectorDistance(centre, x, s->Length, known, MeanError);
  return d < known ? d : known;
}

// Whether candidate t can lower a distance in partition a.
bool Reaches(const Start *s, int t, int a) {
  return !s->Pruned || s->Pair[static_cast<int64_t>(t) * s->Size + a] < 4 * s->Worst[a];
}

// The part's total with each candidate, or (Keep >= 0) the move of its
// vectors to candidate Keep where it is nearer.
void MeasurePart(void *context, int /*worker*/) {
  const PartJob *job = static_cast<PartJob *>(context);
  Start *s = job->start;
  const Codebook *ts = s->TrainingSet;
  const int32_t from = s->PartStart[job->part];
  const int32_t to = s->PartStart[job->part + 1];
  bool fits = true;
  const int first = s->Keep >= 0 ? s->Keep : 0;
  const int last = s->Keep >= 0 ? s->Keep + 1 : s->Candidates;
  for (int t = first; t < last; ++t) {
    const VectorElement *centre = ts->Book[s->Chosen[t]].Vector;
    int64_t total = 0;
    for (int32_t a = from; a < to; ++a) {
      if (!Reaches(s, t, a)) {
        if (__builtin_add_overflow(total, s->Total[a], &total)) fits = false;
        continue;
      }
      // The same bound for each member: 4 x its own distance.
      const int64_t pair = s->Pruned ? s->Pair[static_cast<int64_t>(t) * s->Size + a] : 0;
      for (int32_t at = s->First[a]; at < s->First[a + 1]; ++at) {
        const int32_t i = s->Order[at];
        const int64_t known = s->Nearest[i];
        int64_t d = known;
        if (!s->Pruned || pair < 4 * known) d = NearerOf(s, centre, ts->Book[i].Vector, known);
        if (d < known && s->Keep >= 0) {
          s->Nearest[i] = d;
          s->Owner[i] = s->Centres;
        }
        int64_t product;
        if (__builtin_mul_overflow(d, static_cast<int64_t>(ts->Book[i].Freq), &product) ||
            __builtin_add_overflow(total, product, &total))
          fits = false;
      }
    }
    if (s->Keep < 0) s->PartTotal[job->part * s->Candidates + t] = total;
  }
  s->PartFits[job->part] = fits;
}

// Every part through MeasurePart on the pool; the candidates' totals when
// measuring.
void RunParts(WorkerPool *pool, Start *s, int64_t *totals) {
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
  for (int k = 0; k < s->Parts; ++k) fits = fits && s->PartFits[k];
  if (s->Keep < 0) {
    for (int t = 0; t < s->Candidates; ++t) {
      totals[t] = 0;
      for (int k = 0; k < s->Parts; ++k)
        if (__builtin_add_overflow(totals[t], s->PartTotal[k * s->Candidates + t], &totals[t]))
          fits = false;
    }
  }
  if (!fits) Fatal("ERROR: Squared error sum does not fit in 64 bits.\n");
}

// The vectors in the order of their owners, each partition's greatest
// distance and total, and the parts: runs of partitions of about equal
// numbers of vectors.
void Sort(Start *s) {
  const Codebook *ts = s->TrainingSet;
  const int32_t count = ts->CodebookSize;
  for (int a = 0; a <= s->Centres; ++a) s->First[a] = 0;
  for (int32_t i = 0; i < count; ++i) ++s->First[s->Owner[i] + 1];
  for (int a = 0; a < s->Centres; ++a) s->First[a + 1] += s->First[a];
  for (int a = 0; a < s->Centres; ++a) {
    s->Cursor[a] = s->First[a + 1];
    s->Worst[a] = 0;
    s->Total[a] = 0;
  }
  // Placed from the last vector down: each partition in index order.
  for (int32_t i = count - 1; i >= 0; --i) {
    const int32_t a = s->Owner[i];
    s->Order[--s->Cursor[a]] = i;
    const int64_t d = s->Nearest[i];
    if (d > s->Worst[a]) s->Worst[a] = d;
    // The whole total fits (it was checked), and so does every part of it.
    s->Total[a] += d * ts->Book[i].Freq;
  }
  int32_t a = 0;
  for (int k = 0; k < s->Parts; ++k) {
    const int64_t edge = static_cast<int64_t>(count) * k / s->Parts;
    while (a < s->Centres && s->First[a] < edge) ++a;
    s->PartStart[k] = a;
  }
  s->PartStart[s->Parts] = s->Centres;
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

// Whether every squared distance between two vectors of the set's element
// range, times 4, stays below 2^62 (and, for narrow, below 2^31 itself).
bool ElementsFarFrom64Bits(const Codebook *ts, bool *narrow) {
  const int n = VectorLength(ts);
  VectorElement lowest = ts->Book[0].Vector[0], highest = lowest;
  for (int32_t i = 0; i < ts->CodebookSize; ++i)
    for (int e = 0; e < n; ++e) {
      lowest = ts->Book[i].Vector[e] < lowest ? ts->Book[i].Vector[e] : lowest;
      highest = ts->Book[i].Vector[e] > highest ? ts->Book[i].Vector[e] : highest;
    }
  const Wide span = static_cast<Wide>(highest) - lowest;
  *narrow = span * span * n < (static_cast<Wide>(1) << 31);
  return span * span * n * 4 < (static_cast<Wide>(1) << 62);
}

}  // namespace

double KMeansPlusPlus(const Codebook *trainingSet, const KMeansPlusPlusSettings *settings,
                      Codebook *codebook) {
  const int32_t count = trainingSet->CodebookSize;
  const int32_t size = settings->Size;
  const int n = VectorLength(trainingSet);
  Start s;
  s.TrainingSet = trainingSet;
  s.Length = n;
  s.Size = size;
  s.Candidates = settings->Greedy ? 2 + static_cast<int32_t>(std::floor(std::log(size))) : 1;
  s.Pruned = ElementsFarFrom64Bits(trainingSet, &s.Narrow);
  s.Nearest = ALLOCATE_ARRAY(int64_t, count);
  s.Owner = ALLOCATE_ARRAY(int32_t, count);
  s.Order = ALLOCATE_ARRAY(int32_t, count);
  s.First = ALLOCATE_ARRAY(int32_t, size + 1);
  s.Cursor = ALLOCATE_ARRAY(int32_t, size);
  s.Worst = ALLOCATE_ARRAY(int64_t, size);
  s.Total = ALLOCATE_ARRAY(int64_t, size);
  s.Chosen = ALLOCATE_ARRAY(int32_t, s.Candidates);
  s.Pair = ALLOCATE_ARRAY(int64_t, static_cast<int64_t>(s.Candidates) * size);
  int32_t parts = settings->Threads < 1 ? 1 : settings->Threads;
  if (parts > count / LeastPartVectors) parts = count / LeastPartVectors;
  if (parts < 1) parts = 1;
  s.Parts = parts;
  s.PartStart = ALLOCATE_ARRAY(int32_t, parts + 1);
  s.PartTotal = ALLOCATE_ARRAY(int64_t, static_cast<int64_t>(parts) * s.Candidates);
  s.PartFits = ALLOCATE_ARRAY(bool, parts);
  int64_t *totals = ALLOCATE_ARRAY(int64_t, s.Candidates);
  double *running = ALLOCATE_ARRAY(double, count);
  CreateNewCodebook(codebook, size, trainingSet);
  WorkerPool pool;
  StartWorkers(parts, &pool);
  const WorkersStopper stopper{&pool};

  // The first codevector by frequency alone.
  int64_t totalFreq = 0;
  for (int32_t i = 0; i < count; ++i) {
    totalFreq += trainingSet->Book[i].Freq;
    running[i] = static_cast<double>(totalFreq);
  }
  const int32_t first = PickByWeight(running, count, irand(0, static_cast<int>(totalFreq - 1)));
  CopyNode(&trainingSet->Book[first], &codebook->Book[0], n);
  int64_t potential = 0;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t d = VectorDistance(codebook->Book[0].Vector, trainingSet->Book[i].Vector, n,
                                     NoBound, MeanError);
    // An unbounded distance is one that does not fit in 64 bits.
    if (d == NoBound) Fatal("ERROR: A squared distance does not fit in 64 bits.\n");
    int64_t product;
    if (__builtin_mul_overflow(d, static_cast<int64_t>(trainingSet->Book[i].Freq), &product) ||
        __builtin_add_overflow(potential, product, &potential))
      Fatal("ERROR: Squared error sum does not fit in 64 bits.\n");
    s.Nearest[i] = d;
    s.Owner[i] = 0;
  }
  s.Centres = 1;

  for (int32_t k = 1; k < size; ++k) {
    if (potential == 0)
      Fatal(
          "ERROR: The training set holds %d different vectors of frequency above 0, "
          "fewer than %d.\n",
          k, size);
    double sum = 0.0;
    for (int32_t i = 0; i < count; ++i) {
      sum += static_cast<double>(s.Nearest[i]) * static_cast<double>(trainingSet->Book[i].Freq);
      running[i] = sum;
    }
    for (int t = 0; t < s.Candidates; ++t)
      s.Chosen[t] = PickByWeight(running, count, drand() * sum);
    if (s.Pruned) {
      for (int t = 0; t < s.Candidates; ++t) {
        const VectorElement *c = trainingSet->Book[s.Chosen[t]].Vector;
        for (int j = 0; j < k; ++j)
          s.Pair[static_cast<int64_t>(t) * size + j] =
              s.Narrow ? NarrowDistance(c, codebook->Book[j].Vector, n)
                       : VectorDistance(c, codebook->Book[j].Vector, n, NoBound, MeanError);
      }
    }
    Sort(&s);
    s.Keep = -1;
    RunParts(&pool, &s, totals);
    int best = 0;
    for (int t = 1; t < s.Candidates; ++t)
      if (totals[t] < totals[best]) best = t;
    CopyNode(&trainingSet->Book[s.Chosen[best]], &codebook->Book[k], n);
    s.Keep = best;
    RunParts(&pool, &s, totals);
    s.Centres = k + 1;
    potential = totals[best];
  }
  StopWorkers(&pool);
  deallocate(running);
  deallocate(totals);
  deallocate(s.PartFits);
  deallocate(s.PartTotal);
  deallocate(s.PartStart);
  deallocate(s.Pair);
  deallocate(s.Chosen);
  deallocate(s.Total);
  deallocate(s.Worst);
  deallocate(s.Cursor);
  deallocate(s.First);
  deallocate(s.Order);
  deallocate(s.Owner);
  deallocate(s.Nearest);
  const int64_t elements = static_cast<int64_t>(n) * trainingSet->TotalFreq;
  return static_cast<double>(potential) / static_cast<double>(elements);
}
