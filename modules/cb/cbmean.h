#pragma once
// Internal to the model and not installed.
// The model's one rounding rule for means stored as integers: an exact
// 64-bit sum, divided in extended precision (64-bit significand on x86),
// plus one half, truncated toward zero.

#include <cstdint>

// divisor must not be 0. A quotient beyond the 32-bit range (possible only
// with negative frequencies) saturates instead of overflowing the conversion.
inline int32_t RoundedMean(int64_t sum, int64_t divisor) {
  long double mean = static_cast<long double>(sum) / static_cast<long double>(divisor) + 0.5L;
  if (mean >= 2147483647.0L) return INT32_MAX;
  if (mean <= -2147483648.0L) return INT32_MIN;
  return static_cast<int32_t>(mean);
}
