// The plain kernels and their tables: the reference every SIMD level is
// held to, and the search wherever no SIMD level runs.
#include "fastsearch_kernels.h"

#include <algorithm>
#include <cstdint>

#include "fastsearch_walk.h"

namespace {

// The lanes' best distances of the plain kernels.
struct PlainLanes {
  static constexpr int Span = 1;
  int64_t best[BlockLanes];

  // Starting from INT64_MAX lets the first codevector measured replace the value in every lane.
  void Begin() { std::fill(best, best + BlockLanes, INT64_MAX); }
  void Keep(const int64_t *distances) {
    for (int k = 0; k < BlockLanes; ++k) best[k] = std::min(best[k], distances[k]);
  }
  // A codevector at least this far from every lane can improve none of them, so the largest of the
  // lanes' bests is the bound to beat for the whole group.
  static int64_t Worst(const PreparedTrainingSet *, const PlainLanes *s) {
    return *std::max_element(s->best, s->best + BlockLanes);
  }
  static void Finish(const PreparedTrainingSet *, const PlainLanes *s, int64_t *best) {
    std::copy(s->best, s->best + BlockLanes, best);
  }
};

// The distances of LaneDistances16 from groups of elements of type Lane
// (int16, or the lean preparation's bytes in the same layout).
template <class Lane>
void PlainLaneDistances(const Lane *block, const int16_t *vector, int pairs, int64_t *distances) {
  // Pair e of all lanes lies together, so 16 is 2 * BlockLanes: element 3 of lane 5 (e = 1, half =
  // 1) is block[16 + 10 + 1] = block[27]. The vector is int16 for either Lane type, and the 64-bit
  // sum needs no limit on the norms.
  for (int lane = 0; lane < BlockLanes; ++lane) {
    int64_t sum = 0;
    for (int e = 0; e < pairs; ++e) {
      for (int half = 0; half < 2; ++half) {
        const int64_t d = static_cast<int64_t>(block[16 * e + 2 * lane + half]) -
                          static_cast<int64_t>(vector[2 * e + half]);
        sum += d * d;
      }
    }
    distances[lane] = sum;
  }
}

// The second argument is a null pointer that is never read; its type alone picks the array, so
// Plain16 can serve both element types.
inline const int16_t *GroupsOf(const PreparedTrainingSet *p, const int16_t *) {
  return p->Groups16;
}
inline const uint8_t *GroupsOf(const PreparedTrainingSet *p, const uint8_t *) { return p->Groups8; }

template <class Lane>
struct Plain16 : PlainLanes {
  struct State : PlainLanes {
    const Lane *group;
  };
  static void Begin(const PreparedTrainingSet *p, const SearchScratch *, int g, State *s) {
    s->group = GroupsOf(p, static_cast<const Lane *>(nullptr)) +
               static_cast<int64_t>(g) * p->Stride * BlockLanes;
    s->PlainLanes::Begin();
  }
  static void Add(const PreparedTrainingSet *p, const SearchScratch *c, int j, State *s) {
    int64_t d[BlockLanes];
    // Stride is the length rounded up to even: length 15 gives 8 pairs. The training side pads
    // with 0, so the extra element adds nothing as long as the codevector's row is padded with 0
    // too.
    PlainLaneDistances(s->group, c->Code16 + static_cast<int64_t>(j) * p->Stride, p->Stride / 2, d);
    s->Keep(d);
  }
};

// The lead is lane 0's nearest codevector so far (the first of equal
// ones), kept with every lane's distance to it, as the AVX2 kernel keeps it.
struct PlainF64 : PlainLanes {
  static constexpr bool Leads = true;
  struct State : PlainLanes {
    const double *group;
    const double *norms;
    int64_t lead[BlockLanes];
    int32_t leadIndex;
  };
  static void Begin(const PreparedTrainingSet *p, const SearchScratch *, int g, State *s) {
    s->group = p->GroupsF64 + static_cast<int64_t>(g) * p->Stride * BlockLanes;
    s->norms = p->GroupNormF64 + static_cast<int64_t>(g) * BlockLanes;
    s->PlainLanes::Begin();
    // The lead starts at INT64_MAX in step with the bests, so the first codevector added becomes
    // the lead.
    std::fill(s->lead, s->lead + BlockLanes, INT64_MAX);
    s->leadIndex = 0;
  }
  static void Add(const PreparedTrainingSet *p, const SearchScratch *c, int j, State *s) {
    int64_t d[BlockLanes];
    LaneDistancesF64(s->group, s->norms, c->CodeF64 + static_cast<int64_t>(j) * p->Stride,
                     static_cast<int64_t>(c->CodeNormF64[j]), p->Length, d);
    s->Keep(d);
    // Only lane 0 decides, but the whole row is copied, so lead[k] is lane k's distance to that
    // one codevector and not its own best. Lane 0 distances of 9, 4, 4 for j = 0, 1, 2 leave
    // leadIndex at 1.
    if (d[0] < s->lead[0]) {
      std::copy(d, d + BlockLanes, s->lead);
      s->leadIndex = j;
    }
  }
  static int32_t Lead(const State *s) { return s->leadIndex; }
  static uint64_t Below(const float *values, int count, float threshold) {
    return PlainBelow(values, count, threshold);
  }
  // Never below Worst: the lead's row also went through Keep, so best[k] <= lead[k] in every lane.
  static int64_t LeadReach(const PreparedTrainingSet *, const State *s) {
    return *std::max_element(s->lead, s->lead + BlockLanes);
  }
};

// Two-valued data: one bit mask per vector.
struct PlainBits : PlainLanes {
  static constexpr bool Hamming = true;
  struct State : PlainLanes {
    const uint32_t *group;
  };
  static void Begin(const PreparedTrainingSet *p, const SearchScratch *, int g, State *s) {
    s->group = p->GroupsBits + static_cast<int64_t>(g) * BlockLanes;
    s->PlainLanes::Begin();
  }
  static void Add(const PreparedTrainingSet *, const SearchScratch *c, int j, State *s) {
    int64_t d[BlockLanes];
    // With elements 0 or 1 a squared difference is 1 exactly where the bits differ, so the
    // popcount is the squared distance: 1011 against 0110 differ in 1101, distance 3.
    for (int k = 0; k < BlockLanes; ++k) d[k] = __builtin_popcount(s->group[k] ^ c->CodeBits[j]);
    s->Keep(d);
  }
};

}  // namespace

