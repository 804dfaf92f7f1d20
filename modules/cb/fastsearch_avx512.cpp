// AVX-512 int16 kernels and the search built on them. This source is
// compiled with -mavx512f -mavx512bw (and -mavx512vnni through
// fastsearch_avx512vnni.cpp) and is entered only when the processor has
// those instructions; like the AVX2 unit it calls no shared inline or
// template code of the standard library. The tests also build it over
// SIMDe's portable versions of the same instructions
// (fastsearch_avx512_emulated.cpp), so that its lane layouts are held to
// the plain kernels on processors without AVX-512.
//
// A 512-bit register holds the same element pair of two groups side by
// side (two "twins" of eight lanes), so one multiply-add measures a
// codevector against sixteen training vectors; the groups of a span stay
// in registers for the whole walk (there are 32 of them).
#include "fastsearch_kernels.h"

#if defined(TARVEN_AVX512_EMULATED)
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>
// SIMDe 0.7.4 names its masked multiply-add with the plain one's name,
// and has no aliases for the 128-bit lane shuffle and the unsigned
// conversion.
#undef _mm512_madd_epi16
#define _mm512_madd_epi16 simde_mm512_madd_epi16
#undef _mm512_shuffle_i64x2
#define _mm512_shuffle_i64x2 simde_mm512_shuffle_i64x2
#undef _mm512_cvtepu32_ps
#define _mm512_cvtepu32_ps simde_mm512_cvtepu32_ps
#else
// g++ 12 reports the undefined operands inside its own AVX-512 intrinsics
// as uninitialised wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>

#include "fastsearch_int16.h"
#include "fastsearch_tuning.h"
#include "fastsearch_walk.h"

#ifndef TARVEN_AVX512_VNNI
#define TARVEN_AVX512_VNNI 0
#endif

// The table this build of the source defines.
#if defined(TARVEN_AVX512_EMULATED)
#if TARVEN_AVX512_VNNI
#define AVX512_TABLE Avx512VnniEmulatedKernels16
#else
#define AVX512_TABLE Avx512EmulatedKernels16
#endif
#else
#if TARVEN_AVX512_VNNI
#define AVX512_TABLE Avx512VnniKernels16
#else
#define AVX512_TABLE Avx512Kernels16
#endif
#endif

