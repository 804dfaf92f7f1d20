// Tests of the partitioning files: writing, reading back, bad files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "cb.h"
#include "memctrl.h"
#include "model_records.h"
#include "test_files.h"

namespace {

// Checks that a partitioning survives the trip through its text file and that bad files end the
// run with the expected message. A file has a version line, the partition count, the training set
// size, an optional method line and a separator, then for each training vector a line with its
// partition index, counted from 1, and its name if it has one. Header is the part before the
// indices for 2 partitions and 3 vectors, the size of the set Named() makes. Calls expected to
// fail run inside RunCaptured, which gives back the exit status and error text.
const std::string Header = HeaderBytes({"2", "3"}, "VQ PARTITIONING 2.0");

class PartitioningFileTest : public ModelTest {
 protected:
  // Three vectors named "a", unnamed and "c".
  Codebook Named() { return MakeTrainingSet({{{1, 2}, 1, "a"}, {{3, 4}, 2}, {{5, 6}, 3, "c"}}); }
  // The table tests reuse one file name in it, so each row replaces the file of the row before.
  TempDir dir_;
};

TEST_F(PartitioningFileTest, WritesTheExampleFileAndReadsItBack) {
  const Codebook ts = Named();
  const Partitioning written = MakePartitioning(ts, 2, {0, 1, 0});
  const std::string name = dir_.Path("example.pa");
  WritePartitioning(name.c_str(), &written, &ts, 0);
  // Map entries 0, 1, 0 are written as 1, 2, 1, and the line of the unnamed vector ends right
  // after its index.
  EXPECT_EQ(ReadFileBytes(name), Header + "1 a\n2\n1 c\n");

  // Taken once ts and written exist, so the comparison at the end concerns just the blocks of
  // read, which FreePartitioning must all give back.
  const uint32_t held = _nallocated - _ndeallocated;
  Partitioning read;
  ReadPartitioning(name.c_str(), &read, &ts);
  EXPECT_EQ(read.PartitionCount, 2);
  EXPECT_EQ(MapOf(read), (std::vector<int>{0, 1, 0}));
  // Each vector goes to the head of its list in file order, so vector 2 stands before vector 0.
  EXPECT_EQ(Members(read, 0), (std::vector<int>{2, 0}));
  EXPECT_EQ(Members(read, 1), (std::vector<int>{1}));
  // Vectors 0 and 2 have frequencies 1 and 3.
  EXPECT_EQ(read.CC[0].Freq, 4);
  ExpectConsistent(ts, read);
  FreePartitioning(&read);
  EXPECT_EQ(_nallocated - _ndeallocated, held);
}

TEST_F(PartitioningFileTest, RoundTripWithAGenerationMethod) {
  std::mt19937 generator(3);
  std::vector<TrainingVector> vectors;
  // Every third vector has a name with a space in it, so the reader has to pass over the whole
  // rest of the line after an index.
  for (int i = 0; i < 50; ++i)
    vectors.push_back({{i, i % 7, 3}, 1 + i % 4, i % 3 == 0 ? "named vector" : nullptr});
  Codebook ts = MakeTrainingSet(vectors);
  // The method is set on the training set and never directly on the partitioning, yet it must come
  // back in the one that is read, with its comma and spaces.
  std::strcpy(ts.GenerationMethod, "k-means, 7 partitions");
  std::vector<int> map;
  // The C++ standard fixes the raw output of mt19937, so the map is the same on every platform.
  for (int i = 0; i < 50; ++i) map.push_back(static_cast<int>(generator() % 7));
  const Partitioning written = MakePartitioning(ts, 7, map);
  const std::string name = dir_.Path("round.pa");
  WritePartitioning(name.c_str(), &written, &ts, 0);

  Partitioning read;
  ReadPartitioning(name.c_str(), &read, &ts);
  EXPECT_STREQ(read.GenerationMethod, "k-means, 7 partitions");
  EXPECT_EQ(MapOf(read), map);
  // The same lists as moving the vectors one by one in file order.
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(Members(read, k), Members(written, k));
    EXPECT_EQ(read.CC[k].Freq, written.CC[k].Freq);
    EXPECT_EQ(read.Count[k], written.Count[k]);
  }
  ExpectConsistent(ts, read);
}

