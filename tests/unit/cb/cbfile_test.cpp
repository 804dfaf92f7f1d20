// Tests of the training-set and codebook files: writing, reading back, bad input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "capture.h"
#include "cb.h"
#include "counted_fixture.h"
#include "memctrl.h"
#include "reader_forms.h"
#include "test_files.h"
#include "test_heap.h"

namespace {

// Tests build a file's bytes by hand or with WriteCodebook, put them under dir_, and pass the path
// to Read, which sends it through the three readers and returns the record reader's outcome.
// RunCaptured traps an exit, so a refused file shows up as a status and a message instead of
// ending the test program. A refused read may leave blocks allocated, which is why tests call
// ResetMemory after a refusal and FreeCodebook after success.
class CodebookFiles : public CountedMemoryTest {
 protected:
  // A trapped exit leaves the file it was reading open and tracked.
  void TearDown() override {
    CloseOpenedFiles();
    CountedMemoryTest::TearDown();
  }

  // The default name is reused, so a second Write in one test lands on the same path. Finish
  // reading the first file before writing the next, or pass another name as the malformed cases
  // do.
  std::string Write(const std::string &bytes, const std::string &name = "in.ts") {
    std::string path = dir_.Path(name);
    WriteFileBytes(path, bytes);
    return path;
  }

  // Reads the file; the record is released by the caller (or by ResetMemory
  // after a trapped exit). The reading of a regular file (or of none) is
  // repeated by the compact reader and by the plain reader, which must end
  // the same way with the same output and, when the file is accepted, hold
  // the same vectors; a stream is read once.
  RunResult Read(const std::string &path, Codebook *codebook) {
    // The record reader's outcome is the reference against which the other two are held, and the
    // one returned to the test.
    RunResult records = RunCaptured([&] { ReadCodebook(path.c_str(), codebook); });
    struct stat status;
    // When stat fails the function goes on, so a missing file is put to all three readers and they
    // must report it with the same message. Only something that exists and is not a regular file,
    // such as a pipe, returns here, because its bytes are gone after one reading.
    if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return records;
    CompactSet compact;
    RunResult c = RunCaptured([&] { ReadCompactSet(path.c_str(), &compact); });
    Codebook plain;
    RunResult p = RunCaptured([&] { PlainReadCodebook(path.c_str(), &plain); });
    for (const RunResult *other : {&c, &p}) {
      EXPECT_EQ(other->exited, records.exited) << path;
      EXPECT_EQ(other->status, records.status) << path;
      EXPECT_EQ(other->out, records.out) << path;
      EXPECT_EQ(other->err, records.err) << path;
    }
    // Contents are compared only if both readers accepted the file; after a trapped exit the set
    // may be partly filled. A disagreement about acceptance has already failed in the loop above.
    if (!records.exited && !c.exited) {
      EXPECT_TRUE(CompactMatchesRecords(compact, *codebook)) << path;
      EXPECT_EQ(compact.Width, HeldWidthOf(*codebook)) << path;
    }
    if (!records.exited && !p.exited) {
      EXPECT_TRUE(SameRecords(plain, *codebook)) << path;
    }
    // The two comparison forms are released before returning, so the caller owns just the
    // codebook. That lets a test compare _nallocated with _ndeallocated after freeing its own
    // records. A refused form is left for ResetMemory, since its fields may be half set.
    if (!c.exited) FreeCompactSet(&compact);
    if (!p.exited) FreeCodebook(&plain);
    return records;
  }

  // Copies the vector at its full length, block width times height as the header has it, so that
  // tests compare values and gtest can print both sides. The codebook must have been read or
  // created completely.
  static std::vector<VectorElement> Elements(const Codebook &codebook, int i) {
    const VectorElement *v = codebook.Book[i].Vector;
    return {v, v + VectorLength(&codebook)};
  }

