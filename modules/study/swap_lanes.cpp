// Random swap's block distances, element by element over the eight lanes.
#include "swap_lanes.h"

void SwapBlockDistances32(const VectorElement *block, const VectorElement *codevector, int n,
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

void SwapBlockDistances64(const VectorElement *block, const VectorElement *codevector, int n,
                          int64_t *distances) {
  uint64_t total[SwapLanes] = {};
  for (int e = 0; e < n; ++e) {
    const int64_t c = codevector[e];
    for (int k = 0; k < SwapLanes; ++k) {
      const uint64_t gap = static_cast<uint64_t>(block[SwapLanes * e + k] - c);
      total[k] += gap * gap;
    }
  }
  for (int k = 0; k < SwapLanes; ++k) distances[k] = static_cast<int64_t>(total[k]);
}
