// The research commands in process: the nearest-codevector search against
// FindNearestVector, error against the reference evaluation, refine against
// the generalised Lloyd algorithm written out with the modules' operations,
// encode against a reconstruction by hand, and their refusals.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "lloyd.h"

namespace {

using Research = VqtoolTest;

// The attribute has the compiler check the arguments against the format, as it does for printf.
// The result is cut at 63 characters, enough for the short lines the tests build, such as "PSNR
// 48.1308 dB".
[[gnu::format(printf, 1, 2)]] std::string Format(const char *format, ...) {
  char text[64];
  va_list list;
  va_start(list, format);
  std::vsnprintf(text, sizeof text, format, list);
  va_end(list);
  return text;
}

// count vectors of length n over 0..top, frequencies 1 to 3.
std::vector<FileVector> RandomVectors(int count, int n, int top, uint32_t seed) {
  // The standard fixes the sequence of mt19937 for a seed, and the plain % below keeps it, so a
  // seed gives the same vectors on every platform. Elements and frequency come from one sequence:
  // another order of the draws would change the whole set.
  std::mt19937 rng(seed);
  std::vector<FileVector> vectors(count);
  for (FileVector &v : vectors) {
    for (int e = 0; e < n; ++e) v.elements.push_back(static_cast<int32_t>(rng() % (top + 1)));
    // At least 1, so that a set from here has a total frequency above 0, which the centroids need.
    v.freq = static_cast<int32_t>(1 + rng() % 3);
  }
  return vectors;
}

// Flattens the codebook in index order, each vector followed by its frequency: (1, 2) with
// frequency 3 and (4, 5) with frequency 1 give 1, 2, 3, 4, 5, 1. One comparison of two such lists
// thus covers order, elements and frequencies.
std::vector<int32_t> Elements(const Codebook &cb) {
  std::vector<int32_t> all;
  for (int i = 0; i < cb.CodebookSize; ++i) {
    all.insert(all.end(), cb.Book[i].Vector, cb.Book[i].Vector + VectorLength(&cb));
    all.push_back(cb.Book[i].Freq);
  }
  return all;
}

// The search is run twice over the same data, on the records and on their compact form, and both
// results are held against one FindNearestVector call per training vector. The indices must agree
// too, so ties have to be settled alike in the three.
TEST_F(Research, NearestCodevectorsAreThoseOfFindNearestVector) {
  struct Case {
    // The first case forces ties: length 2 over 0..3 allows 16 different vectors, so at least 14
    // of the 30 codevectors are repeats. The last has squared distances up to 65535 x 65535 =
    // 4294836225, more than 32 bits hold.
    int setSize, codebookSize, n, top;
  } cases[] = {{400, 30, 2, 3}, {300, 1, 4, 255}, {200, 50, 16, 1}, {100, 7, 1, 65535}};
  for (const Case &c : cases) {
    const int bytes = c.top > 255 ? 2 : 1;
    Codebook ts =
        ReadBack(WriteVectors("t.ts", c.n, 1, c.top, RandomVectors(c.setSize, c.n, c.top, 1),
                              TrainingSetFile, bytes));
    Codebook cb =
        ReadBack(WriteVectors("c.cb", c.n, 1, c.top, RandomVectors(c.codebookSize, c.n, c.top, 2),
                              CodebookFile, bytes));
    // One entry per training vector: both searches write as many results as the set has vectors,
    // in the set's order.
    std::vector<int32_t> nearest(c.setSize);
    std::vector<int64_t> distance(c.setSize);
    ASSERT_TRUE(NearestCodevectors(&ts, &cb, nearest.data(), distance.data()));
    CompactSet compact;
    MakeCompactSet(&ts, &compact);
    std::vector<int32_t> compactNearest(c.setSize);
    std::vector<int64_t> compactDistance(c.setSize);
    ASSERT_TRUE(
        CompactNearestCodevectors(&compact, &cb, compactNearest.data(), compactDistance.data()));
    FreeCompactSet(&compact);
    for (int i = 0; i < c.setSize; ++i) {
      int64_t expected = 0;
      // This call also fills expected, so the comparison of the distances has to come after it.
      ASSERT_EQ(nearest[i], FindNearestVector(&ts.Book[i], &cb, &expected, 0, MeanError)) << i;
      ASSERT_EQ(distance[i], expected) << i;
      ASSERT_EQ(compactNearest[i], nearest[i]) << i;
      ASSERT_EQ(compactDistance[i], distance[i]) << i;
    }
    FreeCodebook(&cb);
    FreeCodebook(&ts);
    // The next case writes the same two names, and should find neither file there.
    std::remove(dir.Path("t.ts").c_str());
    std::remove(dir.Path("c.cb").c_str());
  }
  // A distance beyond 64 bits is no exact one.
  Codebook ts =
      ReadBack(WriteVectors("big.ts", 2, 1, 0, {{{INT32_MIN, INT32_MIN}}}, TrainingSetFile, 4));
  // Each element differs by 2^32 - 1, whose square, about 1.8 x 10^19, alone exceeds INT64_MAX,
  // about 9.2 x 10^18. Four bytes per element let the file hold the negative values.
  Codebook cb =
      ReadBack(WriteVectors("big.cb", 2, 1, 0, {{{INT32_MAX, INT32_MAX}}}, CodebookFile, 4));
  int32_t nearest = -1;
  int64_t distance = 0;
  // Only the returned false counts here: the index and the distance are not looked at after a
  // refused search.
  EXPECT_FALSE(NearestCodevectors(&ts, &cb, &nearest, &distance));
  CompactSet compact;
  MakeCompactSet(&ts, &compact);
  EXPECT_FALSE(CompactNearestCodevectors(&compact, &cb, &nearest, &distance));
  FreeCompactSet(&compact);
  FreeCodebook(&cb);
  FreeCodebook(&ts);
}

// The expected figure comes from AverageErrorCBFastMeanError on the same two files. The command
// must print it with six decimals, and with --psnr add a second line derived from the unrounded
// error.
TEST_F(Research, ErrorIsTheReferenceEvaluationWithItsPsnr) {
  const std::string set = WriteVectors("t.ts", 2, 2, 255, RandomVectors(500, 4, 255, 5));
  const std::string book =
      WriteVectors("c.cb", 2, 2, 255, RandomVectors(20, 4, 255, 6), CodebookFile);
  Codebook ts = ReadBack(set);
  Codebook cb = ReadBack(book);
  const double expected = AverageErrorCBFastMeanError(&ts, &cb, nullptr, MeanError);
  // Both are released before the run, whose memory check counts every block.
  FreeCodebook(&cb);
  FreeCodebook(&ts);
  // The names are given without .ts and .cb here, so the command has to complete them; the run
  // below gives them in full.
  RunResult run = Run({"error", dir.Path("t"), dir.Path("c")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, Format("%f\n", expected));
  run = Run({"error", "--psnr", set, book});
  EXPECT_EQ(run.out, Format("%f\n", expected) +
                         Format("PSNR %.4f dB\n", 10 * std::log10(255.0 * 255.0 / expected)));
  // A codebook of the training set's own vectors: no error, no finite PSNR.
  const std::string same = WriteVectors("s.cb", 1, 1, 9, {{{3}, 2}, {{5}, 1}}, CodebookFile);
  // The error is exactly 0, so the quotient in the PSNR has no finite value and the line reads
  // "inf" in place of a number.
  const std::string small = WriteVectors("s.ts", 1, 1, 9, {{{3}, 2}, {{5}, 1}});
  EXPECT_EQ(Run({"error", "--psnr", small, same}).out, "0.000000\nPSNR inf dB\n");
}

// MaxValue plays no part in the error: a codebook of another MaxValue is
// measured, with a note, and the PSNR takes the training set's peak.
TEST_F(Research, ErrorOfACodebookOfAnotherMaxValue) {
  // The second vector has frequency 2 and so counts twice. Against the single codevector (1, 2) it
  // is off by 2 in both elements, while the first vector is met exactly.
  const std::string set = WriteVectors("t.ts", 2, 1, 9, {{{1, 2}}, {{3, 4}, 2}});
  const std::string same = WriteVectors("same.cb", 2, 1, 9, {{{1, 2}}}, CodebookFile);
  const std::string other = WriteVectors("other.cb", 2, 1, 4, {{{1, 2}}}, CodebookFile);
  const RunResult reference = Run({"error", "--psnr", set, same});
  ASSERT_EQ(reference.status, 0) << reference.err;
  EXPECT_EQ(reference.err, "");
  // (2 x (4 + 4)) / (3 x 2) over the three vectors' six elements.
  EXPECT_EQ(reference.out, Format("%f\n", 16.0 / 6) +
                               Format("PSNR %.4f dB\n", 10 * std::log10(81.0 / (16.0 / 6))));
  // Only the peak could make a difference: with the training set's 9 the PSNR is about 14.83 dB,
  // with the codebook's 4 it would be about 7.78 dB.
  const RunResult run = Run({"error", "--psnr", set, other});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, reference.out);
  // The note goes to standard error and leaves the status at 0, so a script that reads standard
  // output sees the same two lines as without it.
  EXPECT_EQ(run.err, "NOTE: " + other +
                         " has MaxValue 4, the training set 9; MaxValue plays no part in the "
                         "error (the PSNR takes the training set's).\n");
}

// The refusals of the commands that read a training set and a codebook.
TEST_F(Research, MismatchedAndUnusableInputsAreRefused) {
  const std::string set = WriteVectors("t.ts", 2, 1, 9, {{{1, 2}}, {{3, 4}, 2}});
  // 1x2 and 2x1 blocks both have two elements, so comparing vector lengths would not tell them
  // apart; the sides themselves must be compared.
  const std::string shape = WriteVectors("shape.cb", 1, 2, 9, {{{1, 2}}}, CodebookFile);
  const std::string range = WriteVectors("range.cb", 2, 1, 255, {{{1, 2}}}, CodebookFile);
  const std::string kind = WriteVectors("kind.ts", 2, 1, 9, {{{1, 2}}});
  const std::string empty = WriteVectors("empty.cb", 2, 1, 9, {}, CodebookFile);
  const std::string book = WriteVectors("c.cb", 2, 1, 9, {{{1, 2}}}, CodebookFile);
  // The total frequency is 3 - 1 = 2 and looks usable, so the negative frequency has to be found
  // vector by vector.
  const std::string negative = WriteVectors("neg.ts", 2, 1, 9, {{{1, 2}, 3}, {{3, 4}, -1}});
  // With a total frequency of 0 the centroid would be a division by 0.
  const std::string zero = WriteVectors("zero.ts", 2, 1, 9, {{{1, 2}, 0}});
  // The set and its codebook match in shape and in MaxValue, so the missing peak is the one thing
  // left to refuse.
  const std::string flat = WriteVectors("flat.ts", 2, 1, 0, {{{0, 0}}});
  const std::string flatBook = WriteVectors("flat.cb", 2, 1, 0, {{{0, 0}}}, CodebookFile);
  // Shared by the cases that name an output of their own, so that one look after the loop shows
  // whether a refused command created it.
  const std::string out = dir.Path("o.cb");
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"error", set, shape},
       "ERROR: " + shape + " holds 1x2 blocks, the training set 2x1 blocks.\n"},
      {{"refine", set, range, out}, "ERROR: " + range + " has MaxValue 255, the training set 9.\n"},
      {{"refine", set, kind, out}, "ERROR: " + kind + " is a training set, not a codebook.\n"},
      {{"error", book, book}, "ERROR: " + book + " is a codebook, not a training set.\n"},
      {{"error", set, empty}, "ERROR: " + empty + " holds no vectors.\n"},
      {{"error", "--psnr", flat, flatBook},
       "ERROR: " + flat + " has MaxValue 0: no peak value for the PSNR.\n"},
      {{"refine", negative, book, out},
       "ERROR: " + negative +
           " has a negative frequency, or a total frequency of 0 or above 2147483647: its "
           "centroids are undefined.\n"},
      {{"refine", zero, book, out},
       "ERROR: " + zero +
           " has a negative frequency, or a total frequency of 0 or above 2147483647: its "
           "centroids are undefined.\n"},
      {{"refine", set, book, book}, "ERROR: Input and output filenames should be different.\n"},
      {{"refine", set, book, set}, "ERROR: Input and output filenames should be different.\n"},
      {{"refine", "--iterations=0", set, book, out},
       "ERROR: --iterations must be a whole number from 1 to 2147483647, not \"0\".\n"},
      {{"best", set, "0", "1", out},
       "ERROR: S must be a whole number from 1 to 30000, not \"0\".\n"},
      {{"best", set, "2", "1000001", out},
       "ERROR: N must be a whole number from 1 to 1000000, not \"1000001\".\n"},
      {{"best", "--psnr", set, "2", "1", out},
       "ERROR: Option --psnr does not apply to best.\n"
       "Usage: vqtool best [-O] [-D] [-W] TS S N OUT.cb\n"},
      {{"error", "-O", set, book},
       "ERROR: Option -O does not apply to error.\nUsage: vqtool error [--psnr] TS CB\n"},
      {{"refine", set, book},
       "ERROR: Wrong number of arguments for refine.\n"
       "Usage: vqtool refine [-O] [--iterations=K] [--quiet] TS CB OUT.cb\n"},
      {{"best", set, "3", "1", out},
       "ERROR: Cannot draw 3 different codevectors: the training set has only 2 different vectors "
       "with a frequency above 0. Allow duplicates (-D) or lower the size (-S).\n"},
  };
  // Besides the status, the whole message is compared, and standard output must stay empty: a
  // refusal comes before any result is printed.
  for (const Case &c : cases) {
    RunResult run = Run(c.arguments);
    EXPECT_EQ(run.status, 255) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "") << c.err;
    ResetMemory();
  }
  // The loop removes no file, so an output left by one of the cases would still be found here.
  EXPECT_FALSE(ExistFile(out.c_str()));
}

