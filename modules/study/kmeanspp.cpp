// k-means++ starts: each next codevector a training vector drawn with
// probability proportional to its frequency times its squared distance to
// the nearest codevector so far, greedy over a few candidates a step. The
// distances are exact integers. Over a set packed in int16 groups, every
// vector keeps its distance to the nearest codevector so far in its lane,
// and a candidate measures only the groups whose sums it can reach (the
// lane operations of nearest.h). Elsewhere the vectors are kept in the
// partitions of their nearest codevectors; by the triangle inequality a
// candidate at least twice as far from a codevector as the partition's
// farthest member lowers none of its distances, so the partition counts
// with its total. Either way the candidates are measured over parts of the
// set on the workers, and every total is an integer: the start is the same
// for any number of threads.
#include "design.h"

#include <cmath>

#include "interfc.h"
#include "memctrl.h"
#include "nearest.h"
#include "random.h"

namespace {

// Ends the run: only found vectors of frequency above 0 are there for a
// codebook of size.
[[noreturn]] void FewerVectorsThanSize(int32_t found, int32_t size) {
  Fatal("ERROR: The training set holds %d different vectors of frequency above 0, fewer than %d.\n",
        found, size);
}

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
void MeasurePart(void *context, int /*worker*/, int part) {
  Start *s = static_cast<Start *>(context);
  const Codebook *ts = s->TrainingSet;
  const int32_t from = s->PartStart[part];
  const int32_t to = s->PartStart[part + 1];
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
    if (s->Keep < 0) s->PartTotal[part * s->Candidates + t] = total;
  }
  s->PartFits[part] = fits;
}

