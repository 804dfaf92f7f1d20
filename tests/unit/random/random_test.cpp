// Tests of the random generator: sequences from the start state, shuffles, seeding.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "random.h"

namespace {

void StartState() { setrangen2(12345, 67890); }

TEST(Random, IrandSequenceFromTheStartState) {
  StartState();
  std::vector<int> drawn;
  for (int i = 0; i < 10; ++i) drawn.push_back(irand(0, 9));
  EXPECT_EQ(drawn, (std::vector<int>{5, 4, 4, 4, 6, 2, 0, 7, 8, 4}));
}

TEST(Random, ShuffleFromTheStartState) {
  StartState();
  unsigned char bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ShuffleMemory(bytes, 10, 1);
  EXPECT_EQ(std::vector<int>(bytes, bytes + 10), (std::vector<int>{5, 0, 1, 6, 8, 3, 2, 9, 7, 4}));
}

TEST(Random, ShuffleOfOneOrNoElementDrawsNothing) {
  StartState();
  int one = 7;
  ShuffleMemory(&one, 1, sizeof one);
  ShuffleMemory(nullptr, 0, 4);
  int a, b;
  getseeds2(&a, &b);
  EXPECT_EQ(a, 12345);
  EXPECT_EQ(b, 67890);
  EXPECT_EQ(one, 7);
}

TEST(Random, RealDrawsFromTheStartState) {
  StartState();
  EXPECT_NEAR(drand(), 0.58262843, 1e-8);
  StartState();
  EXPECT_NEAR(dgauss(), -1.0153358, 1e-7);
  StartState();
  const int raw = CombTaus();
  StartState();
  EXPECT_EQ(frand(), static_cast<float>(raw) * 4.656612040410124e-10f);
}

TEST(Random, RealDrawsStayBelowOne) {
  setrangen2(0x7FFFFFFF, 0);  // I2 = 0 for good: every output is I1's
  for (int i = 0; i < 1000; ++i) {
    EXPECT_LT(drand(), 1.0);
    EXPECT_LT(frand(), 1.0f);
  }
}

TEST(Random, SeedingSetsBothWords) {
  struct Case {
    int seed;
    int first;
    int second;
  } cases[] = {
      {1, 1, 0x1FFFFFFE},
      {static_cast<int>(0x80000000u), 0, 0x1FFFFFFF},
      {-1, 0x7FFFFFFF, 0},
      {0x1FFFFFFF, 0x1FFFFFFF, 0},
  };
  for (const Case &c : cases) {
    initrandom(c.seed);
    int a, b;
    getseeds2(&a, &b);
    EXPECT_EQ(a, c.first) << c.seed;
    EXPECT_EQ(b, c.second) << c.seed;
  }
}

TEST(Random, SeedsReadBackContinueTheSequence) {
  StartState();
  for (int i = 0; i < 5; ++i) CombTaus();
  int a, b;
  getseeds2(&a, &b);
  std::vector<int> first;
  for (int i = 0; i < 5; ++i) first.push_back(CombTaus());
  setrangen2(a, b);
  std::vector<int> again;
  for (int i = 0; i < 5; ++i) again.push_back(CombTaus());
  EXPECT_EQ(first, again);
}

TEST(Random, IrandRangesAtTheirLimits) {
  StartState();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(irand(-3, -3), -3);
  for (int i = 0; i < 1000; ++i) {
    int v = irand(-2, 2);
    EXPECT_GE(v, -2);
    EXPECT_LE(v, 2);
  }
  // An empty range draws nothing and returns its low end.
  int a, b;
  getseeds2(&a, &b);
  EXPECT_EQ(irand(5, 4), 5);
  int c, d;
  getseeds2(&c, &d);
  EXPECT_EQ(a, c);
  EXPECT_EQ(b, d);
  // The widest ranges do not crash and stay inside.
  for (int i = 0; i < 100; ++i) {
    int v = irand(0, 0x7FFFFFFF);
    EXPECT_GE(v, 0);
    irand(INT32_MIN, INT32_MAX);
  }
}

// A prepared range draws what irand draws and takes the same steps, from
// one value to the widest ranges, quotients from 1 to 2^31 - 1 included.
TEST(Random, PreparedRangesDrawWhatIrandDraws) {
  const struct {
    int lo, hi;
  } ranges[] = {{-3, -3},          {5, 4},          {0, 9},          {1, 3},
                {1, 16384},        {0, 1000000},    {1, 0x3FFFFFFF}, {1, 0x40000000},
                {1, 0x7FFFFFFE},   {0, 0x7FFFFFFF}, {1, 0x7FFFFFFF}, {INT32_MIN, INT32_MAX},
                {-1000, 715827882}};
  for (const auto &r : ranges) {
    const IntRange range = PrepareIntRange(r.lo, r.hi);
    setrangen2(2024, 1224);
    std::vector<int> plain, prepared;
    for (int i = 0; i < 200000; ++i) plain.push_back(irand(r.lo, r.hi));
    int a, b, c, d;
    getseeds2(&a, &b);
    setrangen2(2024, 1224);
    for (int i = 0; i < 200000; ++i) prepared.push_back(irandIn(&range));
    getseeds2(&c, &d);
    EXPECT_EQ(prepared, plain) << r.lo << ".." << r.hi;
    EXPECT_EQ(std::make_pair(c, d), std::make_pair(a, b)) << r.lo << ".." << r.hi;
  }
}

TEST(Random, DgaussOfARawZeroIsInfinite) {
  setrangen2(0, 0);  // both words stay 0: every output is 0
  EXPECT_TRUE(std::isinf(dgauss()));
}

int budgetCalls = 0;
void CountBudgetCall() { ++budgetCalls; }

// The bound fires once, in the step that takes the last of its count, leaves
// the outputs as they are, and lets the generator go on unbounded after it.
TEST(Random, StepBudgetFiresOnceAndChangesNoOutput) {
  StartState();
  std::vector<int> unbounded;
  for (int i = 0; i < 10; ++i) unbounded.push_back(CombTaus());

  StartState();
  budgetCalls = 0;
  SetStepBudget(4, CountBudgetCall);
  std::vector<int> bounded;
  for (int i = 0; i < 10; ++i) {
    bounded.push_back(CombTaus());
    EXPECT_EQ(budgetCalls, i < 3 ? 0 : 1) << "after step " << i + 1;
  }
  EXPECT_EQ(bounded, unbounded);

  // A count of 0 removes the bound.
  budgetCalls = 0;
  SetStepBudget(1, CountBudgetCall);
  SetStepBudget(0, CountBudgetCall);
  for (int i = 0; i < 10; ++i) irand(0, 9);
  EXPECT_EQ(budgetCalls, 0);
}

}  // namespace
