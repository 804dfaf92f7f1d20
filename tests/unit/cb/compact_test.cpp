// The compact form: large files through the buffered reader against the
// record readers, the compact form of records, distinct vectors by hashing
// against the pairwise comparison, and the search prepared from the compact
// form against the one prepared from records.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "cb.h"
#include "compact.h"
#include "counted_fixture.h"
#include "fastsearch.h"
#include "memctrl.h"
#include "reader_forms.h"
#include "shipped_data.h"
#include "test_files.h"

namespace {

class CompactTest : public CountedMemoryTest {
 protected:
  TempDir dir_;
};

// Every reader ends the same way on the file and, when it is accepted,
// holds the same vectors; returns whether it was accepted.
bool ExpectSameReadings(const std::string &path, const std::string &label) {
  Codebook records, plain;
  CompactSet compact;
  const RunResult r = RunCaptured([&] { ReadCodebook(path.c_str(), &records); });
  const RunResult p = RunCaptured([&] { PlainReadCodebook(path.c_str(), &plain); });
  const RunResult c = RunCaptured([&] { ReadCompactSet(path.c_str(), &compact); });
  for (const RunResult *other : {&p, &c}) {
    EXPECT_EQ(other->exited, r.exited) << label;
    EXPECT_EQ(other->out, r.out) << label;
    EXPECT_EQ(other->err, r.err) << label;
  }
  if (r.exited || p.exited || c.exited) {
    ResetMemory();
    return false;
  }
  EXPECT_TRUE(SameRecords(plain, records)) << label;
  EXPECT_TRUE(CompactMatchesRecords(compact, records)) << label;
  EXPECT_EQ(compact.Width, HeldWidthOf(records)) << label;
  FreeCodebook(&records);
  FreeCodebook(&plain);
  FreeCompactSet(&compact);
  return true;
}

// Files far larger than one buffer of the reader, so that records, names
// and elements fall across its edges: every width, names on some vectors
// (from the first, from a later one, or none), the old layout, and a file
// cut short at a few places.
TEST_F(CompactTest, LargeFilesReadAlikeThroughEveryReader) {
  std::mt19937 rng(5);
  const struct {
    const char *what;
    int version;
    int bytes;
    int length;
    int firstName;  // -1: no names
  } cases[] = {
      {"1 byte, no names", 2, 1, 16, -1},
      {"1 byte, names from 0", 2, 1, 16, 0},
      {"2 bytes, late names", 2, 2, 5, 2999},
      {"3 bytes", 2, 3, 7, 11},
      {"4 bytes", 2, 4, 3, -1},
      {"old layout", 1, 1, 9, -1},
  };
  for (const auto &c : cases) {
    const int count = 9000;
    std::string body;
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
      std::vector<int32_t> elements(static_cast<size_t>(c.length));
      for (int32_t &e : elements) {
        const uint32_t r = rng();
        e = c.bytes == 4 ? static_cast<int32_t>(r) : static_cast<int32_t>(r >> (32 - 8 * c.bytes));
      }
      const int32_t freq = static_cast<int32_t>(rng() % 7);
      total += freq;
      if (c.version < 2) {
        body += OldRecordBytes(elements, freq);
        continue;
      }
      std::string name;
      if (c.firstName >= 0 && i >= c.firstName && i % 3 != 1)
        name = std::string(1 + rng() % 79, static_cast<char>('a' + i % 26));
      body += RecordBytes(name, elements, freq, c.bytes);
    }
    const std::string header =
        c.version < 2
            ? "VQ TRAINING SET 1.0\n" + std::to_string(c.length) + "\n1\n" + std::to_string(count) +
                  "\n0\n0\n0\n0\n255\n" + SeparatorLine
            : HeaderBytes({std::to_string(c.length), "1", std::to_string(count),
                           std::to_string(total + 1), std::to_string(c.bytes), "0", "255", "0"});
    const std::string path = dir_.Path("large.ts");
    WriteFileBytes(path, header + body);
    EXPECT_TRUE(ExpectSameReadings(path, c.what));
    for (const size_t cut : {body.size() - 1, body.size() / 2 + 3, size_t{70000}}) {
      WriteFileBytes(path, header + body.substr(0, cut));
      EXPECT_FALSE(ExpectSameReadings(path, std::string(c.what) + " cut"));
    }
  }
  EXPECT_EQ(_nallocated, _ndeallocated);
}

