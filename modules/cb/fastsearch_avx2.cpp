// AVX2 group kernels and the search built on them. This source is built
// for x86 processors only, with -mavx2 -mfma, and is entered only at the
// level BestKernelLevel() finds the processor runs; it calls no shared
// inline or template code of the standard library, so nothing built with
// these instructions can be picked for the plain path.
#include "fastsearch_kernels.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "fastsearch_int16.h"
#include "fastsearch_tuning.h"
#include "fastsearch_walk.h"

namespace {

// One row of a group: element pair e of all eight lanes, 16 int16 values,
// as stored or widened from the lean preparation's bytes.
inline __m256i LoadRow(const int16_t *row) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row));
}
inline __m256i LoadRow(const uint8_t *row) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row)));
}
inline const int16_t *GroupsOf(const PreparedTrainingSet *p, const int16_t *) {
  return p->Groups16;
}
inline const uint8_t *GroupsOf(const PreparedTrainingSet *p, const uint8_t *) { return p->Groups8; }
template <class Lane>
const Lane *GroupAt(const PreparedTrainingSet *p, int64_t g) {
  return GroupsOf(p, static_cast<const Lane *>(nullptr)) + g * p->Stride * BlockLanes;
}

// Per lane k: (lane k . vector), two pairs of elements per step.
template <class Lane>
inline __m256i Dots16(const Lane *group, const int16_t *vector, int pairs) {
  __m256i a0 = _mm256_setzero_si256();
  __m256i a1 = _mm256_setzero_si256();
  int e = 0;
  for (; e + 2 <= pairs; e += 2) {
    int32_t x0, x1;
    std::memcpy(&x0, vector + 2 * e, sizeof x0);
    std::memcpy(&x1, vector + 2 * e + 2, sizeof x1);
    const __m256i c0 = LoadRow(group + 16 * e);
    const __m256i c1 = LoadRow(group + 16 * e + 16);
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(c0, _mm256_set1_epi32(x0)));
    a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(c1, _mm256_set1_epi32(x1)));
  }
  if (e < pairs) {
    int32_t x0;
    std::memcpy(&x0, vector + 2 * e, sizeof x0);
    const __m256i c0 = LoadRow(group + 16 * e);
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(c0, _mm256_set1_epi32(x0)));
  }
  return _mm256_add_epi32(a0, a1);
}

inline int32_t GreatestLane32(__m256i v) {
  __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(m);
}

// Lanes 0-3 and 4-7 of (lane k . vector), exact integers; four chains so
// that the additions do not wait on each other.
inline void DotsF64(const double *group, const double *vector, int length, __m256d *low,
                    __m256d *high) {
  __m256d a0 = _mm256_setzero_pd();
  __m256d a1 = _mm256_setzero_pd();
  __m256d b0 = _mm256_setzero_pd();
  __m256d b1 = _mm256_setzero_pd();
  int e = 0;
  for (; e + 2 <= length; e += 2) {
    const __m256d x = _mm256_broadcast_sd(vector + e);
    const __m256d y = _mm256_broadcast_sd(vector + e + 1);
    a0 = _mm256_fmadd_pd(_mm256_loadu_pd(group + 8 * e), x, a0);
    a1 = _mm256_fmadd_pd(_mm256_loadu_pd(group + 8 * e + 4), x, a1);
    b0 = _mm256_fmadd_pd(_mm256_loadu_pd(group + 8 * e + 8), y, b0);
    b1 = _mm256_fmadd_pd(_mm256_loadu_pd(group + 8 * e + 12), y, b1);
  }
  if (e < length) {
    const __m256d x = _mm256_broadcast_sd(vector + e);
    a0 = _mm256_fmadd_pd(_mm256_loadu_pd(group + 8 * e), x, a0);
    a1 = _mm256_fmadd_pd(_mm256_loadu_pd(group + 8 * e + 4), x, a1);
  }
  *low = _mm256_add_pd(a0, b0);
  *high = _mm256_add_pd(a1, b1);
}

inline double GreatestLaneF64(__m256d low, __m256d high) {
  const __m256d v = _mm256_max_pd(low, high);
  __m128d m = _mm_max_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  m = _mm_max_sd(m, _mm_unpackhi_pd(m, m));
  return _mm_cvtsd_f64(m);
}