// The generalised Lloyd algorithm written out with the modules' operations:
// each step the optimal partitioning from a fresh partitioning, then the
// centroids and the filled empty partitions; it stops once a step gives the
// previous step's partitioning.
std::string ReferenceLloyd(const Codebook *ts, Codebook *cb, int limit) {
  // Changes cb in place and returns the lines refine should print, "K error" for each step. A
  // limit of 0 means no limit, and the loop then ends only at the break. The error of the starting
  // codebook is computed but not put in the lines.
  std::string lines;
  Partitioning p;
  CreateNewPartitioning(&p, ts, cb->CodebookSize);
  (void)GenerateOptimalPartitioningMeanError(ts, cb, &p, MeanError);
  // A copy of the map, which gives the partition of each training vector: p itself is freed and
  // made again in every step, so a pointer into it would not last.
  std::vector<int32_t> previous(p.Map, p.Map + ts->CodebookSize);
  for (int k = 1; limit == 0 || k <= limit; ++k) {
    // The centroids and the filling both read the partitioning of the previous step, so p may be
    // freed only after them. Filling comes second, as it works on the codebook the centroids have
    // just changed.
    GenerateOptimalCodebook(ts, cb, &p);
    FillEmptyPartitions(ts, cb, &p);
    FreePartitioning(&p);
    CreateNewPartitioning(&p, ts, cb->CodebookSize);
    // The line is added before the maps are compared, so the step that changes nothing is listed
    // as well. A codebook that is already a fixed point therefore gives one line, not none.
    lines += std::to_string(k) +
             Format(" %f\n", GenerateOptimalPartitioningMeanError(ts, cb, &p, MeanError));
    std::vector<int32_t> map(p.Map, p.Map + ts->CodebookSize);
    // With the same map as before, a further step would start from the same partitioning again, so
    // the run has settled.
    if (map == previous) break;
    previous = map;
  }
  FreePartitioning(&p);
  return lines;
}

