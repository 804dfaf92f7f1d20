#pragma once
// Internal to the module and not installed.
// The list of the heaviest training vectors that empty partitions are
// filled with, shared by the record and the compact forms.

#include <cstdint>

// Puts vector i of weight w into candidate and weight (room for most + 1),
// kept in falling order of weight, equal weights in the order they came;
// *listed of them count, at most most, so the lightest beyond drops out.
inline void KeepHeaviest(int32_t *candidate, int64_t *weight, int *listed, int most, int i,
                         int64_t w) {
  int at = *listed;
  while (at > 0 && weight[at - 1] < w) {
    candidate[at] = candidate[at - 1];
    weight[at] = weight[at - 1];
    --at;
  }
  candidate[at] = i;
  weight[at] = w;
  if (*listed < most) ++*listed;
}