inline void StoreLanes32(__m256i values, int64_t *lanes) {
  int32_t stored[BlockLanes];
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(stored), values);
  for (int k = 0; k < BlockLanes; ++k) lanes[k] = stored[k];
}

// The int16 kernels keep each lane's best as min over codevectors of
// (codevector norm - 2 x dot); the lanes' own norms are added at the end.
struct Int16Lanes {
  static constexpr int Span = 1;
  __m256i norms;
  __m256i best;

  void Begin(const PreparedTrainingSet *p, int g) {
    norms = _mm256_loadu_si256(
        reinterpret_cast<const __m256i *>(p->GroupNorm16 + static_cast<int64_t>(g) * BlockLanes));
    best = _mm256_set1_epi32(INT32_MAX);
  }
  [[gnu::always_inline]] void Keep(const SearchScratch *c, int j, __m256i dots) {
    const __m256i v =
        _mm256_sub_epi32(_mm256_set1_epi32(c->CodeNorm16[j]), _mm256_slli_epi32(dots, 1));
    best = _mm256_min_epi32(best, v);
  }
  static int64_t Worst(const PreparedTrainingSet *, const Int16Lanes *s) {
    return GreatestLane32(_mm256_add_epi32(s->best, s->norms));
  }
  static void Finish(const PreparedTrainingSet *, const Int16Lanes *s, int64_t *best) {
    StoreLanes32(_mm256_add_epi32(s->best, s->norms), best);
  }
};

template <class Lane>
struct Avx2Int16 : Int16Lanes {
  using Element = Lane;
  struct State : Int16Lanes {
    const Lane *group;
  };
  static void Begin(const PreparedTrainingSet *p, const SearchScratch *, int g, State *s) {
    s->group = GroupAt<Lane>(p, g);
    s->Int16Lanes::Begin(p, g);
  }
  static void Add(const PreparedTrainingSet *p, const SearchScratch *c, int j, State *s) {
    s->Keep(c, j, Dots16(s->group, c->Code16 + static_cast<int64_t>(j) * p->Stride, p->Stride / 2));
  }
};

// The spans the int16 kernels take (DefaultSpan, WiderSpan) divide
// SpanAlign.
constexpr bool SpansDivideAlign() {
  for (int pairs = 1; pairs <= 16; ++pairs)
    if (SpanAlign % DefaultSpan(pairs) != 0 || SpanAlign % WiderSpan(pairs) != 0) return false;
  return true;
}
static_assert(SpansDivideAlign());

// Vectors of exactly Pairs element pairs, Many groups at once against each
// codevector: the first group held in registers, the others read from
// memory. The groups share the codevector's broadcasts and one walk, which
// spreads the walk's cost over more lanes where the vectors are short.
// Groups past the last are the last group again.
template <int Pairs, int Many, class Lane>
struct Avx2Int16Fixed {
  static constexpr int Span = Many;
  static constexpr int FixedPairs = Pairs;
  using Element = Lane;
  struct State {
    Int16Lanes lanes[Many];
    __m256i group[Pairs];
    const Lane *others[Many];
  };
  static void Begin(const PreparedTrainingSet *p, const SearchScratch *, int g, State *s) {
    for (int m = 0; m < Many; ++m) {
      const int h = g + m < p->Groups ? g + m : p->Groups - 1;
      s->others[m] = GroupAt<Lane>(p, h);
      s->lanes[m].Begin(p, h);
    }
    for (int e = 0; e < Pairs; ++e) s->group[e] = LoadRow(s->others[0] + 16 * e);
  }
  // Inlined into every walk: the walks are where its cost lies.
  [[gnu::always_inline]] static void Add(const PreparedTrainingSet *, const SearchScratch *c, int j,
                                         State *s) {
    const int16_t *vector = c->Code16 + static_cast<int64_t>(j) * (2 * Pairs);
    __m256i sums[Many][2];
    for (int m = 0; m < Many; ++m) sums[m][0] = sums[m][1] = _mm256_setzero_si256();
    for (int e = 0; e < Pairs; ++e) {
      int32_t x;
      std::memcpy(&x, vector + 2 * e, sizeof x);
      const __m256i v = _mm256_set1_epi32(x);
      sums[0][e % 2] = _mm256_add_epi32(sums[0][e % 2], _mm256_madd_epi16(s->group[e], v));
      for (int m = 1; m < Many; ++m) {
        const __m256i row = LoadRow(s->others[m] + 16 * e);
        sums[m][e % 2] = _mm256_add_epi32(sums[m][e % 2], _mm256_madd_epi16(row, v));
      }
    }
    for (int m = 0; m < Many; ++m) s->lanes[m].Keep(c, j, _mm256_add_epi32(sums[m][0], sums[m][1]));
  }
  static int64_t Worst(const PreparedTrainingSet *, const State *s) {
    __m256i worst = _mm256_add_epi32(s->lanes[0].best, s->lanes[0].norms);
    for (int m = 1; m < Many; ++m)
      worst = _mm256_max_epi32(worst, _mm256_add_epi32(s->lanes[m].best, s->lanes[m].norms));
    return GreatestLane32(worst);
  }
  static void Finish(const PreparedTrainingSet *p, const State *s, int64_t *best) {
    for (int m = 0; m < Many; ++m) Int16Lanes::Finish(p, &s->lanes[m], best + m * BlockLanes);
  }
};