// For each case the reference is run without a limit and with a limit of 2. The command's lines
// and codebook are then checked against both, and the written codebook is measured by error and
// refined once more.
TEST_F(Research, RefineIsTheLloydAlgorithmOfTheModules) {
  std::vector<FileVector> start = RandomVectors(24, 4, 15, 8);
  // Equal codevectors leave partitions empty, which are filled.
  start[5] = start[4];
  start[9] = start[4];
  const struct {
    const char *label;
    std::vector<FileVector> set;
    std::vector<FileVector> codebook;
  } cases[] = {
      {"random", RandomVectors(2000, 4, 15, 7), start},
      {"few values", RandomVectors(600, 2, 3, 9), RandomVectors(6, 2, 3, 10)},
  };
  for (const auto &c : cases) {
    const std::string set = WriteVectors("t.ts", 2, 2, 15, c.set);
    const std::string book = WriteVectors("c.cb", 2, 2, 15, c.codebook, CodebookFile);
    // The reference first: the runs must find the heap as they left it.
    Codebook ts = ReadBack(set);
    Codebook expected = ReadBack(book);
    const std::string lines = ReferenceLloyd(&ts, &expected, 0);
    const std::vector<int32_t> expectedElements = Elements(expected);
    FreeCodebook(&expected);
    // The unlimited reference run changed the codebook in place, so the limited one must start
    // from the file again.
    expected = ReadBack(book);
    const std::string two = ReferenceLloyd(&ts, &expected, 2);
    const std::vector<int32_t> twoElements = Elements(expected);
    FreeCodebook(&expected);
    // Taken now because ts is freed before the runs. The frequencies of the refined codebook must
    // add up to it, as every training vector belongs to one partition.
    const int32_t totalFreq = ts.TotalFreq;
    FreeCodebook(&ts);
    // More than two steps are needed: otherwise the limit of 2 further down would cut nothing off
    // and its check would prove nothing.
    ASSERT_GT(std::count(lines.begin(), lines.end(), '\n'), 2) << c.label;

    const std::string out = dir.Path("r.cb");
    RunResult run = Run({"refine", set, book, out});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, lines) << c.label;
    Codebook refined = ReadBack(out);
    EXPECT_EQ(Elements(refined), expectedElements) << c.label;
    EXPECT_EQ(refined.TotalFreq, totalFreq) << c.label;
    FreeCodebook(&refined);
    // The errors never rise, and the last is the written codebook's.
    double last = INFINITY;
    // at is the start of a line. Every line ends in a newline, so the search always finds one and
    // at reaches lines.size() after the last; without a final newline, npos + 1 would wrap to 0
    // and the loop would start over.
    for (size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
      // The number after the space: "3 1.250000" gives 1.25. stod stops at the newline, so the
      // later lines in the substring do no harm.
      const double error = std::stod(lines.substr(lines.find(' ', at) + 1));
      EXPECT_LE(error, last) << c.label;
      last = error;
    }
    // last was parsed from six decimals, so %f prints those same digits again, and the text can be
    // compared with what error measures on the written file.
    EXPECT_EQ(Run({"error", set, out}).out, Format("%f\n", last));
    // A fixed point: refined again, one step that changes nothing.
    run = Run({"refine", "-O", set, out, dir.Path("again.cb")});
    // The count begins at 1 again, whatever number of steps the first run took.
    EXPECT_EQ(run.out, Format("1 %f\n", last)) << c.label;
    EXPECT_EQ(ReadFileBytes(dir.Path("again.cb")), ReadFileBytes(out)) << c.label;

    // A limit and the quiet run: the first K lines, or only the last.
    EXPECT_EQ(Run({"refine", "-O", "--iterations=2", set, book, out}).out, two);
    refined = ReadBack(out);
    EXPECT_EQ(Elements(refined), twoElements) << c.label;
    FreeCodebook(&refined);
    // two holds exactly two lines, since the unlimited run took more than two steps. What follows
    // its first newline is therefore the last line, the one --quiet keeps.
    EXPECT_EQ(Run({"refine", "-O", "--quiet", "--iterations=2", set, book, out}).out,
              two.substr(two.find('\n') + 1));
    for (const char *name : {"t.ts", "c.cb", "r.cb", "again.cb"})
      std::remove(dir.Path(name).c_str());
  }
}

