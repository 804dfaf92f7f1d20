// Random swap's block kernels in AVX2: the eight lanes of a block side by
// side, one element at a time. This source is compiled with -mavx2 and is
// entered only where the processor has AVX2.
#include <immintrin.h>

#include "swap_lanes.h"

namespace {

inline __m256i Distances(const VectorElement *block, const VectorElement *codevector, int n) {
  __m256i total = _mm256_setzero_si256();
  for (int e = 0; e < n; ++e) {
    const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + 8 * e));
    const __m256i gap = _mm256_sub_epi32(lanes, _mm256_set1_epi32(codevector[e]));
    total = _mm256_add_epi32(total, _mm256_mullo_epi32(gap, gap));
  }
  return total;
}

}  // namespace

void SwapBlockDistancesAvx2(const VectorElement *block, const VectorElement *codevector, int n,
                            int32_t *distances) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(distances), Distances(block, codevector, n));
}

int SwapLowerBlockAvx2(const VectorElement *block, const VectorElement *codevector, int n,
                       int index, int32_t *distance, int32_t *nearest) {
  const __m256i d = Distances(block, codevector, n);
  const __m256i was = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(distance));
  const __m256i near = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(nearest));
  const __m256i t = _mm256_set1_epi32(index);
  const __m256i lower = _mm256_or_si256(
      _mm256_cmpgt_epi32(was, d),
      _mm256_and_si256(_mm256_cmpeq_epi32(was, d), _mm256_cmpgt_epi32(near, t)));
  const int changed = _mm256_movemask_ps(_mm256_castsi256_ps(lower));
  if (changed == 0) return 0;
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(distance), _mm256_blendv_epi8(was, d, lower));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(nearest), _mm256_blendv_epi8(near, t, lower));
  return changed;
}