constexpr bool IsBytes(const int16_t *) { return false; }
constexpr bool IsBytes(const uint8_t *) { return true; }

// The lanes' sums and shape lengths of a group of the lean bytes (pairs
// element pairs of length n, the lanes' squared norms in norms), exactly
// as the int16 preparation stores them in GroupSumF and GroupShapeF: the
// spreads n x norm - sum^2 are exact in doubles, and the division and
// root round as ShapeLength's.
inline void SumsAndShapes(const uint8_t *group, int pairs, int n, __m256i norms, __m256 *sums,
                          __m256 *shapes) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i sum = _mm256_setzero_si256();
  for (int e = 0; e < pairs; ++e)
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(LoadRow(group + 16 * e), ones));
  *sums = _mm256_cvtepi32_ps(sum);
  const __m256d length = _mm256_set1_pd(static_cast<double>(n));
  __m128 half[2];
  for (int h = 0; h < 2; ++h) {
    const __m128i s = h == 0 ? _mm256_castsi256_si128(sum) : _mm256_extracti128_si256(sum, 1);
    const __m128i q = h == 0 ? _mm256_castsi256_si128(norms) : _mm256_extracti128_si256(norms, 1);
    const __m256d sd = _mm256_cvtepi32_pd(s);
    const __m256d spread = _mm256_max_pd(_mm256_sub_pd(_mm256_mul_pd(length, _mm256_cvtepi32_pd(q)),
                                                       _mm256_mul_pd(sd, sd)),
                                         _mm256_setzero_pd());
    half[h] = _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_div_pd(spread, length)));
  }
  *shapes = _mm256_set_m128(half[1], half[0]);
}