// Sets above 100,000 vectors are refined on their compact form, laned in
// place for the search where they suit it: the lines and the codebook are
// those of the modules' run on the records, for a set the search lanes
// (one-byte elements, 2 x 2) and one it does not (two-byte elements).
TEST_F(Research, RefineOfALargeSetIsTheRunOnItsRecords) {
  // 255 is stored in one byte per element and 1000 in two, which selects the two ways through the
  // search.
  for (const int top : {255, 1000}) {
    std::vector<FileVector> vectors = RandomVectors(100003, 4, top, 12);
    // Repeated vectors, and frequencies of 0.
    for (size_t i = 7; i < vectors.size(); i += 11) vectors[i] = vectors[i - 7];
    // This comes after the copying, so some vectors are both: vector 18 repeats vector 11 and then
    // gets frequency 0. In the other order the copy would bring a frequency above 0 back.
    for (size_t i = 5; i < vectors.size(); i += 13) vectors[i].freq = 0;
    // Taken from the set after the changes above, so codevectors 7, 18 and 29 already repeat 0, 11
    // and 22.
    std::vector<FileVector> start(vectors.begin(), vectors.begin() + 40);
    start[9] = start[8];  // an empty partition, filled
    const int bytes = top > 255 ? 2 : 1;
    const std::string set = WriteVectors("t.ts", 2, 2, top, vectors, TrainingSetFile, bytes);
    const std::string book = WriteVectors("c.cb", 2, 2, top, start, CodebookFile, bytes);
    Codebook ts = ReadBack(set);
    Codebook expected = ReadBack(book);
    std::string lines;
    LloydWatch watch;
    // The lambda captures nothing and reaches the string through Context, which must point to
    // lines before RefineCodebook is called. The format is that of the lines refine prints.
    watch.Iteration = [](void *context, int32_t iteration, double error) {
      *static_cast<std::string *>(context) += std::to_string(iteration) + Format(" %f\n", error);
    };
    watch.Context = &lines;
    (void)RefineCodebook(&ts, &expected, 4, &watch);
    const std::vector<int32_t> expectedElements = Elements(expected);
    FreeCodebook(&expected);
    FreeCodebook(&ts);
    // Exactly as many lines as the limit: the run has not settled earlier, so four full steps are
    // compared.
    ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << top;
    const std::string out = dir.Path("r.cb");
    const RunResult run = Run({"refine", "-O", "--iterations=4", set, book, out});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, lines) << top;
    Codebook refined = ReadBack(out);
    EXPECT_EQ(Elements(refined), expectedElements) << top;
    FreeCodebook(&refined);
    for (const char *name : {"t.ts", "c.cb", "r.cb"}) std::remove(dir.Path(name).c_str());
  }
}