// The straightforward numbering: each vector compared with every earlier
// one that takes part.
std::vector<int32_t> PairwiseNumbers(const Codebook &set, bool positiveOnly, int *distinct) {
  std::vector<int32_t> numbers(static_cast<size_t>(set.CodebookSize), -1);
  *distinct = 0;
  for (int i = 0; i < set.CodebookSize; ++i) {
    if (positiveOnly && set.Book[i].Freq <= 0) continue;
    for (int j = 0; j < i && numbers[i] < 0; ++j)
      if (numbers[j] >= 0 &&
          CompareVectors(set.Book[i].Vector, set.Book[j].Vector, VectorLength(&set)) == 0)
        numbers[i] = numbers[j];
    if (numbers[i] < 0) numbers[i] = (*distinct)++;
  }
  return numbers;
}

// Sets of few values (many repeats), of every held width, of lengths that
// end the hash's words anywhere, with frequencies 0 and below.
TEST_F(CompactTest, DistinctNumbersAreThoseOfThePairwiseComparison) {
  std::mt19937 rng(11);
  for (const int length : {1, 2, 3, 7, 8, 9, 16, 17}) {
    for (const int32_t top : {1, 3, 255, 65535, -1}) {
      Codebook set;
      CreateNewTrainingSet(&set, 700, length, 1, 4, 0, 255, 0, "");
      for (int i = 0; i < set.CodebookSize; ++i) {
        for (int k = 0; k < length; ++k) {
          const uint32_t r = rng();
          set.Book[i].Vector[k] = top < 0
                                      ? static_cast<int32_t>(r % 3) - 1 - (r & 1) * INT32_MAX
                                      : static_cast<int32_t>(r % (static_cast<uint32_t>(top) + 1));
        }
        if (i % 10 == 9) CopyVector(set.Book[i / 2].Vector, set.Book[i].Vector, length);
        set.Book[i].Freq = static_cast<int32_t>(rng() % 5) - 1;
      }
      CompactSet compact;
      MakeCompactSet(&set, &compact);
      const std::string label = "n=" + std::to_string(length) + " top=" + std::to_string(top);
      EXPECT_EQ(compact.Width, top < 0 ? 4 : top > 255 ? 2 : 1) << label;
      for (const bool positive : {false, true}) {
        int expected = 0;
        const std::vector<int32_t> numbers = PairwiseNumbers(set, positive, &expected);
        std::vector<int32_t> fromRecords(numbers.size()), fromCompact(numbers.size());
        EXPECT_EQ(NumberDistinctRecords(&set, positive, fromRecords.data()), expected) << label;
        EXPECT_EQ(NumberDistinctCompact(&compact, positive, fromCompact.data()), expected) << label;
        EXPECT_EQ(NumberDistinctCompact(&compact, positive, nullptr), expected) << label;
        EXPECT_EQ(fromRecords, numbers) << label;
        EXPECT_EQ(fromCompact, numbers) << label;
      }
      FreeCompactSet(&compact);
      FreeCodebook(&set);
    }
  }
  EXPECT_EQ(_nallocated, _ndeallocated);
}

// Sets large enough to be dealt into many buckets, against the numbering
// by a map of the vectors seen so far.
TEST_F(CompactTest, DistinctNumbersOfLargeSetsAreThoseOfAMap) {
  std::mt19937 rng(19);
  for (const int32_t top : {20, 255, 100000}) {
    Codebook set;
    CreateNewTrainingSet(&set, 60000, 3, 1, 4, 0, 255, 0, "");
    for (int i = 0; i < set.CodebookSize; ++i) {
      for (int k = 0; k < 3; ++k)
        set.Book[i].Vector[k] = static_cast<int32_t>(rng() % (static_cast<uint32_t>(top) + 1));
      set.Book[i].Freq = static_cast<int32_t>(rng() % 4);
    }
    CompactSet compact;
    MakeCompactSet(&set, &compact);
    for (const bool positive : {false, true}) {
      std::map<std::vector<int32_t>, int32_t> seen;
      std::vector<int32_t> expected(static_cast<size_t>(set.CodebookSize), -1);
      for (int i = 0; i < set.CodebookSize; ++i) {
        if (positive && set.Book[i].Freq <= 0) continue;
        const std::vector<int32_t> v(set.Book[i].Vector, set.Book[i].Vector + 3);
        expected[i] = seen.emplace(v, static_cast<int32_t>(seen.size())).first->second;
      }
      std::vector<int32_t> fromRecords(expected.size()), fromCompact(expected.size());
      EXPECT_EQ(NumberDistinctRecords(&set, positive, fromRecords.data()),
                static_cast<int>(seen.size()));
      EXPECT_EQ(NumberDistinctCompact(&compact, positive, fromCompact.data()),
                static_cast<int>(seen.size()));
      EXPECT_EQ(fromRecords, expected) << top;
      EXPECT_EQ(fromCompact, expected) << top;
    }
    FreeCompactSet(&compact);
    FreeCodebook(&set);
  }
  EXPECT_EQ(_nallocated, _ndeallocated);
}

