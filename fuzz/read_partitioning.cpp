// The input is a partitioning file for a fixed training set of four vectors.
// A file that reads must give a partitioning whose lists, counts and sums
// agree with its map, and that writes and reads back to the same map. The
// input also picks a partitioning of its own (up to eight partitions, so
// some may stay empty), which must write and read back as well.
#include <cstring>
#include <string>

#include "cb.h"
#include "harness.h"

namespace {

constexpr int TrainingVectors = 4;
constexpr int Dimension = 2;

// Four two-element vectors with names a, none, c and dd and frequencies
// 1, 2, 0 and 3; the vector with frequency 0 still belongs to a partition.
void MakeTrainingSet(Codebook *ts) {
  CreateNewTrainingSet(ts, TrainingVectors, Dimension, 1, 1, 0, 255, 0, "four vectors");
  const VectorElement elements[TrainingVectors][Dimension] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
  const int32_t freqs[TrainingVectors] = {1, 2, 0, 3};
  const char *names[TrainingVectors] = {"a", nullptr, "c", "dd"};
  for (int i = 0; i < TrainingVectors; ++i) {
    CopyVector(elements[i], ts->Book[i].Vector, Dimension);
    ts->Book[i].Freq = freqs[i];
    ChangeVectorName(&ts->Book[i], names[i]);
    ts->TotalFreq += freqs[i];
  }
}

// The lists, counts, frequencies and sums rebuilt from Map alone.
void CheckConsistent(const Codebook &ts, const Partitioning &p) {
  FUZZ_CHECK(p.PartitionCount >= 1 && p.PartitionCount <= p.AllocatedSize);
  FUZZ_CHECK(p.TrainingSetSize == ts.CodebookSize);
  FUZZ_CHECK(p.Dimension == Dimension);
  for (int i = 0; i < p.TrainingSetSize; ++i)
    FUZZ_CHECK(p.Map[i] >= 0 && p.Map[i] < p.PartitionCount);
  int listed = 0;
  for (int k = 0; k < p.PartitionCount; ++k) {
    int members = 0;
    int64_t freq = 0;
    int64_t sum[Dimension] = {};
    for (int v = p.First[k]; v != -1; v = p.Next[v]) {
      FUZZ_CHECK(v >= 0 && v < p.TrainingSetSize && members < p.TrainingSetSize);
      FUZZ_CHECK(p.Map[v] == k);
      ++members;
      freq += ts.Book[v].Freq;
      for (int e = 0; e < Dimension; ++e)
        sum[e] += static_cast<int64_t>(ts.Book[v].Vector[e]) * ts.Book[v].Freq;
    }
    FUZZ_CHECK(members == p.Count[k]);
    FUZZ_CHECK(freq == p.CC[k].Freq);
    for (int e = 0; e < Dimension; ++e) FUZZ_CHECK(sum[e] == p.CC[k].Sum[e]);
    listed += members;
  }
  FUZZ_CHECK(listed == p.TrainingSetSize);
}

// The reader loses a generation method that would not keep its line end.
// Large counts only cost time in the second reading.
bool Rewritable(const Partitioning &p) {
  return std::strlen(p.GenerationMethod) <= TextLength - 1 && p.PartitionCount <= 4096;
}

// Writes p and reads it back: the same count, method and map.
void CheckReadsBack(const Codebook &ts, const Partitioning &p, const std::string &path) {
  WritePartitioning(path.c_str(), &p, &ts, 1);
  Partitioning again;
  ReadPartitioning(path.c_str(), &again, &ts);
  CheckConsistent(ts, again);
  FUZZ_CHECK(again.PartitionCount == p.PartitionCount);
  FUZZ_CHECK(std::strcmp(again.GenerationMethod, p.GenerationMethod) == 0);
  for (int i = 0; i < TrainingVectors; ++i) FUZZ_CHECK(again.Map[i] == p.Map[i]);
  FreePartitioning(&again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Initialize();
  static const std::string input = fuzz::ScratchPath("input.pa");
  static const std::string copy = fuzz::ScratchPath("copy.pa");
  fuzz::WriteScratchFile(input, data, size);

  bool rewriting = false;
  fuzz::Guarded([&] {
    Codebook ts;
    MakeTrainingSet(&ts);
    Partitioning p;
    ReadPartitioning(input.c_str(), &p, &ts);
    CheckConsistent(ts, p);
    if (Rewritable(p)) {
      rewriting = true;
      CheckReadsBack(ts, p, copy);
      rewriting = false;
    }
    FreePartitioning(&p);
    FreeCodebook(&ts);
  });
  FUZZ_CHECK(!rewriting);

  // A partitioning within the writer's limits: every vector in a partition,
  // at least one partition, a short method.
  const bool written = fuzz::Guarded([&] {
    Codebook ts;
    MakeTrainingSet(&ts);
    Partitioning p;
    const int count =
        1 + static_cast<int>(size %
                             TrainingVectors);  // the reader takes no more partitions than vectors
    CreateNewPartitioning(&p, &ts, count);
    for (int i = 0; i < TrainingVectors; ++i)
      ChangePartition(&ts, &p, size > 0 ? data[i % size] % count : 0, i);
    CheckConsistent(ts, p);
    CheckReadsBack(ts, p, copy);
    FreePartitioning(&p);
    FreeCodebook(&ts);
  });
  FUZZ_CHECK(written);
  return 0;
}