// An int16 kernel (Avx2Int16Fixed or, for any length, Avx2Int16) that,
// before measuring, tests each round's candidates against every lane's
// lower bound from sums and shape lengths, (s - s')^2 / n + (l - l')^2, in
// floats with a margin far above their rounding. Taken for codebooks where
// a sample shows that it pays.
template <class Base>
struct Avx2Int16Tested : Base {
  static constexpr int Many = Base::Span;
  static constexpr bool Filters = true;
  struct State : Base::State {
    __m256 sums[Many], shapes[Many];
  };
  static void Begin(const PreparedTrainingSet *p, const SearchScratch *c, int g, State *s) {
    Base::Begin(p, c, g, s);
    for (int m = 0; m < Many; ++m) {
      const int h = g + m < p->Groups ? g + m : p->Groups - 1;
      if constexpr (IsBytes(static_cast<const typename Base::Element *>(nullptr))) {
        SumsAndShapes(GroupAt<uint8_t>(p, h), p->Stride / 2, p->Length, GroupLanes(s)[m].norms,
                      &s->sums[m], &s->shapes[m]);
      } else {
        s->sums[m] = _mm256_loadu_ps(p->GroupSumF + static_cast<int64_t>(h) * BlockLanes);
        s->shapes[m] = _mm256_loadu_ps(p->GroupShapeF + static_cast<int64_t>(h) * BlockLanes);
      }
    }
  }
  // Bit t set where some lane of the groups has a bound for candidate
  // first + t below its best distance so far (raised by 2^-12 and 4: the
  // bound's rounding in floats stays far below that); t < count <= 64.
  static uint64_t Candidates(const PreparedTrainingSet *p, const SearchScratch *c, const State *s,
                             int first, int count) {
    const Int16Lanes *lanes = GroupLanes(s);
    __m256 bound[Many];
    const __m256 raise = _mm256_set1_ps(1.0F + 0x1p-12F);
    const __m256 four = _mm256_set1_ps(4.0F);
    for (int m = 0; m < Many; ++m) {
      const __m256i best = _mm256_add_epi32(lanes[m].best, lanes[m].norms);
      bound[m] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(best), raise, four);
    }
    const __m256 inverse = _mm256_set1_ps(1.0F / static_cast<float>(p->Length));
    uint64_t mask = 0;
    for (int t = 0; t < count; ++t) {
      const __m256 sum = _mm256_broadcast_ss(c->CodeSumF + first + t);
      const __m256 shape = _mm256_broadcast_ss(c->CodeShapeF + first + t);
      int below = 0;
      for (int m = 0; m < Many; ++m) {
        const __m256 gap = _mm256_sub_ps(s->sums[m], sum);
        const __m256 apart = _mm256_sub_ps(s->shapes[m], shape);
        const __m256 least =
            _mm256_fmadd_ps(_mm256_mul_ps(gap, gap), inverse, _mm256_mul_ps(apart, apart));
        below |= _mm256_movemask_ps(_mm256_cmp_ps(least, bound[m], _CMP_LT_OQ));
      }
      mask |= static_cast<uint64_t>(below != 0) << t;
    }
    return mask;
  }
  // The best distances of the Many groups (the fixed-length kernels keep
  // one record per group, the one for any length is its own).
  static const Int16Lanes *GroupLanes(const State *s) {
    if constexpr (requires { s->lanes; })
      return s->lanes;
    else
      return s;
  }
};

