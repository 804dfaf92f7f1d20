// The nearest codevector of every training vector of an int16 set in AVX2:
// each lane keeps its least value of (codevector norm - 2 x dot) and,
// among equal ones, the least codebook index, compared side by side in the
// registers; a few groups share each codevector's broadcasts and one walk.
// This source is compiled with -mavx2 -mfma and is entered only after
// Avx2Available(); it calls no shared inline or template code of the
// standard library.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "fastsearch_kernels.h"
#include "fastsearch_walk.h"

namespace {

// One row of a group: element pair e of all eight lanes as 16 int16
// values, as stored or widened from the lean preparation's bytes.
inline __m256i LoadLanes(const int16_t *row) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row));
}
inline __m256i LoadLanes(const uint8_t *row) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row)));
}
inline const int16_t *LaneGroups(const PreparedTrainingSet *p, const int16_t *) {
  return p->Groups16;
}
inline const uint8_t *LaneGroups(const PreparedTrainingSet *p, const uint8_t *) {
  return p->Groups8;
}

// Pairs element pairs a vector (0: the prepared set's own count), Many
// groups at once. Groups past the last are the last group again. Keyed:
// the value and the index in one key, value x 2^Shift + index, whose least
// is the least value with the least index among equal ones; taken where
// every key fits in 32 bits. Lane: int16 groups, or the lean
// preparation's bytes in the same layout.
template <int Pairs, int Many, bool Keyed, class Lane>
struct NearestInt16 {
  static constexpr int Span = Many;
  struct State {
    __m256i norms[Many];
    __m256i best[Many];
    __m256i index[Many];
    const Lane *groups[Many];
    int pairs;
    int shift;
  };
  static void Begin(const PreparedTrainingSet *p, const SearchScratch *, int g, State *s) {
    for (int m = 0; m < Many; ++m) {
      const int h = g + m < p->Groups ? g + m : p->Groups - 1;
      s->groups[m] = LaneGroups(p, static_cast<const Lane *>(nullptr)) +
                     static_cast<int64_t>(h) * p->Stride * BlockLanes;
      s->norms[m] = _mm256_loadu_si256(
          reinterpret_cast<const __m256i *>(p->GroupNorm16 + static_cast<int64_t>(h) * BlockLanes));
      s->best[m] = _mm256_set1_epi32(INT32_MAX);
      s->index[m] = _mm256_set1_epi32(INT32_MAX);
    }
    s->pairs = p->Stride / 2;
    // (shift is the caller's, set before the walk.)
  }
  [[gnu::always_inline]] static void Add(const PreparedTrainingSet *p, const SearchScratch *c,
                                         int j, State *s) {
    const int pairs = Pairs > 0 ? Pairs : s->pairs;
    const int16_t *vector = c->Code16 + static_cast<int64_t>(j) * p->Stride;
    __m256i sums[Many];
    for (int m = 0; m < Many; ++m) sums[m] = _mm256_setzero_si256();
    for (int e = 0; e < pairs; ++e) {
      int32_t x;
      std::memcpy(&x, vector + 2 * e, sizeof x);
      const __m256i v = _mm256_set1_epi32(x);
      for (int m = 0; m < Many; ++m) {
        const __m256i row = LoadLanes(s->groups[m] + 16 * e);
        sums[m] = _mm256_add_epi32(sums[m], _mm256_madd_epi16(row, v));
      }
    }
    if constexpr (Keyed) {
      // (norm - 2 x dot) x 2^Shift + index as (norm x 2^Shift + index) -
      // dot x 2^(Shift + 1): the same bits modulo 2^32, the first term once
      // per codevector.
      const uint32_t lead = (static_cast<uint32_t>(c->CodeNorm16[j]) << s->shift) +
                            static_cast<uint32_t>(c->CodeOrder[j]);
      const __m256i first = _mm256_set1_epi32(static_cast<int32_t>(lead));
      const __m128i shift = _mm_cvtsi32_si128(s->shift + 1);
      for (int m = 0; m < Many; ++m)
        s->best[m] =
            _mm256_min_epi32(s->best[m], _mm256_sub_epi32(first, _mm256_sll_epi32(sums[m], shift)));
      return;
    }
    const __m256i norm = _mm256_set1_epi32(c->CodeNorm16[j]);
    const __m256i index = _mm256_set1_epi32(c->CodeOrder[j]);
    for (int m = 0; m < Many; ++m) {
      const __m256i value = _mm256_sub_epi32(norm, _mm256_slli_epi32(sums[m], 1));
      const __m256i nearer = _mm256_cmpgt_epi32(s->best[m], value);
      const __m256i equal = _mm256_cmpeq_epi32(s->best[m], value);
      const __m256i lower = _mm256_cmpgt_epi32(s->index[m], index);
      const __m256i take = _mm256_or_si256(nearer, _mm256_and_si256(equal, lower));
      s->best[m] = _mm256_min_epi32(s->best[m], value);
      s->index[m] = _mm256_blendv_epi8(s->index[m], index, take);
    }
  }
  // Each lane's least value (the key shifted back: the index is below
  // 2^Shift).
  static __m256i Value(const State *s, int m) {
    if constexpr (Keyed) return _mm256_sra_epi32(s->best[m], _mm_cvtsi32_si128(s->shift));
    return s->best[m];
  }
  static __m256i Index(const State *s, int m) {
    if constexpr (Keyed)
      return _mm256_and_si256(s->best[m], _mm256_set1_epi32((1 << s->shift) - 1));
    return s->index[m];
  }
  static int64_t Worst(const PreparedTrainingSet *, const State *s) {
    __m256i worst = _mm256_add_epi32(Value(s, 0), s->norms[0]);
    for (int m = 1; m < Many; ++m)
      worst = _mm256_max_epi32(worst, _mm256_add_epi32(Value(s, m), s->norms[m]));
    __m128i w = _mm_max_epi32(_mm256_castsi256_si128(worst), _mm256_extracti128_si256(worst, 1));
    w = _mm_max_epi32(w, _mm_shuffle_epi32(w, _MM_SHUFFLE(1, 0, 3, 2)));
    w = _mm_max_epi32(w, _mm_shuffle_epi32(w, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(w);
  }
};

template <int Pairs, int Many, bool Keyed, class Lane>
void SearchInt16(const PreparedTrainingSet *p, const SearchScratch *c, int size, int shift,
                 int32_t *nearest, int64_t *distance) {
  using Kernel = NearestInt16<Pairs, Many, Keyed, Lane>;
  int start = 0;
  for (int g = 0; g < p->Groups; g += Many) {
    typename Kernel::State state;
    state.shift = shift;
    WalkGroups<Kernel, true>(p, c, size, g, &start, &state);
    for (int m = 0; m < Many && g + m < p->Groups; ++m) {
      alignas(32) int32_t best[BlockLanes];
      alignas(32) int32_t index[BlockLanes];
      _mm256_store_si256(reinterpret_cast<__m256i *>(best),
                         _mm256_add_epi32(Kernel::Value(&state, m), state.norms[m]));
      _mm256_store_si256(reinterpret_cast<__m256i *>(index), Kernel::Index(&state, m));
      const int64_t lane0 = static_cast<int64_t>(g + m) * BlockLanes;
      for (int k = 0; k < BlockLanes && lane0 + k < p->Count; ++k) {
        const int32_t i = p->Order[lane0 + k];
        nearest[i] = index[k];
        distance[i] = best[k];
      }
    }
  }
}

template <bool Keyed, class Lane>
void SearchFor(const PreparedTrainingSet *p, const SearchScratch *c, int size, int shift,
               int32_t *nearest, int64_t *distance) {
  // 2 x 2 and 4 x 4 blocks, the common shapes, have their lengths fixed.
  switch (p->Stride / 2) {
    case 2:
      return SearchInt16<2, 4, Keyed, Lane>(p, c, size, shift, nearest, distance);
    case 8:
      return SearchInt16<8, 2, Keyed, Lane>(p, c, size, shift, nearest, distance);
    default:
      return SearchInt16<0, 2, Keyed, Lane>(p, c, size, shift, nearest, distance);
  }
}

template <class Lane>
void NearestAvx2(const PreparedTrainingSet *p, const SearchScratch *c, int size, int32_t *nearest,
                 int64_t *distance) {
  // Packed codevectors lie in the set's range: every value |c|^2 - 2 x.c
  // = |x - c|^2 - |x|^2 is within n x steps^2 of 0.
  int shift = 0;
  while ((int64_t{1} << shift) < size) ++shift;
  const int64_t steps = (static_cast<int64_t>(p->Highest) - p->Lowest) / p->Scale;
  const int64_t largest = static_cast<int64_t>(p->Length) * steps * steps + 1;
  if (shift < 31 && largest < (int64_t{1} << (31 - shift)) - 1)
    return SearchFor<true, Lane>(p, c, size, shift, nearest, distance);
  SearchFor<false, Lane>(p, c, size, shift, nearest, distance);
}

}  // namespace

void Nearest16Avx2(const PreparedTrainingSet *p, const SearchScratch *c, int size, int32_t *nearest,
                   int64_t *distance) {
  NearestAvx2<int16_t>(p, c, size, nearest, distance);
}

void Nearest8Avx2(const PreparedTrainingSet *p, const SearchScratch *c, int size, int32_t *nearest,
                  int64_t *distance) {
  NearestAvx2<uint8_t>(p, c, size, nearest, distance);
}

// ---- Lanes lowered one codevector at a time ----

namespace {

// As OutOfReach in nearest.cpp (this source shares no inline code).
bool GroupOutOfReach(const PreparedTrainingSet *p, const LaneDistances *lanes, int g, int64_t sum) {
  const int64_t gap = sum < p->GroupLow[g]    ? p->GroupLow[g] - sum
                      : sum > p->GroupHigh[g] ? sum - p->GroupHigh[g]
                                              : 0;
  return gap * gap >= static_cast<int64_t>(p->Length) * lanes->Greatest[g];
}

// The eight lanes' squared distances to codevector t, from the norms and
// the dot products: |x|^2 + |c|^2 - 2 x.c, exact in int32 (norms below 2^29).
template <int Pairs>
[[gnu::always_inline]] inline __m256i GroupDistances(const int16_t *rows, __m256i norms,
                                                     const int16_t *vector, int32_t norm,
                                                     int pairs) {
  const int count = Pairs > 0 ? Pairs : pairs;
  __m256i dot = _mm256_setzero_si256();
  for (int e = 0; e < count; ++e) {
    int32_t x;
    std::memcpy(&x, vector + 2 * e, sizeof x);
    const __m256i row = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows + 16 * e));
    dot = _mm256_add_epi32(dot, _mm256_madd_epi16(row, _mm256_set1_epi32(x)));
  }
  return _mm256_sub_epi32(_mm256_add_epi32(norms, _mm256_set1_epi32(norm)),
                          _mm256_slli_epi32(dot, 1));
}