  TempDir dir_;
};

// Pins the bytes themselves, which a round trip cannot do: a writer and a reader that shared the
// same mistake would still agree with each other.
TEST_F(CodebookFiles, WrittenFileHasTheVersion2Layout) {
  Codebook set;
  CreateNewTrainingSet(&set, 2, 2, 1, 2, 5, 600, -7, "");
  set.Book[0].Vector[0] = 258;
  set.Book[0].Vector[1] = 0;
  set.Book[0].Freq = 3;
  // 65535 lies above the MaxValue of 600 given in the header and is written all the same. What
  // limits an element is the two bytes it gets, not MaxValue.
  set.Book[1].Vector[0] = 65535;
  set.Book[1].Vector[1] = 1;
  set.Book[1].Freq = 256;
  ChangeVectorName(&set.Book[1], "b");
  std::string path = dir_.Path("out.ts");
  RunResult run = RunCaptured([&] { WriteCodebook(path.c_str(), &set, 0); });
  ASSERT_FALSE(run.exited) << run.err;
  // The writer stores the sum of the frequencies in the record it was given: 3 + 256 = 259. The
  // same number appears as the fourth header integer below.
  EXPECT_EQ(set.TotalFreq, 259);
  // The empty method leaves no line of its own before the separator. Each record is the name with
  // its NUL, the elements, then a four-byte frequency, both big-endian: 258 is 01 02 and 256 is 00
  // 00 01 00. The bytes come in two strings because a b directly after \x03 would be read as one
  // more hex digit. The explicit lengths keep the embedded NULs.
  EXPECT_EQ(ReadFileBytes(path), "VQ TRAINING SET 2.0\n2\n1\n2\n259\n2\n5\n600\n-7\n" +
                                     SeparatorLine + std::string("\0\x01\x02\0\0\0\0\0\x03", 9) +
                                     std::string("b\0\xFF\xFF\0\x01\0\0\x01\0", 10));
  FreeCodebook(&set);
}

// Runs one set through writer and readers for each element width, with the extreme values that
// width can hold. Widths 1 to 3 hold unsigned values up to 255, 65535 and 16777215; width 4 holds
// signed ones.
TEST_F(CodebookFiles, RoundTripKeepsHeaderVectorsNamesAndFrequencies) {
  const struct {
    int bytes;
    std::vector<VectorElement> elements;
  } widths[] = {{1, {0, 1, 200, 255}},
                {2, {0, 258, 65535, 7}},
                {3, {0, 16777215, 65536, 9}},
                {4, {INT32_MIN, -2, INT32_MAX, 0}}};
  // One name for each record: none at all, the longest that a file can carry, and a short one.
  const std::string names[] = {"", std::string(79, 'n'), "v"};
  for (const auto &width : widths) {
    SCOPED_TRACE(width.bytes);
    Codebook set;
    CreateNewTrainingSet(&set, 3, 2, 2, width.bytes, 31, 255, -41, "random pick");
    for (int i = 0; i < 3; ++i) {
      // Rotates the four elements by the record's index, so no two records are equal and a reader
      // that mixed up records or positions would be noticed. Record 1 of width 1 holds 1, 200,
      // 255, 0.
      for (int k = 0; k < 4; ++k) set.Book[i].Vector[k] = width.elements[(k + i) % 4];
      set.Book[i].Freq = 1000 * i + 1;
      // A null name removes the name. In the file it becomes a lone NUL, which reads back as a
      // null Name and not as an empty string, as checked below.
      ChangeVectorName(&set.Book[i], names[i].empty() ? nullptr : names[i].c_str());
    }
    // One path for each width, because the writer is called with 0 as its last argument and then
    // refuses a file that exists.
    std::string path = dir_.Path("trip" + std::to_string(width.bytes) + ".ts");
    RunResult run = RunCaptured([&] { WriteCodebook(path.c_str(), &set, 0); });
    ASSERT_FALSE(run.exited) << run.err;

    Codebook back;
    run = Read(path, &back);
    ASSERT_FALSE(run.exited) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_STREQ(back.VersionString, "VQ TRAINING SET 2.0");
    EXPECT_STREQ(back.GenerationMethod, "random pick");
    EXPECT_EQ(back.BlockSizeX, 2);
    EXPECT_EQ(back.BlockSizeY, 2);
    EXPECT_EQ(back.CodebookSize, 3);
    EXPECT_EQ(back.AllocatedSize, 3);
    // The frequencies are 1, 1001 and 2001, so the total is 3003. The empty run.out above shows
    // that the header's total agreed with it.
    EXPECT_EQ(back.TotalFreq, 3003);
    EXPECT_EQ(back.BytesPerElement, width.bytes);
    EXPECT_EQ(back.SpareValue1, 31);
    EXPECT_EQ(back.MaxValue, 255);
    EXPECT_EQ(back.SpareValue2, -41);
    // The readers compute the means while the set built here has none yet, so they are calculated
    // before the comparison.
    CalculateVectorMeans(&set);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Elements(back, i), Elements(set, i));
      EXPECT_EQ(back.Book[i].Freq, set.Book[i].Freq);
      EXPECT_EQ(back.Book[i].VectorMean, set.Book[i].VectorMean);
      if (names[i].empty())
        EXPECT_EQ(back.Book[i].Name, nullptr);
      else
        EXPECT_STREQ(back.Book[i].Name, names[i].c_str());
    }
    FreeCodebook(&back);
    FreeCodebook(&set);
  }
  // Nothing is left allocated after four writes and the readings by all three readers.
  EXPECT_EQ(_nallocated, _ndeallocated);
}

// With an empty method the separator follows the header integers directly, and the reader must not
// take it for the method. 78 characters is the longest method the writer accepts;
// WriterRefusesRecordsItsFileCannotCarryBack covers 79.
TEST_F(CodebookFiles, GenerationMethodLineIsOptional) {
  const struct { std::string method; } cases[] = {{""}, {"random"}, {std::string(78, 'g')}};
  for (const auto &c : cases) {
    Codebook codebook;
    Codebook shape;
    // CreateNewCodebook takes its header fields from shape, so shape needs sides and an element
    // width of at least 1 before the writer will accept the result.
    shape.BlockSizeX = shape.BlockSizeY = shape.BytesPerElement = 1;
    CreateNewCodebook(&codebook, 1, &shape);
    // 45 is the character code of the minus sign that begins the separator line. It stands close
    // behind that line in the file and must come back as an element, not be swallowed with the
    // header.
    codebook.Book[0].Vector[0] = 45;
    codebook.Book[0].Freq = 1;
    std::snprintf(codebook.GenerationMethod, TextBufferSize, "%s", c.method.c_str());
    // The method's length makes the paths differ (g0.cb, g6.cb, g78.cb), as the writer is told not
    // to replace an existing file.
    std::string path = dir_.Path("g" + std::to_string(c.method.size()) + ".cb");
    ASSERT_FALSE(RunCaptured([&] { WriteCodebook(path.c_str(), &codebook, 0); }).exited);
    Codebook back;
    RunResult run = Read(path, &back);
    ASSERT_FALSE(run.exited) << run.err;
    EXPECT_STREQ(back.GenerationMethod, c.method.c_str());
    EXPECT_EQ(back.Book[0].Vector[0], 45);
    FreeCodebook(&back);
    FreeCodebook(&codebook);
  }
}