// The mean of -1, -2 and -2 rounds toward zero, to -1, whose error is
// higher than that of -2: refine keeps -2 and stops.
TEST_F(Research, RefineKeepsTheCodebookWhenRoundingWouldRaiseTheError) {
  const std::string set = WriteVectors("t.ts", 1, 1, 0, {{{-1}, 1}, {{-2}, 2}}, TrainingSetFile, 4);
  const std::string book = WriteVectors("c.cb", 1, 1, 0, {{{-2}, 1}}, CodebookFile, 4);
  RunResult run = Run({"refine", set, book, dir.Path("r.cb")});
  EXPECT_EQ(run.status, 0) << run.err;
  // With -2 the error is (1 x 1 + 2 x 0) / 3 = 0.333333; with the rounded mean -1 it would be (1 x
  // 0 + 2 x 1) / 3 = 0.666667. The step is still counted and printed, with the error of the
  // codevector that was kept.
  EXPECT_EQ(run.out, "1 0.333333\n");
  Codebook refined = ReadBack(dir.Path("r.cb"));
  EXPECT_EQ(refined.Book[0].Vector[0], -2);
  FreeCodebook(&refined);
}

// A codebook of one byte per element refined to negative elements is
// written with four (signed), so that it reads back as it was made.
TEST_F(Research, RefinedCodebookIsWrittenWithTheBytesItsElementsNeed) {
  const std::string set = WriteVectors("t.ts", 1, 1, 0, {{{-1}, 1}, {{-2}, 2}}, TrainingSetFile, 4);
  const std::string book = WriteVectors("c.cb", 1, 1, 0, {{{0}, 1}}, CodebookFile, 1);
  RunResult run = Run({"refine", set, book, dir.Path("r.cb")});
  EXPECT_EQ(run.status, 0) << run.err;
  // From 0, with error (1 + 2 x 4) / 3 = 3, the mean -5/3 rounds to -1, with error (0 + 2 x 1) / 3
  // = 0.666667. That is lower, so it is taken, and with a single codevector the partitioning
  // cannot change: one step is enough.
  EXPECT_EQ(run.out, "1 0.666667\n");
  Codebook refined = ReadBack(dir.Path("r.cb"));
  // The codebook file started with 1 byte per element, which has no room for -1; keeping that
  // width would lose the sign.
  EXPECT_EQ(refined.BytesPerElement, 4);
  EXPECT_EQ(refined.Book[0].Vector[0], -1);
  FreeCodebook(&refined);
}