TEST_F(PartitioningFileTest, ReaderAcceptsTheseVariants) {
  // The names in a file are not compared with those of the training set: "2 anything" is accepted
  // for the vector named "a". An empty line does not count as a vector, and reading stops after
  // the third index, the size of the set.
  struct Case {
    const char *label;
    std::string bytes;
    std::vector<int> map;
    std::string generationMethod;
  } cases[] = {
      {"generation method line",
       "VQ PARTITIONING 2.0\n2\n3\nrandom method\n" + SeparatorLine + "1\n2\n1\n",
       {0, 1, 0},
       "random method"},
      {"names, leading zeros, hex and an empty line",
       Header + "2 anything\n\n02\n0x2 c\n",
       {1, 1, 1},
       ""},
      {"another kind's version line",
       "VQ CODEBOOK 2.0\n2\n3\n" + SeparatorLine + "1\n1\n2\n",
       {0, 0, 1},
       ""},
      {"header integers on one line, hex and octal",
       "VQ PARTITIONING 2.0\n0x2 03\n" + SeparatorLine + "2\n2\n1\n",
       {1, 1, 0},
       ""},
      {"short separator, spaces before indices, no last LF",
       "x\n2\n3\n---\n  1\n\t2\n1",
       {0, 1, 0},
       ""},
      {"nothing after the last index is read", Header + "1\n2\n2\ngarbage", {0, 1, 1}, ""},
  };
  const Codebook ts = Named();
  for (const Case &row : cases) {
    const std::string name = dir_.Path("variant.pa");
    WriteFileBytes(name, row.bytes);
    Partitioning p;
    ReadPartitioning(name.c_str(), &p, &ts);
    // The result carries this text even where the file's first line was "x" or that of a codebook.
    EXPECT_STREQ(p.VersionString, "VQ PARTITIONING 2.0") << row.label;
    EXPECT_EQ(MapOf(p), row.map) << row.label;
    EXPECT_EQ(p.GenerationMethod, row.generationMethod) << row.label;
    ExpectConsistent(ts, p);
    FreePartitioning(&p);
  }
}