// Float64 groups: each lane's best as min over codevectors of (codevector
// norm - 2 x dot), the lanes' own norms added at the end. The lead is lane
// 0's nearest codevector so far (the first of equal ones), kept with every
// lane's value for it.
struct Avx2Float64 {
  static constexpr int Span = 1;
  static constexpr bool Leads = true;
  struct State {
    const double *group;
    __m256d normsLow, normsHigh;
    __m256d bestLow, bestHigh;
    __m256d leadLow, leadHigh;
    double leadZero;
    int32_t lead;
  };
  static void Begin(const PreparedTrainingSet *p, const SearchScratch *, int g, State *s) {
    s->group = p->GroupsF64 + static_cast<int64_t>(g) * p->Stride * BlockLanes;
    const double *norms = p->GroupNormF64 + static_cast<int64_t>(g) * BlockLanes;
    s->normsLow = _mm256_loadu_pd(norms);
    s->normsHigh = _mm256_loadu_pd(norms + 4);
    s->bestLow = _mm256_set1_pd(9007199254740992.0);  // 2^53, above every distance
    s->bestHigh = s->bestLow;
    s->leadLow = s->leadHigh = s->bestLow;
    s->leadZero = 9007199254740992.0;
    s->lead = 0;
  }
  static void Add(const PreparedTrainingSet *p, const SearchScratch *c, int j, State *s) {
    __m256d low, high;
    DotsF64(s->group, c->CodeF64 + static_cast<int64_t>(j) * p->Stride, p->Length, &low, &high);
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d norm = _mm256_broadcast_sd(c->CodeNormF64 + j);
    const __m256d valuesLow = _mm256_fnmadd_pd(two, low, norm);
    const __m256d valuesHigh = _mm256_fnmadd_pd(two, high, norm);
    s->bestLow = _mm256_min_pd(s->bestLow, valuesLow);
    s->bestHigh = _mm256_min_pd(s->bestHigh, valuesHigh);
    const double zero = _mm256_cvtsd_f64(valuesLow);
    if (zero < s->leadZero) {
      s->leadZero = zero;
      s->lead = j;
      s->leadLow = valuesLow;
      s->leadHigh = valuesHigh;
    }
  }
  static int64_t Worst(const PreparedTrainingSet *, const State *s) {
    return static_cast<int64_t>(GreatestLaneF64(_mm256_add_pd(s->bestLow, s->normsLow),
                                                _mm256_add_pd(s->bestHigh, s->normsHigh)));
  }
  static int32_t Lead(const State *s) { return s->lead; }
  // Bit t set where values[t] < threshold, t < count (at most 64).
  static uint64_t Below(const float *values, int count, float threshold) {
    const __m256 bound = _mm256_set1_ps(threshold);
    uint64_t mask = 0;
    int t = 0;
    for (; t + 8 <= count; t += 8) {
      const __m256 v = _mm256_loadu_ps(values + t);
      const auto bits =
          static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(v, bound, _CMP_LT_OQ)));
      mask |= static_cast<uint64_t>(bits) << t;
    }
    return t < count ? mask | PlainBelow(values + t, count - t, threshold) << t : mask;
  }
  static int64_t LeadReach(const PreparedTrainingSet *, const State *s) {
    return static_cast<int64_t>(GreatestLaneF64(_mm256_add_pd(s->leadLow, s->normsLow),
                                                _mm256_add_pd(s->leadHigh, s->normsHigh)));
  }
  static void Finish(const PreparedTrainingSet *, const State *s, int64_t *best) {
    double lanes[BlockLanes];
    _mm256_storeu_pd(lanes, _mm256_add_pd(s->bestLow, s->normsLow));
    _mm256_storeu_pd(lanes + 4, _mm256_add_pd(s->bestHigh, s->normsHigh));
    for (int k = 0; k < BlockLanes; ++k) best[k] = static_cast<int64_t>(lanes[k]);
  }
};

// Popcount of u ^ v for nibbles u and v: row u indexed by v, repeated in
// both halves of a register for vpshufb.
struct NibbleTables {
  uint8_t row[16][32];
};
constexpr NibbleTables MakeNibbleTables() {
  NibbleTables tables{};
  for (int u = 0; u < 16; ++u)
    for (int v = 0; v < 32; ++v)
      tables.row[u][v] =
          static_cast<uint8_t>(__builtin_popcount(static_cast<unsigned>(u ^ (v & 15))));
  return tables;
}
alignas(32) constexpr NibbleTables nibbleTables = MakeNibbleTables();