TEST_F(Research, EncodeReplacesEveryBlockByItsNearestCodevector) {
  // 4 x 2 samples, two 2 x 2 blocks; the second is as near to both
  // codevectors and takes the first.
  const std::string image =
      Write("i.pgm", Pgm("P2", 4, 2, 200, {10, 12, 100, 100, 10, 14, 100, 100}));
  // The vectors run through a block row by row, so the second codevector is 99 99 above 101 101.
  // The block of 100s is at squared distance 4 from it and from the third.
  const std::string book =
      WriteVectors("c.cb", 2, 2, 200,
                   {{{11, 11, 11, 11}}, {{99, 99, 101, 101}}, {{101, 101, 99, 99}}}, CodebookFile);
  RunResult run = Run({"encode", image, book, dir.Path("o.pgm")});
  EXPECT_EQ(run.status, 0) << run.err;
  // Squared errors 1 + 1 + 1 + 9 and 4 x 1 over 8 pixels.
  EXPECT_EQ(run.out,
            Format("%f\n", 2.0) + Format("PSNR %.4f dB\n", 10 * std::log10(200.0 * 200 / 2)));
  // The bytes are 11, 99 and 101 in hexadecimal, in the order of the image's rows, not block by
  // block. The plain P2 input is written as binary P5.
  EXPECT_EQ(ReadFileBytes(dir.Path("o.pgm")),
            std::string("P5\n4 2\n200\n") + "\x0B\x0B\x63\x63\x0B\x0B\x65\x65");
  run = Run({"encode", "--indices", image, book, dir.Path("o.txt")});
  EXPECT_EQ(run.status, 0) << run.err;
  // Indices in one row of blocks are separated by a space; a newline ends the row, as the taller
  // image below shows with its two rows.
  EXPECT_EQ(ReadFileBytes(dir.Path("o.txt")), "0 1\n");
  // Two block rows of one block each.
  const std::string tall = Write("t.pgm", Pgm("P5", 2, 4, 200, {11, 11, 11, 11, 101, 101, 99, 99}));
  EXPECT_EQ(Run({"encode", "--indices", tall, book, dir.Path("t.txt")}).status, 0);
  EXPECT_EQ(ReadFileBytes(dir.Path("t.txt")), "0\n2\n");
}

// The straightforward encoding of an image whose sides need not be
// multiples of the block: every block completed from the last column and
// row, coded by its nearest codevector (the lowest index among equals),
// and the squared error taken over the image's own pixels.
struct Encoded {
  // Row by row and of the image's own size: samples that only complete an edge block are not kept.
  std::vector<int> pixels;
  std::string indices;
  // Mean squared error per pixel of the image.
  double error = 0;
};

Encoded EncodeByHand(const std::vector<int> &image, int width, int height,
                     const std::vector<std::vector<int>> &book, int bx, int by) {
  Encoded result;
  result.pixels = image;
  // Rounded up, so that a cut block counts as a whole one: width 5 in blocks of 2 gives (5 + 2 -
  // 1) / 2 = 3 across.
  const int across = (width + bx - 1) / bx, down = (height + by - 1) / by;
  int64_t total = 0;
  for (int row = 0; row < down; ++row) {
    for (int column = 0; column < across; ++column) {
      std::vector<int> block;
      // The min() holds the coordinates at the last row and column. For width 5 and blocks of 2,
      // the third block covers columns 4 and 5, and column 5 is read from column 4.
      for (int y = 0; y < by; ++y)
        for (int x = 0; x < bx; ++x)
          block.push_back(image[static_cast<size_t>(std::min(row * by + y, height - 1) * width +
                                                    std::min(column * bx + x, width - 1))]);
      size_t best = 0;
      int64_t bestDistance = INT64_MAX;
      for (size_t i = 0; i < book.size(); ++i) {
        // Summed in 64 bits, as one squared difference of 16-bit samples can reach 4294836225.
        int64_t distance = 0;
        for (size_t k = 0; k < block.size(); ++k)
          distance += int64_t{block[k] - book[i][k]} * (block[k] - book[i][k]);
        // Strictly less, so a later codevector at the same distance does not replace an earlier
        // one.
        if (distance < bestDistance) bestDistance = distance, best = i;
      }
      result.indices += std::to_string(best) + (column + 1 == across ? "\n" : " ");
      for (int y = 0; y < by; ++y) {
        for (int x = 0; x < bx; ++x) {
          const int px = column * bx + x, py = row * by + y;
          // Positions beyond the image helped to choose the codevector, but they have no pixel to
          // replace and add nothing to the error.
          if (px >= width || py >= height) continue;
          // Still the original sample at this point, since blocks do not overlap; the difference
          // must be taken before the codevector's value overwrites it.
          int &pixel = result.pixels[static_cast<size_t>(py * width + px)];
          const int64_t difference = pixel - book[best][static_cast<size_t>(y * bx + x)];
          total += difference * difference;
          pixel = book[best][static_cast<size_t>(y * bx + x)];
        }
      }
    }
  }
  result.error = static_cast<double>(total) / (static_cast<double>(width) * height);
  return result;
}