// The header integers are a run of numbers separated by any white space, not one number per line.
// A leading 0 means octal and 0x or 0X hex, with a sign allowed in front. The reader takes exactly
// eight of them and then looks for the method or separator line.
TEST_F(CodebookFiles, HeaderIntegersReadAsTheScanfConversionReadsThem) {
  // Octal, hex, signs and several integers on one line; white space and an
  // empty line between them.
  std::string path = Write("VQ CODEBOOK 2.0\n1 0x2\n\n 01\t+4\r\n1 010 0X1f -0x10\n-\n" +
                           RecordBytes("", {1, 3}, 4));
  Codebook codebook;
  RunResult run = Read(path, &codebook);
  ASSERT_FALSE(run.exited) << run.err;
  EXPECT_EQ(codebook.BlockSizeX, 1);
  EXPECT_EQ(codebook.BlockSizeY, 2);
  EXPECT_EQ(codebook.CodebookSize, 1);
  EXPECT_EQ(codebook.BytesPerElement, 1);
  // 010 is octal and gives 8, 0X1f gives 31, and -0x10 gives -16. Reading these fields as plain
  // decimal would change all three.
  EXPECT_EQ(codebook.SpareValue1, 8);
  EXPECT_EQ(codebook.MaxValue, 31);
  EXPECT_EQ(codebook.SpareValue2, -16);
  EXPECT_STREQ(codebook.GenerationMethod, "");
  EXPECT_EQ(Elements(codebook, 0), (std::vector<VectorElement>{1, 3}));
  EXPECT_EQ(codebook.Book[0].VectorMean, 2);
  FreeCodebook(&codebook);

  // The extreme values of 32 bits are accepted.
  path = Write(HeaderBytes({"1", "1", "0", "0", "4", "-2147483648", "2147483647", "0x7fffffff"}));
  // CodebookSize is 0 here, so a file without a single record is accepted. The same bounds
  // exceeded by one are refused in MalformedFilesEndTheRunWithTheirMessage.
  run = Read(path, &codebook);
  ASSERT_FALSE(run.exited) << run.err;
  EXPECT_EQ(codebook.SpareValue1, INT32_MIN);
  EXPECT_EQ(codebook.MaxValue, INT32_MAX);
  EXPECT_EQ(codebook.SpareValue2, INT32_MAX);
  FreeCodebook(&codebook);

  // Line 1 of 79 characters leaves only its LF, which the integers skip.
  std::string version = "VQ CODEBOOK 2.0" + std::string(64, 'v');
  // The version text has 15 + 64 = 79 characters and is kept whole. With one more, as among the
  // malformed files, the last v is left over where BlockSizeX is due and the file is refused.
  path = Write(HeaderBytes({"1", "1", "0", "0", "1", "0", "0", "0"}, version));
  run = Read(path, &codebook);
  ASSERT_FALSE(run.exited) << run.err;
  EXPECT_EQ(std::string(codebook.VersionString), version);
  FreeCodebook(&codebook);
}

// The bytes are spelled out instead of coming from RecordBytes, so the decoding is checked against
// the format and not against a helper.
TEST_F(CodebookFiles, RecordsDecodeBigEndianWithNames) {
  std::string path = Write(HeaderBytes({"1", "1", "3", "4", "2", "0", "0", "0"}) +
                           std::string("\0\x01\x02\0\0\x01\0", 7) +  // 258, f 256
                           std::string(79, 'z') + std::string("\0\xFF\xFF\0\0\0\x02", 7) +
                           std::string("\0\x00\x00\xFF\xFF\xFF\xFE", 7));  // f -2
  Codebook set;
  RunResult run = Read(path, &set);
  ASSERT_FALSE(run.exited) << run.err;
  EXPECT_EQ(set.Book[0].Vector[0], 258);
  EXPECT_EQ(set.Book[0].Freq, 256);
  EXPECT_EQ(set.Book[0].Name, nullptr);
  EXPECT_EQ(set.Book[1].Vector[0], 65535);
  EXPECT_EQ(std::string(set.Book[1].Name), std::string(79, 'z'));
  // Frequencies are signed 32-bit numbers: FF FF FF FE is -2. The total is therefore 256 + 2 - 2 =
  // 256.
  EXPECT_EQ(set.Book[2].Freq, -2);
  EXPECT_EQ(set.TotalFreq, 256);
  // The header said 4: a warning, and the sum wins.
  EXPECT_EQ(run.out, "WARNING: TotalFreq header field = 4 but calculated totalfreq = 256.\n");
  FreeCodebook(&set);

  path = Write(HeaderBytes({"1", "1", "1", "0", "4", "0", "0", "0"}) +
               std::string("\0\xFF\xFF\xFF\xFE\0\0\0\0", 9));
  run = Read(path, &set);
  ASSERT_FALSE(run.exited) << run.err;
  // Four-byte elements are signed, so FF FF FF FE gives -2, whereas the two-byte FF FF above gave
  // 65535.
  EXPECT_EQ(set.Book[0].Vector[0], -2);
  EXPECT_EQ(set.Book[0].VectorMean, -1);  // -2 + 0.5 toward zero
  FreeCodebook(&set);
}

