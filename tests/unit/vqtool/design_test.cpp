// The design commands in process: what kmeanspp and swap print and write,
// the same under one seed for any thread count, the printed errors those of
// the written codebooks, and their refusals.
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using Design = VqtoolTest;

// count vectors of length n over 0..top around a few centres, frequencies
// 1 to 3.
std::vector<FileVector> ClusteredVectors(int count, int n, int top, uint32_t seed) {
  // The standard fixes the sequence mt19937 gives for a seed, and % reduces it here instead of a
  // library distribution, whose results may differ between standard libraries. So the same
  // arguments give the same vectors everywhere.
  std::mt19937 rng(seed);
  std::vector<std::vector<int32_t>> centres(6);
  for (auto &c : centres)
    for (int e = 0; e < n; ++e) c.push_back(static_cast<int32_t>(rng() % (top + 1)));
  std::vector<FileVector> vectors(count);
  // Equal vectors may come out, above all for small n; they are not merged here.
  for (FileVector &v : vectors) {
    const auto &c = centres[rng() % centres.size()];
    // The offset runs from -10 to 10. The cast comes before the subtraction: in unsigned
    // arithmetic 3 + 4 - 10 would wrap to a huge value instead of -3, which clamp then lifts to 0.
    for (int e = 0; e < n; ++e)
      v.elements.push_back(std::clamp(c[e] + static_cast<int32_t>(rng() % 21) - 10, 0, top));
    // Frequencies stay above 0, so the commands do not refuse the set for an undefined centroid.
    v.freq = static_cast<int32_t>(1 + rng() % 3);
  }
  return vectors;
}

// The lines of text.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  // The loop ends when at reaches the end of text, so the final newline adds no empty line:
  // "a\n\nb\n" gives "a", "" and "b".
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Fixes the seed for tests that run the random commands. The environment belongs to the whole
// process and outlives a test, so TearDown takes both variables out again.
class DesignRuns : public Design {
 protected:
  void SetUp() override {
    Design::SetUp();
    // The last argument, 1, replaces a seed inherited from the shell.
    setenv("TARVEN_SEED", "77", 1);
  }
  void TearDown() override {
    unsetenv("TARVEN_SEED");
    // The test body sets this one. Clearing it here also covers a body that a failed ASSERT leaves
    // early.
    unsetenv("TARVEN_THREADS");
    Design::TearDown();
  }
};

// Under one seed every thread count prints and writes the same; the
// printed errors are those error measures on the written codebooks; swap's
// lines fall trial by trial and its last error is the written codebook's.
TEST_F(DesignRuns, SameSeedSameCodebooksAndTheirOwnErrors) {
  // The block size must multiply to the vector length: 3 x 2 blocks hold 6 elements.
  const std::string set = WriteVectors("t.ts", 3, 2, 255, ClusteredVectors(3000, 6, 255, 1));
  // References: the first run without --plain, on one thread, fills them, and the run on 3 threads
  // must repeat them byte for byte.
  std::string kmeansOut, kmeansBook, swapOut, swapBook;
  for (const char *threads : {"1", "3"}) {
    setenv("TARVEN_THREADS", threads, 1);
    // The order matters: both runs write k.cb, and the one without --plain must come last, because
    // its codebook is what error and swap read below.
    for (const char *plain : {"--plain", ""}) {
      std::vector<std::string> words = {"kmeanspp", "-O", set, "12", dir.Path("k.cb")};
      // An empty string stands for no option and must not reach the command line as an empty word.
      // The option goes in just after the command name.
      if (*plain) words.insert(words.begin() + 1, plain);
      RunResult run = Run(words);
      ASSERT_EQ(run.status, 0) << run.err;
      // The --plain run is checked for success only; its codebook is not compared.
      if (*plain) continue;
      if (kmeansOut.empty()) {
        kmeansOut = run.out;
        kmeansBook = ReadFileBytes(dir.Path("k.cb"));
      }
      EXPECT_EQ(run.out, kmeansOut) << threads;
      EXPECT_EQ(ReadFileBytes(dir.Path("k.cb")), kmeansBook) << threads;
    }
    RunResult error = Run({"error", set, dir.Path("k.cb")});
    // error prints the bare number and a newline, so the prefix makes it the full text kmeanspp
    // printed, digit for digit.
    EXPECT_EQ("Error = " + error.out, kmeansOut);

    // The run is bounded by trials, not by time, since the number of trials done in a given time
    // varies from run to run.
    RunResult run = Run({"swap", "-O", "--trials=300", set, dir.Path("k.cb"), dir.Path("s.cb")});
    ASSERT_EQ(run.status, 0) << run.err;
    if (swapOut.empty()) {
      swapOut = run.out;
      swapBook = ReadFileBytes(dir.Path("s.cb"));
    }
    EXPECT_EQ(run.out, swapOut) << threads;
    EXPECT_EQ(ReadFileBytes(dir.Path("s.cb")), swapBook) << threads;
  }
  const std::vector<std::string> lines = Lines(swapOut);
  // The last line but one is read below, so at least one improvement must have been printed before
  // the final error.
  ASSERT_GE(lines.size(), 2u) << swapOut;
  // Skips the 8 characters of "Error = ". swap starts from this codebook, so even its first
  // printed error must lie below this one.
  double last = std::stod(kmeansOut.substr(8));
  long previousTrial = 0;
  // Leaves out the last line, which has no trial number. Writing k + 1 avoids size() - 1, which
  // would wrap for an empty list.
  for (size_t k = 0; k + 1 < lines.size(); ++k) {
    // stol stops at the space, so a line "17 1.25" gives trial 17, and the text after the space
    // gives error 1.25.
    const long trial = std::stol(lines[k]);
    const double error = std::stod(lines[k].substr(lines[k].find(' ') + 1));
    EXPECT_GT(trial, previousTrial) << lines[k];
    EXPECT_LE(trial, 300) << lines[k];
    EXPECT_LT(error, last) << lines[k];
    previousTrial = trial;
    last = error;
  }
  EXPECT_EQ(lines.back(),
            "Error = " + lines[lines.size() - 2].substr(lines[lines.size() - 2].find(' ') + 1));
  RunResult error = Run({"error", set, dir.Path("s.cb")});
  // Lines cut the newline off, so it is put back for the comparison.
  EXPECT_EQ("Error = " + error.out, lines.back() + "\n");
}