TEST_F(Research, EncodeCompletesTheBlocksCutByTheEdges) {
  // 3 x 1 in 2 x 1 blocks: the edge block (30, 30) is nearest to codevector
  // 1; a block filled with 0 would take codevector 2.
  std::string image = Write("small.pgm", Pgm("P2", 3, 1, 200, {10, 20, 30}));
  const std::string pair =
      WriteVectors("pair.cb", 2, 1, 200, {{{10, 20}}, {{30, 30}}, {{30, 0}}}, CodebookFile);
  RunResult run = Run({"encode", "--indices", image, pair, dir.Path("small.txt")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFileBytes(dir.Path("small.txt")), "0 1\n");
  EXPECT_EQ(run.out, "0.000000\nPSNR inf dB\n");

  // Cut on both sides, cut on one side only, fitting exactly, and an image smaller than a single
  // block (1 x 1 in 2 x 3).
  struct Case {
    int width, height, bx, by;
  } cases[] = {{5, 3, 2, 2}, {7, 5, 3, 2}, {4, 4, 2, 2}, {1, 1, 2, 3}, {6, 1, 4, 1}, {2, 7, 1, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    std::vector<int> pixels;
    for (int i = 0; i < c.width * c.height; ++i) pixels.push_back((i * 97 + i * i * 13) % 256);
    std::vector<std::vector<int>> book;
    std::vector<FileVector> vectors;
    for (int j = 0; j < 5; ++j) {
      std::vector<int> v;
      for (int k = 0; k < c.bx * c.by; ++k) v.push_back((j * 61 + k * 29 + j * k * 7) % 256);
      book.push_back(v);
      vectors.push_back({v});
    }
    // The size is part of the name (b53.cb, b75.cb), so each case has a codebook file of its own.
    const std::string codebook =
        WriteVectors("b" + std::to_string(c.width) + std::to_string(c.height) + ".cb", c.bx, c.by,
                     255, vectors, CodebookFile);
    image = Write("i.pgm", Pgm("P5", c.width, c.height, 255, pixels));
    const Encoded expected = EncodeByHand(pixels, c.width, c.height, book, c.bx, c.by);
    run = Run({"-O", "encode", image, codebook, dir.Path("o.pgm")});
    ASSERT_EQ(run.status, 0) << run.err;
    // The 1 x 1 image has error 0: its pixel is 0, and the nearest codevector is (0, 29, 58, 87,
    // 116, 145), whose other elements fall outside the image. The division by 0.0 gives infinity,
    // which %f prints as "inf", just as encode does.
    EXPECT_EQ(run.out, Format("%f\n", expected.error) +
                           Format("PSNR %.4f dB\n", 10 * std::log10(255.0 * 255 / expected.error)));
    EXPECT_EQ(ReadFileBytes(dir.Path("o.pgm")), Pgm("P5", c.width, c.height, 255, expected.pixels));
    ASSERT_EQ(Run({"-O", "encode", "--indices", image, codebook, dir.Path("o.txt")}).status, 0);
    EXPECT_EQ(ReadFileBytes(dir.Path("o.txt")), expected.indices);
    ResetMemory();
  }
}

// The image coded a few blocks at a time gives what the straightforward
// encoding of the whole image gives: the same indices, pixels and figures
// for chunks that split rows of blocks and end on edge blocks, for 8- and
// 16-bit samples, PGM and PNG, a colour image's luma and an image on
// standard output.
TEST_F(Research, EncodeInChunksGivesTheWholeImagesCoding) {
  struct Case {
    int width, height, bx, by, maxValue;
    const char *format;  // "P5", "P2", "png" (written by WriteGreyImage) or "P6" (with --grey)
  } cases[] = {{13, 7, 2, 2, 255, "P5"}, {9, 11, 3, 4, 65535, "P5"},  {10, 6, 4, 1, 1000, "P2"},
               {7, 9, 2, 3, 255, "png"}, {11, 5, 3, 3, 65535, "png"}, {8, 7, 2, 2, 255, "P6"},
               {1, 1, 2, 2, 255, "P5"},  {5, 3, 1, 1, 200, "P5"}};
  // The largest case that is cut has 7 x 4 = 28 blocks, so chunks of 5 end inside rows and leave a
  // last chunk of 3, while 64 takes any of these images in one chunk.
  const int32_t chunkSizes[] = {1, 2, 3, 5, 64, EncodeChunkBlocks};
  // One sequence serves all cases, so adding or moving a case changes the data of those after it.
  std::mt19937 rng(7);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width) + " x " +
                 std::to_string(c.height) + " in " + std::to_string(c.bx) + " x " +
                 std::to_string(c.by) + ", maxval " + std::to_string(c.maxValue));
    const int pixelCount = c.width * c.height;
    std::vector<int> pixels, samples;
    for (int i = 0; i < pixelCount; ++i) {
      if (std::strcmp(c.format, "P6") == 0) {
        int rgb[3];
        for (int &v : rgb) v = static_cast<int>(rng() % (c.maxValue + 1));
        samples.insert(samples.end(), rgb, rgb + 3);
        // The luma in thousandths, rounded half up in whole numbers: (10, 20, 30) gives (2990 +
        // 11740 + 3420 + 500) / 1000 = 18.
        pixels.push_back((299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2] + 500) / 1000);
      } else {
        // Smooth with noise, so that several codevectors are nearest.
        const int v = (i % c.width) * c.maxValue / c.width / 2 +
                      static_cast<int>(rng() % (c.maxValue / 2 + 1));
        // Within 0..maxValue: the slope across a row stays below half of it and the noise adds at
        // most the other half. For width 13 and 255 that is at most 117 + 127 = 244.
        pixels.push_back(v);
        samples.push_back(v);
      }
    }
    std::string image = dir.Path("i.img");
    // The PNG cases use 255 and 65535, which WriteGreyImage stores unscaled; another maximum would
    // be scaled and the samples would no longer equal pixels.
    if (std::strcmp(c.format, "png") == 0) {
      GreyImage written;
      written.Width = c.width;
      written.Height = c.height;
      written.MaxValue = c.maxValue;
      AllocateGreyPixels(&written);
      for (int i = 0; i < pixelCount; ++i) SetGreySample(&written, i, pixels[i]);
      // WriteGreyImage chooses the format by the ending, so the name has to end in .png.
      image = dir.Path("i.png");
      ASSERT_FALSE(RunCaptured([&] { WriteGreyImage(image.c_str(), &written, 1); }).exited);
      FreeGreyImage(&written);
    } else {
      image = Write("i.img", Pgm(c.format, c.width, c.height, c.maxValue, samples));
    }
    std::vector<std::vector<int>> book;
    std::vector<FileVector> vectors;
    for (int j = 0; j < 7; ++j) {
      std::vector<int> v;
      for (int k = 0; k < c.bx * c.by; ++k) v.push_back(static_cast<int>(rng() % (c.maxValue + 1)));
      book.push_back(v);
      vectors.push_back({std::vector<int32_t>(v.begin(), v.end())});
    }
    // Every case writes b.cb, so that of the previous case goes first.
    std::remove(dir.Path("b.cb").c_str());
    const std::string codebook = WriteVectors("b.cb", c.bx, c.by, c.maxValue, vectors, CodebookFile,
                                              c.maxValue > 255 ? 2 : 1);
    const Encoded expected = EncodeByHand(pixels, c.width, c.height, book, c.bx, c.by);
    // What encode prints for the whole image, whatever the chunk size. An error of 0 is written
    // out as "inf" instead of being divided by.
    const std::string figures =
        Format("%f\n", expected.error) +
        (expected.error == 0
             ? std::string("PSNR inf dB\n")
             : Format("PSNR %.4f dB\n", 10 * std::log10(static_cast<double>(c.maxValue) *
                                                        c.maxValue / expected.error)));
    const std::string coded = Pgm("P5", c.width, c.height, c.maxValue, expected.pixels);
    std::vector<std::string> options = {"-O"};
    if (std::strcmp(c.format, "P6") == 0) options.push_back("--grey");
    // Puts the command first, then the options, then the rest: encode -O --grey --indices IMAGE CB
    // OUT. The -O is needed because every chunk size writes o.pgm and o.txt again.
    auto arguments = [&](std::vector<std::string> more) {
      std::vector<std::string> all = options;
      all.insert(all.begin(), "encode");
      all.insert(all.end(), more.begin(), more.end());
      return all;
    };
    for (const int32_t chunk : chunkSizes) {
      SCOPED_TRACE("chunks of " + std::to_string(chunk));
      // The setting outlasts the run, so the old value is kept and put back below. The checks in
      // between are EXPECT, not ASSERT: a failed ASSERT would leave the test with the small chunks
      // still set.
      const int32_t before = SetEncodeChunkBlocks(chunk);
      RunResult run = Run(arguments({image, codebook, dir.Path("o.pgm")}));
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, figures);
      EXPECT_EQ(ReadFileBytes(dir.Path("o.pgm")), coded);
      run = Run(arguments({"--indices", image, codebook, dir.Path("o.txt")}));
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, figures);
      EXPECT_EQ(ReadFileBytes(dir.Path("o.txt")), expected.indices);
      run = Run(arguments({image, codebook, "-"}));
      EXPECT_EQ(run.status, 0) << run.err;
      // With "-" the coded image takes standard output, so the figures move to standard error;
      // mixed in, they would spoil the image.
      EXPECT_EQ(run.out, coded);
      EXPECT_EQ(run.err, figures);
      run = Run(arguments({"--indices", image, codebook, "-"}));
      EXPECT_EQ(run.out, expected.indices);
      EXPECT_EQ(run.err, figures);
      SetEncodeChunkBlocks(before);
      ResetMemory();
    }
  }
}