TEST_F(PartitioningFileTest, ReaderRefusesTheseFiles) {
  const std::string reading = "ERROR reading partitioning.\n";
  // The messages quote an index as it stands in the file, counted from 1, so 3 is the first one
  // too high for 2 partitions. 4294967298 is 2^32 + 2 and would pass as 2 if it were cut to 32
  // bits. The count of 2000000000 is refused although its file has no separator, so that check
  // comes before the optional line is read.
  struct Case {
    const char *label;
    // Rows with a NUL byte pass an explicit length (6 and 27), since a string built from the bare
    // literal would end at that byte. The length must change along with the literal.
    std::string bytes;
    std::string message;
  } cases[] = {
      {"index above the count", Header + "1\n3\n1\n",
       "ERROR: Invalid partition index (3) found.\n"},
      {"index 0", Header + "0\n", "ERROR: Invalid partition index (0) found.\n"},
      {"index -1", Header + "1\n-1\n", "ERROR: Invalid partition index (-1) found.\n"},
      {"index beyond 32 bits", Header + "99999999999\n",
       "ERROR: Invalid partition index (beyond 32 bits) found.\n"},
      {"no index", Header + "x\n", reading},
      {"a bare 0x", Header + "0x\n", reading},
      {"a bare sign", Header + "1\n-\n", reading},
      {"too few index lines", Header + "1\n2\n", reading},
      {"training set size", "VQ PARTITIONING 2.0\n2\n4\n" + SeparatorLine + "1\n1\n1\n1\n",
       "ERROR: Partitioning is not for this training set (4 != 3).\n"},
      {"empty file", "", "ERROR: empty header (NULL)\n"},
      {"NUL version line", std::string("\0\n2\n3\n", 6) + SeparatorLine,
       "ERROR: empty header (0x00)\n"},
      {"file ends after the version line", "VQ PARTITIONING 2.0\n",
       "ERROR: premature end of file\n"},
      {"count is no integer", "VQ PARTITIONING 2.0\ntwo\n3\n",
       "ERROR: Header field PartitionCount is not an integer.\n"},
      {"count 0", "VQ PARTITIONING 2.0\n0\n3\n" + SeparatorLine,
       "ERROR: Invalid partition count (0) found.\n"},
      {"negative count", "VQ PARTITIONING 2.0\n-2\n3\n" + SeparatorLine,
       "ERROR: Invalid partition count (-2) found.\n"},
      {"more partitions than training vectors", "VQ PARTITIONING 2.0\n2000000000\n3\n",
       "ERROR: Invalid partition count (2000000000) found.\n"},
      {"count beyond 32 bits", "VQ PARTITIONING 2.0\n4294967298\n3\n",
       "ERROR: Header field PartitionCount does not fit in 32 bits.\n"},
      {"size is no integer", "VQ PARTITIONING 2.0\n2\nthree\n",
       "ERROR: Header field TrainingSetSize is not an integer.\n"},
      {"file ends before the generation method", "VQ PARTITIONING 2.0\n2\n3\n",
       "ERROR: empty header (NULL)\n"},
      {"NUL generation method", std::string("VQ PARTITIONING 2.0\n2\n3\n\0x\n", 27) + SeparatorLine,
       "ERROR: empty header (0x00)\n"},
  };
  const Codebook ts = Named();
  for (const Case &row : cases) {
    const std::string name = dir_.Path("bad.pa");
    WriteFileBytes(name, row.bytes);
    Partitioning p;
    // The reader ends before p is complete, so p is neither looked at nor freed here.
    const RunResult run = RunCaptured([&] { ReadPartitioning(name.c_str(), &p, &ts); });
    EXPECT_TRUE(run.exited) << row.label;
    EXPECT_EQ(run.status, 255) << row.label;
    EXPECT_EQ(run.err, row.message) << row.label;
  }
  const std::string missing = dir_.Path("missing.pa");
  Partitioning p;
  const RunResult run = RunCaptured([&] { ReadPartitioning(missing.c_str(), &p, &ts); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: Cannot find the file: " + missing + "\n");
}

// The header is read by the piece the codebook reader uses, so a file cut
// inside it ends as a training set cut there does: among the integers the
// file ends early, after the last one the optional line is due.
TEST_F(PartitioningFileTest, FileCutInsideTheHeaderEndsAsATrainingSetDoes) {
  const std::string full = Header + "1\n2\n1\n";
  const size_t lineEnd = full.find('\n') + 1;
  // The separator follows the LF after the size, so two bytes back is the digit 3 itself.
  const size_t lastInteger = full.find(SeparatorLine) - 2;
  const Codebook ts = Named();
  // The cuts run from just after the version line to just after the digit 3. With the digit at
  // offset 22, a length of 22 still lacks it and the file ends early; a length of 23 holds both
  // integers, and the missing piece is the optional line.
  for (size_t length = lineEnd; length <= lastInteger + 1; ++length) {
    const std::string name = dir_.Path("cut.pa");
    WriteFileBytes(name, full.substr(0, length));
    Partitioning p;
    const RunResult run = RunCaptured([&] { ReadPartitioning(name.c_str(), &p, &ts); });
    EXPECT_EQ(run.status, 255) << "cut at " << length;
    EXPECT_EQ(run.err, length <= lastInteger ? "ERROR: premature end of file\n"
                                             : "ERROR: empty header (NULL)\n")
        << "cut at " << length;
  }
}

TEST_F(PartitioningFileTest, WriterHonoursTheOverwriteFlag) {
  const Codebook ts = Named();
  const Partitioning p = MakePartitioning(ts, 2, {1, 1, 0});
  const std::string name = dir_.Path("existing.pa");
  WriteFileBytes(name, "old contents");
  // With the flag at 0 an existing file must be refused before a byte of it changes.
  const RunResult refused = RunCaptured([&] { WritePartitioning(name.c_str(), &p, &ts, 0); });
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.err, "ERROR: File already exists: " + name + "\n");
  EXPECT_EQ(ReadFileBytes(name), "old contents");

  // With the flag at 1 nothing of the old contents may remain.
  WritePartitioning(name.c_str(), &p, &ts, 1);
  EXPECT_EQ(ReadFileBytes(name), Header + "2 a\n2\n1 c\n");
}

TEST_F(PartitioningFileTest, WriterChecksTheTrainingSetAfterTheHeader) {
  const Codebook ts = Named();
  const Codebook two = MakeTrainingSet({{{1, 2}, 1}, {{3, 4}, 1}});
  // Made for the set of two vectors but written below with the set of three.
  const Partitioning p = MakePartitioning(two, 2, {1, 0});
  const std::string name = dir_.Path("foreign.pa");
  const RunResult run = RunCaptured([&] { WritePartitioning(name.c_str(), &p, &ts, 0); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: Partitioning is not for this training set (2 != 3).\n");
  // The size in the header comes from the partitioning, 2, and not from the training set. The
  // sizes are compared after the header is written, so the refused call leaves a file with a
  // header and no index lines.
  EXPECT_EQ(ReadFileBytes(name), "VQ PARTITIONING 2.0\n2\n2\n" + SeparatorLine);
}

}  // namespace