// A wrong total does not end the run. The warning goes to standard output, standard error stays
// empty, and the record keeps the calculated 5 + 7 = 12 instead of the header's 10.
TEST_F(CodebookFiles, TotalFreqMismatchOnlyWarns) {
  std::string path = Write(HeaderBytes({"1", "1", "2", "10", "1", "0", "0", "0"}) +
                           RecordBytes("", {1}, 5) + RecordBytes("", {2}, 7));
  Codebook set;
  RunResult run = Read(path, &set);
  ASSERT_FALSE(run.exited) << run.err;
  EXPECT_EQ(run.out, "WARNING: TotalFreq header field = 10 but calculated totalfreq = 12.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(set.TotalFreq, 12);
  FreeCodebook(&set);
}

// Old records have no name: one byte for each element, then a two-byte frequency with its low byte
// first. An old codebook has a method line before the separator, while an old training set goes
// straight to the separator and gets an empty method.
TEST_F(CodebookFiles, OldLayoutIsReadWithLittleEndianFrequencies) {
  const struct {
    std::string text;
    const char *version, *method;
  } cases[] = {{"VQ CODEBOOK 1.0\n2\n1\n2\n77\n9\n9\n9\n255\nold method\n---\n", "VQ CODEBOOK 1.0",
                "old method"},
               {"VQ TRAINING SET 0.5\n2\n1\n2\n77\n9\n9\n9\n255\n-------------\n",
                "VQ TRAINING SET 0.5", ""},
               // Only the first digit counts: version 10 is version 1.
               {"VQ TRAINING SET 10.0\n2 1 2 77 9 9 9 255\n-\n", "VQ TRAINING SET 10.0", ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.version);
    // The eight bytes are two records of 2 + 2 bytes. 01 02 read low byte first is 0x0201 = 513,
    // and FF FF is 65535, unsigned here although the version 2 frequency is signed.
    std::string path = Write(c.text + std::string("\x03\x04\x01\x02\xFF\x00\xFF\xFF", 8));
    Codebook set;
    RunResult run = Read(path, &set);
    ASSERT_FALSE(run.exited) << run.err;
    EXPECT_EQ(run.out, "");  // no TotalFreq to compare with
    EXPECT_STREQ(set.VersionString, c.version);
    EXPECT_STREQ(set.GenerationMethod, c.method);
    EXPECT_EQ(set.CodebookSize, 2);
    EXPECT_EQ(set.BytesPerElement, 1);
    EXPECT_EQ(set.SpareValue1, 0);
    // The fourth header integer, 77, lands in SpareValue2 and the eighth, 255, in MaxValue. The
    // three 9s between them are dropped: SpareValue1 is 0 and the element width is 1 whatever they
    // say.
    EXPECT_EQ(set.SpareValue2, 77);
    EXPECT_EQ(set.MaxValue, 255);
    EXPECT_EQ(Elements(set, 0), (std::vector<VectorElement>{3, 4}));
    EXPECT_EQ(Elements(set, 1), (std::vector<VectorElement>{255, 0}));
    EXPECT_EQ(set.Book[0].Freq, 513);
    EXPECT_EQ(set.Book[1].Freq, 65535);
    // 513 + 65535 = 66048, summed from the records because the old header carries no total.
    EXPECT_EQ(set.TotalFreq, 66048);
    EXPECT_EQ(set.Book[0].Name, nullptr);
    FreeCodebook(&set);
  }
}

// Each case spoils one thing and expects the exact message, so the table also fixes which check
// speaks first. Since the bytes go through Read, all three readers must refuse the file in the
// same words.
TEST_F(CodebookFiles, MalformedFilesEndTheRunWithTheirMessage) {
  const std::string ints = "1\n1\n1\n1\n1\n0\n0\n0\n";
  // The same message covers two checks: a regular file too short for its promised records, and
  // bytes running out during a record. In the case that ends inside a name, the smallest records
  // take 1 + 1 + 4 = 6 bytes, so two need 12. The file has 14 + 2 = 16 and passes the first check,
  // then fails in the second record.
  const std::string premature = "ERROR: premature end of file\n";
  const struct {
    const char *what;
    std::string bytes;
    // Several cases sit one step past a limit. 65536 x 32768 is 2^31, one more than a signed
    // 32-bit number holds; the two frequencies INT32_MAX and 1 reach the same value; 0x80000000
    // and -2147483649 do so for a single field. A name of 80 characters is one more than the round
    // trip carries.
    std::string err;
  } cases[] = {
      {"empty file", "", "ERROR: empty header (NULL)\n"},
      {"line 1 begins with NUL", std::string("\0VQ CODEBOOK 2.0\n", 17),
       "ERROR: empty header (0x00)\n"},
      {"line 1 longer than 79 characters", "VQ CODEBOOK 2.0" + std::string(65, 'v') + "\n" + ints,
       "ERROR: Header field BlockSizeX is not an integer.\n"},
      {"no digit in line 1", "VQ CODEBOOK\n" + ints, "ERROR: No version number found in header.\n"},
      {"version 3", "VQ CODEBOOK 3.0\n" + ints, "ERROR: Unknown file version number (3).\n"},
      {"version 9", "VQ CODEBOOK v9\n" + ints, "ERROR: Unknown file version number (9).\n"},
      {"file ends where the method is due", "VQ CODEBOOK 2.0\n" + ints,
       "ERROR: empty header (NULL)\n"},
      {"method line begins with NUL", "VQ CODEBOOK 2.0\n" + ints + std::string("\0x\n---\n", 7),
       "ERROR: empty header (0x00)\n"},
      {"old codebook without its method line", "VQ CODEBOOK 1.0\n1\n1\n0\n0\n0\n0\n0\n0\n",
       "ERROR: empty header (NULL)\n"},
      {"fewer records than CodebookSize",
       HeaderBytes({"1", "1", "3", "3", "1", "0", "0", "0"}) + RecordBytes("", {1}, 1) +
           RecordBytes("", {1}, 1),
       premature},
      // Enough bytes for two records as far as size goes, but the long name
      // of the first leaves the second short.
      {"file ends inside a name",
       HeaderBytes({"1", "1", "2", "2", "1", "0", "0", "0"}) + RecordBytes("longname", {1}, 1) +
           "ab",
       premature},
      {"file ends inside an element",
       HeaderBytes({"1", "2", "2", "2", "2", "0", "0", "0"}) + "longername" + std::string(1, '\0') +
           BigEndian(1, 2) + BigEndian(2, 2) + BigEndian(1, 4) + std::string("\0\0\x01\0", 4),
       premature},
      {"file ends inside a frequency",
       HeaderBytes({"1", "1", "2", "2", "1", "0", "0", "0"}) + RecordBytes("longname", {1}, 1) +
           std::string("\0\x05\0\0", 4),
       premature},
      {"old file ends inside a record",
       "VQ TRAINING SET 1.0\n1\n1\n2\n0\n0\n0\n0\n0\n-\n" + std::string("\x01\x01\x00\x02", 4),
       premature},
      {"name without NUL in 80 bytes",
       HeaderBytes({"1", "1", "1", "1", "1", "0", "0", "0"}) + std::string(80, 'q') +
           std::string("\0\x01\0\0\0\x01", 6),
       "ERROR: Too long vector name:\n" + std::string(80, 'q') + "\nMaximum is 80 characters.\n"},
      {"file ends among the header integers", "VQ CODEBOOK 2.0\n1\n1\n1\n", premature},
      {"header field without digits", "VQ CODEBOOK 2.0\n1\nabc\n",
       "ERROR: Header field BlockSizeY is not an integer.\n"},
      {"lone sign", "VQ CODEBOOK 2.0\n1\n1\n-\n",
       "ERROR: Header field CodebookSize is not an integer.\n"},
      {"0x without digits", "VQ CODEBOOK 2.0\n1\n1\n1\n0x\n",
       "ERROR: Header field TotalFreq is not an integer.\n"},
      {"old unused field", "VQ TRAINING SET 1.0\n1\n1\n1\n1\n1\nz\n",
       "ERROR: Header field 6 (unused) is not an integer.\n"},
      {"field beyond 32 bits", "VQ CODEBOOK 2.0\n2147483648\n",
       "ERROR: Header field BlockSizeX does not fit in 32 bits.\n"},
      {"hex field beyond 32 bits", "VQ CODEBOOK 2.0\n1\n1\n1\n1\n1\n0x80000000\n",
       "ERROR: Header field SpareValue1 does not fit in 32 bits.\n"},
      {"negative field beyond 32 bits", "VQ CODEBOOK 2.0\n1\n1\n1\n1\n1\n0\n-2147483649\n",
       "ERROR: Header field MaxValue does not fit in 32 bits.\n"},
      {"BlockSizeX 0", "VQ CODEBOOK 2.0\n0\n1\n0\n0\n1\n0\n0\n0\n-\n",
       "ERROR: Block size 0 x 1: both sides must be at least 1.\n"},
      {"negative BlockSizeY", "VQ TRAINING SET 0.0\n4\n-1\n0\n0\n0\n0\n0\n0\n-\n",
       "ERROR: Block size 4 x -1: both sides must be at least 1.\n"},
      {"vector length beyond 32 bits", "VQ CODEBOOK 2.0\n65536\n32768\n0\n0\n1\n0\n0\n0\n-\n",
       "ERROR: Block size 65536 x 32768: the vector length does not fit in 32 bits.\n"},
      {"negative CodebookSize", "VQ CODEBOOK 2.0\n1\n1\n-1\n0\n1\n0\n0\n0\n-\n",
       "ERROR: Negative number of vectors (-1).\n"},
      {"BytesPerElement 0", "VQ CODEBOOK 2.0\n1\n1\n0\n0\n0\n0\n0\n0\n-\n",
       "ERROR: Bytes per element must be 1 to 4 (0).\n"},
      {"BytesPerElement 5", "VQ CODEBOOK 2.0\n1\n1\n0\n0\n5\n0\n0\n0\n-\n",
       "ERROR: Bytes per element must be 1 to 4 (5).\n"},
      {"total frequency beyond 32 bits",
       HeaderBytes({"1", "1", "2", "0", "1", "0", "0", "0"}) + RecordBytes("", {1}, INT32_MAX) +
           RecordBytes("", {1}, 1),
       "ERROR: Total frequency does not fit in 32 bits.\n"},
  };
  for (const auto &c : cases) {
    std::string path = Write(c.bytes, "bad.ts");
    Codebook set;
    RunResult run = Read(path, &set);
    EXPECT_TRUE(run.exited) << c.what;
    EXPECT_EQ(run.status, 255) << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    // The refused read may have left blocks behind, and the next case starts without them.
    ResetMemory();
  }
  Codebook set;
  std::string missing = dir_.Path("missing.ts");
  // Read cannot stat this path and so still calls all three readers; each must name the missing
  // file.
  RunResult run = Read(missing, &set);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: Cannot find the file: " + missing + "\n");
}

// The size check has to compute beyond 32 bits. In the first text a record takes at least 1 + 16 *
// 4 + 4 = 69 bytes, so 2147483647 of them need about 148 billion; in the old layout 16 + 2 = 18
// bytes each still make about 39 billion.
TEST_F(CodebookFiles, ShortRegularFileIsRefusedBeforeAllocating) {
  // Two billion records promised, a few bytes present: nothing may be
  // allocated for them.
  for (const std::string &text :
       {HeaderBytes({"4", "4", "2147483647", "0", "4", "0", "0", "0"}) + RecordBytes("", {1}, 1),
        std::string("VQ TRAINING SET 1.0\n4\n4\n2147483647\n0\n0\n0\n0\n0\n-\n") + "abcdef"}) {
    std::string path = Write(text, "huge.ts");
    Codebook set;
    RunResult run = Read(path, &set);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "ERROR: premature end of file\n");
    // Read has run all three readers by now, so the zero count holds for each of them.
    EXPECT_EQ(_nallocated, 0u);
    ResetMemory();
  }
}

