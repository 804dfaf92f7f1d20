// Tests of the vector distances, their codes and the printable errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "capture.h"
#include "cb.h"
#include "model_records.h"

namespace {

// Feeds vector pairs to VectorDistance and compares the integer results exactly. A table covers
// squared distances, code lengths and dissimilarities, with Distance turning a row into a call;
// separate tests then cover length 0, inputs that are fatal and a scan that stops before a bad
// element. Fatal calls run inside RunCaptured, which returns the exit flag, status and error text,
// so the test program carries on. The last tests cover DistType and PrintableError.
struct DistanceCase {
  const char *label;
  Elements c;
  Elements x;
  // For MeanError and SC the scan ends once the running sum reaches this value, so the result can
  // be a partial sum. Jaccard and Dice rows expect the same result whatever it is.
  int64_t bound;
  ErrorFunction code;
  int64_t expected;
};

// The length is taken from x alone, so c must hold at least as many elements.
int64_t Distance(const DistanceCase &row) {
  return VectorDistance(row.c.data(), row.x.data(), static_cast<int>(row.x.size()), row.bound,
                        row.code);
}

// In SC rows c holds probabilities in millionths, and x may hold only 0 or this value. A set bit
// expected at One / 4 costs two bits, hence 2 * One.
constexpr int32_t One = 1000000;

// Saturation rows: 2147483647 - (-1) is 2^31, whose square 2^62 fits, but two of them make 2^63,
// one more than INT64_MAX. Under bound 5 the first square ends the scan, so 2^62 is returned.
// Dissimilarity rows: with D differing positions and M equal nonzero ones, Jaccard is D / (D + M)
// and Dice D / (D + 2M); {1, 0, 1, 0} against {1, 1, 0, 0} has D = 2 and M = 1, giving 2/3 and
// 2/4.
TEST(VectorDistance, Table) {
  const DistanceCase cases[] = {
      {"equal vectors", {1, 2, 3}, {1, 2, 3}, NoBound, MeanError, 0},
      {"3-4-5", {0, 0}, {3, 4}, NoBound, MeanError, 25},
      {"3-4-5 swapped", {3, 4}, {0, 0}, NoBound, MeanError, 25},
      {"bound below first square", {10, 0, 0}, {0, 0, 0}, 50, MeanError, 100},
      {"bound equal to first square", {10, 0, 0}, {0, 0, 0}, 100, MeanError, 100},
      {"bound above the sum", {10, 0, 0}, {0, 0, 0}, 101, MeanError, 100},
      // The partial sum shows where the scan stopped.
      {"stops at the crossing", {10, 1, 1}, {0, 0, 0}, 101, MeanError, 101},
      {"bound at the full sum", {10, 1, 1}, {0, 0, 0}, 102, MeanError, 102},
      {"full scan", {10, 1, 1}, {0, 0, 0}, 103, MeanError, 102},
      {"bound 0 stops after one element", {3, 4}, {0, 0}, 0, MeanError, 9},
      {"negative bound", {3, 4}, {0, 0}, -5, MeanError, 9},
      {"difference beyond 32 bits", {2147483647}, {-1}, NoBound, MeanError, 4611686018427387904},
      {"square beyond 64 bits saturates",
       {2147483647},
       {-2147483647 - 1},
       NoBound,
       MeanError,
       INT64_MAX},
      {"sum beyond 64 bits saturates",
       {2147483647, 2147483647},
       {-1, -1},
       NoBound,
       MeanError,
       INT64_MAX},
      {"saturation also under a bound",
       {2147483647, 2147483647},
       {-1, -1},
       5,
       MeanError,
       4611686018427387904},
      // Code length of binary vectors, in millionths of a bit.
      {"two fair bits", {One / 2, One / 2}, {One, 0}, NoBound, SC, 2 * One},
      {"certain bits cost nothing", {One / 4, 0, One}, {One, 0, One}, NoBound, SC, 2 * One},
      {"impossible 1 bit", {0}, {One}, NoBound, SC, 20931569},
      {"impossible 0 bit", {One}, {0}, NoBound, SC, 20931569},
      {"code length stops at the bound", {0, 0}, {One, One}, One, SC, 20931569},
      {"code length full", {0, 0}, {One, One}, NoBound, SC, 41863137},
      // Jaccard and Dice dissimilarities, in millionths.
      {"jaccard 2/3", {1, 0, 1, 0}, {1, 1, 0, 0}, NoBound, Jaccard, 666667},
      {"dice 2/4", {1, 0, 1, 0}, {1, 1, 0, 0}, NoBound, Dice, 500000},
      {"jaccard equal", {0, 7, 7}, {0, 7, 7}, NoBound, Jaccard, 0},
      {"dice equal", {0, 7, 7}, {0, 7, 7}, NoBound, Dice, 0},
      {"jaccard non-binary match", {5, 3}, {5, 4}, NoBound, Jaccard, 500000},
      {"dice non-binary match", {5, 3}, {5, 4}, NoBound, Dice, 333333},
      {"jaccard ignores the bound", {1, 0, 1, 0}, {1, 1, 0, 0}, 0, Jaccard, 666667},
      {"dice ignores the bound", {1, 0, 1, 0}, {1, 1, 0, 0}, 0, Dice, 500000},
      {"jaccard all zero", {0, 0}, {0, 0}, NoBound, Jaccard, 0},
      {"dice all zero", {0, 0}, {0, 0}, NoBound, Dice, 0},
  };
  for (const DistanceCase &row : cases) EXPECT_EQ(Distance(row), row.expected) << row.label;
}

TEST(VectorDistance, EmptyVectorsAreAtDistanceZero) {
  // If length 0 still led to a read, SC would exit here, as 5 is neither 0 nor 1000000.
  const int32_t unused = 5;
  for (ErrorFunction code : {MeanError, SC, Jaccard, Dice})
    EXPECT_EQ(VectorDistance(&unused, &unused, 0, NoBound, code), 0) << code;
}

TEST(VectorDistance, FatalInputs) {
  struct Case {
    const char *label;
    Elements c;
    Elements x;
    ErrorFunction code;
    std::string message;
  } cases[] = {
      {"code length of a non-bit",
       {One},
       {1},
       SC,
       "ERROR: input vector elements should be either 0 or 1000000 (was 1).\n"},
      {"non-bit after good bits",
       {One, One},
       {One, -3},
       SC,
       "ERROR: input vector elements should be either 0 or 1000000 (was -3).\n"},
      {"code 2", {0}, {0}, 2, "ERROR: unsupported vector distance metric\n"},
      {"code 10", {0}, {0}, 10, "ERROR: unsupported vector distance metric\n"},
      {"code -1", {0}, {0}, -1, "ERROR: unsupported vector distance metric\n"},
  };
  for (const Case &row : cases) {
    const RunResult run = RunCaptured([&] {
      (void)VectorDistance(row.c.data(), row.x.data(), static_cast<int>(row.x.size()), NoBound,
                           row.code);
    });
    EXPECT_TRUE(run.exited) << row.label;
    EXPECT_EQ(run.status, 255) << row.label;
    EXPECT_EQ(run.err, row.message) << row.label;
  }
}

// The impossible 1 bit costs 20931569, far past the bound of 1, so the scan ends before the 7,
// which would be fatal. Elements are therefore checked as the scan reaches them; checking them all
// up front would break this.
TEST(VectorDistance, CodeLengthCutShortNeverSeesALaterBadElement) {
  const Elements c = {0, 0};
  const Elements x = {One, 7};
  EXPECT_EQ(VectorDistance(c.data(), x.data(), 2, 1, SC), 20931569);
}

TEST(DistType, ValidCodesNameThemselves) {
  for (int code : {0, 1, 11, 12}) EXPECT_EQ(DistType(code), code);
  // The valid codes are not one range: 2 and 5 lie between 1 and 11 and are still fatal.
  for (int code : {5, -1, 2}) {
    const RunResult run = RunCaptured([&] { (void)DistType(code); });
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "ERROR: Unknown error function " + std::to_string(code) + " (DistType).\n");
  }
}

TEST(PrintableError, PerVectorOnlyForBinaryData) {
  // Only the fields this test depends on are set; if PrintableError came to read another, it would
  // have to be set here too.
  Codebook codebook;
  codebook.BlockSizeX = 4;
  codebook.BlockSizeY = 4;
  codebook.MaxValue = 1;
  // 0.25 per element times 4 * 4 elements.
  EXPECT_EQ(PrintableError(0.25, &codebook), 4.0);
  codebook.MaxValue = 255;
  EXPECT_EQ(PrintableError(0.25, &codebook), 0.25);
}

}  // namespace