// Every part through MeasurePart on the pool; the candidates' totals when
// measuring.
void MeasureParts(WorkerPool *pool, Start *s, int64_t *totals) {
  RunParts(pool, s->Parts, MeasurePart, s);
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

// ---- The steps over int16 lanes ----

// The state of the steps that keep every distance in its lane.
struct LaneStart {
  const PreparedTrainingSet *Set = nullptr;
  LaneDistances Lanes;
  LaneCodevectors Candidates;  // this step's candidates, packed
  int16_t *Vectors = nullptr;  // their arrays: Candidates x Stride
  int32_t *Norms = nullptr;
  int64_t *Sums = nullptr;
  int32_t *Place = nullptr;  // each training vector's lane
  int32_t Parts = 1;
  int32_t *PartStart = nullptr;    // Parts + 1 group indices
  int64_t *PartGain = nullptr;     // Parts x candidates
  int32_t *Lowered = nullptr;      // the lanes each part lowered, from its first lane on
  int64_t *PartLowered = nullptr;  // Parts: how many
  int32_t Keep = -1;               // the candidate the lanes are lowered to (-1: measure)
};

// The part's gains of every candidate, or its lanes lowered to candidate
// Keep.
void LanePart(void *context, int /*worker*/, int part) {
  LaneStart *s = static_cast<LaneStart *>(context);
  const int from = s->PartStart[part], to = s->PartStart[part + 1];
  if (s->Keep < 0)
    LaneGains(s->Set, &s->Candidates, &s->Lanes, from, to,
              s->PartGain + static_cast<int64_t>(part) * s->Candidates.Count);
  else
    s->PartLowered[part] = LowerLanes(s->Set, &s->Candidates, s->Keep, &s->Lanes, from, to,
                                      s->Lowered + static_cast<int64_t>(from) * BlockLanes);
}

// Every part through LanePart on the pool; when measuring, the candidates'
// gains summed over the parts.
void RunLaneParts(WorkerPool *pool, LaneStart *s, int64_t *gains) {
  RunParts(pool, s->Parts, LanePart, s);
  if (s->Keep >= 0) return;
  // Every gain is at most the total, which is below 2^53.
  for (int t = 0; t < s->Candidates.Count; ++t) {
    gains[t] = 0;
    for (int k = 0; k < s->Parts; ++k) gains[t] += s->PartGain[k * s->Candidates.Count + t];
  }
}

// Packs training vector i as candidate t.
void PackCandidate(LaneStart *s, int t, int32_t i) {
  const int stride = s->Set->Stride;
  PackedLane(s->Set, s->Place[i], s->Vectors + static_cast<int64_t>(t) * stride, &s->Norms[t],
             &s->Sums[t]);
}

// The running weights nearest x freq in training-set order, kept as the
// totals of blocks of 2^Shift vectors.
struct Weights {
  const int64_t *Nearest = nullptr;
  const int32_t *Freq = nullptr;
  int64_t *Block = nullptr;
  int32_t Count = 0;
  int32_t Blocks = 0;
  int Shift = 0;
};

int64_t WeightOf(const Weights *w, int32_t i) { return w->Nearest[i] * w->Freq[i]; }

// PickByWeight over the running weights that the blocks add up to: the
// first vector whose running weight passes r (the last when none does),
// then back to the last that carries weight.
int32_t PickInBlocks(const Weights *w, double r) {
  int64_t running = 0;
  int32_t b = 0;
  while (b < w->Blocks && !(static_cast<double>(running + w->Block[b]) > r))
    running += w->Block[b++];
  int32_t i = w->Count - 1;
  if (b < w->Blocks) {
    for (i = b << w->Shift;; ++i) {
      running += WeightOf(w, i);
      if (static_cast<double>(running) > r) break;
    }
  }
  while (i > 0 && WeightOf(w, i) == 0) --i;
  return i;
}

// Steps 1 .. size - 1 over the lanes, from the first codevector and the
// distances to it (nearest, total potential below 2^53, every frequency 0
// or more): then every running weight is an integer below 2^53, which the
// doubles the draws compare hold exactly. Returns the final total.
int64_t LaneSteps(const Codebook *trainingSet, const PreparedTrainingSet *prepared, int32_t first,
                  int32_t candidates, int32_t parts, WorkerPool *pool, int64_t *nearest,
                  int64_t potential, Codebook *codebook) {
  const int32_t count = trainingSet->CodebookSize;
  const int32_t size = codebook->CodebookSize;
  const int n = VectorLength(trainingSet);
  const int64_t lanes = static_cast<int64_t>(prepared->Groups) * BlockLanes;
  LaneStart s;
  s.Set = prepared;
  int32_t *distance = ALLOCATE_ARRAY(int32_t, lanes);
  int32_t *weight = ALLOCATE_ARRAY(int32_t, lanes);
  int32_t *greatest = ALLOCATE_ARRAY(int32_t, prepared->Groups);
  for (int64_t k = 0; k < lanes; ++k) {
    distance[k] = INT32_MAX;
    weight[k] = k < count ? prepared->Freq[k] : 0;
  }
  for (int g = 0; g < prepared->Groups; ++g) greatest[g] = INT32_MAX;
  s.Lanes = {distance, weight, greatest};
  s.Vectors = ALLOCATE_ARRAY(int16_t, static_cast<int64_t>(candidates) * prepared->Stride);
  s.Norms = ALLOCATE_ARRAY(int32_t, candidates);
  s.Sums = ALLOCATE_ARRAY(int64_t, candidates);
  s.Candidates = {candidates, s.Vectors, s.Norms, s.Sums};
  s.Place = ALLOCATE_ARRAY(int32_t, count);
  for (int32_t k = 0; k < count; ++k) s.Place[prepared->Order[k]] = k;
  if (parts > prepared->Groups) parts = prepared->Groups;
  s.Parts = parts;
  s.PartStart = ALLOCATE_ARRAY(int32_t, parts + 1);
  for (int k = 0; k <= parts; ++k)
    s.PartStart[k] = static_cast<int32_t>(static_cast<int64_t>(prepared->Groups) * k / parts);
  s.PartGain = ALLOCATE_ARRAY(int64_t, static_cast<int64_t>(parts) * candidates);
  s.Lowered = ALLOCATE_ARRAY(int32_t, lanes);
  s.PartLowered = ALLOCATE_ARRAY(int64_t, parts);
  int64_t *gains = ALLOCATE_ARRAY(int64_t, candidates);
  int32_t *chosen = ALLOCATE_ARRAY(int32_t, candidates);
  const int64_t square = prepared->Scale * prepared->Scale;
  // Blocks of about the square root of the count: a pick walks the blocks,
  // then one block.
  Weights w;
  w.Nearest = nearest;
  w.Count = count;
  while ((int64_t{1} << (2 * w.Shift)) < count) ++w.Shift;
  w.Blocks = static_cast<int32_t>((count + (int64_t{1} << w.Shift) - 1) >> w.Shift);
  w.Block = ALLOCATE_ARRAY(int64_t, w.Blocks);
  int32_t *freq = ALLOCATE_ARRAY(int32_t, count);
  for (int32_t i = 0; i < count; ++i) freq[i] = trainingSet->Book[i].Freq;
  w.Freq = freq;
  for (int32_t b = 0; b < w.Blocks; ++b) w.Block[b] = 0;
  for (int32_t i = 0; i < count; ++i) w.Block[i >> w.Shift] += WeightOf(&w, i);

  // The lanes take the distances to the first codevector (nearest holds
  // them already).
  PackCandidate(&s, 0, first);
  s.Keep = 0;
  RunLaneParts(pool, &s, gains);
  for (int32_t k = 1; k < size; ++k) {
    if (potential == 0) FewerVectorsThanSize(k, size);
    for (int t = 0; t < candidates; ++t) {
      chosen[t] = PickInBlocks(&w, drand() * static_cast<double>(potential));
      PackCandidate(&s, t, chosen[t]);
    }
    s.Keep = -1;
    RunLaneParts(pool, &s, gains);
    int best = 0;
    for (int t = 1; t < candidates; ++t)
      if (gains[t] > gains[best]) best = t;
    CopyNode(&trainingSet->Book[chosen[best]], &codebook->Book[k], n);
    s.Keep = best;
    RunLaneParts(pool, &s, gains);
    potential -= gains[best] * square;
    // The lowered vectors' distances, and the blocks' totals with them.
    for (int part = 0; part < parts; ++part) {
      const int32_t *lowered = s.Lowered + static_cast<int64_t>(s.PartStart[part]) * BlockLanes;
      for (int64_t j = 0; j < s.PartLowered[part]; ++j) {
        const int32_t lane = lowered[j];
        if (lane >= count) continue;  // a spare lane
        const int32_t i = prepared->Order[lane];
        const int64_t d = distance[lane] * square;
        w.Block[i >> w.Shift] += (d - nearest[i]) * freq[i];
        nearest[i] = d;
      }
    }
  }
  deallocate(freq);
  deallocate(w.Block);
  deallocate(chosen);
  deallocate(gains);
  deallocate(s.PartLowered);
  deallocate(s.Lowered);
  deallocate(s.PartGain);
  deallocate(s.PartStart);
  deallocate(s.Place);
  deallocate(s.Sums);
  deallocate(s.Norms);
  deallocate(s.Vectors);
  deallocate(greatest);
  deallocate(weight);
  deallocate(distance);
  return potential;
}

// ---- The steps over partitions ----

// Steps 1 .. size - 1 over the partitions of the codevectors so far, from
// the first codevector (s->Nearest and potential its distances). Returns
// the final total.
int64_t PartitionSteps(const Codebook *trainingSet, Start *s, WorkerPool *pool, int64_t potential,
                       Codebook *codebook) {
  const int32_t count = trainingSet->CodebookSize;
  const int32_t size = s->Size;
  const int n = VectorLength(trainingSet);
  int64_t *totals = ALLOCATE_ARRAY(int64_t, s->Candidates);
  double *running = ALLOCATE_ARRAY(double, count);
  for (int32_t k = 1; k < size; ++k) {
    if (potential == 0) FewerVectorsThanSize(k, size);
    double sum = 0.0;
    for (int32_t i = 0; i < count; ++i) {
      sum += static_cast<double>(s->Nearest[i]) * static_cast<double>(trainingSet->Book[i].Freq);
      running[i] = sum;
    }
    for (int t = 0; t < s->Candidates; ++t)
      s->Chosen[t] = PickByWeight(running, count, drand() * sum);
    if (s->Pruned) {
      for (int t = 0; t < s->Candidates; ++t) {
        const VectorElement *c = trainingSet->Book[s->Chosen[t]].Vector;
        for (int j = 0; j < k; ++j)
          s->Pair[static_cast<int64_t>(t) * size + j] =
              s->Narrow ? NarrowDistance(c, codebook->Book[j].Vector, n)
                        : VectorDistance(c, codebook->Book[j].Vector, n, NoBound, MeanError);
      }
    }
    Sort(s);
    s->Keep = -1;
    MeasureParts(pool, s, totals);
    int best = 0;
    for (int t = 1; t < s->Candidates; ++t)
      if (totals[t] < totals[best]) best = t;
    CopyNode(&trainingSet->Book[s->Chosen[best]], &codebook->Book[k], n);
    s->Keep = best;
    MeasureParts(pool, s, totals);
    s->Centres = k + 1;
    potential = totals[best];
  }
  deallocate(running);
  deallocate(totals);
  return potential;
}

}  // namespace

