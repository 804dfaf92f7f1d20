// The Tausworthe generator, its seeding and the draws built on it.
#include "random.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <unistd.h>

static uint32_t I1 = 12345;
static uint32_t I2 = 67890;

// Steps left before the budget is spent. Unbounded, it starts from the
// largest value, which no run counts down to zero; the step then costs one
// decrement and a branch that is never taken.
static uint64_t StepsLeft = UINT64_MAX;
static void (*BudgetSpent)() = nullptr;

namespace {

constexpr uint32_t Mask31 = 0x7FFFFFFF;
constexpr uint32_t Mask29 = 0x1FFFFFFF;

[[gnu::noinline, gnu::cold]] void SpendBudget() {
  StepsLeft = UINT64_MAX;
  if (BudgetSpent != nullptr) BudgetSpent();
}

uint32_t Step() {
  if (--StepsLeft == 0) [[unlikely]]
    SpendBudget();
  uint32_t t = ((I1 << 13) ^ I1) & Mask31;
  I1 = ((I1 << 12) ^ (t >> 19)) & Mask31;
  t = ((I2 << 2) ^ I2) & Mask29;
  I2 = ((I2 << 17) ^ (t >> 12)) & Mask29;
  return I1 ^ (I2 << 2);
}

double DoubleScale() {
  const uint64_t bits = 0x3DFFFFFFFFFDB73DULL;
  double scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return scale;
}

float FloatScale() {
  const uint32_t bits = 0x2FFFFFFD;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return scale;
}

}  // namespace

int CombTaus() { return static_cast<int>(Step()); }

int irand(int lo, int hi) {
  if (hi < lo) return lo;
  // hi - lo + 1 is at most 2^32; formed in 64 bits it cannot wrap, and a range
  // wider than 0x7FFFFFFF values gives a quotient of 0, handled as 1.
  uint64_t n = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
  uint64_t q = Mask31 / n;
  if (q == 0) q = 1;
  uint64_t k;
  do {
    k = Step() / q;
  } while (k >= n);
  return static_cast<int>(static_cast<int64_t>(lo) + static_cast<int64_t>(k));
}

IntRange PrepareIntRange(int lo, int hi) {
  IntRange range;
  range.Low = lo;
  if (hi < lo) return range;
  range.Count = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
  range.Quotient = Mask31 / range.Count;
  if (range.Quotient == 0) range.Quotient = 1;
  range.Inverse = 1.0 / static_cast<double>(range.Quotient);
  return range;
}

int irandIn(const IntRange *range) {
  if (range->Count == 0) return range->Low;
  const uint64_t n = range->Count;
  const auto q = static_cast<int64_t>(range->Quotient);
  uint64_t k;
  do {
    // step / q through the inverse: below 2^31, the rounded product is
    // within 2^-21 of the quotient, so its floor is off by at most one,
    // which the remainder shows.
    const auto step = static_cast<int64_t>(Step());
    auto guess = static_cast<int64_t>(static_cast<double>(step) * range->Inverse);
    const int64_t remainder = step - guess * q;
    if (remainder < 0)
      --guess;
    else if (remainder >= q)
      ++guess;
    k = static_cast<uint64_t>(guess);
  } while (k >= n);
  return static_cast<int>(static_cast<int64_t>(range->Low) + static_cast<int64_t>(k));
}

double drand() { return Step() * DoubleScale(); }

float frand() { return static_cast<float>(Step()) * FloatScale(); }

double dgauss() {
  double u1 = Step() * DoubleScale();
  double a = std::sqrt(-2.0 * std::log(u1));
  double u2 = Step() * DoubleScale();
  return a * std::cos(u2 * 6.283185307);
}

void initrandom(int seed) {
  uint32_t s = static_cast<uint32_t>(seed);
  if (seed == 0)
    s = static_cast<uint32_t>(std::time(nullptr)) ^ (static_cast<uint32_t>(getpid()) << 2);
  I1 = s & Mask31;
  I2 = ~s & Mask29;
}

void setrangen2(int first, int second) {
  I1 = static_cast<uint32_t>(first) & Mask31;
  I2 = static_cast<uint32_t>(second) & Mask29;
}

void getseeds2(int *first, int *second) {
  *first = static_cast<int>(I1);
  *second = static_cast<int>(I2);
}

void SetStepBudget(unsigned long long count, void (*spent)()) {
  StepsLeft = count == 0 ? UINT64_MAX : count;
  BudgetSpent = count == 0 ? nullptr : spent;
}

void ShuffleMemory(void *base, int count, int size) {
  auto *bytes = static_cast<unsigned char *>(base);
  for (int i = 0; i + 1 < count; ++i) {
    int j = irand(i, count - 1);
    unsigned char *a = bytes + static_cast<int64_t>(i) * size;
    unsigned char *b = bytes + static_cast<int64_t>(j) * size;
    for (int byte = 0; byte < size; ++byte) {
      unsigned char kept = a[byte];
      a[byte] = b[byte];
      b[byte] = kept;
    }
  }
}
