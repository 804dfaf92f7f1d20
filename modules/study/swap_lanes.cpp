// Random swap's block kernels, element by element over the eight lanes.
#include "swap_lanes.h"

void SwapBlockDistances(const VectorElement *block, const VectorElement *codevector, int n,
                        int32_t *distances) {
  // Unsigned, so that the compiler may reorder freely; every value fits.
  uint32_t total[SwapLanes] = {};
  for (int e = 0; e < n; ++e) {
    const uint32_t c = static_cast<uint32_t>(codevector[e]);
    for (int k = 0; k < SwapLanes; ++k) {
      const uint32_t gap = static_cast<uint32_t>(block[SwapLanes * e + k]) - c;
      total[k] += gap * gap;
    }
  }
  for (int k = 0; k < SwapLanes; ++k) distances[k] = static_cast<int32_t>(total[k]);
}

int SwapLowerBlock(const VectorElement *block, const VectorElement *codevector, int n, int index,
                   int32_t *distance, int32_t *nearest) {
  int32_t d[SwapLanes];
  SwapBlockDistances(block, codevector, n, d);
  int changed = 0;
  for (int k = 0; k < SwapLanes; ++k) {
    if (d[k] < distance[k] || (d[k] == distance[k] && index < nearest[k])) {
      distance[k] = d[k];
      nearest[k] = index;
      changed |= 1 << k;
    }
  }
  return changed;
}