// Two-valued data, four groups (32 lanes) at once: each lane's mask is
// held as Nibbles bytes of four bits, one register per nibble with a byte
// per lane, so that a codevector's distance to all 32 lanes is one table
// lookup per nibble (the table row of the codevector's nibble) and byte
// additions; distances of at most 32 fit a byte. Groups past the last are
// the last group again.
template <int Nibbles>
struct Avx2Bits {
  static constexpr int Span = 4;
  static constexpr bool Hamming = true;
  struct State {
    __m256i nibble[Nibbles];
    __m256i best;  // per byte; byte h x 16 + m x 4 + i is lane m x 8 + h x 4 + i
  };
  static void Begin(const PreparedTrainingSet *p, const SearchScratch *, int g, State *s) {
    // Bytes of the 32 masks transposed: register b holds byte b of every
    // lane. Within each half, the dwords' bytes are first gathered by byte
    // (dword b of the half then holds byte b of its four lanes), then the
    // 4 x 4 dwords of the four groups are transposed.
    const __m256i gather = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0,
                                            4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    __m256i r[Span];
    for (int m = 0; m < Span; ++m) {
      const int h = g + m < p->Groups ? g + m : p->Groups - 1;
      r[m] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(
                                     p->GroupsBits + static_cast<int64_t>(h) * BlockLanes)),
                                 gather);
    }
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i bytes[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                              _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
    const __m256i low = _mm256_set1_epi8(0x0F);
    for (int e = 0; e < Nibbles; ++e) {
      const __m256i b = bytes[e / 2];
      s->nibble[e] = _mm256_and_si256(e % 2 == 0 ? b : _mm256_srli_epi16(b, 4), low);
    }
    s->best = _mm256_set1_epi8(-1);
  }
  [[gnu::always_inline]] static __m256i Lookup(uint32_t code, int e, __m256i nibble) {
    const auto *row = nibbleTables.row[(code >> (4 * e)) & 15];
    return _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i *>(row)), nibble);
  }
  [[gnu::always_inline]] static void Add(const PreparedTrainingSet *, const SearchScratch *c, int j,
                                         State *s) {
    const uint32_t code = c->CodeBits[j];
    // Two chains, so that the additions do not all wait on each other.
    __m256i even = Lookup(code, 0, s->nibble[0]);
    __m256i odd = Nibbles > 1 ? Lookup(code, 1, s->nibble[1]) : _mm256_setzero_si256();
    for (int e = 2; e < Nibbles; e += 2) {
      even = _mm256_add_epi8(even, Lookup(code, e, s->nibble[e]));
      if (e + 1 < Nibbles) odd = _mm256_add_epi8(odd, Lookup(code, e + 1, s->nibble[e + 1]));
    }
    s->best = _mm256_min_epu8(s->best, _mm256_add_epi8(even, odd));
  }
  static int64_t Worst(const PreparedTrainingSet *, const State *s) {
    __m128i m = _mm_max_epu8(_mm256_castsi256_si128(s->best), _mm256_extracti128_si256(s->best, 1));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
    return _mm_cvtsi128_si32(m) & 0xFF;
  }
  static void Finish(const PreparedTrainingSet *, const State *s, int64_t *best) {
    uint8_t bytes[32];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(bytes), s->best);
    for (int h = 0; h < 2; ++h)
      for (int m = 0; m < Span; ++m)
        for (int i = 0; i < 4; ++i) best[m * BlockLanes + h * 4 + i] = bytes[h * 16 + m * 4 + i];
  }
};

}  // namespace

void LaneDistances16Avx2(const int16_t *block, const int32_t *norms, const int16_t *vector,
                         int64_t norm, int pairs, int64_t *distances) {
  int32_t lanes[BlockLanes];
  const __m256i dots = Dots16(block, vector, pairs);
  const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(norms));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes),
                      _mm256_sub_epi32(n, _mm256_slli_epi32(dots, 1)));
  for (int k = 0; k < BlockLanes; ++k) distances[k] = lanes[k] + norm;
}

void LaneDistancesF64Avx2(const double *block, const double *norms, const double *vector,
                          int64_t norm, int length, int64_t *distances) {
  __m256d low, high;
  DotsF64(block, vector, length, &low, &high);
  const __m256d two = _mm256_set1_pd(2.0);
  double lanes[BlockLanes];
  _mm256_storeu_pd(lanes, _mm256_fnmadd_pd(two, low, _mm256_loadu_pd(norms)));
  _mm256_storeu_pd(lanes + 4, _mm256_fnmadd_pd(two, high, _mm256_loadu_pd(norms + 4)));
  for (int k = 0; k < BlockLanes; ++k) distances[k] = static_cast<int64_t>(lanes[k]) + norm;
}

