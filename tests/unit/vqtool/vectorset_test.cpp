// The hash-table merge of a vector set against the plain merge: a linear
// search of every earlier vector.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "capture.h"
#include "counted_fixture.h"
#include "test_heap.h"
#include "vqtool.h"

namespace {

// Feeds the same weighted vectors to VectorSet and to a simple reference, and requires equal
// vectors, equal order of first appearance and equal summed frequencies. The reference result
// lives in Merged, where vectors and freq run in parallel: entry i of one belongs to entry i of
// the other. A second test follows a small set through its conversion to a Codebook, once with a
// total that fits in 32 bits and once with one that does not.
struct Merged {
  std::vector<std::vector<int32_t>> vectors;
  std::vector<int64_t> freq;
};

// Keeps the first occurrence of each vector, so the result is in order of first appearance; the
// test relies on that when it compares by index.
Merged PlainMerge(const std::vector<std::vector<int32_t>> &stream,
                  const std::vector<int64_t> &freq) {
  Merged merged;
  for (size_t i = 0; i < stream.size(); ++i) {
    size_t j = 0;
    while (j < merged.vectors.size() && merged.vectors[j] != stream[i]) ++j;
    if (j == merged.vectors.size()) {
      merged.vectors.push_back(stream[i]);
      // The new entry starts at 0 because the shared addition below also counts the first
      // occurrence.
      merged.freq.push_back(0);
    }
    merged.freq[j] += freq[i];
  }
  return merged;
}

class VectorSets : public CountedMemoryTest {};

// Streams long enough to regrow the arrays and the table several times, with
// few or many repeats, small and wide element ranges (negative ones too).
TEST_F(VectorSets, HashMergeMatchesThePlainMerge) {
  struct Case {
    int length;
    int32_t lowest, highest;
    int count;
  } cases[] = {{1, 0, 300, 3000},
               {3, 0, 3, 2000},
               {16, 0, 1, 2000},
               {4, -2, 2, 1500},
               {2, INT32_MIN, INT32_MAX, 1000},
               {7, 0, 255, 500}};
  std::mt19937 random(12345);
  for (const Case &c : cases) {
    std::uniform_int_distribution<int32_t> element(c.lowest, c.highest);
    // Weight 0 is included, so a vector may enter the set without adding to the total.
    std::uniform_int_distribution<int> weight(0, 5);
    std::vector<std::vector<int32_t>> stream;
    std::vector<int64_t> freq;
    for (int i = 0; i < c.count; ++i) {
      // Every third vector repeats an earlier one, so that wide ranges merge too.
      if (i % 3 == 2) {
        // The first repeat comes at i = 2, when the stream already holds two vectors, so the
        // modulus is never 0.
        stream.push_back(stream[static_cast<size_t>(random()) % stream.size()]);
      } else {
        std::vector<int32_t> v(static_cast<size_t>(c.length));
        for (int32_t &e : v) e = element(random);
        stream.push_back(v);
      }
      freq.push_back(weight(random));
    }
    Merged expected = PlainMerge(stream, freq);

    VectorSet set;
    InitializeVectorSet(&set, c.length);
    for (size_t i = 0; i < stream.size(); ++i) {
      int index = AddToVectorSet(&set, stream[i].data(), freq[i]);
      // Elements is read afresh on each pass, since adding a vector may have moved the array.
      ASSERT_EQ(stream[i], std::vector<int32_t>(set.Elements + int64_t{index} * c.length,
                                                set.Elements + int64_t{index + 1} * c.length));
    }
    // An ASSERT, because the loop below indexes expected by set.Count.
    ASSERT_EQ(set.Count, static_cast<int32_t>(expected.vectors.size())) << "length " << c.length;
    int64_t total = 0;
    for (int32_t i = 0; i < set.Count; ++i) {
      std::vector<int32_t> got(set.Elements + int64_t{i} * c.length,
                               set.Elements + int64_t{i + 1} * c.length);
      EXPECT_EQ(got, expected.vectors[static_cast<size_t>(i)]) << "vector " << i;
      EXPECT_EQ(set.Freq[i], expected.freq[static_cast<size_t>(i)]) << "vector " << i;
      total += expected.freq[static_cast<size_t>(i)];
    }
    EXPECT_EQ(VectorSetTotalFreq(&set), total);
    FreeVectorSet(&set);
  }
}

TEST_F(VectorSets, TrainingSetKeepsTheOrderAndRefusesA64BitTotal) {
  VectorSet set;
  InitializeVectorSet(&set, 2);
  const int32_t a[] = {5, 6}, b[] = {1, 2};
  (void)AddToVectorSet(&set, a, 2);
  (void)AddToVectorSet(&set, b, 1);
  (void)AddToVectorSet(&set, a, 3);
  Codebook ts;
  VectorSetToTrainingSet(&set, &ts, 2, 1, 1, 9, "m");
  ASSERT_EQ(ts.CodebookSize, 2);
  EXPECT_EQ(ts.TotalFreq, 6);
  EXPECT_EQ(ts.Book[0].Vector[0], 5);
  EXPECT_EQ(ts.Book[0].Freq, 5);
  EXPECT_EQ(ts.Book[0].VectorMean, 6);  // 5.5 rounds up
  EXPECT_EQ(ts.Book[1].Vector[1], 2);
  EXPECT_EQ(ts.Book[1].Freq, 1);
  FreeCodebook(&ts);

  (void)AddToVectorSet(&set, b, INT32_MAX);
  // The set now holds 5 + 1 + 2147483647 = 2147483653, which is 6 above INT32_MAX.
  RunResult run = RunCaptured([&] { VectorSetToTrainingSet(&set, &ts, 2, 1, 1, 9, "m"); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: The total frequency (2147483653) does not fit in 32 bits.\n");
  FreeVectorSet(&set);
}

}  // namespace
