// AVX2 block kernels and the search built on them. This source is compiled
// with -mavx2 -mfma and is entered only after Avx2Available(); it calls no
// shared inline or template code of the standard library, so nothing built
// with these instructions can be picked for the plain path.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "fastsearch.h"
#include "fastsearch_loop.h"

namespace {

// Per lane: norms[k] - 2 x (lane k . vector). Adding the vector's own norm
// gives the squared distance; the minimum can be taken before that.
inline __m256i NormMinusDots16(const int16_t *block, const int32_t *norms, const int16_t *vector,
                               int pairs) {
  __m256i a0 = _mm256_setzero_si256();
  __m256i a1 = _mm256_setzero_si256();
  int e = 0;
  for (; e + 2 <= pairs; e += 2) {
    int32_t x0, x1;
    std::memcpy(&x0, vector + 2 * e, sizeof x0);
    std::memcpy(&x1, vector + 2 * e + 2, sizeof x1);
    const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + 16 * e));
    const __m256i c1 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + 16 * e + 16));
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(c0, _mm256_set1_epi32(x0)));
    a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(c1, _mm256_set1_epi32(x1)));
  }
  if (e < pairs) {
    int32_t x0;
    std::memcpy(&x0, vector + 2 * e, sizeof x0);
    const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + 16 * e));
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(c0, _mm256_set1_epi32(x0)));
  }
  const __m256i dots = _mm256_add_epi32(a0, a1);
  const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(norms));
  return _mm256_sub_epi32(n, _mm256_slli_epi32(dots, 1));
}

inline int32_t LeastLane32(__m256i v) {
  __m128i m = _mm_min_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(m);
}

// Lanes 0-3 and 4-7 of norms[k] - 2 x (lane k . vector), exact integers.
inline void NormMinusDotsF64(const double *block, const double *norms, const double *vector,
                             int length, __m256d *low, __m256d *high) {
  __m256d a0 = _mm256_setzero_pd();
  __m256d a1 = _mm256_setzero_pd();
  for (int e = 0; e < length; ++e) {
    const __m256d x = _mm256_broadcast_sd(vector + e);
    a0 = _mm256_fmadd_pd(_mm256_loadu_pd(block + 8 * e), x, a0);
    a1 = _mm256_fmadd_pd(_mm256_loadu_pd(block + 8 * e + 4), x, a1);
  }
  const __m256d two = _mm256_set1_pd(2.0);
  *low = _mm256_fnmadd_pd(two, a0, _mm256_loadu_pd(norms));
  *high = _mm256_fnmadd_pd(two, a1, _mm256_loadu_pd(norms + 4));
}

inline double LeastLaneF64(__m256d low, __m256d high) {
  const __m256d v = _mm256_min_pd(low, high);
  __m128d m = _mm_min_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  m = _mm_min_sd(m, _mm_unpackhi_pd(m, m));
  return _mm_cvtsd_f64(m);
}

struct Avx2Int16 {
  static int64_t Min(const PreparedTrainingSet *p, int block, int i) {
    const int64_t blockSize = static_cast<int64_t>(p->Stride) * BlockLanes;
    const __m256i v = NormMinusDots16(p->Blocks16 + block * blockSize,
                                      p->BlockNorm16 + block * BlockLanes,
                                      p->Packed16 + static_cast<int64_t>(i) * p->Stride,
                                      p->Stride / 2);
    return static_cast<int64_t>(LeastLane32(v)) + p->Norm[i];
  }
  static int64_t Min2(const PreparedTrainingSet *p, int a, int b, int i) {
    const int64_t blockSize = static_cast<int64_t>(p->Stride) * BlockLanes;
    const int16_t *x = p->Packed16 + static_cast<int64_t>(i) * p->Stride;
    const __m256i va = NormMinusDots16(p->Blocks16 + a * blockSize,
                                       p->BlockNorm16 + a * BlockLanes, x, p->Stride / 2);
    const __m256i vb = NormMinusDots16(p->Blocks16 + b * blockSize,
                                       p->BlockNorm16 + b * BlockLanes, x, p->Stride / 2);
    return static_cast<int64_t>(LeastLane32(_mm256_min_epi32(va, vb))) + p->Norm[i];
  }
};

struct Avx2Float64 {
  static int64_t Min(const PreparedTrainingSet *p, int block, int i) {
    const int64_t blockSize = static_cast<int64_t>(p->Stride) * BlockLanes;
    __m256d low, high;
    NormMinusDotsF64(p->BlocksF64 + block * blockSize, p->BlockNormF64 + block * BlockLanes,
                     p->PackedF64 + static_cast<int64_t>(i) * p->Stride, p->Length, &low, &high);
    return static_cast<int64_t>(LeastLaneF64(low, high)) + p->Norm[i];
  }
  static int64_t Min2(const PreparedTrainingSet *p, int a, int b, int i) {
    const int64_t blockSize = static_cast<int64_t>(p->Stride) * BlockLanes;
    const double *x = p->PackedF64 + static_cast<int64_t>(i) * p->Stride;
    __m256d la, ha, lb, hb;
    NormMinusDotsF64(p->BlocksF64 + a * blockSize, p->BlockNormF64 + a * BlockLanes, x,
                     p->Length, &la, &ha);
    NormMinusDotsF64(p->BlocksF64 + b * blockSize, p->BlockNormF64 + b * BlockLanes, x,
                     p->Length, &lb, &hb);
    return static_cast<int64_t>(LeastLaneF64(_mm256_min_pd(la, lb), _mm256_min_pd(ha, hb))) +
           p->Norm[i];
  }
};

}  // namespace

void LaneDistances16Avx2(const int16_t *block, const int32_t *norms, const int16_t *vector,
                         int64_t norm, int pairs, int64_t *distances) {
  int32_t lanes[BlockLanes];
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes),
                      NormMinusDots16(block, norms, vector, pairs));
  for (int k = 0; k < BlockLanes; ++k) distances[k] = lanes[k] + norm;
}

void LaneDistancesF64Avx2(const double *block, const double *norms, const double *vector,
                          int64_t norm, int length, int64_t *distances) {
  __m256d low, high;
  NormMinusDotsF64(block, norms, vector, length, &low, &high);
  double lanes[BlockLanes];
  _mm256_storeu_pd(lanes, low);
  _mm256_storeu_pd(lanes + 4, high);
  for (int k = 0; k < BlockLanes; ++k) distances[k] = static_cast<int64_t>(lanes[k]) + norm;
}

bool SearchTotal16Avx2(const PreparedTrainingSet *prepared, int blocks, bool weighted,
                       int64_t *total) {
  return SearchTotal<Avx2Int16>(prepared, blocks, weighted, total);
}

bool SearchTotalF64Avx2(const PreparedTrainingSet *prepared, int blocks, bool weighted,
                        int64_t *total) {
  return SearchTotal<Avx2Float64>(prepared, blocks, weighted, total);
}