// --seconds alone ends the run by time and says how many trials ran.
TEST_F(DesignRuns, SecondsEndTheRunAndCountTheTrials) {
  const std::string set = WriteVectors("t.ts", 2, 1, 255, ClusteredVectors(500, 2, 255, 2));
  RunResult run = Run({"kmeanspp", set, "8", dir.Path("k.cb")});
  ASSERT_EQ(run.status, 0) << run.err;
  run = Run({"swap", "--seconds=0.2", set, dir.Path("k.cb"), dir.Path("s.cb")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_GE(lines.size(), 2u);
  // rfind with position 0 can match only at the start of the line, so 0 means that the line begins
  // with the prefix.
  EXPECT_EQ(lines.back().rfind("Trials = ", 0), 0u) << run.out;
  EXPECT_GT(std::stol(lines.back().substr(9)), 0);
  EXPECT_EQ(lines[lines.size() - 2].rfind("Error = ", 0), 0u) << run.out;
  // A count of trials ends it first; it says nothing of trials then.
  run =
      Run({"swap", "-O", "--trials=5", "--seconds=1000", set, dir.Path("k.cb"), dir.Path("s.cb")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("Trials"), std::string::npos) << run.out;
}

// Each refusal must give status 255, its exact message and nothing on standard output. The seed
// does not matter here, so the plain fixture is enough.
TEST_F(Design, UnusableInputsAreRefused) {
  // Two different vectors, the first with the default frequency 1: S = 3 is one more than the set
  // can give.
  const std::string set = WriteVectors("t.ts", 2, 1, 9, {{{1, 2}}, {{3, 4}, 2}});
  const std::string book = WriteVectors("c.cb", 2, 1, 9, {{{1, 2}}}, CodebookFile);
  // As many elements as the set's vectors but 1x2 instead of 2x1, so comparing the lengths alone
  // would not catch it.
  const std::string shape = WriteVectors("shape.cb", 1, 2, 9, {{{1, 2}}}, CodebookFile);
  // The total is 3 - 1 = 2, a valid one, so only the single negative frequency can cause the
  // refusal.
  const std::string negative = WriteVectors("neg.ts", 2, 1, 9, {{{1, 2}, 3}, {{3, 4}, -1}});
  const std::string empty = WriteVectors("empty.ts", 2, 1, 9, {});
  const std::string out = dir.Path("o.cb");
  const std::string undefined =
      " has a negative frequency, or a total frequency of 0 or above 2147483647: its centroids "
      "are undefined.\n";
  // Where input and output are the same existing file, no -O is given, yet the message is about
  // equal names: that check comes before the one for an existing output.
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"kmeanspp", set, "3", out},
       "ERROR: The training set holds 2 different vectors of frequency above 0, fewer than 3.\n"},
      {{"kmeanspp", set, "0", out},
       "ERROR: S must be a whole number from 1 to 30000, not \"0\".\n"},
      {{"kmeanspp", negative, "1", out}, "ERROR: " + negative + undefined},
      {{"kmeanspp", empty, "1", out}, "ERROR: " + empty + " holds no vectors.\n"},
      {{"kmeanspp", set, "1", set}, "ERROR: Input and output filenames should be different.\n"},
      {{"kmeanspp", "--trials=3", set, "1", out},
       "ERROR: Option --trials does not apply to kmeanspp.\n"
       "Usage: vqtool kmeanspp [-O] [--plain] TS S OUT.cb\n"},
      {{"swap", negative, book, out}, "ERROR: " + negative + undefined},
      {{"swap", set, shape, out},
       "ERROR: " + shape + " holds 1x2 blocks, the training set 2x1 blocks.\n"},
      {{"swap", set, book, book}, "ERROR: Input and output filenames should be different.\n"},
      {{"swap", "--trials=0", set, book, out},
       "ERROR: --trials must be a whole number from 1 to 2147483647, not \"0\".\n"},
      {{"swap", "--plain", set, book, out},
       "ERROR: Option --plain does not apply to swap.\n"
       "Usage: vqtool swap [-O] [--trials=T] [--seconds=X] TS CB OUT.cb\n"},
  };
  for (const Case &c : cases) {
    RunResult run = Run(c.arguments);
    EXPECT_EQ(run.status, 255) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "") << c.err;
    ResetMemory();
  }
  // The limits are tried from outside: 0 is excluded and 10000001 is one too many. An exponent, a
  // unit, a lone point and an empty value are refused as well.
  for (const char *seconds : {"0", "-1", "1e3", "1.2.3", "", "x", "10000001", ".", "2s"}) {
    RunResult run = Run({"swap", std::string("--seconds=") + seconds, set, book, out});
    EXPECT_EQ(run.status, 255) << seconds;
    EXPECT_EQ(run.err, std::string("ERROR: --seconds must be a number of seconds above 0 and at "
                                   "most 10000000, not \"") +
                           seconds + "\".\n");
    ResetMemory();
  }
  // Checked once after the loops, as the refused runs share this output name and none may have
  // created it.
  EXPECT_FALSE(ExistFile(out.c_str()));
}

}  // namespace