// A pipe read by its name, with a thread writing the bytes into it.
class PipeByName {
 public:
  // The bytes are written from a thread because a pipe holds a limited amount: a write of more
  // than that blocks until someone reads, and the reader runs on the test's own thread. The thread
  // uses this object's members, so the object must stay where it is until the destructor has
  // joined it.
  explicit PipeByName(std::string bytes) : bytes_(std::move(bytes)) {
    // If no pipe can be made, both ends are -1. The first write then fails, the thread ends, and
    // the test sees the reader fail on the name.
    if (pipe(ends_) != 0) ends_[0] = ends_[1] = -1;
    writer_ = std::thread([this] {
      size_t done = 0;
      while (done < bytes_.size()) {
        // A write to a pipe may take fewer bytes than asked, so the loop goes on from what has
        // been written.
        const ssize_t wrote = write(ends_[1], bytes_.data() + done, bytes_.size() - done);
        if (wrote <= 0) break;  // the reader closed its end
        done += static_cast<size_t>(wrote);
      }
      // The reader sees the end of the stream only once the writing end is closed. Without this
      // close, a reader wanting more bytes would wait forever instead of reporting a premature
      // end.
      close(ends_[1]);
    });
  }
  ~PipeByName() {
    // The order matters: joining first could wait forever on a thread blocked in write while this
    // end is still open with nobody reading.
    close(ends_[0]);  // a reader that stopped early lets the writer end
    writer_.join();
  }
  // Opening this name gives the reader a descriptor of its own, so the reader closing its file
  // does not close ends_[0]. That one stays open until the destructor.
  std::string Name() const { return "/dev/fd/" + std::to_string(ends_[0]); }

