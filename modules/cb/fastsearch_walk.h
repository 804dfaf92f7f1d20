#pragma once
// Internal to the cb module and not installed.
// The walk: the search over a prepared training set and a packed codebook,
// outward in sum order with its bounds, shared by the plain and the AVX2
// builds. Each including source instantiates it with
// its own kernels, so everything here has internal linkage: code built with
// AVX2 must never be merged into code that runs without it. Nothing here
// calls shared inline code of the standard library for the same reason.

#include <cstdint>

#include "fastsearch_kernels.h"
#include "fastsearch_tuning.h"

namespace {

// What a kernel offers beyond measuring, each true only where the kernel
// says so.
//
// Kernels of two-valued data measure Hamming distances: a squared distance
// of 0/1 vectors is the count of differing elements, at least the sum gap
// itself, a far tighter bound than (sum gap)^2 / n.
template <class Kernel>
constexpr bool HammingBound = requires {
  requires Kernel::Hamming;
};

// Kernels that follow a lead codevector (lane 0's nearest so far) offer
// the bound of the codevectors' distances to each other: with r^2 the
// greatest distance of a lane to the lead and w the group's worst
// distance, a codevector j with |lead - j| >= r + sqrt(w) is by the
// triangle inequality at least sqrt(w) from every lane, so it cannot
// lower any lane's best.
template <class Kernel>
constexpr bool LeadBound = requires {
  requires Kernel::Leads;
};

// Kernels that test candidates against a per-lane lower bound before
// measuring them (Kernel::Candidates).
template <class Kernel>
constexpr bool CandidateBound = requires {
  requires Kernel::Filters;
};

// The least float at or above (sqrt(reach) + sqrt(worst))^2, with a margin
// far above the rounding of the square roots: a pair distance (rounded
// down) at or above it proves the exact distance at or above the bound.
inline float PairThreshold(int64_t reach, int64_t worst) {
  const double root =
      __builtin_sqrt(static_cast<double>(reach)) + __builtin_sqrt(static_cast<double>(worst));
  // Raised by 2^-22 before rounding to the nearest float, which then
  // cannot fall below the bound.
  const double bound = root * root * (1.0 + 0x1p-40) + 1.0;
  return static_cast<float>(bound * (1.0 + 0x1p-22));
}

// The first codevector of a walk for groups g .. g + Kernel::Span - 1:
// the one whose sum reaches the middle of the groups' sums, searched from
// *start (kept from the last call, as the groups come in nearly ascending
// sum order); low and high get the groups' least and greatest sums.
template <class Kernel>
int WalkStart(const PreparedTrainingSet *p, const SearchScratch *c, int size, int g, int *start,
              int64_t *low, int64_t *high) {
  *low = p->GroupLow[g];
  *high = p->GroupHigh[g];
  for (int h = g + 1; h < g + Kernel::Span && h < p->Groups; ++h) {
    *low = *low < p->GroupLow[h] ? *low : p->GroupLow[h];
    *high = *high > p->GroupHigh[h] ? *high : p->GroupHigh[h];
  }
  const int64_t middle = *low + (*high - *low) / 2;
  int from = *start;
  while (from < size - 1 && c->CodeSum[from] < middle) ++from;
  while (from > 0 && c->CodeSum[from - 1] >= middle) --from;
  *start = from;
  return from;
}

// The walk for Kernel::Span consecutive groups from g: their least distances
// to the codebook (size vectors in ascending sum order) end up in state.
// The groups come in nearly ascending sum order, so the codevector whose sum
// reaches the middle of the groups' sums (*start, kept from the last call)
// moves only a little. From there the walk goes outward on both sides and
// closes a side once (sum gap to the groups)^2 >= n x worst, where worst is
// the greatest of the groups' best distances so far: by Cauchy-Schwarz no
// codevector beyond it can be strictly nearer to any of their vectors. With
// KeepTies a side closes only where none can be as near either, so that the
// kernel sees every codevector that could tie.
//
// Kernel::State holds the best distances; Kernel::Begin starts it at group
// g, Kernel::Add measures codevector j against all its lanes, Kernel::Worst
// is the greatest lane.
template <class Kernel, bool KeepTies>
void WalkGroups(const PreparedTrainingSet *p, const SearchScratch *c, int size, int g, int *start,
                typename Kernel::State *state) {
  const int64_t n = p->Length;
  const int64_t *codeSum = c->CodeSum;
  int64_t low, high;
  const int from = WalkStart<Kernel>(p, c, size, g, start, &low, &high);
  Kernel::Begin(p, c, g, state);
  Kernel::Add(p, c, from, state);
  int left = from - 1;
  int right = from + 1;
  int64_t worst = Kernel::Worst(p, state);
  while ((KeepTies || worst != 0) && (left >= 0 || right < size)) {
    // A side stays open while its gap could still give a distance below
    // (with KeepTies: up to) the worst: gap^2 against n x worst, or the gap
    // itself against worst under the Hamming bound.
    const int64_t limit = HammingBound<Kernel> ? worst : n * worst;
    // Gaps only grow outward and the limit only shrinks, so a side closed
    // once stays closed. Codevectors go in twos where the farther of the
    // two is still open (the nearer one is then open too).
    const auto open = [limit](int64_t gap) {
      if (gap <= 0) return true;
      const int64_t measure = HammingBound<Kernel> ? gap : gap * gap;
      return KeepTies ? measure <= limit : measure < limit;
    };
    for (int taken = 0; taken < SearchStep && left >= 0; taken += 2) {
      if (left >= 1 && open(low - codeSum[left - 1])) {
        Kernel::Add(p, c, left, state);
        Kernel::Add(p, c, left - 1, state);
        left -= 2;
        continue;
      }
      if (open(low - codeSum[left])) Kernel::Add(p, c, left, state);
      left = -1;
    }
    for (int taken = 0; taken < SearchStep && right < size; taken += 2) {
      if (right + 1 < size && open(codeSum[right + 1] - high)) {
        Kernel::Add(p, c, right, state);
        Kernel::Add(p, c, right + 1, state);
        right += 2;
        continue;
      }
      if (open(codeSum[right] - high)) Kernel::Add(p, c, right, state);
      right = size;
    }
    worst = Kernel::Worst(p, state);
  }
}

// How many of count candidates are open, when open(t) holds for t below
// some bound and fails from there on.
template <class Open>
int OpenCount(int count, Open open) {
  int low = 0, high = count;
  while (low < high) {
    const int middle = (low + high) / 2;
    if (open(middle))
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

// Bit t set where values[t] < threshold, t < count (at most 64): the plain
// kernels' test of pair distances.
inline uint64_t PlainBelow(const float *values, int count, float threshold) {
  uint64_t mask = 0;
  for (int t = 0; t < count; ++t) mask |= static_cast<uint64_t>(values[t] < threshold) << t;
  return mask;
}

// WalkGroups for kernels that follow a lead (with the codevectors' pair
// distances when the scratch has them) or test candidates themselves: each
// round takes up to SearchStep candidates a side that the sum bound leaves
// open, and of those measures the ones the lead's pair bound or the
// kernel's own bound does not rule out (tested side by side, without a
// branch per candidate).
template <class Kernel>
void WalkMasked(const PreparedTrainingSet *p, const SearchScratch *c, int size, int g, int *start,
                typename Kernel::State *state) {
  const int64_t n = p->Length;
  const int64_t *codeSum = c->CodeSum;
  int64_t low, high;
  // Cells come in the order of the splits, each next to the one before:
  // the last cell's lead is measured first, which makes the bounds tight
  // from the start.
  const int hint = *start;
  const int from = WalkStart<Kernel>(p, c, size, g, start, &low, &high);
  Kernel::Begin(p, c, g, state);
  if constexpr (LeadBound<Kernel>)
    if (c->Pair != nullptr && hint != from) Kernel::Add(p, c, hint, state);
  Kernel::Add(p, c, from, state);
  int left = from - 1;
  int right = from + 1;
  int64_t worst = Kernel::Worst(p, state);
  while (worst != 0 && (left >= 0 || right < size)) {
    const int64_t limit = n * worst;
    const auto open = [limit](int64_t gap) { return gap <= 0 || gap * gap < limit; };
    const float *row = nullptr;
    float threshold = 0;
    if constexpr (LeadBound<Kernel>) {
      if (c->Pair != nullptr) {
        row = c->Pair + static_cast<int64_t>(Kernel::Lead(state)) * size;
        threshold = PairThreshold(Kernel::LeadReach(p, state), worst);
      }
    }
    // With the pair bound most candidates cost one comparison: longer
    // rounds, fewer updates of the bounds.
    const int step = row != nullptr ? PairSearchStep : SearchStep;
    // Of count candidates a side the first `open` ones are open (the gaps
    // grow outward); bit t of the mask stands for candidate first + t.
    const auto wanted = [&](int first, int opened) -> uint64_t {
      if constexpr (CandidateBound<Kernel>) {
        return Kernel::Candidates(p, c, state, first, opened);
      } else {
        if (row == nullptr) return opened == 64 ? ~uint64_t{0} : (uint64_t{1} << opened) - 1;
        return Kernel::Below(row + first, opened, threshold);
      }
    };
    if (left >= 0) {
      const int count = left + 1 < step ? left + 1 : step;
      const int opened = OpenCount(count, [&](int t) { return open(low - codeSum[left - t]); });
      const int first = left - opened + 1;
      for (uint64_t take = wanted(first, opened); take != 0;) {
        const int bit = 63 - __builtin_clzll(take);  // nearest first
        take &= ~(uint64_t{1} << bit);
        Kernel::Add(p, c, first + bit, state);
      }
      left = opened < count ? -1 : left - count;
    }
    if (right < size) {
      const int count = size - right < step ? size - right : step;
      const int opened = OpenCount(count, [&](int t) { return open(codeSum[right + t] - high); });
      for (uint64_t take = wanted(right, opened); take != 0; take &= take - 1)
        Kernel::Add(p, c, right + __builtin_ctzll(take), state);
      right = opened < count ? size : right + count;
    }
    worst = Kernel::Worst(p, state);
  }
  if constexpr (LeadBound<Kernel>)
    if (c->Pair != nullptr) *start = Kernel::Lead(state);
}

// The walk Kernel takes for totals.
template <class Kernel>
void WalkForTotal(const PreparedTrainingSet *p, const SearchScratch *c, int size, int g, int *start,
                  typename Kernel::State *state) {
  if constexpr (LeadBound<Kernel> || CandidateBound<Kernel>)
    WalkMasked<Kernel>(p, c, size, g, start, state);
  else
    WalkGroups<Kernel, false>(p, c, size, g, start, state);
}

// Adds weight x best over lanes first .. first + lanes - 1 to *sum; false
// when it would leave 64 bits.
[[gnu::always_inline]] inline bool AddLanes(const PreparedTrainingSet *p, const int64_t *best,
                                            int first, int lanes, bool weighted, int64_t *sum) {
  if (p->TotalsFit) {
    // No total can leave 64 bits: add without checking.
    for (int k = 0; k < lanes; ++k) *sum += weighted ? best[k] * p->Freq[first + k] : best[k];
    return true;
  }
  for (int k = 0; k < lanes; ++k) {
    if (weighted) {
      int64_t product;
      if (__builtin_mul_overflow(best[k], static_cast<int64_t>(p->Freq[first + k]), &product) ||
          __builtin_add_overflow(*sum, product, sum))
        return false;
    } else if (__builtin_add_overflow(*sum, best[k], sum)) {
      return false;
    }
  }
  return true;
}

// Sum over the lanes of groups begin..end - 1 of weight x least squared
// distance to a codevector; Kernel::Finish writes the lanes out. False when
// the total would leave 64 bits.
template <class Kernel>
bool SearchTotal(const PreparedTrainingSet *p, const SearchScratch *c, int size, bool weighted,
                 int begin, int end, int64_t *total) {
  int64_t sum = 0;
  int start = 0;
  const int lastLane = p->Count < end * BlockLanes ? p->Count : end * BlockLanes;
  for (int g = begin; g < end; g += Kernel::Span) {
    typename Kernel::State state;
    WalkForTotal<Kernel>(p, c, size, g, &start, &state);
    int64_t best[BlockLanes * Kernel::Span];
    Kernel::Finish(p, &state, best);
    const int first = g * BlockLanes;
    const int lanes =
        lastLane - first < BlockLanes * Kernel::Span ? lastLane - first : BlockLanes * Kernel::Span;
    if (!AddLanes(p, best, first, lanes, weighted, &sum)) return false;
  }
  *total = sum;
  return true;
}

// Kernel with its measurements counted.
template <class Kernel>
struct Counting : Kernel {
  struct State : Kernel::State {
    int64_t visits = 0;
  };
  static void Add(const PreparedTrainingSet *p, const SearchScratch *c, int j, State *s) {
    ++s->visits;
    Kernel::Add(p, c, j, s);
  }
};

// Whether Kernel's candidate bound pays for this codebook: a few spans
// spread over the set are walked both ways (measured on 4 x 4 photograph
// blocks: the bound's tests and rounds cost about what 40 % fewer
// measurements save on walks of 60 codevectors, and far less on the longer
// walks of codebooks that lie far from the training vectors, drawn from
// the whole space; on longer vectors a measurement costs more).
template <class Kernel>
bool PreferCandidateBound(const PreparedTrainingSet *p, const SearchScratch *c, int size) {
  using Counted = Counting<Kernel>;
  constexpr int Samples = FilterSamples;
  const int spans = (p->Groups + Kernel::Span - 1) / Kernel::Span;
  int64_t plain = 0, bounded = 0;
  for (int k = 0; k < Samples && k < spans; ++k) {
    const int g =
        static_cast<int>(static_cast<int64_t>(spans) * (2 * k + 1) / (2 * Samples)) * Kernel::Span;
    typename Counted::State walked, tested;
    int start = 0;
    WalkGroups<Counted, false>(p, c, size, g, &start, &walked);
    start = 0;
    WalkMasked<Counted>(p, c, size, g, &start, &tested);
    plain += walked.visits;
    bounded += tested.visits;
  }
  const int sampled = Samples < spans ? Samples : spans;
  if constexpr (requires { Kernel::FixedPairs; }) {
    // Up to 32 elements the bound's rounds pay on long walks only, and
    // only where it saves enough of their measurements.
    return plain >= FilterLongWalk * sampled && bounded * 100 < plain * FilterShortened;
  } else {
    // Longer vectors: a measurement costs more the more pairs it takes,
    // the tests and rounds FilterCostPairs pairs' worth of it.
    const int64_t pairs = p->Stride / 2;
    return bounded * pairs < plain * (pairs - FilterCostPairs);
  }
}

// The codevector measurements of a whole search through Kernel: the cost
// by which the grouping is chosen.
template <class Kernel>
int64_t SearchVisits(const PreparedTrainingSet *p, const SearchScratch *c, int size) {
  int64_t visits = 0;
  int start = 0;
  for (int g = 0; g < p->Groups; g += Kernel::Span) {
    typename Counting<Kernel>::State state;
    WalkForTotal<Counting<Kernel>>(p, c, size, g, &start, &state);
    visits += state.visits;
  }
  return visits;
}

// Every lane's distance to packed codevector j through Kernel, as the
// search measures it.
template <class Kernel>
void KernelLanes(const PreparedTrainingSet *p, const SearchScratch *c, int j, int64_t *distances) {
  for (int g = 0; g < p->Groups; g += Kernel::Span) {
    typename Kernel::State state;
    Kernel::Begin(p, c, g, &state);
    Kernel::Add(p, c, j, &state);
    int64_t best[BlockLanes * Kernel::Span];
    Kernel::Finish(p, &state, best);
    for (int k = 0; k < BlockLanes * Kernel::Span && g * BlockLanes + k < p->Count; ++k)
      distances[g * BlockLanes + k] = best[k];
  }
}

// A group's nearest codevectors: each lane keeps its least distance and,
// among equal ones, the least codebook index. Dist16 and DistF64 are the
// level's group kernels; Dist16 reads int16 groups (Lane int16_t) or the
// lean preparation's bytes in the same layout (Lane uint8_t).
template <auto Dist16, auto DistF64, class Lane = int16_t>
struct NearestKernel {
  static constexpr int Span = 1;
  // (Two-valued data is measured exactly either way; the sum bound then
  // stays the general one.)
  struct State {
    int64_t g;
    int64_t best[BlockLanes];
    int32_t index[BlockLanes];
  };
  static void Begin(const PreparedTrainingSet *, const SearchScratch *, int g, State *s) {
    s->g = g;
    for (int k = 0; k < BlockLanes; ++k) {
      s->best[k] = INT64_MAX;
      s->index[k] = INT32_MAX;
    }
  }
  static void Add(const PreparedTrainingSet *p, const SearchScratch *c, int j, State *s) {
    int64_t d[BlockLanes];
    const int64_t row = static_cast<int64_t>(j) * p->Stride;
    const int64_t group = s->g * p->Stride * BlockLanes;
    if (p->Packing == PackedBits) {
      for (int k = 0; k < BlockLanes; ++k)
        d[k] = __builtin_popcount(p->GroupsBits[s->g * BlockLanes + k] ^ c->CodeBits[j]);
    } else if (p->Packing == PackedInt16) {
      const Lane *groups;
      if constexpr (sizeof(Lane) == 1)
        groups = p->Groups8;
      else
        groups = p->Groups16;
      Dist16(groups + group, p->GroupNorm16 + s->g * BlockLanes, c->Code16 + row, c->CodeNorm16[j],
             p->Stride / 2, d);
    } else
      DistF64(p->GroupsF64 + group, p->GroupNormF64 + s->g * BlockLanes, c->CodeF64 + row,
              static_cast<int64_t>(c->CodeNormF64[j]), p->Length, d);
    const int32_t index = c->CodeOrder[j];
    for (int k = 0; k < BlockLanes; ++k) {
      if (d[k] < s->best[k] || (d[k] == s->best[k] && index < s->index[k])) {
        s->best[k] = d[k];
        s->index[k] = index;
      }
    }
  }
  static int64_t Worst(const PreparedTrainingSet *, const State *s) {
    int64_t worst = s->best[0];
    for (int k = 1; k < BlockLanes; ++k) worst = worst > s->best[k] ? worst : s->best[k];
    return worst;
  }
};

// Every training vector's nearest codevector (codebook index) and its
// distance, in training-set order.
template <auto Dist16, auto DistF64, class Lane = int16_t>
void SearchNearest(const PreparedTrainingSet *p, const SearchScratch *c, int size, int32_t *nearest,
                   int64_t *distance) {
  using Kernel = NearestKernel<Dist16, DistF64, Lane>;
  int start = 0;
  for (int g = 0; g < p->Groups; ++g) {
    typename Kernel::State state;
    WalkGroups<Kernel, true>(p, c, size, g, &start, &state);
    for (int k = 0; k < BlockLanes && g * BlockLanes + k < p->Count; ++k) {
      const int32_t i = p->Order[g * BlockLanes + k];
      nearest[i] = state.index[k];
      distance[i] = state.best[k];
    }
  }
}

}  // namespace
