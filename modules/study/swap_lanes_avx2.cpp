// Random swap's block distances in AVX2: the eight lanes of a block side by
// side, one element at a time. This source is compiled with -mavx2 and is
// entered only where the processor has AVX2.
#include <immintrin.h>

#include "swap_lanes.h"

void SwapBlockDistances32Avx2(const VectorElement *block, const VectorElement *codevector, int n,
                              int32_t *distances) {
  __m256i total = _mm256_setzero_si256();
  for (int e = 0; e < n; ++e) {
    const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + 8 * e));
    const __m256i gap = _mm256_sub_epi32(lanes, _mm256_set1_epi32(codevector[e]));
    total = _mm256_add_epi32(total, _mm256_mullo_epi32(gap, gap));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(distances), total);
}
