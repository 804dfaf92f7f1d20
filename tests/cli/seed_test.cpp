// Reproducible runs through the real binary: TARVEN_SEED seeds the draw, the
// Seed line of a quiet level of 3 or more repeats a run, and a bad value
// ends the run before the training set is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "process.h"

namespace {

// Runs the tool with TARVEN_SEED set or removed and compares what the runs print and write. Equal
// seeds must give equal bytes and different seeds different ones, so a seed without effect would
// show. The clock test takes the seed from the Seed line of one run and feeds it to a second, and
// the last test sends values outside the accepted form or range.
const std::string Camera = std::string(TARVEN_SOURCE_DIR) + "/data/camera.ts";

// An empty seed passes the bare name, which removes the variable from the child's environment, so
// a seed inherited from the caller cannot reach a clock-seeded run.
ProcessResult Seeded(const std::string &seed, const std::vector<std::string> &arguments) {
  ProcessOptions options;
  options.environment = {seed.empty() ? "TARVEN_SEED" : "TARVEN_SEED=" + seed};
  return RunTarven(arguments, options);
}

ProcessResult Unseeded(const std::vector<std::string> &arguments) { return Seeded("", arguments); }

// Standard output without its last line (the time line).
std::string WithoutLastLine(const std::string &text) {
  // Starting at size - 2 steps over the final line end: "a\nb\n" is searched from index 2, finds
  // index 1 and gives "a\n". With fewer than 2 characters the unsigned subtraction would wrap.
  if (text.size() < 2) return "";
  const size_t end = text.rfind('\n', text.size() - 2);
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

TEST(SeededRuns, TheSameSeedPrintsTheSameLines) {
  for (const std::vector<std::string> &options :
       std::vector<std::vector<std::string>>{{"-S64"}, {"-S16", "-W"}, {"-S200", "-D"}}) {
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"-N20", "-Q0", Camera});
    const ProcessResult first = Seeded("12345", arguments);
    const ProcessResult second = Seeded("12345", arguments);
    const ProcessResult other = Seeded("54321", arguments);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.err, "");
    // The 20 lines of -N20 are all there is at -Q0, with no time line, so whole outputs can be
    // compared.
    EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 20) << first.out;
    EXPECT_EQ(second.out, first.out) << options[0];
    EXPECT_NE(other.out, first.out) << options[0];
  }
}

TEST(SeededRuns, TheSameSeedWritesTheSameCodebookFile) {
  TempDir dir;
  // A name without an extension gets .cb, which the reads of one.cb and three.cb below rely on;
  // two.cb stays as given.
  const ProcessResult first = Seeded("777", {"-C", "-Q0", Camera, dir.Path("one")});
  const ProcessResult second = Seeded("777", {"-C", "-Q0", Camera, dir.Path("two.cb")});
  const ProcessResult other = Seeded("778", {"-C", "-Q0", Camera, dir.Path("three")});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out.rfind("Error = ", 0), 0u);
  EXPECT_EQ(second.out, first.out);
  const std::string book = ReadFileBytes(dir.Path("one.cb"));
  EXPECT_GT(book.size(), 256u * 17u);
  EXPECT_EQ(ReadFileBytes(dir.Path("two.cb")), book);
  EXPECT_NE(ReadFileBytes(dir.Path("three.cb")), book);
}

TEST(SeededRuns, TheSeedLineShowsTheGivenSeed) {
  for (const char *seed : {"1", "12345", "2147483647"}) {
    const ProcessResult run = Seeded(seed, {"-N2", "-Q3", Camera});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "Seed " + std::string(seed) + "\n");
  }
  // Below 3 there is no Seed line.
  EXPECT_EQ(Seeded("5", {"-N1", "-Q2", Camera}).err, "");
  EXPECT_EQ(Unseeded({"-N1", "-Q2", Camera}).err, "");
}

// The Seed line of a clock-seeded run, given back as TARVEN_SEED, repeats
// the run: the same lines and the same Seed line.
TEST(SeededRuns, TheSeedLineOfAClockRunRepeatsIt) {
  for (const std::vector<std::string> &options :
       std::vector<std::vector<std::string>>{{"-N30", "-Q3", Camera},
                                             {"-N10", "-Q5", "-W", "-S32", Camera}}) {
    ProcessResult clock;
    // Low 31 bits of 0 cannot be given back (1 in 2^31); draw again then.
    for (int attempt = 0; attempt < 3; ++attempt) {
      clock = Unseeded(options);
      if (clock.err != "Seed 0\n") break;
    }
    ASSERT_EQ(clock.status, 0);
    ASSERT_EQ(clock.err.rfind("Seed ", 0), 0u) << clock.err;
    ASSERT_EQ(clock.err.back(), '\n');
    // "Seed 42\n" has 8 characters: from index 5, 8 - 6 = 2 of them are the number. The checks
    // above guarantee at least 6 characters, so the length cannot wrap.
    const std::string seed = clock.err.substr(5, clock.err.size() - 6);
    ASSERT_EQ(seed.find_first_not_of("0123456789"), std::string::npos) << seed;
    const ProcessResult again = Seeded(seed, options);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, clock.err);
    // The time line can differ between two equal runs, so both outputs are compared without it.
    EXPECT_EQ(WithoutLastLine(again.out), WithoutLastLine(clock.out));
    EXPECT_EQ(again.out.rfind("0.000000", 0), std::string::npos);
  }
}

TEST(SeededRuns, EveryOtherValueEndsTheRunBeforeTheTrainingSetIsRead) {
  // 2147483648 is one past the limit, and 4294967297 would become 1 if cut to 32 bits. The signed
  // values and the one with a leading space are forms that strtol accepts.
  for (const char *seed : {"", "0", "-1", "-0", "+5", " 5", "5 ", "2147483648", "4294967297",
                           "99999999999999999999", "12x", "0x10", "1e3", "3.0", "abc"}) {
    // Neither row names an existing training set, so a run that opened it first would end with a
    // different message.
    for (const std::vector<std::string> &arguments :
         std::vector<std::vector<std::string>>{{"-N1", "-Q3", "no-such-set"},
                                               {"-C", "no-such-set", "book"}}) {
      // Built here because Seeded would turn "" into removing the variable, while this test needs
      // it set and empty.
      ProcessOptions options;
      options.environment = {"TARVEN_SEED=" + std::string(seed)};
      const ProcessResult run = RunTarven(arguments, options);
      EXPECT_EQ(run.status, 255) << '"' << seed << '"';
      EXPECT_EQ(run.out, "") << '"' << seed << '"';
      EXPECT_EQ(run.err, "ERROR: TARVEN_SEED must be a whole number from 1 to 2147483647: " +
                             std::string(seed) + "\n");
    }
  }
}

}  // namespace
