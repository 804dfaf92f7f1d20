// Tests of the codebook records: version strings, names, vectors and nodes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "cb.h"
#include "counted_fixture.h"
#include "memctrl.h"
#include "test_heap.h"

namespace {

using Vectors = std::vector<std::vector<VectorElement>>;

// Exercises the record functions in memory, without files. Make builds the input, RunCaptured
// catches the functions that end the run, and many tests finish by comparing _nallocated with
// _ndeallocated, which fails if a name, vector or book is lost.
class CodebookRecords : public CountedMemoryTest {
 protected:
  // A training set of blockSizeX x 1 vectors holding the given elements.
  static Codebook Make(const Vectors &vectors, const std::vector<int> &freqs = {}) {
    Codebook set;
    // All vectors must be as long as the first, since its length sizes every node that memcpy
    // fills below. An empty list gets length 1 to keep the block side valid.
    int length = vectors.empty() ? 1 : static_cast<int>(vectors[0].size());
    CreateNewTrainingSet(&set, static_cast<int>(vectors.size()), length, 1, 1, 0, 255, 0, "");
    for (size_t i = 0; i < vectors.size(); ++i) {
      std::memcpy(set.Book[i].Vector, vectors[i].data(), vectors[i].size() * sizeof(VectorElement));
      // Vectors without a given frequency get 1. TotalFreq is left at 0, so tests that depend on
      // it set it themselves.
      set.Book[i].Freq = i < freqs.size() ? freqs[i] : 1;
    }
    // The returned record carries the pointer to its nodes with it; the test that receives it must
    // free it once.
    return set;
  }