 private:
  std::string bytes_;
  int ends_[2] = {-1, -1};
  std::thread writer_;
};

// A stream is read once, record by record, into the record a file gives:
// past the growth steps of its book, with names, and in the old layout.
TEST_F(CodebookFiles, PipesReadAsTheFileWithTheSameBytes) {
  // 2500 vectors with values up to 2499, hence two bytes for each element. Every third vector has
  // a name and the frequencies run from 0 to 4, so named and unnamed records alternate.
  TrainingSetLayout many;
  many.blockSizeX = 3;
  many.bytesPerElement = 2;
  for (int i = 0; i < 2500; ++i)
    many.vectors.push_back(
        {{i, 3 * i % 1000, 7}, i % 5, i % 3 == 0 ? "v" + std::to_string(i) : ""});
  TrainingSetLayout old = many;
  old.versionLine = "VQ TRAINING SET 1.0";
  old.bytesPerElement = 1;
  // The old layout stores one byte for each element, so the values are reduced modulo 256 to fit.
  for (LayoutVector &v : old.vectors) v.elements = {v.elements[0] % 256, v.elements[1] % 256, 7};
  TrainingSetLayout one;
  one.vectors = {{{9}, 1, ""}};
  // Long vectors: the compact reader's blocks for a stream grow twice.
  TrainingSetLayout wide;
  wide.blockSizeX = 1000;
  // The first name comes at vector 92, after 92 vectors without one, so names start in the middle
  // of the stream. The elements alone make 200 * 1000 = 200000 bytes.
  for (int i = 0; i < 200; ++i)
    wide.vectors.push_back(
        {std::vector<int32_t>(1000, i % 256), 1, i > 90 && i % 4 == 0 ? std::to_string(i) : ""});
  for (const TrainingSetLayout &layout : {many, old, one, wide}) {
    const std::string bytes = TrainingSetBytes(layout);
    Codebook fromFile, fromPipe;
    ASSERT_FALSE(Read(Write(bytes), &fromFile).exited);
    PipeByName pipe(bytes);
    // For a pipe, Read returns after the record reader. The compact reader is therefore run
    // separately below, on a second pipe with the same bytes.
    RunResult run = Read(pipe.Name(), &fromPipe);
    ASSERT_FALSE(run.exited) << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(fromPipe.CodebookSize, fromFile.CodebookSize);
    // A stream's book grows in steps as records arrive, yet the finished record has no spare
    // nodes: it must have the same AllocatedSize as one read from a file, whose count is checked
    // against its size beforehand.
    EXPECT_EQ(fromPipe.AllocatedSize, fromFile.AllocatedSize);
    EXPECT_EQ(fromPipe.TotalFreq, fromFile.TotalFreq);
    for (int i = 0; i < fromFile.CodebookSize; ++i) {
      EXPECT_EQ(Elements(fromPipe, i), Elements(fromFile, i)) << i;
      EXPECT_EQ(fromPipe.Book[i].Freq, fromFile.Book[i].Freq);
      EXPECT_EQ(fromPipe.Book[i].VectorMean, fromFile.Book[i].VectorMean);
      // A missing name is compared as "-", since a std::string cannot be made from a null pointer.
      // This also keeps a missing name distinct from an empty one.
      EXPECT_EQ(std::string(fromPipe.Book[i].Name ? fromPipe.Book[i].Name : "-"),
                std::string(fromFile.Book[i].Name ? fromFile.Book[i].Name : "-"));
    }
    // The compact reader takes the stream as it takes the file.
    PipeByName again(bytes);
    CompactSet compact;
    run = RunCaptured([&] { ReadCompactSet(again.Name().c_str(), &compact); });
    ASSERT_FALSE(run.exited) << run.err;
    EXPECT_TRUE(CompactMatchesRecords(compact, fromFile));
    FreeCompactSet(&compact);
    FreeCodebook(&fromFile);
    FreeCodebook(&fromPipe);
  }
}

// A stream's header cannot make the reader take memory its bytes do not
// fill: two billion records of 4000 elements promised, one present. The
// test heap refuses any block above 1 MiB, which would end the run with
// status 1 instead.
TEST_F(CodebookFiles, APipesHeaderCountIsNotAllocatedAhead) {
  // Each record would take at least 1 + 4000 + 4 = 4005 bytes. The size of a pipe cannot be
  // checked beforehand, so the reader has to find the shortage by reading, with its memory growing
  // along with the bytes that arrive.
  const std::string bytes = HeaderBytes({"1000", "4", "2147483647", "0", "1", "0", "0", "0"}) +
                            RecordBytes("", std::vector<int32_t>(4000, 1), 1);
  PipeByName pipe(bytes);
  Codebook set;
  testheap::LimitBlockSize(1 << 20);
  RunResult run = Read(pipe.Name(), &set);
  // The limit is lifted before the checks, so that gtest's own allocations are not bound by it.
  // RunCaptured returns even when the reader exits, so this line is reached.
  testheap::LimitBlockSize(0);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: premature end of file\n");
  ResetMemory();
  // The first pipe has been drained by the record reader, so the compact reader needs a new one.
  PipeByName again(bytes);
  CompactSet compact;
  testheap::LimitBlockSize(1 << 20);
  run = RunCaptured([&] { ReadCompactSet(again.Name().c_str(), &compact); });
  testheap::LimitBlockSize(0);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: premature end of file\n");
  ResetMemory();
}

