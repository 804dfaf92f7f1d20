#pragma once
// Small training sets, codebooks and partitionings for the model's tests,
// and a full recount of a partitioning against its training set. Records are
// made through the module, so their blocks are counted; the fixture's
// ResetMemory releases whatever a test leaves behind.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cb.h"
#include "counted_fixture.h"
#include "test_heap.h"

using Elements = std::vector<int32_t>;

struct TrainingVector {
  Elements elements;
  int32_t freq = 1;
  const char *name = nullptr;
};

// A training set of the given vectors (all of one length, blockSizeX x 1)
// with TotalFreq their frequency sum.
inline Codebook MakeTrainingSet(const std::vector<TrainingVector> &vectors, int maxValue = 255) {
  const int length = vectors.empty() ? 1 : static_cast<int>(vectors[0].elements.size());
  Codebook ts;
  CreateNewTrainingSet(&ts, static_cast<int>(vectors.size()), length, 1, 1, 0, maxValue, 0, "");
  for (size_t i = 0; i < vectors.size(); ++i) {
    BookNode &node = ts.Book[i];
    for (int e = 0; e < length; ++e) node.Vector[e] = vectors[i].elements[e];
    node.Freq = vectors[i].freq;
    if (vectors[i].name != nullptr) ChangeVectorName(&node, vectors[i].name);
    ts.TotalFreq += vectors[i].freq;
  }
  return ts;
}

// A codebook shaped like the training set, holding the given codevectors.
inline Codebook MakeCodebook(const Codebook &ts, const std::vector<Elements> &vectors) {
  Codebook cb;
  CreateNewCodebook(&cb, static_cast<int>(vectors.size()), &ts);
  for (size_t i = 0; i < vectors.size(); ++i) {
    for (int e = 0; e < VectorLength(&ts); ++e) cb.Book[i].Vector[e] = vectors[i][e];
  }
  return cb;
}

inline Elements VectorOf(const BookNode &node, int length) {
  return Elements(node.Vector, node.Vector + length);
}

// A partitioning of count partitions with training vector i in map[i].
inline Partitioning MakePartitioning(const Codebook &ts, int count, const std::vector<int> &map) {
  Partitioning p;
  CreateNewPartitioning(&p, &ts, count);
  for (size_t i = 0; i < map.size(); ++i) ChangePartition(&ts, &p, map[i], static_cast<int>(i));
  return p;
}

// The members of partition k in list order.
inline std::vector<int> Members(const Partitioning &p, int k) {
  std::vector<int> members;
  for (int v = p.First[k]; v != -1 && members.size() <= static_cast<size_t>(p.TrainingSetSize);
       v = p.Next[v])
    members.push_back(v);
  return members;
}

inline std::vector<int> MapOf(const Partitioning &p) {
  return std::vector<int>(p.Map, p.Map + p.TrainingSetSize);
}

// Recounts every partition from the training set: lists agree with Map, and
// sums, frequencies and counts equal their members'; spare entries are empty.
inline void ExpectConsistent(const Codebook &ts, const Partitioning &p) {
  ASSERT_EQ(p.TrainingSetSize, ts.CodebookSize);
  std::vector<int> seen(ts.CodebookSize, 0);
  for (int k = 0; k < p.AllocatedSize; ++k) {
    std::vector<int64_t> sum(p.Dimension, 0);
    int64_t freq = 0;
    int count = 0;
    for (int v : Members(p, k)) {
      EXPECT_LT(k, p.PartitionCount) << "member in spare entry " << k;
      EXPECT_EQ(p.Map[v], k) << "vector " << v;
      ++seen[v];
      for (int e = 0; e < p.Dimension; ++e)
        sum[e] += static_cast<int64_t>(ts.Book[v].Vector[e]) * ts.Book[v].Freq;
      freq += ts.Book[v].Freq;
      ++count;
    }
    EXPECT_EQ(std::vector<int64_t>(p.CC[k].Sum, p.CC[k].Sum + p.Dimension), sum)
        << "partition " << k;
    EXPECT_EQ(p.CC[k].Freq, freq) << "partition " << k;
    EXPECT_EQ(p.Count[k], count) << "partition " << k;
  }
  for (int v = 0; v < ts.CodebookSize; ++v) {
    EXPECT_EQ(seen[v], p.Map[v] >= 0 ? 1 : 0) << "vector " << v;
    if (p.Map[v] < 0) {
      EXPECT_EQ(p.Next[v], -1) << "vector " << v;
    }
  }
}

// Every test starts and ends with balanced counters and an empty test heap.
class ModelTest : public CountedMemoryTest {};