// Groups a codevector walks before the next codevector walks them: a tile
// stays in the first-level cache for all of them, and each codevector's
// groups out of reach come in runs, which the branches foresee.
constexpr int TileGroups = 32;

template <int Pairs>
void Gains(const PreparedTrainingSet *p, const LaneCodevectors *c, const LaneDistances *lanes,
           int from, int to, int64_t *gains) {
  const int pairs = p->Stride / 2;
  const int64_t groupSize = static_cast<int64_t>(p->Stride) * BlockLanes;
  const __m256i zero = _mm256_setzero_si256();
  for (int t = 0; t < c->Count; ++t) gains[t] = 0;
  for (int tile = from; tile < to; tile += TileGroups) {
    const int end = to - tile < TileGroups ? to : tile + TileGroups;
    for (int t = 0; t < c->Count; ++t) {
      const int16_t *vector = c->Vectors + static_cast<int64_t>(t) * p->Stride;
      __m256i sum = zero;
      for (int g = tile; g < end; ++g) {
        if (GroupOutOfReach(p, lanes, g, c->Sums[t])) continue;
        const int64_t lane = static_cast<int64_t>(g) * BlockLanes;
        const __m256i norms =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p->GroupNorm16 + lane));
        const __m256i known =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lanes->Distance + lane));
        const __m256i weight =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lanes->Weight + lane));
        const __m256i d =
            GroupDistances<Pairs>(p->Groups16 + g * groupSize, norms, vector, c->Norms[t], pairs);
        // weight x (known - d) where above 0, in 64-bit halves.
        const __m256i lower = _mm256_max_epi32(_mm256_sub_epi32(known, d), zero);
        const __m256i even = _mm256_mul_epi32(lower, weight);
        const __m256i odd =
            _mm256_mul_epi32(_mm256_srli_epi64(lower, 32), _mm256_srli_epi64(weight, 32));
        sum = _mm256_add_epi64(sum, _mm256_add_epi64(even, odd));
      }
      alignas(32) int64_t parts[4];
      _mm256_store_si256(reinterpret_cast<__m256i *>(parts), sum);
      gains[t] += parts[0] + parts[1] + parts[2] + parts[3];
    }
  }
}