namespace {

// acc + the pairwise products of rows and x, per 32-bit lane; the adds
// wrap as the AVX2 kernel's do (every exact sum fits).
[[gnu::always_inline]] inline __m512i AddDots(__m512i acc, __m512i rows, __m512i x) {
#if TARVEN_AVX512_VNNI
  return _mm512_dpwssd_epi32(acc, rows, x);
#else
  return _mm512_add_epi32(acc, _mm512_madd_epi16(rows, x));
#endif
}

inline int32_t GreatestLane32(__m512i v) {
  const __m256i m = _mm256_max_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  __m128i q = _mm_max_epi32(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
  q = _mm_max_epi32(q, _mm_shuffle_epi32(q, _MM_SHUFFLE(1, 0, 3, 2)));
  q = _mm_max_epi32(q, _mm_shuffle_epi32(q, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(q);
}

// 256 bits from low and 256 from high, in that order.
inline __m512i Join(const void *low, const void *high) {
  const __m256i a = _mm256_loadu_si256(static_cast<const __m256i *>(low));
  const __m256i b = _mm256_loadu_si256(static_cast<const __m256i *>(high));
  return _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
}

// Group g + m of a span, or the last group where the span runs past it.
inline int SpanGroup(const PreparedTrainingSet *p, int g, int m) {
  return g + m < p->Groups ? g + m : p->Groups - 1;
}

// The lanes of two groups, h0's in the low half: each lane's best as min
// over codevectors of (codevector norm - 2 x dot), its own norm added at
// the end.
struct Twin {
  __m512i norms;
  __m512i best;

  void Begin(const PreparedTrainingSet *p, int h0, int h1) {
    norms = Join(p->GroupNorm16 + static_cast<int64_t>(h0) * BlockLanes,
                 p->GroupNorm16 + static_cast<int64_t>(h1) * BlockLanes);
    best = _mm512_set1_epi32(INT32_MAX);
  }
  [[gnu::always_inline]] void Keep(const SearchScratch *c, int j, __m512i dots) {
    const __m512i v =
        _mm512_sub_epi32(_mm512_set1_epi32(c->CodeNorm16[j]), _mm512_slli_epi32(dots, 1));
    best = _mm512_min_epi32(best, v);
  }
  [[nodiscard]] __m512i Distances() const { return _mm512_add_epi32(best, norms); }
};

template <int Twins>
int64_t WorstOfTwins(const Twin *twins) {
  __m512i worst = twins[0].Distances();
  for (int t = 1; t < Twins; ++t) worst = _mm512_max_epi32(worst, twins[t].Distances());
  return GreatestLane32(worst);
}

// Lanes of twin t are lanes 16t .. 16t + 15 of the span.
template <int Twins>
void FinishTwins(const Twin *twins, int64_t *best) {
  for (int t = 0; t < Twins; ++t) {
    int32_t stored[2 * BlockLanes];
    _mm512_storeu_si512(stored, twins[t].Distances());
    for (int k = 0; k < 2 * BlockLanes; ++k) best[2 * BlockLanes * t + k] = stored[k];
  }
}

// Vectors of exactly Pairs element pairs, Many groups (an even count) at
// once, every group's rows held in registers for the whole walk.
template <int Pairs, int Many>
struct Avx512Int16Fixed {
  static_assert(Many % 2 == 0 && Many >= 2);
  static constexpr int Span = Many;
  static constexpr int FixedPairs = Pairs;
  static constexpr int Twins = Many / 2;
  struct State {
    Twin twins[Twins];
    __m512i rows[Twins][Pairs];
  };
  static void Begin(const PreparedTrainingSet *p, const SearchScratch *, int g, State *s) {
    constexpr int64_t groupSize = 2 * Pairs * BlockLanes;
    for (int t = 0; t < Twins; ++t) {
      const int h0 = SpanGroup(p, g, 2 * t);
      const int h1 = SpanGroup(p, g, 2 * t + 1);
      s->twins[t].Begin(p, h0, h1);
      const int16_t *low = p->Groups16 + h0 * groupSize;
      const int16_t *high = p->Groups16 + h1 * groupSize;
      for (int e = 0; e < Pairs; ++e) s->rows[t][e] = Join(low + 16 * e, high + 16 * e);
    }
  }
  [[gnu::always_inline]] static void Add(const PreparedTrainingSet *, const SearchScratch *c, int j,
                                         State *s) {
    const int16_t *vector = c->Code16 + static_cast<int64_t>(j) * (2 * Pairs);
    __m512i sums[Twins][2];
    for (int t = 0; t < Twins; ++t) sums[t][0] = sums[t][1] = _mm512_setzero_si512();
    for (int e = 0; e < Pairs; ++e) {
      int32_t x;
      std::memcpy(&x, vector + 2 * e, sizeof x);
      const __m512i v = _mm512_set1_epi32(x);
      for (int t = 0; t < Twins; ++t) sums[t][e % 2] = AddDots(sums[t][e % 2], s->rows[t][e], v);
    }
    for (int t = 0; t < Twins; ++t)
      s->twins[t].Keep(c, j, _mm512_add_epi32(sums[t][0], sums[t][1]));
  }
  static int64_t Worst(const PreparedTrainingSet *, const State *s) {
    return WorstOfTwins<Twins>(s->twins);
  }
  static void Finish(const PreparedTrainingSet *, const State *s, int64_t *best) {
    FinishTwins<Twins>(s->twins, best);
  }
};

// Vectors of any length, two groups at once, read from memory: one 512-bit
// row holds two element pairs of one group (pair e in the low half, e + 1
// in the high one), the codevector's two pairs spread to match.
struct Avx512Int16Long {
  static constexpr int Span = 2;
  static constexpr int Twins = 1;
  struct State {
    Twin twins[1];
    const int16_t *group[2];
  };
  static void Begin(const PreparedTrainingSet *p, const SearchScratch *, int g, State *s) {
    const int64_t groupSize = static_cast<int64_t>(p->Stride) * BlockLanes;
    const int h0 = SpanGroup(p, g, 0);
    const int h1 = SpanGroup(p, g, 1);
    s->group[0] = p->Groups16 + h0 * groupSize;
    s->group[1] = p->Groups16 + h1 * groupSize;
    s->twins[0].Begin(p, h0, h1);
  }
  [[gnu::always_inline]] static void Add(const PreparedTrainingSet *p, const SearchScratch *c,
                                         int j, State *s) {
    const int pairs = p->Stride / 2;
    const int16_t *vector = c->Code16 + static_cast<int64_t>(j) * p->Stride;
    const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    // Two chains per group, so that the additions do not wait on each other.
    __m512i a[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    __m512i b[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    int e = 0;
    for (int k = 0; e + 2 <= pairs; e += 2, k ^= 1) {
      int64_t xy;
      std::memcpy(&xy, vector + 2 * e, sizeof xy);
      const __m512i v =
          _mm512_permutexvar_epi32(spread, _mm512_castsi128_si512(_mm_cvtsi64_si128(xy)));
      a[k] = AddDots(a[k], _mm512_loadu_si512(s->group[0] + 16 * e), v);
      b[k] = AddDots(b[k], _mm512_loadu_si512(s->group[1] + 16 * e), v);
    }
    if (e < pairs) {
      // The last pair alone, in the low halves (the high ones multiply by 0).
      int32_t x;
      std::memcpy(&x, vector + 2 * e, sizeof x);
      const __m512i zero = _mm512_setzero_si512();
      const __m512i v = _mm512_inserti64x4(zero, _mm256_set1_epi32(x), 0);
      const auto row = [&](const int16_t *group) {
        return _mm512_inserti64x4(
            zero, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(group + 16 * e)), 0);
      };
      a[0] = AddDots(a[0], row(s->group[0]), v);
      b[0] = AddDots(b[0], row(s->group[1]), v);
    }
    const __m512i first = _mm512_add_epi32(a[0], a[1]);
    const __m512i second = _mm512_add_epi32(b[0], b[1]);
    // Per group: even pairs' sums in the low half, odd ones' in the high.
    const __m512i lows = _mm512_shuffle_i64x2(first, second, 0x44);
    const __m512i highs = _mm512_shuffle_i64x2(first, second, 0xEE);
    s->twins[0].Keep(c, j, _mm512_add_epi32(lows, highs));
  }
  static int64_t Worst(const PreparedTrainingSet *, const State *s) {
    return WorstOfTwins<1>(s->twins);
  }
  static void Finish(const PreparedTrainingSet *, const State *s, int64_t *best) {
    FinishTwins<1>(s->twins, best);
  }
};

// An int16 kernel that, before measuring, tests each round's candidates
// against every lane's lower bound from sums and shape lengths,
// (s - s')^2 / n + (l - l')^2, in floats with a margin far above their
// rounding (the AVX2 kernel's bound, sixteen lanes per test).
template <class Base>
struct Avx512Int16Tested : Base {
  static constexpr int Twins = Base::Twins;
  static constexpr bool Filters = true;
  struct State : Base::State {
    __m512 sums[Twins], shapes[Twins];
  };
  static void Begin(const PreparedTrainingSet *p, const SearchScratch *c, int g, State *s) {
    Base::Begin(p, c, g, s);
    for (int t = 0; t < Twins; ++t) {
      const int64_t h0 = SpanGroup(p, g, 2 * t) * static_cast<int64_t>(BlockLanes);
      const int64_t h1 = SpanGroup(p, g, 2 * t + 1) * static_cast<int64_t>(BlockLanes);
      s->sums[t] = _mm512_castsi512_ps(Join(p->GroupSumF + h0, p->GroupSumF + h1));
      s->shapes[t] = _mm512_castsi512_ps(Join(p->GroupShapeF + h0, p->GroupShapeF + h1));
    }
  }
  // Bit t set where some lane of the groups has a bound for candidate
  // first + t below its best distance so far (raised by 2^-12 and 4);
  // t < count <= 64.
  static uint64_t Candidates(const PreparedTrainingSet *p, const SearchScratch *c, const State *s,
                             int first, int count) {
    __m512 bound[Twins];
    const __m512 raise = _mm512_set1_ps(1.0F + 0x1p-12F);
    const __m512 four = _mm512_set1_ps(4.0F);
    // Distances are not negative, so the unsigned conversion is the signed one.
    for (int t = 0; t < Twins; ++t)
      bound[t] = _mm512_fmadd_ps(_mm512_cvtepu32_ps(s->twins[t].Distances()), raise, four);
    const __m512 inverse = _mm512_set1_ps(1.0F / static_cast<float>(p->Length));
    uint64_t mask = 0;
    for (int i = 0; i < count; ++i) {
      const __m512 sum = _mm512_set1_ps(c->CodeSumF[first + i]);
      const __m512 shape = _mm512_set1_ps(c->CodeShapeF[first + i]);
      uint32_t below = 0;
      for (int t = 0; t < Twins; ++t) {
        const __m512 gap = _mm512_sub_ps(s->sums[t], sum);
        const __m512 apart = _mm512_sub_ps(s->shapes[t], shape);
        const __m512 least =
            _mm512_fmadd_ps(_mm512_mul_ps(gap, gap), inverse, _mm512_mul_ps(apart, apart));
        below |= static_cast<uint32_t>(_mm512_cmplt_ps_mask(least, bound[t]));
      }
      mask |= static_cast<uint64_t>(below != 0) << i;
    }
    return mask;
  }
};

// The spans divide SpanAlign, so that split searches meet at span starts.
constexpr bool SpansDivideAlign() {
  for (int pairs = 1; pairs <= 16; ++pairs)
    if (SpanAlign % Avx512DefaultSpan(pairs) != 0 || SpanAlign % Avx512WiderSpan(pairs) != 0 ||
        Avx512DefaultSpan(pairs) % 2 != 0 || Avx512WiderSpan(pairs) % 2 != 0)
      return false;
  return SpanAlign % Avx512Int16Long::Span == 0;
}
static_assert(SpansDivideAlign());

// The int16 entries of this level.
struct Avx512Family {
  template <int Pairs, bool Wider>
  using Fixed = Avx512Int16Fixed<Pairs, Wider ? Avx512WiderSpan(Pairs) : Avx512DefaultSpan(Pairs)>;
  using Any = Avx512Int16Long;
  template <class Kernel>
  using Tested = Avx512Int16Tested<Kernel>;
};
using Entries = Int16Entries<Avx512Family>;

}  // namespace

// The nearest search (ties by index) stays the AVX2 one.
const SearchKernels AVX512_TABLE = {
    Entries::Total, Nearest16Avx2, Entries::Lanes, nullptr, Entries::Prefer, nullptr, 2};