  // A node does not record how long its vector is, so the caller passes the length.
  static std::vector<VectorElement> Elements(const BookNode &node, int length) {
    return {node.Vector, node.Vector + length};
  }
};

TEST_F(CodebookRecords, VersionStringsNameTheirKind) {
  const struct {
    int type;
    const char *text;
  } kinds[] = {{TrainingSetFile, "VQ TRAINING SET 2.0"},
               {CodebookFile, "VQ CODEBOOK 2.0"},
               {PartitioningFile, "VQ PARTITIONING 2.0"}};
  for (const auto &kind : kinds) {
    char text[TextBufferSize];
    SetVerString(text, kind.type);
    EXPECT_STREQ(text, kind.text);
    // Recognizing the string just written must give back the same type, which ties the two
    // functions together.
    EXPECT_EQ(RecognizeVersionstr(text), kind.type);
  }
  // The valid types are 1 to 3, so 0 and 4 are their neighbours on either side.
  for (int type : {0, 4, -1}) {
    char text[TextBufferSize] = "unchanged";
    RunResult run = RunCaptured([&] { SetVerString(text, type); });
    EXPECT_EQ(run.status, 255) << type;
    EXPECT_EQ(run.err, "ERROR: Unknown file type (SetVersionString)\n");
  }
}

// The text has to begin with the full name of the kind, in capitals; whatever follows, even a
// missing version or an extra S, is ignored. No match gives 0.
TEST_F(CodebookRecords, RecognizeVersionstrLooksOnlyAtTheKindsName) {
  const struct {
    const char *text;
    int type;
  } cases[] = {{"VQ CODEBOOK 2.0", 2},     {"VQ CODEBOOK 1.0", 2},
               {"VQ CODEBOOKS", 2},        {"VQ TRAINING SET", 1},
               {"VQ PARTITIONING 2.0", 3}, {"vq codebook 2.0", 0},
               {"VQ TRAINING", 0},         {"", 0},
               {"VQ CODEBOO", 0}};
  for (const auto &c : cases) EXPECT_EQ(RecognizeVersionstr(c.text), c.type) << c.text;
}

// The limit counts the characters of the whole result, not of the addition: abc plus defg with
// limit 5 keeps de and drops fg without a message.
TEST_F(CodebookRecords, AddStringKeepsAtMostLimitCharacters) {
  const struct {
    const char *text, *addition;
    int limit;
    const char *result;
  } cases[] = {{"abc", "defg", 5, "abcde"}, {"abc", "de", 5, "abcde"}, {"", "abcde", 5, "abcde"},
               {"abcde", "x", 5, "abcde"},  {"ab", "", 5, "ab"},       {"", "", 0, ""}};
  for (const auto &c : cases) {
    char text[16];
    std::snprintf(text, sizeof text, "%s", c.text);
    AddString(text, c.addition, c.limit);
    EXPECT_STREQ(text, c.result) << c.text << " + " << c.addition;
  }
  char text[16] = "abc";
  // An addition that is by itself longer than the limit ends the run instead of being cut: 6
  // characters against 5 here, 2 against 1 below. The text stays as it was.
  RunResult run = RunCaptured([&] { AddString(text, "abcdef", 5); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: string too long:\nabcdef\n");
  run = RunCaptured([&] { AddString(text, "ab", 1); });
  EXPECT_EQ(run.err, "ERROR: string too long:\nab\n");
  EXPECT_STREQ(text, "abc");
}

// The first differing element decides, and the result is exactly -1, 0 or 1. Elements past the
// given length do not count, so length 0 makes any two vectors equal. INT32_MIN against INT32_MAX
// would give the wrong sign if the order came from a 32-bit subtraction.
TEST_F(CodebookRecords, CompareVectorsOrdersSignedElementsLexicographically) {
  const struct {
    std::vector<VectorElement> a, b;
    int length, result;
  } cases[] = {{{1, 5}, {2, 0}, 2, -1}, {{2, 0}, {1, 5}, 2, 1},
               {{3, 4}, {3, 4}, 2, 0},  {{1, 5}, {2, 0}, 0, 0},
               {{-1}, {0}, 1, -1},      {{INT32_MIN}, {INT32_MAX}, 1, -1},
               {{7, 1}, {7, 9}, 1, 0},  {{7, 9, -3}, {7, 9, -4}, 3, 1}};
  for (const auto &c : cases)
    EXPECT_EQ(CompareVectors(c.a.data(), c.b.data(), c.length), c.result)
        << c.a[0] << " vs " << c.b[0] << " over " << c.length;
}

TEST_F(CodebookRecords, CopyVectorRefusesAMissingVector) {
  VectorElement element = 1;
  const struct {
    const VectorElement *source;
    VectorElement *destination;
  } cases[] = {{nullptr, &element}, {&element, nullptr}};
  for (const auto &c : cases) {
    RunResult run = RunCaptured([&] { CopyVector(c.source, c.destination, 1); });
    char expected[128];
    // The expected text is made with the same %p conversion, because the way a null pointer is
    // printed differs between C libraries.
    std::snprintf(expected, sizeof expected, "ERROR: CopyVector source=%p dest=%p\n",
                  static_cast<const void *>(c.source), static_cast<void *>(c.destination));
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, expected);
  }
}

TEST_F(CodebookRecords, CopyNodeDuplicatesTheNameAndDropsAMissingOne) {
  BookNode source = CreateEmptyNode(2);
  BookNode destination = CreateEmptyNode(2);
  source.Vector[0] = 4;
  source.Vector[1] = -6;
  source.Freq = 9;
  source.VectorMean = -1;
  ChangeVectorName(&source, "alpha");

  CopyNode(&source, &destination, 2);
  EXPECT_EQ(Elements(destination, 2), (std::vector<VectorElement>{4, -6}));
  EXPECT_EQ(destination.Freq, 9);
  EXPECT_EQ(destination.VectorMean, -1);
  ASSERT_NE(destination.Name, nullptr);
  EXPECT_STREQ(destination.Name, "alpha");
  // The copy must own its name: both nodes are freed below, and a shared pointer would be freed
  // twice.
  EXPECT_NE(destination.Name, source.Name);

  CopyNode(&source, &source, 2);  // onto itself: the name stays in place
  EXPECT_STREQ(source.Name, "alpha");
  // The argument is the very string being replaced, so it has to be copied before the old one is
  // released.
  ChangeVectorName(&source, source.Name);  // its own name survives the renaming
  EXPECT_STREQ(source.Name, "alpha");

  ChangeVectorName(&source, nullptr);
  // Copying a nameless node must also release the destination's alpha; the balance at the end
  // would show it if it were lost.
  CopyNode(&source, &destination, 2);
  EXPECT_EQ(destination.Name, nullptr);

  FreeNode(source);
  FreeNode(destination);
  EXPECT_EQ(_nallocated, _ndeallocated);
}

TEST_F(CodebookRecords, CreatedRecordsTakeTheirShape) {
  Codebook set;
  std::string longMethod(100, 'm');
  // The method of 100 characters is cut to 79 without a message. The writer takes at most 78, so a
  // method filled up like this could not be written.
  CreateNewTrainingSet(&set, 3, 4, 2, 2, 11, 999, 22, longMethod.c_str());
  EXPECT_STREQ(set.VersionString, "VQ TRAINING SET 2.0");
  EXPECT_EQ(set.CodebookSize, 3);
  EXPECT_EQ(set.AllocatedSize, 3);
  EXPECT_EQ(set.TotalFreq, 0);
  EXPECT_EQ(std::string(set.GenerationMethod), std::string(79, 'm'));
  // Set by hand so that the check below can tell that CreateNewCodebook copies TotalFreq from its
  // model, while the generation method is left empty.
  set.TotalFreq = 17;

  Codebook codebook;
  CreateNewCodebook(&codebook, 5, &set);
  EXPECT_STREQ(codebook.VersionString, "VQ CODEBOOK 2.0");
  EXPECT_STREQ(codebook.GenerationMethod, "");
  EXPECT_EQ(codebook.BlockSizeX, 4);
  EXPECT_EQ(codebook.BlockSizeY, 2);
  EXPECT_EQ(codebook.BytesPerElement, 2);
  EXPECT_EQ(codebook.SpareValue1, 11);
  EXPECT_EQ(codebook.MaxValue, 999);
  EXPECT_EQ(codebook.SpareValue2, 22);
  EXPECT_EQ(codebook.TotalFreq, 17);
  EXPECT_EQ(codebook.CodebookSize, 5);
  EXPECT_EQ(codebook.AllocatedSize, 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(codebook.Book[i].Vector, nullptr);
    EXPECT_EQ(codebook.Book[i].VectorMean, 0);
    EXPECT_EQ(codebook.Book[i].Name, nullptr);
  }
  FreeCodebook(&codebook);
  FreeCodebook(&set);
  EXPECT_EQ(set.Book, nullptr);
  EXPECT_EQ(_nallocated, _ndeallocated);
}

// The mean is the quotient plus 0.5, cut toward zero. 1.5 gives 2, -1.5 gives -1, and -2/3 gives
// 0. INT32_MIN therefore becomes INT32_MIN + 1. Two elements of INT32_MAX also need a sum wider
// than 32 bits.
TEST_F(CodebookRecords, MeansRoundHalvesUpAndNegativesTowardZero) {
  const struct {
    std::vector<VectorElement> elements;
    int mean;
  } cases[] = {{{1, 2}, 2},
               {{2, 2, 3}, 2},
               {{-1, -2}, -1},
               {{-1, -1, 0}, 0},
               {{-3, -4}, -3},
               {{5}, 5},
               {{0, 0, 1}, 0},
               {{INT32_MAX, INT32_MAX}, INT32_MAX},
               {{INT32_MIN, INT32_MIN}, INT32_MIN + 1}};
  for (const auto &c : cases) {
    Codebook set = Make({c.elements});
    CalculateVectorMeans(&set);
    EXPECT_EQ(set.Book[0].VectorMean, c.mean) << c.elements[0] << ", " << c.elements.size();
    FreeCodebook(&set);
  }
}

TEST_F(CodebookRecords, CentroidWeighsByFrequencyAndDividesByTotalFreq) {
  Codebook set = Make({{0, 10}, {10, 20}}, {1, 3});
  VectorElement result[2] = {-7, -7};
  // The function divides by the stored TotalFreq and does not add up the frequencies, so each part
  // of this test sets it.
  set.TotalFreq = 0;
  CodebookCentroid(&set, result);  // nothing to divide by: untouched
  EXPECT_EQ(result[0], -7);
  EXPECT_EQ(result[1], -7);
  set.TotalFreq = 4;
  CodebookCentroid(&set, result);
  // (0 * 1 + 10 * 3) / 4 = 7.5 rounds to 8, and (10 * 1 + 20 * 3) / 4 = 17.5 rounds to 18.
  EXPECT_EQ(result[0], 8);
  EXPECT_EQ(result[1], 18);
  FreeCodebook(&set);

  // Negative means move toward zero: (-3 * 1 + -4 * 1) / 2 = -3.5 gives -3.
  set = Make({{-3}, {-4}});
  set.TotalFreq = 2;
  CodebookCentroid(&set, result);
  EXPECT_EQ(result[0], -3);
  FreeCodebook(&set);

  // A sum beyond the 53 bits of a double: 2^60 + 2^29 - 1 over 2^30 is just
  // under 2^30 + 0.5, which only the extended division sees.
  set = Make({{1 << 30}, {(1 << 29) - 1}}, {1 << 30, 1});
  // The frequencies add up to 2^30 + 1, but the divisor is the 2^30 stored here. If the sum were
  // rounded to a double, the quotient would be exactly 2^30 + 0.5 and the result one too high.
  set.TotalFreq = 1 << 30;
  CodebookCentroid(&set, result);
  EXPECT_EQ(result[0], 1 << 30);
  FreeCodebook(&set);
  EXPECT_EQ(_nallocated, _ndeallocated);
}

// The count is the number of vectors in use less the number of different ones: three equal vectors
// give 2, two pairs give 2. Equal vectors need not be neighbours.
TEST_F(CodebookRecords, DuplicatesCountVectorsEqualToALaterOne) {
  const struct {
    Vectors vectors;
    int inUse, duplicates;
  } cases[] = {{{}, 0, 0},
               {{{1, 2}}, 1, 0},
               {{{1, 2}, {1, 2}, {1, 2}}, 3, 2},
               {{{1, 2}, {1, 2}, {3, 4}, {3, 4}}, 4, 2},
               {{{1, 2}, {3, 4}, {1, 2}}, 3, 1},
               {{{1, 2}, {2, 1}, {1, 3}}, 3, 0},
               {{{1, 2}, {3, 4}, {1, 2}, {3, 4}}, 2, 0}};  // spare nodes do not count
  for (const auto &c : cases) {
    Codebook set = Make(c.vectors);
    set.CodebookSize = c.inUse;
    EXPECT_EQ(DuplicatesInCodebook(&set), c.duplicates) << c.vectors.size() << " vectors";
    FreeCodebook(&set);
  }
  // Only vectors count: names and frequencies do not tell equal vectors apart.
  Codebook set = Make({{5, 5}, {5, 5}}, {1, 2});
  ChangeVectorName(&set.Book[0], "a");
  EXPECT_EQ(DuplicatesInCodebook(&set), 1);
  FreeCodebook(&set);
}

TEST_F(CodebookRecords, CopyCodebookCopiesHeaderAndVectorsInUse) {
  Codebook source = Make({{1, 2}, {3, 4}}, {5, 6});
  ChangeVectorName(&source.Book[1], "second");
  std::snprintf(source.GenerationMethod, TextBufferSize, "%s", "made here");
  source.TotalFreq = 11;
  source.MaxValue = 77;

  // The destination has one node more than the source and a name the source lacks, to show what is
  // replaced and what stays.
  Codebook destination = Make({{0, 0}, {0, 0}, {9, 9}});
  ChangeVectorName(&destination.Book[0], "old");
  CopyCodebook(&source, &destination);
  EXPECT_STREQ(destination.VersionString, source.VersionString);
  EXPECT_STREQ(destination.GenerationMethod, "made here");
  EXPECT_EQ(destination.CodebookSize, 2);
  EXPECT_EQ(destination.AllocatedSize, 3);
  EXPECT_EQ(destination.TotalFreq, 11);
  EXPECT_EQ(destination.MaxValue, 77);
  EXPECT_EQ(Elements(destination.Book[1], 2), (std::vector<VectorElement>{3, 4}));
  EXPECT_EQ(destination.Book[1].Freq, 6);
  // The source's first vector has no name, so the destination's old one must go.
  EXPECT_EQ(destination.Book[0].Name, nullptr);
  EXPECT_STREQ(destination.Book[1].Name, "second");
  EXPECT_NE(destination.Book[1].Name, source.Book[1].Name);
  // Nodes beyond the source's size keep their contents. CodebookSize shrinks to 2, while
  // AllocatedSize still tells that three nodes exist.
  EXPECT_EQ(Elements(destination.Book[2], 2), (std::vector<VectorElement>{9, 9}));

  // Copying a record onto itself must not release the names before they are copied.
  CopyCodebook(&source, &source);
  EXPECT_STREQ(source.Book[1].Name, "second");
  EXPECT_EQ(source.CodebookSize, 2);

  FreeCodebook(&source);
  FreeCodebook(&destination);
  EXPECT_EQ(_nallocated, _ndeallocated);
}

// The destination's AllocatedSize has to cover the source's CodebookSize; five vectors do not fit
// in four nodes, and the book is not enlarged for them.
TEST_F(CodebookRecords, CopyCodebookRefusesTooFewNodes) {
  Codebook source = Make({{1}, {2}, {3}, {4}, {5}});
  Codebook destination = Make({{0}, {0}, {0}, {0}});
  RunResult run = RunCaptured([&] { CopyCodebook(&source, &destination); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: Destination codebook is too small (5 -> 4).\n");
  FreeCodebook(&source);
  FreeCodebook(&destination);
}

TEST_F(CodebookRecords, IncreaseCodebookSizeKeepsTheVectorsInUse) {
  Codebook set = Make({{1, 2}, {3, 4}, {5, 6}}, {7, 8, 9});
  ChangeVectorName(&set.Book[0], "first");
  // Makes the third node a spare, so its 5, 6 does not have to survive the growth.
  set.CodebookSize = 2;
  set.TotalFreq = 15;
  BookNode *before = set.Book;
  IncreaseCodebookSize(&set, 3);  // not above AllocatedSize: nothing happens
  EXPECT_EQ(set.Book, before);

  // Only the room grows: AllocatedSize becomes 6 while CodebookSize stays 2, and the caller raises
  // it when nodes are put to use.
  IncreaseCodebookSize(&set, 6);
  EXPECT_EQ(set.AllocatedSize, 6);
  EXPECT_EQ(set.CodebookSize, 2);
  EXPECT_EQ(set.TotalFreq, 15);
  EXPECT_STREQ(set.VersionString, "VQ TRAINING SET 2.0");
  EXPECT_STREQ(set.Book[0].Name, "first");
  EXPECT_EQ(set.Book[1].Name, nullptr);
  EXPECT_EQ(Elements(set.Book[0], 2), (std::vector<VectorElement>{1, 2}));
  EXPECT_EQ(Elements(set.Book[1], 2), (std::vector<VectorElement>{3, 4}));
  EXPECT_EQ(set.Book[0].Freq, 7);
  EXPECT_EQ(set.Book[1].Freq, 8);
  // Starts at 2, so the former spare node is checked together with the new ones: each has a
  // vector, mean 0 and no name.
  for (int i = 2; i < 6; ++i) {
    EXPECT_NE(set.Book[i].Vector, nullptr);
    EXPECT_EQ(set.Book[i].VectorMean, 0);
    EXPECT_EQ(set.Book[i].Name, nullptr);
  }
  FreeCodebook(&set);
  EXPECT_EQ(_nallocated, _ndeallocated);
}

TEST_F(CodebookRecords, PrintVectorPutsTheElementsOnOneLine) {
  const VectorElement elements[] = {1, -20, 300, 4000, 5, 6};
  // A 2 x 2 block has four elements, so the 5 and 6 that follow in the array must not be printed.
  // Each number is padded to three places and followed by a blank.
  RunResult run = RunCaptured([&] { PrintVector(elements, 2, 2); });
  EXPECT_EQ(run.out, "  1 -20 300 4000 \n");
}

}  // namespace