// The compact form of records holds them, names included, and builds them
// back; an empty set has blocks of nothing.
TEST_F(CompactTest, CompactFormOfRecordsBuildsThemBack) {
  for (const int count : {0, 1, 40}) {
    Codebook set;
    CreateNewTrainingSet(&set, count, 3, 2, 2, 7, 1000, -3, "made");
    for (int i = 0; i < count; ++i) {
      for (int k = 0; k < 6; ++k) set.Book[i].Vector[k] = (i * 37 + k * 101) % 1001;
      set.Book[i].Freq = i % 4;
      if (i % 3 == 2) ChangeVectorName(&set.Book[i], ("n" + std::to_string(i)).c_str());
      set.TotalFreq += set.Book[i].Freq;
    }
    CalculateVectorMeans(&set);
    CompactSet compact;
    MakeCompactSet(&set, &compact);
    EXPECT_EQ(compact.Width, count == 0 ? 1 : 2);
    EXPECT_EQ(CompactNamed(&compact), count >= 3);
    EXPECT_TRUE(CompactMatchesRecords(compact, set));
    Codebook back;
    BuildRecords(&compact, &back);
    EXPECT_TRUE(SameRecords(back, set));
    EXPECT_EQ(back.AllocatedSize, count);
    FreeCodebook(&back);
    FreeCompactSet(&compact);
    FreeCodebook(&set);
  }
  EXPECT_EQ(_nallocated, _ndeallocated);
}

// The search prepared from the compact form (laid out as the one prepared
// from records, which the search's own tests hold) evaluates every
// codebook as the reference does, the codebooks the packing cannot take
// (which go to the reference over records built for the call) included.
TEST_F(CompactTest, SearchPreparedFromTheCompactFormEvaluatesAlike) {
  std::mt19937 rng(3);
  std::vector<std::string> paths = ShippedTrainingSets();
  for (const std::string &path : paths) {
    Codebook ts;
    ReadCodebook(path.c_str(), &ts);
    CompactSet compact;
    ReadCompactSet(path.c_str(), &compact);
    PreparedTrainingSet fromRecords, fromCompact;
    PrepareTrainingSet(&ts, &fromRecords);
    PrepareCompactSet(&compact, &fromCompact);
    EXPECT_EQ(fromCompact.Compact, &compact);
    EXPECT_EQ(fromCompact.Packing, fromRecords.Packing) << path;
    EXPECT_EQ(fromCompact.Grouping, fromRecords.Grouping) << path;
    SearchScratch a, b;
    CreateSearchScratch(&fromRecords, 64, &a);
    CreateSearchScratch(&fromCompact, 64, &b);
    for (const int32_t top : {ts.MaxValue, 70000}) {
      Codebook cb;
      CreateNewCodebook(&cb, 64, &ts);
      for (int j = 0; j < 64; ++j)
        for (int k = 0; k < VectorLength(&ts); ++k)
          cb.Book[j].Vector[k] = static_cast<int32_t>(rng() % (static_cast<uint32_t>(top) + 1));
      const double reference = AverageErrorCBFastMeanError(&ts, &cb, nullptr, MeanError);
      EXPECT_EQ(PreparedMeanError(&fromRecords, &a, &cb), reference) << path;
      EXPECT_EQ(PreparedMeanError(&fromCompact, &b, &cb), reference) << path;
      EXPECT_EQ(PreparedReferenceMeanError(&fromCompact, &cb), reference) << path;
      FreeCodebook(&cb);
    }
    FreeSearchScratch(&a);
    FreeSearchScratch(&b);
    FreePreparedTrainingSet(&fromRecords);
    FreePreparedTrainingSet(&fromCompact);
    FreeCompactSet(&compact);
    FreeCodebook(&ts);
  }
  EXPECT_EQ(_nallocated, _ndeallocated);
}

}  // namespace
