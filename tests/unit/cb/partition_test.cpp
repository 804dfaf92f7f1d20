// Tests of the partitionings: creating, moving vectors, centroids, joining.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "cb.h"
#include "memctrl.h"
#include "model_records.h"

namespace {

using Sums = std::vector<int64_t>;

// Copies out the Dimension entries of partition k's sum, each a total of vector elements
// multiplied by the vectors' frequencies, so that whole sums can be compared at once.
Sums SumOf(const Partitioning &p, int k) { return Sums(p.CC[k].Sum, p.CC[k].Sum + p.Dimension); }

// Takes its argument by value, so the caller's list keeps its order. It serves tests where
// membership matters but the order of the linked list does not.
std::vector<int> Sorted(std::vector<int> values) {
  std::sort(values.begin(), values.end());
  return values;
}

class PartitionTest : public ModelTest {
 protected:
  // Vectors (1, 2) f1, (3, 4) f2, (5, 6) f1.
  Codebook ThreeVectors() {
    // All three together have frequency 4 and the weighted sum (1 + 3*2 + 5, 2 + 4*2 + 6) = (12,
    // 16), the totals that the tests below expect of a partition holding everything.
    Codebook ts = MakeTrainingSet({{{1, 2}, 1}, {{3, 4}, 2}, {{5, 6}, 1}});
    std::strcpy(ts.GenerationMethod, "by hand");
    return ts;
  }
};

TEST_F(PartitionTest, CreatePutsEveryVectorIntoPartitionZero) {
  const Codebook ts = ThreeVectors();
  Partitioning p;
  CreateNewPartitioning(&p, &ts, 2);
  EXPECT_STREQ(p.VersionString, "VQ PARTITIONING 2.0");
  EXPECT_STREQ(p.GenerationMethod, "by hand");
  EXPECT_EQ(p.PartitionCount, 2);
  EXPECT_EQ(p.AllocatedSize, 2);
  EXPECT_EQ(p.TrainingSetSize, 3);
  EXPECT_EQ(p.Dimension, 2);
  EXPECT_EQ(MapOf(p), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(Members(p, 0), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(SumOf(p, 0), (Sums{12, 16}));
  EXPECT_EQ(p.CC[0].Freq, 4);
  EXPECT_EQ(p.Count[0], 3);
  // -1 ends a list, so a First entry of -1 means that the partition has no members.
  EXPECT_EQ(p.First[1], -1);
  ExpectConsistent(ts, p);
}

// Outside the model's use, but they must stay within the arrays.
TEST_F(PartitionTest, DegenerateShapesStayInBounds) {
  const Codebook none = MakeTrainingSet({});
  Partitioning empty;
  // With no vectors there is no vector 0 to start the list of partition 0, so First[0] has to be
  // -1 although the partition is in use.
  CreateNewPartitioning(&empty, &none, 2);
  EXPECT_EQ(empty.First[0], -1);
  ExpectConsistent(none, empty);

  const Codebook ts = ThreeVectors();
  Partitioning noPartition;
  // With no partitions the vectors cannot go to partition 0, so their Map entries hold -1, the
  // mark of a vector that belongs nowhere.
  CreateNewPartitioning(&noPartition, &ts, 0);
  EXPECT_EQ(MapOf(noPartition), (std::vector<int>{-1, -1, -1}));
  ExpectConsistent(ts, noPartition);
}

TEST_F(PartitionTest, ChangePartitionMovesOneVector) {
  const Codebook ts = ThreeVectors();
  Partitioning p;
  CreateNewPartitioning(&p, &ts, 2);

  // The arguments are the new partition and then the vector. Vector 1 takes 2 * (3, 4) = (6, 8)
  // with it and leaves (1, 2) + (5, 6) = (6, 8), so both sums being equal is a coincidence of the
  // data.
  ChangePartition(&ts, &p, 1, 1);
  EXPECT_EQ(Members(p, 0), (std::vector<int>{0, 2}));
  EXPECT_EQ(SumOf(p, 0), (Sums{6, 8}));
  EXPECT_EQ(p.CC[0].Freq, 2);
  EXPECT_EQ(Members(p, 1), (std::vector<int>{1}));
  EXPECT_EQ(SumOf(p, 1), (Sums{6, 8}));
  EXPECT_EQ(p.CC[1].Freq, 2);
  EXPECT_EQ(p.Count[1], 1);
  ExpectConsistent(ts, p);

  // A moved vector enters at the head of its new list, hence the order 1, 0, 2 and not the
  // original one. Partition 1 loses its only member and gets the empty mark back.
  ChangePartition(&ts, &p, 0, 1);
  EXPECT_EQ(Members(p, 0), (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(SumOf(p, 0), (Sums{12, 16}));
  EXPECT_EQ(p.First[1], -1);
  ExpectConsistent(ts, p);

  // Into its own partition: to the head of the list, sums unchanged.
  ChangePartition(&ts, &p, 0, 2);
  EXPECT_EQ(Members(p, 0), (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(SumOf(p, 0), (Sums{12, 16}));

  // Partition -1 takes the vector out without putting it anywhere: Map and Next both become -1,
  // and the list closes over the gap.
  ChangePartition(&ts, &p, -1, 1);
  EXPECT_EQ(p.Map[1], -1);
  EXPECT_EQ(p.Next[1], -1);
  EXPECT_EQ(Members(p, 0), (std::vector<int>{2, 0}));
  ExpectConsistent(ts, p);
}

// Half the divisor is added before an integer division that truncates towards zero: 7 / 2 gives (7
// + 1) / 2 = 4 and -5 / 2 gives (-5 + 1) / 2 = -2. The mean is rounded the same way from the
// already rounded centroid: (-3, 1) gives (-2 + 1) / 2 = 0, while the raw sums -7 and 1 over 4
// would give (-6 + 2) / 4 = -1.
TEST_F(PartitionTest, CentroidRoundsAsTheMeans) {
  struct Case {
    const char *label;
    Sums sum;
    int32_t freq;
    Elements centroid;
    int32_t mean;
  } cases[] = {
      {"halves round up", {7, -5}, 2, {4, -2}, 1},
      {"negative quotients truncate after the half", {-13, 5}, 5, {-2, 1}, 0},
      {"minus three and a half", {-7, 1}, 2, {-3, 1}, 0},
      // A 57-bit sum that a double would round to just below the half.
      {"sum beyond 53 bits", {144115191297076944, 0}, 2147483296, {67108877, 0}, 33554439},
  };
  const Codebook ts = MakeTrainingSet({{{0, 0}, 1}});
  Partitioning p;
  CreateNewPartitioning(&p, &ts, 1);
  BookNode node = CreateEmptyNode(2);
  // The name is set once, before the loop, and must outlast each call: PartitionCentroid fills in
  // the vector, mean and frequency of a node but leaves its name alone.
  ChangeVectorName(&node, "kept");
  for (const Case &row : cases) {
    // Sums and frequency are written straight into the record, which gives values no small
    // training set could produce. They no longer match the members, so ExpectConsistent would fail
    // here.
    p.CC[0].Sum[0] = row.sum[0];
    p.CC[0].Sum[1] = row.sum[1];
    p.CC[0].Freq = row.freq;
    PartitionCentroid(&p, 0, &node);
    EXPECT_EQ(VectorOf(node, 2), row.centroid) << row.label;
    EXPECT_EQ(node.VectorMean, row.mean) << row.label;
    EXPECT_EQ(node.Freq, row.freq) << row.label;
    EXPECT_STREQ(node.Name, "kept") << row.label;
  }
}

TEST_F(PartitionTest, CentroidOfAnEmptyPartitionIsFatal) {
  const Codebook ts = ThreeVectors();
  Partitioning p;
  CreateNewPartitioning(&p, &ts, 2);
  BookNode node = CreateEmptyNode(2);
  // Partition 1 has received no vector, so its frequency, the divisor of the centroid, is 0.
  // Callers must skip empty partitions, because the call ends the process.
  const RunResult run = RunCaptured([&] { PartitionCentroid(&p, 1, &node); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: PartitionCentroid Pindex=1 CCFreq=0\n");
}

// The members of p2 move into p1, and the last partition then takes the freed index p2 so that the
// indices in use stay without gaps. For p1=1 and p2=3 of five, partition 1 becomes {1, 3, 6, 8}
// and {4, 9} moves from index 4 to 3. If p1 is itself the last, the merged partition ends up at
// p2.
TEST_F(PartitionTest, JoinKeepsIndicesDense) {
  struct Case {
    const char *label;
    int p1, p2;
    int count;
    std::vector<std::vector<int>> members;  // sorted, per partition in use
  } cases[] = {
      {"middle into lower", 1, 3, 4, {{0, 5}, {1, 3, 6, 8}, {2, 7}, {4, 9}}},
      {"last partition merged", 1, 4, 4, {{0, 5}, {1, 4, 6, 9}, {2, 7}, {3, 8}}},
      {"merged into the last", 4, 2, 4, {{0, 5}, {1, 6}, {2, 4, 7, 9}, {3, 8}}},
      {"empty target", 0, 1, 4, {{0, 1, 5, 6}, {4, 9}, {2, 7}, {3, 8}}},
      {"a partition with itself", 2, 2, 5, {{0, 5}, {1, 6}, {2, 7}, {3, 8}, {4, 9}}},
  };
  std::vector<TrainingVector> vectors;
  // Frequencies and elements differ between the vectors, so a sum or frequency left behind in the
  // wrong partition shows up in ExpectConsistent.
  for (int v = 0; v < 10; ++v) vectors.push_back({{v, 10 * v}, v + 1});
  const Codebook ts = MakeTrainingSet(vectors);
  for (const Case &row : cases) {
    std::vector<int> map;
    // Vector v starts in partition v % 5, which gives five pairs: {0, 5}, {1, 6}, {2, 7}, {3, 8}
    // and {4, 9}.
    for (int v = 0; v < 10; ++v) map.push_back(v % 5);
    Partitioning p = MakePartitioning(ts, 5, map);
    // Vectors 0 and 5 go to partition 1, which therefore holds {0, 1, 5, 6} when it is joined into
    // the empty partition 0.
    if (row.p1 == 0) {  // empty partition 0 first
      ChangePartition(&ts, &p, 1, 0);
      ChangePartition(&ts, &p, 1, 5);
    }
    JoinPartitions(&ts, &p, row.p1, row.p2);
    EXPECT_EQ(p.PartitionCount, row.count) << row.label;
    for (int k = 0; k < row.count; ++k)
      EXPECT_EQ(Sorted(Members(p, k)), row.members[k]) << row.label << ", partition " << k;
    ExpectConsistent(ts, p);
    FreePartitioning(&p);
  }
}

TEST_F(PartitionTest, IncreaseNumberOfPartitionsGrowsOnlyWhenNeeded) {
  const Codebook ts = ThreeVectors();
  Partitioning p = MakePartitioning(ts, 2, {0, 1, 1});
  // Growing has to keep the lists and sums of the old partitions and give the new ones empty
  // lists. Partition 1 still has 2 * (3, 4) + (5, 6) = (11, 14) afterwards.
  IncreaseNumberOfPartitions(&p, 5);
  EXPECT_EQ(p.PartitionCount, 5);
  EXPECT_EQ(p.AllocatedSize, 5);
  EXPECT_EQ(Members(p, 1), (std::vector<int>{2, 1}));
  EXPECT_EQ(SumOf(p, 1), (Sums{11, 14}));
  for (int k = 2; k < 5; ++k) EXPECT_EQ(p.First[k], -1);
  ExpectConsistent(ts, p);

  // The address is kept to show that the second call, asking for 3 where 5 are allocated, only
  // lowers PartitionCount and does not reallocate the array.
  int32_t *const first = p.First;
  IncreaseNumberOfPartitions(&p, 3);
  EXPECT_EQ(p.PartitionCount, 3);
  EXPECT_EQ(p.AllocatedSize, 5);
  EXPECT_EQ(p.First, first);
  ExpectConsistent(ts, p);
}

TEST_F(PartitionTest, FreeReleasesEveryBlockOfGrownRecords) {
  const Codebook ts = ThreeVectors();
  // The difference of the two counters is the number of blocks still held. It is taken before the
  // partitioning exists, so it must be back at this value once FreePartitioning has run, including
  // the blocks added by growing to 7.
  const uint32_t allocated = _nallocated - _ndeallocated;
  Partitioning p;
  CreateNewPartitioning(&p, &ts, 2);
  IncreaseNumberOfPartitions(&p, 7);
  PutAllInOwnPartition(&ts, &p);
  FreePartitioning(&p);
  EXPECT_EQ(_nallocated - _ndeallocated, allocated);
}

TEST_F(PartitionTest, PutAllInOwnPartition) {
  const Codebook ts = ThreeVectors();
  Partitioning p;
  CreateNewPartitioning(&p, &ts, 1);
  // One partition is too few for three vectors, so the call must enlarge the partitioning itself
  // before vector i can go to partition i.
  PutAllInOwnPartition(&ts, &p);
  EXPECT_EQ(p.PartitionCount, 3);
  EXPECT_EQ(MapOf(p), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(SumOf(p, 1), (Sums{6, 8}));
  ExpectConsistent(ts, p);

  // From more partitions than vectors: the partitions dropped from use were
  // not empty, and must be afterwards.
  Partitioning wide = MakePartitioning(ts, 6, {4, 5, 5});
  PutAllInOwnPartition(&ts, &wide);
  EXPECT_EQ(wide.PartitionCount, 3);
  EXPECT_EQ(wide.AllocatedSize, 6);
  ExpectConsistent(ts, wide);
}

// One run of FillEmptyPartitions: the starting vectors, codevectors and map, and what map,
// codevectors and frequencies must be afterwards. An expected frequency of 9 means that the
// codebook node was not written.
struct FillCase {
  const char *label;
  std::vector<TrainingVector> vectors;
  std::vector<Elements> codevectors;
  std::vector<int> map;
  std::vector<int> expectedMap;
  std::vector<Elements> expectedCodevectors;
  std::vector<int32_t> expectedFreqs;
};

// Each empty partition gets the vector with the largest squared distance to its codevector times
// its frequency. In the first case the costs are 0, 4, 1 and 2 * 1 = 2, so vector 1 moves to
// partition 2. The partition it leaves gets a new centroid, or just frequency 0 and its old
// codevector if nothing remains. In the last case the cost 5 * 9 = 45 beats 25, although -5 lies
// further away than 3.
TEST_F(PartitionTest, FillEmptyPartitionsTakesTheCostliestVectors) {
  const FillCase cases[] = {
      {"largest distortion times frequency",
       {{{0}, 1}, {{2}, 1}, {{10}, 1}, {{12}, 2}},
       {{0}, {11}, {99}},
       {0, 0, 1, 1},
       {0, 2, 1, 1},
       {{0}, {11}, {2}},
       {1, 9, 1}},
      {"ties go to the smaller index",
       {{{0}, 1}, {{3}, 1}, {{-3}, 1}},
       {{0}, {50}},
       {0, 0, 0},
       {0, 1, 0},
       {{-1}, {3}},
       {2, 1}},
      {"a partition left empty by its only member stays empty",
       {{{0}, 1}, {{40}, 1}, {{0}, 1}},
       {{0}, {100}, {77}},
       {0, 1, 0},
       {0, 2, 0},
       {{0}, {100}, {40}},
       {9, 0, 1}},
      {"fewer vectors than empty partitions",
       {{{6}, 1}},
       {{0}, {8}, {9}},
       {0},
       {1},
       {{0}, {6}, {9}},
       {0, 1, 9}},
      {"frequency weights the distortion",
       {{{0}, 1}, {{3}, 5}, {{-5}, 1}},
       {{0}, {50}},
       {0, 0, 0},
       {0, 1, 0},
       {{-2}, {3}},
       {2, 5}},
  };
  for (const FillCase &row : cases) {
    const Codebook ts = MakeTrainingSet(row.vectors);
    Codebook cb = MakeCodebook(ts, row.codevectors);
    const int count = static_cast<int>(row.codevectors.size());
    Partitioning p = MakePartitioning(ts, count, row.map);
    for (int k = 0; k < count; ++k) cb.Book[k].Freq = 9;  // shows which ones are set
    FillEmptyPartitions(&ts, &cb, &p);
    EXPECT_EQ(MapOf(p), row.expectedMap) << row.label;
    for (int k = 0; k < count; ++k) {
      EXPECT_EQ(VectorOf(cb.Book[k], 1), row.expectedCodevectors[k]) << row.label << " " << k;
      EXPECT_EQ(cb.Book[k].Freq, row.expectedFreqs[k]) << row.label << " " << k;
    }
    ExpectConsistent(ts, p);
  }
}

TEST_F(PartitionTest, FillEmptyPartitionsCopiesTheWholeNode) {
  Codebook ts = MakeTrainingSet({{{0, 0}, 1, "near"}, {{4, 6}, 3, "far"}});
  // Gives the training vectors their means, so that the copied node can be checked for (4 + 6) / 2
  // = 5.
  CalculateVectorMeans(&ts);
  Codebook cb = MakeCodebook(ts, {{0, 0}, {9, 9}});
  ChangeVectorName(&cb.Book[1], "old");
  Partitioning p = MakePartitioning(ts, 2, {0, 0});
  // Vector 1 costs 3 * (16 + 36) = 156 and vector 0 costs nothing, so "far" fills partition 1 and
  // replaces the name "old".
  FillEmptyPartitions(&ts, &cb, &p);
  EXPECT_EQ(VectorOf(cb.Book[1], 2), (Elements{4, 6}));
  EXPECT_EQ(cb.Book[1].Freq, 3);
  EXPECT_EQ(cb.Book[1].VectorMean, 5);
  EXPECT_STREQ(cb.Book[1].Name, "far");
  EXPECT_STREQ(cb.Book[0].Name, nullptr);
}

TEST_F(PartitionTest, FillEmptyPartitionsWithoutEmptyOnesDoesNothing) {
  const Codebook ts = ThreeVectors();
  Codebook cb = MakeCodebook(ts, {{0, 0}, {9, 9}});
  Partitioning p = MakePartitioning(ts, 2, {0, 1, 1});
  // The running total of allocations is compared, not the blocks held, so even a temporary block
  // that was freed again would fail the test.
  const uint32_t allocations = _nallocated;
  FillEmptyPartitions(&ts, &cb, &p);
  EXPECT_EQ(_nallocated, allocations);
  EXPECT_EQ(MapOf(p), (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(VectorOf(cb.Book[1], 2), (Elements{9, 9}));
}

TEST_F(PartitionTest, CopyPartitioningEmptiesTheExtraEntries) {
  const Codebook ts = ThreeVectors();
  const Partitioning source = MakePartitioning(ts, 2, {1, 0, 1});
  // Partitions 2 and 3 hold vectors before the copy and lie beyond the two partitions copied.
  // Their entries must be emptied, or stale lists would come back when the partition count grows.
  Partitioning destination = MakePartitioning(ts, 4, {3, 3, 2});
  std::strcpy(destination.GenerationMethod, "other");
  CopyPartitioning(&source, &destination);
  EXPECT_EQ(destination.PartitionCount, 2);
  EXPECT_EQ(destination.AllocatedSize, 4);
  EXPECT_EQ(MapOf(destination), (std::vector<int>{1, 0, 1}));
  EXPECT_STREQ(destination.GenerationMethod, "by hand");
  EXPECT_EQ(SumOf(destination, 1), SumOf(source, 1));
  ExpectConsistent(ts, destination);
}

TEST_F(PartitionTest, CopyPartitioningRefusesAMismatch) {
  const Codebook ts = ThreeVectors();
  const Codebook other = MakeTrainingSet({{{1, 2}, 1}, {{3, 4}, 1}});
  const Partitioning source = MakePartitioning(ts, 2, {});
  Partitioning small = MakePartitioning(ts, 1, {});
  // Has room for both partitions but was made for 2 vectors instead of 3, so it passes the size
  // check and reaches the second message.
  Partitioning foreign = MakePartitioning(other, 2, {});
  struct Case {
    Partitioning *destination;
    std::string message;
  } cases[] = {
      {&small, "ERROR: Destination partitioning is too small (2 -> 1).\n"},
      {&foreign, "ERROR: Partitionings are not for same training set.\n"},
  };
  for (const Case &row : cases) {
    const RunResult run = RunCaptured([&] { CopyPartitioning(&source, row.destination); });
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, row.message);
  }
}

}  // namespace