double KMeansPlusPlus(const Codebook *trainingSet, const KMeansPlusPlusSettings *settings,
                      Codebook *codebook) {
  const int32_t count = trainingSet->CodebookSize;
  const int32_t size = settings->Size;
  const int n = VectorLength(trainingSet);
  const int32_t candidates =
      settings->Greedy ? 2 + static_cast<int32_t>(std::floor(std::log(size))) : 1;
  int32_t parts = settings->Threads < 1 ? 1 : settings->Threads;
  if (parts > count / LeastPartVectors) parts = count / LeastPartVectors;
  if (parts < 1) parts = 1;
  int64_t *nearest = ALLOCATE_ARRAY(int64_t, count);
  double *running = ALLOCATE_ARRAY(double, count);
  CreateNewCodebook(codebook, size, trainingSet);
  WorkerPool pool;
  StartWorkers(parts, &pool);
  const WorkersStopper stopper{&pool};

  // The first codevector by frequency alone.
  int64_t totalFreq = 0;
  bool weightsUsable = true;  // no frequency below 0
  for (int32_t i = 0; i < count; ++i) {
    totalFreq += trainingSet->Book[i].Freq;
    running[i] = static_cast<double>(totalFreq);
    if (trainingSet->Book[i].Freq < 0) weightsUsable = false;
  }
  const int32_t first = PickByWeight(running, count, irand(0, static_cast<int>(totalFreq - 1)));
  deallocate(running);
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
    nearest[i] = d;
  }

  // The lanes where the set packs in int16 groups and every running weight
  // stays an exact double; the partitions otherwise.
  PreparedTrainingSet prepared;
  if (weightsUsable && potential < (int64_t{1} << 53) && size > 1) {
    PrepareTrainingSet(trainingSet, &prepared);
    if (!LaneDistancesUsable(&prepared)) FreePreparedTrainingSet(&prepared);
  }
  if (prepared.Groups > 0) {
    potential = LaneSteps(trainingSet, &prepared, first, candidates, parts, &pool, nearest,
                          potential, codebook);
    FreePreparedTrainingSet(&prepared);
  } else {
    Start s;
    s.TrainingSet = trainingSet;
    s.Length = n;
    s.Size = size;
    s.Candidates = candidates;
    s.Pruned = ElementsFarFrom64Bits(trainingSet, &s.Narrow);
    s.Nearest = nearest;
    s.Owner = ALLOCATE_ARRAY(int32_t, count);
    for (int32_t i = 0; i < count; ++i) s.Owner[i] = 0;
    s.Order = ALLOCATE_ARRAY(int32_t, count);
    s.First = ALLOCATE_ARRAY(int32_t, size + 1);
    s.Cursor = ALLOCATE_ARRAY(int32_t, size);
    s.Worst = ALLOCATE_ARRAY(int64_t, size);
    s.Total = ALLOCATE_ARRAY(int64_t, size);
    s.Chosen = ALLOCATE_ARRAY(int32_t, s.Candidates);
    s.Pair = ALLOCATE_ARRAY(int64_t, static_cast<int64_t>(s.Candidates) * size);
    s.Parts = parts;
    s.PartStart = ALLOCATE_ARRAY(int32_t, parts + 1);
    s.PartTotal = ALLOCATE_ARRAY(int64_t, static_cast<int64_t>(parts) * s.Candidates);
    s.PartFits = ALLOCATE_ARRAY(bool, parts);
    s.Centres = 1;
    potential = PartitionSteps(trainingSet, &s, &pool, potential, codebook);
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
  }
  StopWorkers(&pool);
  deallocate(nearest);
  const int64_t elements = static_cast<int64_t>(n) * trainingSet->TotalFreq;
  return static_cast<double>(potential) / static_cast<double>(elements);
}