// The file size is a lower bound on what the records need, not an exact match. Here one record of
// 6 bytes is followed by 8 more, which neither change the result nor cause a message.
TEST_F(CodebookFiles, BytesAfterTheLastRecordAreNotRead) {
  std::string path = Write(HeaderBytes({"1", "1", "1", "1", "1", "0", "0", "0"}) +
                           RecordBytes("", {9}, 1) + "trailing");
  Codebook set;
  RunResult run = Read(path, &set);
  ASSERT_FALSE(run.exited) << run.err;
  EXPECT_EQ(set.Book[0].Vector[0], 9);
  FreeCodebook(&set);
}

// Starts from a valid set of two vectors, spoils one field, and expects the writer to refuse it
// before it creates the file. The text limits mirror the readers: a line end would split a header
// line in two, a method beginning with a minus sign would be taken for the separator, and a name
// of 80 characters has no NUL where the readers need it.
TEST_F(CodebookFiles, WriterRefusesRecordsItsFileCannotCarryBack) {
  const struct {
    const char *what;
    void (*spoil)(Codebook *);
    std::string err;
  } cases[] = {
      {"old version string", [](Codebook *c) { std::strcpy(c->VersionString, "VQ CODEBOOK 1.0"); },
       "ERROR: Version string is not of version 2: VQ CODEBOOK 1.0\n"},
      {"version string without digit",
       [](Codebook *c) { std::strcpy(c->VersionString, "VQ CODEBOOK"); },
       "ERROR: Version string is not of version 2: VQ CODEBOOK\n"},
      {"version string with LF",
       [](Codebook *c) { std::strcpy(c->VersionString, "VQ CODEBOOK 2.0\n1"); },
       "ERROR: Version string holds a line end.\n"},
      {"unterminated version string",
       [](Codebook *c) { std::memset(c->VersionString, '2', TextBufferSize); },
       "ERROR: Version string is longer than 79 characters.\n"},
      {"method of 79 characters", [](Codebook *c) { std::memset(c->GenerationMethod, 'm', 79); },
       "ERROR: Generation method is longer than 78 characters.\n"},
      {"method with LF", [](Codebook *c) { std::strcpy(c->GenerationMethod, "two\nlines"); },
       "ERROR: Generation method holds a line end.\n"},
      {"method beginning with -", [](Codebook *c) { std::strcpy(c->GenerationMethod, "-x"); },
       "ERROR: Generation method begins with \"-\".\n"},
      {"method beginning with blanks and -",
       [](Codebook *c) { std::strcpy(c->GenerationMethod, " \t-x"); },
       "ERROR: Generation method begins with \"-\".\n"},
      {"name of 80 characters",
       [](Codebook *c) { ChangeVectorName(&c->Book[1], std::string(80, 'n').c_str()); },
       "ERROR: Name of vector 1 is longer than 79 characters.\n"},
      {"BytesPerElement 0", [](Codebook *c) { c->BytesPerElement = 0; },
       "ERROR: Bytes per element must be 1 to 4 (0).\n"},
      {"BytesPerElement 5", [](Codebook *c) { c->BytesPerElement = 5; },
       "ERROR: Bytes per element must be 1 to 4 (5).\n"},
      {"BlockSizeY 0", [](Codebook *c) { c->BlockSizeY = 0; },
       "ERROR: Block size 1 x 0: both sides must be at least 1.\n"},
      {"total frequency beyond 32 bits", [](Codebook *c) { c->Book[0].Freq = INT32_MAX; },
       "ERROR: Total frequency does not fit in 32 bits.\n"},
  };
  for (const auto &c : cases) {
    Codebook set;
    CreateNewTrainingSet(&set, 2, 1, 1, 1, 0, 255, 0, "");
    // Both frequencies are 1 so that raising the first to INT32_MAX puts the total one past the
    // 32-bit range.
    set.Book[0].Freq = set.Book[1].Freq = 1;
    c.spoil(&set);
    std::string path = dir_.Path("refused.ts");
    // The last argument 1 permits replacing a file, so an existing file cannot be the cause of a
    // refusal.
    RunResult run = RunCaptured([&] { WriteCodebook(path.c_str(), &set, 1); });
    EXPECT_EQ(run.status, 255) << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    // Every check comes before the file is opened. With replacing allowed, a later check could
    // cost the user the old file.
    EXPECT_FALSE(ExistFile(path.c_str())) << c.what;
    ResetMemory();
  }
}