TEST_F(Research, EncodeRefusesCodebooksThatDoNotFitTheImage) {
  const std::string image = Write("i.pgm", Pgm("P5", 4, 2, 200, {1, 2, 3, 4, 5, 6, 7, 8}));
  // The elements 1 to 4 fit an image of maxval 200, so it is the codebook's MaxValue alone that is
  // refused.
  const std::string range = WriteVectors("r.cb", 2, 2, 255, {{{1, 2, 3, 4}}}, CodebookFile);
  const std::string outside =
      WriteVectors("x.cb", 2, 2, 200, {{{1, 2, 3, 4}}, {{1, 201, 3, 4}}}, CodebookFile, 2);
  const std::string out = dir.Path("o.pgm");
  // Codevectors are counted from 0 in the message, so 201 is found in number 1. The last case
  // names a codebook that does not fit either, yet is refused for its output name: the names are
  // checked before the contents.
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"encode", image, range, out},
       "ERROR: " + range + " has MaxValue 255, the image maxval 200.\n"},
      {{"encode", image, outside, out},
       "ERROR: Codevector 1 of " + outside + " holds 201, outside 0..200.\n"},
      {{"encode", image, range, image}, "ERROR: Input and output filenames should be different.\n"},
  };
  for (const Case &c : cases) {
    RunResult run = Run(c.arguments);
    EXPECT_EQ(run.status, 255) << c.err;
    EXPECT_EQ(run.err, c.err);
    ResetMemory();
  }
  // No refused run may leave an output behind, not even an empty or partly written one.
  EXPECT_FALSE(ExistFile(out.c_str()));
}

}  // namespace
