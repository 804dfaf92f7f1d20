// The distance measures between two vectors and the error shown for a set.
#include "cb.h"

#include <cmath>
#include <cstdint>

#include "interfc.h"

namespace {

// Training vectors of the code-length measure hold bits scaled by this.
constexpr int32_t BitOne = 1000000;
constexpr double Scale = 1000000.0;

double Log2(double x) { return std::log(x) / std::log(2.0); }

// Exact sum of squared differences, abandoned once it reaches bound. A sum
// beyond the 64-bit range comes back as INT64_MAX, which no bound is above.
int64_t SquaredDistance(const VectorElement *c, const VectorElement *x, int n, int64_t bound) {
  if (n <= 0) return 0;
  int64_t sum = 0;
  int k = 0;
  do {
    const int64_t d = static_cast<int64_t>(c[k]) - static_cast<int64_t>(x[k]);
    const uint64_t magnitude = static_cast<uint64_t>(d < 0 ? -d : d);
    // |d| < 2^32, so the square fits in 64 unsigned bits.
    const uint64_t square = magnitude * magnitude;
    if (square > static_cast<uint64_t>(INT64_MAX - sum)) return INT64_MAX;
    sum += static_cast<int64_t>(square);
    if (sum >= bound) return sum;
    ++k;
  } while (k < n);
  return sum;
}

// Bits needed to code the binary training vector x with the probabilities of
// c (both scaled by a million), times a million and rounded.
int64_t CodeLength(const VectorElement *c, const VectorElement *x, int n, int64_t bound) {
  if (n <= 0) return 0;
  double sum = 0.0;
  int j = 0;
  do {
    const int32_t b = x[j];
    if (b != 0 && b != BitOne)
      Fatal("ERROR: input vector elements should be either 0 or 1000000 (was %d).\n", b);
    double cost;
    if (b == BitOne) {
      const double p = c[j] == 0 ? 0.0000005 : c[j] / Scale;
      cost = -Log2(p);
    } else {
      const double p = c[j] == BitOne ? 0.9999995 : c[j] / Scale;
      cost = -Log2(1 - p);
    }
    sum = sum + cost;
    if (!(static_cast<double>(bound) / Scale > sum)) break;
    ++j;
  } while (j < n);
  const double scaled = sum * Scale + 0.5;
  // Probabilities outside 0 ... 1 can make the sum undefined: such a
  // candidate is as far as any can be.
  if (!(scaled < 9223372036854775808.0)) return INT64_MAX;
  return static_cast<int64_t>(scaled);
}

// Counts of mismatching positions (D) and of equal non-zero ones (S).
void MatchCounts(const VectorElement *c, const VectorElement *x, int n, int64_t *d, int64_t *s) {
  *d = 0;
  *s = 0;
  for (int k = 0; k < n; ++k) {
    if (c[k] != x[k])
      ++*d;
    else if (c[k] != 0)
      ++*s;
  }
}

// Two vectors with no non-zero element and no mismatch are equal: distance 0.
int64_t ScaledQuotient(int64_t numerator, int64_t denominator) {
  if (denominator == 0) return 0;
  const double q = static_cast<double>(numerator) / static_cast<double>(denominator);
  return static_cast<int64_t>(q * Scale + 0.5);
}

}  // namespace

int64_t VectorDistance(const VectorElement *c, const VectorElement *x, int n, int64_t bound,
                       ErrorFunction code) {
  int64_t d, s;
  switch (code) {
    case MeanError:
      return SquaredDistance(c, x, n, bound);
    case SC:
      return CodeLength(c, x, n, bound);
    case Jaccard:
      MatchCounts(c, x, n, &d, &s);
      return ScaledQuotient(d, d + s);
    case Dice:
      MatchCounts(c, x, n, &d, &s);
      return ScaledQuotient(d, d + 2 * s);
    default:
      Fatal("ERROR: unsupported vector distance metric\n");
  }
}

int DistType(int code) {
  switch (code) {
    case MeanError:
    case SC:
    case Jaccard:
    case Dice:
      return code;
    default:
      Fatal("ERROR: Unknown error function %d (DistType).\n", code);
  }
}

double PrintableError(double error, const Codebook *codebook) {
  if (codebook->MaxValue == 1) return error * VectorLength(codebook);
  return error;
}