void PairDistancesF64Avx2(const PreparedTrainingSet *p, SearchScratch *c, int size) {
  constexpr int Block = 32;  // codevectors of a row measured at once
  const int n = p->Length;
  const int stride = PairStride(size);
  double *byElement = c->PairWork;
  for (int e = 0; e < n; ++e) {
    double *column = byElement + static_cast<int64_t>(e) * stride;
    for (int j = 0; j < size; ++j) column[j] = c->CodeF64[static_cast<int64_t>(j) * n + e];
    for (int j = size; j < stride; ++j) column[j] = 0;
  }
  double norms[MaxPairCapacity + Block];
  for (int j = 0; j < stride; ++j) norms[j] = j < size ? c->CodeNormF64[j] : 0;
  const __m256d two = _mm256_set1_pd(2.0);
  const __m256d scale = _mm256_set1_pd(1.0 - 0x1p-23);
  for (int j = 0; j < size; ++j) {
    float *out = c->Pair + static_cast<int64_t>(j) * size;
    const __m256d norm = _mm256_set1_pd(norms[j]);
    for (int first = 0; first < size; first += Block) {
      __m256d dot[Block / 4];
      for (__m256d &d : dot) d = _mm256_setzero_pd();
      for (int e = 0; e < n; ++e) {
        const double *column = byElement + static_cast<int64_t>(e) * stride;
        const __m256d a = _mm256_broadcast_sd(column + j);
        for (int q = 0; q < Block / 4; ++q)
          dot[q] = _mm256_fmadd_pd(a, _mm256_loadu_pd(column + first + 4 * q), dot[q]);
      }
      // The same roundings as the plain loop: the norms' sum, less twice
      // the dot product (all exact), then the scaled rounding to floats.
      float values[Block];
      for (int q = 0; q < Block / 4; ++q) {
        const __m256d sum = _mm256_add_pd(norm, _mm256_loadu_pd(norms + first + 4 * q));
        const __m256d distance = _mm256_fnmadd_pd(two, dot[q], sum);
        _mm_storeu_ps(values + 4 * q, _mm256_cvtpd_ps(_mm256_mul_pd(distance, scale)));
      }
      const int last = first + Block < size ? first + Block : size;
      for (int k = first; k < last; ++k) out[k] = values[k - first];  // out[j]: exactly 0
    }
  }
}

namespace {

// The int16 entries of this level, over int16 groups or the lean bytes.
template <class Lane>
struct Avx2Family {
  template <int Pairs, bool Wider>
  using Fixed = Avx2Int16Fixed<Pairs, Wider ? WiderSpan(Pairs) : DefaultSpan(Pairs), Lane>;
  using Any = Avx2Int16<Lane>;
  template <class Kernel>
  using Tested = Avx2Int16Tested<Kernel>;
};
using Entries = Int16Entries<Avx2Family<int16_t>>;
using Entries8 = Int16Entries<Avx2Family<uint8_t>>;

// The bit-mask kernel for the vector length, as a function template F of it.
template <template <class> class F, class... Args>
auto ForNibbles(const PreparedTrainingSet *p, Args... args) {
  switch ((p->Length + 3) / 4) {
    case 1:
      return F<Avx2Bits<1>>::Run(p, args...);
    case 2:
      return F<Avx2Bits<2>>::Run(p, args...);
    case 3:
      return F<Avx2Bits<3>>::Run(p, args...);
    case 4:
      return F<Avx2Bits<4>>::Run(p, args...);
    case 5:
      return F<Avx2Bits<5>>::Run(p, args...);
    case 6:
      return F<Avx2Bits<6>>::Run(p, args...);
    case 7:
      return F<Avx2Bits<7>>::Run(p, args...);
    default:
      return F<Avx2Bits<8>>::Run(p, args...);
  }
}

bool TotalBits(const PreparedTrainingSet *p, const SearchScratch *c, int size, bool weighted,
               int begin, int end, int64_t *total) {
  return ForNibbles<TotalOf>(p, c, size, weighted, begin, end, total);
}

void LanesBits(const PreparedTrainingSet *p, const SearchScratch *c, int j, int64_t *out) {
  ForNibbles<LanesOf>(p, c, j, out);
}

}  // namespace

const SearchKernels Avx2Kernels16 = {
    Entries::Total, Nearest16Avx2, Entries::Lanes, nullptr, Entries::Prefer, nullptr, 2};
const SearchKernels Avx2Kernels8 = {
    Entries8::Total, Nearest8Avx2, Entries8::Lanes, nullptr, Entries8::Prefer, nullptr, 2};
const SearchKernels Avx2KernelsF64 = {SearchTotal<Avx2Float64>,
                                      SearchNearest<LaneDistances16Avx2, LaneDistancesF64Avx2>,
                                      KernelLanes<Avx2Float64>,
                                      SearchVisits<Avx2Float64>,
                                      nullptr,
                                      PairDistancesF64Avx2,
                                      1};
const SearchKernels Avx2KernelsBits = {TotalBits,
                                       SearchNearest<LaneDistances16Avx2, LaneDistancesF64Avx2>,
                                       LanesBits,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       1};