template <int Pairs>
int64_t Lower(const PreparedTrainingSet *p, const LaneCodevectors *c, int index,
              LaneDistances *lanes, int from, int to, int32_t *lowered) {
  const int pairs = p->Stride / 2;
  const int64_t groupSize = static_cast<int64_t>(p->Stride) * BlockLanes;
  const int16_t *vector = c->Vectors + static_cast<int64_t>(index) * p->Stride;
  int64_t count = 0;
  for (int g = from; g < to; ++g) {
    if (GroupOutOfReach(p, lanes, g, c->Sums[index])) continue;
    const int64_t lane = static_cast<int64_t>(g) * BlockLanes;
    const __m256i norms =
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p->GroupNorm16 + lane));
    __m256i *at = reinterpret_cast<__m256i *>(lanes->Distance + lane);
    const __m256i known = _mm256_loadu_si256(at);
    const __m256i d =
        GroupDistances<Pairs>(p->Groups16 + g * groupSize, norms, vector, c->Norms[index], pairs);
    int mask = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(known, d)));
    if (mask == 0) continue;
    const __m256i least = _mm256_min_epi32(known, d);
    _mm256_storeu_si256(at, least);
    __m128i w = _mm_max_epi32(_mm256_castsi256_si128(least), _mm256_extracti128_si256(least, 1));
    w = _mm_max_epi32(w, _mm_shuffle_epi32(w, _MM_SHUFFLE(1, 0, 3, 2)));
    w = _mm_max_epi32(w, _mm_shuffle_epi32(w, _MM_SHUFFLE(2, 3, 0, 1)));
    lanes->Greatest[g] = _mm_cvtsi128_si32(w);
    for (; mask != 0; mask &= mask - 1)
      lowered[count++] = static_cast<int32_t>(lane + __builtin_ctz(static_cast<unsigned>(mask)));
  }
  return count;
}

}  // namespace

void LaneGainsAvx2(const PreparedTrainingSet *p, const LaneCodevectors *c,
                   const LaneDistances *lanes, int from, int to, int64_t *gains) {
  switch (p->Stride / 2) {
    case 2:
      return Gains<2>(p, c, lanes, from, to, gains);
    case 8:
      return Gains<8>(p, c, lanes, from, to, gains);
    default:
      return Gains<0>(p, c, lanes, from, to, gains);
  }
}

int64_t LowerLanesAvx2(const PreparedTrainingSet *p, const LaneCodevectors *c, int index,
                       LaneDistances *lanes, int from, int to, int32_t *lowered) {
  switch (p->Stride / 2) {
    case 2:
      return Lower<2>(p, c, index, lanes, from, to, lowered);
    case 8:
      return Lower<8>(p, c, index, lanes, from, to, lowered);
    default:
      return Lower<0>(p, c, index, lanes, from, to, lowered);
  }
}