void LaneDistances16(const int16_t *block, const int32_t *, const int16_t *vector, int64_t,
                     int pairs, int64_t *distances) {
  PlainLaneDistances(block, vector, pairs, distances);
}

namespace {

// LaneDistances16 over the lean preparation's bytes.
void LaneDistances8(const uint8_t *block, const int32_t *, const int16_t *vector, int64_t,
                    int pairs, int64_t *distances) {
  PlainLaneDistances(block, vector, pairs, distances);
}

}  // namespace

// The unnamed parameters take the norms that Add passes; this version works from the elements
// alone. Packed values are whole numbers well below 2^53, so the casts from double lose nothing.
void LaneDistancesF64(const double *block, const double *, const double *vector, int64_t,
                      int length, int64_t *distances) {
  for (int lane = 0; lane < BlockLanes; ++lane) {
    int64_t sum = 0;
    for (int e = 0; e < length; ++e) {
      const int64_t d =
          static_cast<int64_t>(block[BlockLanes * e + lane]) - static_cast<int64_t>(vector[e]);
      sum += d * d;
    }
    distances[lane] = sum;
  }
}

// Fills the size x size table Pair from |a|^2 + |b|^2 - 2ab. CodeF64 and CodeNormF64 must be
// packed before the call, size must not exceed MaxPairCapacity, and PairWork needs room for Length
// * stride doubles.
void PairDistancesF64(const PreparedTrainingSet *p, SearchScratch *c, int size) {
  const int n = p->Length;
  const int stride = PairStride(size);
  double *byElement = c->PairWork;
  // Turns the rows around so that element e of all codevectors is contiguous; the dot products of
  // codevector j with all earlier ones then grow together in one loop over adjacent memory.
  for (int j = 0; j < size; ++j)
    for (int e = 0; e < n; ++e)
      byElement[static_cast<int64_t>(e) * stride + j] = c->CodeF64[static_cast<int64_t>(j) * n + e];
  double dot[MaxPairCapacity];
  for (int j = 0; j < size; ++j) {
    float *out = c->Pair + static_cast<int64_t>(j) * size;
    for (int k = 0; k < j; ++k) dot[k] = 0;
    for (int e = 0; e < n; ++e) {
      const double *column = byElement + static_cast<int64_t>(e) * stride;
      const double a = column[j];
      // The packing keeps n x D^2 within 2^51, so for codevectors in the prepared range these
      // sums, and the norms combined with them below, are exact in double.
      for (int k = 0; k < j; ++k) dot[k] += a * column[k];
    }
    out[j] = 0;
    const double norm = c->CodeNormF64[j];
    for (int k = 0; k < j; ++k) {
      const double distance = norm + c->CodeNormF64[k] - 2 * dot[k];
      // Rounding to float can raise a value by a factor of up to 1 + 2^-24; shrinking by 2^-23
      // first keeps the stored value from exceeding the true distance. For 16777219 a bare cast
      // gives 16777220, while this gives 16777216. A distance of 0 stays 0.
      out[k] = static_cast<float>(distance * (1.0 - 0x1p-23));
      // Mirrors the entry above the diagonal. Row k was finished earlier and wrote only up to its
      // own diagonal, so nothing is overwritten.
      c->Pair[static_cast<int64_t>(k) * size + j] = out[k];
    }
  }
}

// The entries are positional and must follow the field order of SearchKernels. A null Visits makes
// ChooseGrouping keep the bands of sums without running a pilot.
const SearchKernels PlainKernels16 = {SearchTotal<Plain16<int16_t>>,
                                      SearchNearest<LaneDistances16, LaneDistancesF64>,
                                      KernelLanes<Plain16<int16_t>>,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      1};
// For sets that LaneInPlace has laned: the groups are read as bytes from Groups8, while the
// codevectors stay int16 in Code16.
const SearchKernels PlainKernels8 = {SearchTotal<Plain16<uint8_t>>,
                                     SearchNearest<LaneDistances8, LaneDistancesF64, uint8_t>,
                                     KernelLanes<Plain16<uint8_t>>,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     1};
// The one plain table with SearchVisits, which lets ChooseGrouping compare bands with cells on a
// pilot, and with a function for the pair distances.
const SearchKernels PlainKernelsF64 = {SearchTotal<PlainF64>,
                                       SearchNearest<LaneDistances16, LaneDistancesF64>,
                                       KernelLanes<PlainF64>,
                                       SearchVisits<PlainF64>,
                                       nullptr,
                                       PairDistancesF64,
                                       1};
const SearchKernels PlainKernelsBits = {SearchTotal<PlainBits>,
                                        SearchNearest<LaneDistances16, LaneDistancesF64>,
                                        KernelLanes<PlainBits>,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        1};
