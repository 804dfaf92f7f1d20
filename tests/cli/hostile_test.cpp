// Hostile training sets end to end: whatever a file claims in its header,
// the run ends with its own "ERROR: " line on standard error, status 255 and
// nothing on standard output, and it does so within a memory limit far below
// what the header asks for.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "process.h"
#include "test_files.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARVEN_TEST_SANITIZER "ASAN_OPTIONS"
#elif defined(__SANITIZE_THREAD__)
#define TARVEN_TEST_SANITIZER "TSAN_OPTIONS"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEN_TEST_SANITIZER "ASAN_OPTIONS"
#elif __has_feature(thread_sanitizer)
#define TARVEN_TEST_SANITIZER "TSAN_OPTIONS"
#endif
#endif

namespace {

constexpr long MemoryLimit = 256L << 20;
class Hostile : public ::testing::Test {
 protected:
  TempDir dir;

  // Runs the tool on bytes as its training set under the memory limit. A
  // sanitized tool cannot start under an address-space limit; there its
  // allocator refuses any single block above the limit instead.
  ProcessResult RunOn(const std::string &bytes, std::vector<std::string> arguments) {
    const std::string path = dir.Path("hostile.ts");
    WriteFileBytes(path, bytes);
    arguments.push_back(path);
    ProcessOptions options;
    options.timeoutSeconds = 60;
#ifdef TARVEN_TEST_SANITIZER
    const char *old = std::getenv(TARVEN_TEST_SANITIZER);
    const std::string saved = old != nullptr ? old : "";
    const std::string limited =
        (saved.empty() ? "" : saved + ":") +
        "allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(MemoryLimit >> 20);
    setenv(TARVEN_TEST_SANITIZER, limited.c_str(), 1);
    ProcessResult run = RunTarven(arguments, options);
    if (old != nullptr)
      setenv(TARVEN_TEST_SANITIZER, saved.c_str(), 1);
    else
      unsetenv(TARVEN_TEST_SANITIZER);
    return run;
#else
    options.memoryLimitBytes = MemoryLimit;
    return RunTarven(arguments, options);
#endif
  }
};

struct HostileCase {
  const char *what;
  std::string bytes;
  std::vector<std::string> options;
  std::string err;
};

// Three vectors of two 1-byte elements: the valid part that the header
// fields below are set against.
const std::string ThreeRecords =
    RecordBytes("a", {1, 2}, 1) + RecordBytes("", {3, 4}, 2) + RecordBytes("c", {5, 6}, 1);

std::vector<HostileCase> HostileCases() {
  const std::string cannotDraw =
      " different vectors with a frequency above 0. Allow duplicates (-D) or lower the size "
      "(-S).\n";
  return {
      {"vector length 0",
       HeaderBytes({"0", "1", "3", "4", "1", "0", "255", "0"}) + ThreeRecords,
       {},
       "ERROR: Block size 0 x 1: both sides must be at least 1.\n"},
      {"negative block size",
       HeaderBytes({"2", "-1", "3", "4", "1", "0", "255", "0"}) + ThreeRecords,
       {},
       "ERROR: Block size 2 x -1: both sides must be at least 1.\n"},
      {"vector length beyond 32 bits",
       HeaderBytes({"65536", "32768", "3", "4", "1", "0", "255", "0"}) + ThreeRecords,
       {},
       "ERROR: Block size 65536 x 32768: the vector length does not fit in 32 bits.\n"},
      {"vector length far beyond the file",
       HeaderBytes({"40000", "40000", "1", "1", "4", "0", "255", "0"}) + RecordBytes("", {1, 2}, 1),
       {},
       "ERROR: premature end of file\n"},
      {"two billion vectors in a tiny file",
       HeaderBytes({"2", "1", "2000000000", "4", "1", "0", "255", "0"}) + ThreeRecords,
       {},
       "ERROR: premature end of file\n"},
      {"negative number of vectors",
       HeaderBytes({"2", "1", "-3", "4", "1", "0", "255", "0"}) + ThreeRecords,
       {},
       "ERROR: Negative number of vectors (-3).\n"},
      {"count beyond 32 bits",
       HeaderBytes({"2", "1", "4294967299", "4", "1", "0", "255", "0"}) + ThreeRecords,
       {},
       "ERROR: Header field CodebookSize does not fit in 32 bits.\n"},
      {"0 bytes per element",
       HeaderBytes({"2", "1", "3", "4", "0", "0", "255", "0"}) + ThreeRecords,
       {},
       "ERROR: Bytes per element must be 1 to 4 (0).\n"},
      {"5 bytes per element",
       HeaderBytes({"2", "1", "3", "4", "5", "0", "255", "0"}) + ThreeRecords,
       {},
       "ERROR: Bytes per element must be 1 to 4 (5).\n"},
      {"a word for a size",
       HeaderBytes({"2", "two", "3", "4", "1", "0", "255", "0"}) + ThreeRecords,
       {},
       "ERROR: Header field BlockSizeY is not an integer.\n"},
      {"hexadecimal prefix without digits",
       HeaderBytes({"2", "1", "3", "0x", "1", "0", "255", "0"}) + ThreeRecords,
       {},
       "ERROR: Header field TotalFreq is not an integer.\n"},
      {"a lone sign",
       HeaderBytes({"2", "1", "3", "4", "1", "0", "-", "0"}) + ThreeRecords,
       {},
       "ERROR: Header field MaxValue is not an integer.\n"},
      {"version 3",
       HeaderBytes({"2", "1", "3", "4", "1", "0", "255", "0"}, "VQ TRAINING SET 3.0") +
           ThreeRecords,
       {},
       "ERROR: Unknown file version number (3).\n"},
      {"a name without its end",
       HeaderBytes({"2", "1", "1", "1", "1", "0", "255", "0"}) + std::string(90, 'n'),
       {},
       "ERROR: Too long vector name:\n" + std::string(80, 'n') + "\nMaximum is 80 characters.\n"},
      {"frequencies beyond 32 bits",
       HeaderBytes({"2", "1", "2", "0", "1", "0", "255", "0"}) +
           RecordBytes("", {1, 2}, INT32_MAX) + RecordBytes("", {3, 4}, 1),
       {},
       "ERROR: Total frequency does not fit in 32 bits.\n"},
      // No vector at all, but vectors of 2^31 - 1 elements: a codebook of
      // them would take terabytes.
      {"no vectors of enormous length",
       HeaderBytes({"46340", "46340", "0", "0", "1", "0", "255", "0"}),
       {"-S30000"},
       "ERROR: The total frequency of the training set is 0; it must be at least 1.\n"},
      {"all frequencies 0",
       HeaderBytes({"2", "1", "3", "0", "1", "0", "255", "0"}) + RecordBytes("", {1, 2}, 0) +
           RecordBytes("", {3, 4}, 0) + RecordBytes("", {5, 6}, 0),
       {"-D"},
       "ERROR: The total frequency of the training set is 0; it must be at least 1.\n"},
      {"a negative frequency under a positive total",
       HeaderBytes({"2", "1", "3", "4", "1", "0", "255", "0"}) + RecordBytes("", {1, 2}, 3) +
           RecordBytes("", {3, 4}, -1) + RecordBytes("", {5, 6}, 2),
       {},
       "ERROR: Training vector 1 has a negative frequency (-1).\n"},
      {"more codevectors than distinct vectors",
       HeaderBytes({"2", "1", "3", "3", "1", "0", "255", "0"}) + RecordBytes("", {1, 2}, 1) +
           RecordBytes("twin", {1, 2}, 2) + RecordBytes("", {5, 6}, 0),
       {"-S2"},
       "ERROR: Cannot draw 2 different codevectors: the training set has only 1" + cannotDraw},
      {"largest codebook from one vector",
       HeaderBytes({"2", "1", "1", "1", "1", "0", "255", "0"}) + RecordBytes("", {1, 2}, 1),
       {"-S30000"},
       "ERROR: Cannot draw 30000 different codevectors: the training set has only 1" + cannotDraw},
      {"squared errors beyond 64 bits",
       HeaderBytes({"1", "1", "2", "2", "4", "0", "2147483647", "0"}) + std::string(1, '\0') +
           BigEndian(0x80000000u, 4) + BigEndian(1, 4) + std::string(1, '\0') +
           BigEndian(0x7FFFFFFFu, 4) + BigEndian(1, 4),
       {"-S1"},
       "ERROR: Squared error sum does not fit in 64 bits.\n"},
      // The second codevector can only be the rare vector, drawn once in
      // 2^31 draws on average.
      {"almost all frequency on one vector",
       HeaderBytes({"1", "1", "2", "2147483647", "1", "0", "255", "0"}) +
           RecordBytes("", {1}, 2147483646) + RecordBytes("", {2}, 1),
       {"-S2"},
       "ERROR: Codevector 2 was drawn as a duplicate 10000000 times in a row: almost all of the "
       "frequency lies on vectors already drawn. Allow duplicates (-D) or lower the size (-S).\n"},
  };
}

TEST_F(Hostile, EveryHostileSetEndsWithItsMessage) {
  for (const HostileCase &c : HostileCases()) {
    std::vector<std::string> arguments = {"-N1", "-Q0"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ProcessResult run = RunOn(c.bytes, arguments);
    EXPECT_EQ(run.err, c.err) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_EQ(run.status, 255) << c.what;
  }
}

// A file cut anywhere fails with the message of the part it ends in: nothing
// at all, the version line before its digit, the header integers, the line
// where a generation method or the separator is due, the separator and the
// records.
TEST_F(Hostile, EveryTruncationEndsWithTheMessageOfItsPart) {
  TrainingSetLayout layout;
  layout.blockSizeX = 2;
  layout.vectors = {{{1, 2}, 1, "a"}, {{3, 255}, 2, ""}, {{5, 6}, 1, "name"}};
  const std::string full = TrainingSetBytes(layout);
  ASSERT_EQ(RunOn(full, {"-S3", "-N1", "-Q0"}).status, 0);

  const size_t versionDigit = full.find('2');
  const size_t separator = full.find(SeparatorLine);
  // Just past the digits of the last header integer.
  const size_t integersEnd = separator - 1;
  ASSERT_NE(separator, std::string::npos);
  for (size_t length = 0; length < full.size(); ++length) {
    std::string err = "ERROR: premature end of file\n";
    if (length == 0)
      err = "ERROR: empty header (NULL)\n";
    else if (length <= versionDigit)
      err = "ERROR: No version number found in header.\n";
    else if (length >= integersEnd && length <= separator)
      err = "ERROR: empty header (NULL)\n";
    ProcessResult run = RunOn(full.substr(0, length), {"-S3", "-N1", "-Q0"});
    EXPECT_EQ(run.err, err) << "cut at " << length;
    EXPECT_EQ(run.out, "") << "cut at " << length;
    EXPECT_EQ(run.status, 255) << "cut at " << length;
  }
}

}  // namespace