TEST_F(CodebookFiles, WriterReportsFileFaults) {
  Codebook set;
  CreateNewTrainingSet(&set, 1, 1, 1, 1, 0, 255, 0, "");
  set.Book[0].Freq = 1;
  // 256 is one more than a single byte holds. Unlike the faults in the previous test, this one
  // turns up after the file has been opened, so part of it may exist when the run ends.
  set.Book[0].Vector[0] = 256;
  std::string path = dir_.Path("big.ts");
  RunResult run = RunCaptured([&] { WriteCodebook(path.c_str(), &set, 0); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: Vector element value is too big (256). Increase bytes/elem ratio.\n");
  // The end of the run leaves no part of the file.
  CloseOpenedFiles();
  EXPECT_EQ(ExistFile(path.c_str()), 0);

  set.Book[0].Vector[0] = 1;
  run = RunCaptured([&] { WriteCodebook(path.c_str(), &set, 0); });
  EXPECT_FALSE(run.exited) << run.err;
  // The second write to the same path is refused with 0 as the last argument, and the third
  // replaces the file with 1.
  run = RunCaptured([&] { WriteCodebook(path.c_str(), &set, 0); });
  EXPECT_EQ(run.err, "ERROR: File already exists: " + path + "\n");
  run = RunCaptured([&] { WriteCodebook(path.c_str(), &set, 1); });
  EXPECT_FALSE(run.exited) << run.err;

  // On Linux this device refuses every write with a full-disk error, which shows that the writer
  // notices a failed write. The device exists already, hence the 1; systems without it skip the
  // step.
  if (ExistFile("/dev/full")) {
    run = RunCaptured([&] { WriteCodebook("/dev/full", &set, 1); });
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "ERROR: Couldn't write the file: /dev/full\n");
  }
  ResetMemory();
}

// The fuzz seeds are written by a script that must build files as the test
// byte builder does; a few seeds of every layout are rebuilt here.
TEST_F(CodebookFiles, FuzzSeedsAgreeWithTheTestByteBuilder) {
  TrainingSetLayout names;
  names.blockSizeX = 2;
  // The name lengths are 0, 5 and 79, the ones in the seed's file name.
  names.vectors = {{{1, 2}, 1, ""}, {{3, 4}, 2, "five5"}, {{250, 9}, 3, std::string(79, 'n')}};
  TrainingSetLayout signedWide;
  signedWide.blockSizeY = 2;
  signedWide.bytesPerElement = 4;
  signedWide.maxValue = INT32_MAX;
  signedWide.vectors = {{{-2, INT32_MAX}, 1, "s"}, {{INT32_MIN, 0}, 1, ""}, {{5, 5}, 2, ""}};
  TrainingSetLayout spares;
  spares.blockSizeX = 3;
  spares.spareValue1 = -5;
  spares.spareValue2 = 123456;
  spares.vectors = {{{3, 3, 3}, 2, ""}, {{1, 2, 3}, 1, ""}};
  TrainingSetLayout method;
  method.blockSizeX = 2;
  method.versionLine = "VQ CODEBOOK 2.0";
  method.generationMethod = "random codebook";
  method.vectors = {{{1, 1}, 1, "a"}, {{2, 2}, 1, "b"}, {{9, 9}, 1, "c"}};
  // The old layout: the script's fourth header integer is 7.
  TrainingSetLayout oldCodebook;
  oldCodebook.blockSizeX = 2;
  // In the old layout SpareValue2 is the fourth header integer, as
  // OldLayoutIsReadWithLittleEndianFrequencies shows.
  oldCodebook.spareValue2 = 7;
  oldCodebook.versionLine = "VQ CODEBOOK 1.0";
  oldCodebook.generationMethod = "made by hand";
  // 0x0201 needs both bytes of the old frequency, and they differ, so a swapped byte order would
  // show.
  oldCodebook.vectors = {{{1, 2}, 3, ""}, {{3, 4}, 0x0201, ""}, {{1, 2}, 1, ""}};
  TrainingSetLayout oldSet;
  oldSet.spareValue2 = 7;
  oldSet.versionLine = "VQ TRAINING SET 0.0";
  oldSet.vectors = {{{9}, 2, ""}, {{8}, 1, ""}, {{7}, 1, ""}};
  const struct {
    const char *seed;
    // A reference, so the layouts above must outlive the table.
    const TrainingSetLayout &layout;
  } seeds[] = {{"v2-names-0-5-79", names},   {"v2-four-byte-signed", signedWide},
               {"v2-spare-values", spares},  {"v2-method", method},
               {"v1-codebook", oldCodebook}, {"v0-training-set", oldSet}};
  for (const auto &seed : seeds) {
    const std::string path =
        std::string(TARVEN_SOURCE_DIR) + "/fuzz/corpus/read_codebook/" + seed.seed;
    // Compared byte for byte: a change to the builder or to the script that is not made in the
    // other fails here.
    EXPECT_EQ(ReadFileBytes(path), TrainingSetBytes(seed.layout)) << seed.seed;
  }
}

// The means are (1 + 2) / 2 = 1.5, rounded to 2, and (100 + 2000) / 2 = 1050. Elements are padded
// to three places, and a longer one such as 2000 is printed in full and widens its row.
TEST_F(CodebookFiles, PrintCodebookListsTheVectors) {
  Codebook set;
  CreateNewTrainingSet(&set, 2, 2, 1, 1, 0, 255, 0, "by hand");
  set.Book[0].Vector[0] = 1;
  set.Book[0].Vector[1] = 2;
  set.Book[0].Freq = 5;
  set.Book[1].Vector[0] = 100;
  set.Book[1].Vector[1] = 2000;
  set.Book[1].Freq = 12;
  CalculateVectorMeans(&set);
  set.TotalFreq = 17;
  RunResult run = RunCaptured([&] { PrintCodebook(&set); });
  EXPECT_EQ(run.out,
            "Codebook generated: by hand\n"
            "Vectors=2, Totalfreq=17 \n"
            "0  : (f=5  , vm=2  )    1   2 \n"
            "1  : (f=12 , vm=1050)  100 2000 \n");
  FreeCodebook(&set);
}

// The fewest bytes per element: each width's largest value and one more,
// and any negative value taking the signed four bytes.
TEST(BytesForValues, EachWidthUpToItsLargestValue) {
  const struct {
    int64_t smallest, largest;
    int bytes;
  } cases[] = {
      {0, 0, 1},     {0, 255, 1},       {0, 256, 2},        {0, 65535, 2},
      {0, 65536, 3}, {0, 16777215, 3},  {0, 16777216, 4},   {-1, 0, 4},
      {-5, 255, 4},  {0, INT32_MAX, 4}, {INT32_MIN, -1, 4},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(BytesForValues(c.smallest, c.largest), c.bytes) << c.smallest << ".." << c.largest;
  }
}

}  // namespace
