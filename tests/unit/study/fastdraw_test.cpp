// Whole runs emulated in process: the same seed drives the plain generators
// with the reference evaluation and the prepared draws with the prepared
// evaluation, and every codebook, every error and the generator's final
// state must agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "compact.h"
#include "counted_fixture.h"
#include "fastsearch.h"
#include "random.h"
#include "shipped_data.h"
#include "study.h"

namespace {

// The S, D and W of the plain generators the draws are held to.
struct DrawSettings {
  int size = 256;
  bool duplicates = false;
  bool whole = false;
};
DrawSettings settings;

class FastDrawTest : public CountedMemoryTest {
 protected:
  void SetUp() override {
    CountedMemoryTest::SetUp();
    settings = DrawSettings{};
  }
};

struct Entry {
  std::vector<int32_t> elements;
  int32_t freq;
  int32_t mean;
  std::string name;
  bool operator==(const Entry &) const = default;
};

void PrintTo(const Entry &entry, std::ostream *os) {
  *os << "(";
  for (int32_t e : entry.elements) *os << e << " ";
  *os << "freq " << entry.freq << " mean " << entry.mean << " name " << entry.name << ")";
}

std::vector<Entry> Entries(const Codebook &cb, int size) {
  std::vector<Entry> entries;
  for (int i = 0; i < size; ++i) {
    const BookNode &node = cb.Book[i];
    entries.push_back({std::vector<int32_t>(node.Vector, node.Vector + VectorLength(&cb)),
                       node.Freq, node.VectorMean, node.Name != nullptr ? node.Name : "-"});
  }
  return entries;
}

struct Run {
  std::vector<std::vector<Entry>> codebooks;
  std::vector<double> errors;
  int seeds[2] = {0, 0};
  bool laned = false;  // the set was laned for the search
};

// Draws prepared as the tool prepares them, from the settings.
void PrepareFromSettings(const Codebook &ts, PreparedDraw *draw) {
  PrepareDraw(&ts, settings.size, settings.duplicates, settings.whole, draw);
}

// How Emulate draws and evaluates: the plain generators with the reference,
// or prepared from the records or from their compact form, or as the tool
// prepares them (the compact form, laned where the search can take it).
enum class Drawn { Plain, FromRecords, FromCompact, Lean };

// count codebooks of the current S from seed, as the loop draws them.
Run Emulate(const Codebook &ts, int seed, int count, Drawn how) {
  const int size = settings.size;
  const bool whole = settings.whole;
  const bool prepared = how != Drawn::Plain;
  Codebook cb;
  CreateNewCodebook(&cb, size, &ts);
  PreparedDraw draw;
  PreparedTrainingSet search;
  SearchScratch scratch;
  CompactSet compact;
  if (how == Drawn::FromRecords) {
    PrepareFromSettings(ts, &draw);
    PrepareTrainingSet(&ts, &search);
  } else if (how == Drawn::FromCompact || how == Drawn::Lean) {
    MakeCompactSet(&ts, &compact);
    PrepareCompactDraw(&compact, settings.size, settings.duplicates, settings.whole, &draw);
    if (how == Drawn::Lean)
      PrepareLeanCompactSet(&compact, &search);
    else
      PrepareCompactSet(&compact, &search);
  }
  Run run;
  run.laned = compact.Slot != nullptr;
  if (prepared) CreateSearchScratch(&search, size, &scratch);
  setrangen2(seed, seed * 7 + 3);
  for (int k = 0; k < count; ++k) {
    if (prepared) {
      DrawCodebook(&draw, &cb);
      run.errors.push_back(PreparedMeanError(&search, &scratch, &cb));
    } else {
      whole ? FillFromWholeSpace(&cb, settings.size, settings.duplicates)
            : FillFromTrainingSet(&cb, &ts, settings.size, settings.duplicates);
      run.errors.push_back(AverageErrorCBFastMeanError(&ts, &cb, nullptr, MeanError));
    }
    run.codebooks.push_back(Entries(cb, size));
  }
  getseeds2(&run.seeds[0], &run.seeds[1]);
  if (prepared) {
    FreeSearchScratch(&scratch);
    FreePreparedTrainingSet(&search);
    FreePreparedDraw(&draw);
  }
  FreeCompactSet(&compact);
  FreeCodebook(&cb);
  return run;
}

// Whether the last ExpectSameRuns laned the set.
bool lastLaned = false;

void ExpectSameRuns(const Codebook &ts, int seed, int count, const std::string &label) {
  const Run plain = Emulate(ts, seed, count, Drawn::Plain);
  for (const Drawn how : {Drawn::FromRecords, Drawn::FromCompact, Drawn::Lean}) {
    const Run fast = Emulate(ts, seed, count, how);
    if (how == Drawn::Lean) lastLaned = fast.laned;
    const std::string form = how == Drawn::FromRecords   ? " (records)"
                             : how == Drawn::FromCompact ? " (compact)"
                                                         : " (lean)";
    ASSERT_EQ(fast.codebooks.size(), plain.codebooks.size());
    for (size_t k = 0; k < plain.codebooks.size(); ++k) {
      ASSERT_EQ(fast.codebooks[k], plain.codebooks[k]) << label << form << " codebook " << k;
      ASSERT_EQ(fast.errors[k], plain.errors[k]) << label << form << " codebook " << k;
    }
    EXPECT_EQ(fast.seeds[0], plain.seeds[0]) << label << form;
    EXPECT_EQ(fast.seeds[1], plain.seeds[1]) << label << form;
  }
}

// A training set of count vectors of length n over 0..top, with names on
// some, duplicates and frequencies 0 when asked.
Codebook SmallSet(int count, int n, int top, bool duplicates, bool zeroFreqs, uint32_t seed) {
  std::mt19937 rng(seed);
  Codebook ts;
  CreateNewTrainingSet(&ts, count, n, 1, 1, 0, top, 0, "");
  for (int i = 0; i < count; ++i) {
    BookNode &node = ts.Book[i];
    for (int e = 0; e < n; ++e)
      node.Vector[e] = duplicates && i % 4 == 3 ? ts.Book[i / 4].Vector[e]
                                                : static_cast<int32_t>(rng() % (top + 1));
    node.Freq = zeroFreqs && i % 5 == 1 ? 0 : static_cast<int32_t>(1 + rng() % 4);
    if (i % 3 == 0) ChangeVectorName(&node, ("v" + std::to_string(i)).c_str());
    ts.TotalFreq += node.Freq;
  }
  CalculateVectorMeans(&ts);
  return ts;
}

struct DrawCase {
  const char *label;
  int count, n, top;
  bool duplicates, zeroFreqs;
  int size;
};

TEST_F(FastDrawTest, EmulatedRunsMatchThePlainGenerators) {
  const DrawCase cases[] = {
      {"plain set", 200, 4, 255, false, false, 16},
      // Laned for the search: spare lanes, names and zero frequencies.
      {"laned, spare lanes", 61, 16, 255, false, true, 24},
      {"laned, duplicates", 1003, 4, 255, true, true, 256},
      {"duplicates and zero frequencies", 300, 3, 9, true, true, 64},
      // Fewer distinct vectors than twice S: many refused draws.
      {"nearly exhausted", 40, 2, 255, true, true, 20},
      {"one element", 50, 1, 255, false, false, 9},
      // Whole space of 3^2 = 9 vectors for S = 9: refusals until the last.
      {"tiny whole space", 30, 2, 2, false, false, 9},
      // A large S from about 1200 different vectors: a crowded table of
      // picks, its probes running on past taken slots.
      {"large S among repeats", 1600, 2, 255, true, false, 1000},
  };
  for (const DrawCase &c : cases) {
    Codebook ts = SmallSet(c.count, c.n, c.top, c.duplicates, c.zeroFreqs, 17);
    for (int whole = 0; whole < 2; ++whole) {
      for (int dup = 0; dup < 2; ++dup) {
        settings.size = c.size;
        settings.whole = whole;
        settings.duplicates = dup;
        for (int seed : {1, 99, 123456}) {
          ExpectSameRuns(ts, seed, 6,
                         std::string(c.label) + (whole ? " whole" : " drawn") + (dup ? " D" : "") +
                             " seed " + std::to_string(seed));
          if (std::string(c.label).rfind("laned", 0) == 0) {
            EXPECT_TRUE(lastLaned) << c.label;
          }
        }
      }
    }
    FreeCodebook(&ts);
  }
}

// Frequencies far from even: guide buckets that hold many entries, entries
// that span many buckets, and totals above and below the number of vectors.
TEST_F(FastDrawTest, UnevenFrequenciesDrawTheSameEntries) {
  const struct {
    const char *label;
    int32_t heavy, light, zeroEvery;
  } cases[] = {
      {"a few heavy vectors", 50000, 1, 0},
      {"heavy vectors among zeros", 700, 1, 2},
      {"mostly zeros", 1, 1, 1},
  };
  for (const auto &c : cases) {
    Codebook ts = SmallSet(600, 3, 255, false, false, 5);
    ts.TotalFreq = 0;
    for (int i = 0; i < ts.CodebookSize; ++i) {
      int32_t &freq = ts.Book[i].Freq;
      freq = i % 97 == 0 ? c.heavy : c.light;
      if (c.zeroEvery > 0 && i % 97 != 0 && i % (c.zeroEvery + 1) != 0) freq = 0;
      if (c.zeroEvery == 1 && i % 97 != 0 && i % 50 != 0) freq = 0;
      ts.TotalFreq += freq;
    }
    settings.size = 8;
    settings.whole = 0;
    for (int dup = 0; dup < 2; ++dup) {
      settings.duplicates = dup;
      ExpectSameRuns(ts, 7, 20, std::string(c.label) + (dup ? " D" : ""));
    }
    FreeCodebook(&ts);
  }
}

// A set of the given frequencies (elements all different) whose header
// claims total (the sum itself when 0).
Codebook FrequencySet(const std::vector<int64_t> &freqs, int32_t total = 0) {
  Codebook ts;
  CreateNewTrainingSet(&ts, static_cast<int>(freqs.size()), 1, 1, 4, 0, INT32_MAX, 0, "");
  int64_t sum = 0;
  for (size_t i = 0; i < freqs.size(); ++i) {
    ts.Book[i].Vector[0] = static_cast<int32_t>(i);
    ts.Book[i].Freq = static_cast<int32_t>(freqs[i]);
    sum += freqs[i];
  }
  ts.TotalFreq = total != 0 ? total : static_cast<int32_t>(sum);
  CalculateVectorMeans(&ts);
  return ts;
}

// The entry the prepared search takes for every r that matters is the one
// the linear walk takes: every r where the totals are small, else every r
// around a running sum's end and a guide bucket's edge, and a spread of
// others. Sets around the size of a bucket and of the counted tail, runs of
// zeros longer than either, heavy and light frequencies side by side,
// running sums beyond 2^32 and headers that claim less than the sum.
TEST_F(FastDrawTest, GuidedSearchFindsTheWalksEntry) {
  std::mt19937 rng(41);
  const auto pattern = [](int count, auto freq) {
    std::vector<int64_t> freqs(count);
    for (int i = 0; i < count; ++i) freqs[i] = freq(i);
    return freqs;
  };
  const auto ones = [](int) { return int64_t{1}; };
  const struct {
    std::string label;
    std::vector<int64_t> freqs;
    int32_t total;
  } cases[] = {
      {"one vector", {7}, 0},
      {"three ones", pattern(3, ones), 0},
      {"a bucket's worth", pattern(DrawBucketEntries, ones), 0},
      {"a bucket and one", pattern(DrawBucketEntries + 1, ones), 0},
      {"eight and nine", pattern(9, ones), 0},
      {"a thousand ones", pattern(1000, ones), 0},
      {"1 to 5", pattern(5000, [&rng](int) { return static_cast<int64_t>(1 + rng() % 5); }), 0},
      {"heavy among light", pattern(3000, [](int i) { return int64_t{i % 97 == 0 ? 50000 : 1}; }),
       0},
      {"runs of zeros", pattern(2000, [](int i) { return int64_t{i % 53 == 0 ? 3 : 0}; }), 0},
      {"zeros first and last",
       pattern(400, [](int i) { return int64_t{i >= 150 && i < 250 ? 1 + i % 2 : 0}; }), 0},
      {"all on the last", pattern(300, [](int i) { return int64_t{i == 299 ? 11 : 0}; }), 0},
      {"header below the sum",
       pattern(3000, [&rng](int) { return static_cast<int64_t>(1 + rng() % 9); }), 4000},
      {"sums beyond 2^32",
       pattern(40, [](int i) { return (int64_t{1} << 28) + i * 1001 + (i % 3 == 0 ? 0 : 5); }),
       INT32_MAX},
      {"huge and tiny",
       pattern(70, [](int i) { return i % 7 == 3 ? int64_t{INT32_MAX / 5} : int64_t{i % 2}; }),
       INT32_MAX},
      {"one huge", {1, INT32_MAX - 2, 1}, INT32_MAX},
  };
  for (const auto &c : cases) {
    Codebook ts = FrequencySet(c.freqs, c.total);
    PreparedDraw draw;
    PrepareDraw(&ts, 1, true, false, &draw);
    ASSERT_TRUE(draw.Searchable) << c.label;
    const int64_t total = ts.TotalFreq;
    std::vector<int64_t> rs;
    if (total <= 200000) {
      for (int64_t r = 1; r <= total; ++r) rs.push_back(r);
    } else {
      int64_t sum = 0;
      for (const int64_t f : c.freqs) {
        sum += f;
        for (const int64_t r : {sum - 1, sum, sum + 1}) rs.push_back(r);
      }
      for (int64_t b = 0; b <= draw.Buckets; ++b) {
        const int64_t edge = b * total / draw.Buckets;
        for (const int64_t r : {edge - 1, edge, edge + 1, edge + 2}) rs.push_back(r);
      }
      for (int k = 0; k < 2000; ++k) rs.push_back(1 + static_cast<int64_t>(rng() % total));
      rs.push_back(total);
    }
    int wrong = 0;
    for (const int64_t r : rs) {
      if (r < 1 || r > total) continue;
      const int want = FreqToIndex(static_cast<int>(r), &ts);
      const int got = PreparedFreqToIndex(&draw, static_cast<int>(r));
      if (got != want && ++wrong <= 5)
        ADD_FAILURE() << c.label << ": r " << r << " gives " << got << ", the walk " << want;
    }
    EXPECT_EQ(wrong, 0) << c.label;
    FreePreparedDraw(&draw);
    FreeCodebook(&ts);
  }
}

// Whole draws from sets whose running sums pass 2^32: the same codebooks
// and random numbers as the plain generator, repeats allowed and refused.
TEST_F(FastDrawTest, RunningSumsBeyondThirtyTwoBitsDrawTheSameCodebooks) {
  std::vector<int64_t> freqs;
  for (int i = 0; i < 24; ++i) freqs.push_back((int64_t{1} << 28) + 977 * i);
  Codebook ts = FrequencySet(freqs, INT32_MAX);
  settings.size = 6;
  settings.whole = false;
  for (int dup = 0; dup < 2; ++dup) {
    settings.duplicates = dup;
    ExpectSameRuns(ts, 3, 10, std::string("beyond 2^32") + (dup ? " D" : ""));
  }
  FreeCodebook(&ts);
}

// The draws follow the S, D and W they were prepared with, not the
// parameters; frequencies the binary search cannot take leave the work to
// the plain generators.
TEST_F(FastDrawTest, DrawsFollowTheirPreparationAndFallBack) {
  Codebook ts = SmallSet(60, 3, 3, false, false, 5);
  Codebook a, b;
  CreateNewCodebook(&a, 12, &ts);
  CreateNewCodebook(&b, 12, &ts);
  for (int whole = 0; whole < 2; ++whole) {
    settings.size = 12;
    settings.duplicates = 0;
    settings.whole = 1 - whole;
    PreparedDraw draw;
    PrepareDraw(&ts, 8, true, whole != 0, &draw);
    setrangen2(4, 5);
    DrawCodebook(&draw, &a);
    settings.size = 8;
    settings.duplicates = 1;
    setrangen2(4, 5);
    whole ? FillFromWholeSpace(&b, settings.size, settings.duplicates)
          : FillFromTrainingSet(&b, &ts, settings.size, settings.duplicates);
    EXPECT_EQ(Entries(a, 8), Entries(b, 8)) << "whole space " << whole;
    FreePreparedDraw(&draw);
  }
  settings.size = 12;
  settings.duplicates = 0;
  settings.whole = 0;
  PreparedDraw draw;

  // A negative frequency makes the running sums fall.
  ts.TotalFreq -= ts.Book[2].Freq + 1;
  ts.Book[2].Freq = -1;
  PrepareFromSettings(ts, &draw);
  EXPECT_FALSE(draw.Searchable);
  setrangen2(8, 9);
  DrawRandomCodebook(&draw, &a);
  setrangen2(8, 9);
  FillFromTrainingSet(&b, &ts, settings.size, settings.duplicates);
  EXPECT_EQ(Entries(a, 12), Entries(b, 12));
  FreePreparedDraw(&draw);
  FreeCodebook(&a);
  FreeCodebook(&b);
  FreeCodebook(&ts);
}

// Draws split between picking entries and filling the codebook give the
// codebooks, the refusals and the generator state of whole draws; training
// sets with names are never split (their copies allocate).
TEST_F(FastDrawTest, SplitDrawsMatchWholeDraws) {
  for (const bool named : {false, true}) {
    Codebook ts = SmallSet(40, 3, 2, true, true, 9);
    if (!named)
      for (int i = 0; i < ts.CodebookSize; ++i) ChangeVectorName(&ts.Book[i], nullptr);
    // 13 codevectors fit the distinct vectors; 40 cannot be drawn without repeats.
    for (const int size : {13, 40}) {
      PreparedDraw whole, split;
      PrepareDraw(&ts, size, false, false, &whole);
      PrepareDraw(&ts, size, false, false, &split);
      EXPECT_EQ(DrawsSplit(&split), !named);
      if (!DrawsSplit(&split)) {
        FreePreparedDraw(&whole);
        FreePreparedDraw(&split);
        continue;
      }
      Codebook a, b;
      CreateNewCodebook(&a, size, &ts);
      CreateNewCodebook(&b, size, &ts);
      std::vector<int32_t> picks(size);
      int seeds[2][2];
      // (A refused codebook costs ten million draws: once is enough.)
      for (int k = 0; k < (size == 13 ? 3 : 1); ++k) {
        int refusedWhole = -1, refusedSplit = -1;
        setrangen2(31 + k, 7);
        const bool drawn = TryDrawCodebook(&whole, &a, &refusedWhole);
        getseeds2(&seeds[0][0], &seeds[0][1]);
        setrangen2(31 + k, 7);
        const bool picked = TryPickCodebook(&split, picks.data(), &refusedSplit);
        getseeds2(&seeds[1][0], &seeds[1][1]);
        ASSERT_EQ(picked, drawn) << "S=" << size;
        EXPECT_EQ(drawn, size == 13);
        EXPECT_EQ(seeds[1][0], seeds[0][0]);
        EXPECT_EQ(seeds[1][1], seeds[0][1]);
        if (!drawn) {
          EXPECT_EQ(refusedSplit, refusedWhole);
          continue;
        }
        FillPickedCodebook(&split, picks.data(), &b);
        EXPECT_EQ(Entries(b, size), Entries(a, size)) << "S=" << size << " codebook " << k;
      }
      FreeCodebook(&a);
      FreeCodebook(&b);
      FreePreparedDraw(&whole);
      FreePreparedDraw(&split);
    }
    FreeCodebook(&ts);
  }
}

// The marks of earlier codebooks are told apart by a counter; when it wraps
// they are cleared, and the draws go on unchanged. The counter is moved to
// its end after the first codebook, so that the second takes the first's
// stamp again and would refuse all of its picks if their marks stayed, and
// once more later on. From the records and the compact form, repeats
// refused within each codebook of a small set with repeated vectors, so
// that every codebook holds many of the one before.
TEST_F(FastDrawTest, StampWrapKeepsTheDraws) {
  Codebook ts = SmallSet(30, 2, 3, true, false, 8);
  CompactSet compact;
  MakeCompactSet(&ts, &compact);
  settings.size = 10;
  for (int whole = 0; whole < 2; ++whole) {
    for (const bool fromCompact : {false, true}) {
      settings.whole = whole;
      PreparedDraw draw;
      if (fromCompact)
        PrepareCompactDraw(&compact, settings.size, false, whole != 0, &draw);
      else
        PrepareFromSettings(ts, &draw);
      Codebook cb;
      CreateNewCodebook(&cb, 10, &ts);
      std::vector<std::vector<Entry>> fast, plain;
      setrangen2(21, 22);
      for (int k = 0; k < 12; ++k) {
        if (k == 1) draw.Stamp = UINT32_MAX;
        if (k == 6) draw.Stamp = UINT32_MAX - 2;
        whole ? DrawFullyRandomCodebook(&draw, &cb) : DrawRandomCodebook(&draw, &cb);
        fast.push_back(Entries(cb, 10));
      }
      EXPECT_LT(draw.Stamp, 10u);
      setrangen2(21, 22);
      for (int k = 0; k < 12; ++k) {
        whole ? FillFromWholeSpace(&cb, settings.size, settings.duplicates)
              : FillFromTrainingSet(&cb, &ts, settings.size, settings.duplicates);
        plain.push_back(Entries(cb, 10));
      }
      EXPECT_EQ(fast, plain) << (whole ? "whole space" : "drawn")
                             << (fromCompact ? " (compact)" : " (records)");
      FreePreparedDraw(&draw);
      FreeCodebook(&cb);
    }
  }
  FreeCompactSet(&compact);
  FreeCodebook(&ts);
}

TEST_F(FastDrawTest, ShippedTrainingSets) {
  const std::vector<std::string> sets = ShippedTrainingSets();
  ASSERT_FALSE(sets.empty());
  for (const std::string &path : sets) {
    Codebook ts;
    ReadCodebook(path.c_str(), &ts);
    for (int whole = 0; whole < 2; ++whole) {
      settings.size = 256;
      settings.whole = whole;
      settings.duplicates = 0;
      ExpectSameRuns(ts, 2026, 3, FileNameOf(path) + (whole ? " -W" : ""));
    }
    FreeCodebook(&ts);
  }
}

}  // namespace

namespace {

// Three vectors, one holding all but two of 2^31 - 1 units of frequency:
// the second codevector is refused as a duplicate about 2^30 times on
// average, with two codevectors still wanted. Both generators give up with
// the same message and the same random numbers consumed.
TEST_F(FastDrawTest, HopelesslyUnevenFrequenciesEndTheRun) {
  Codebook ts;
  CreateNewTrainingSet(&ts, 3, 1, 1, 1, 0, 255, 0, "");
  for (int i = 0; i < 3; ++i) {
    ts.Book[i].Vector[0] = i + 1;
    ts.Book[i].Freq = i == 0 ? INT32_MAX - 2 : 1;
  }
  ts.TotalFreq = INT32_MAX;
  settings.size = 3;
  int seeds[3][2];
  RunResult runs[3];
  const Drawn ways[] = {Drawn::Plain, Drawn::FromRecords, Drawn::FromCompact};
  for (int k = 0; k < 3; ++k) {
    runs[k] = RunCaptured([&] { (void)Emulate(ts, 5, 1, ways[k]); });
    getseeds2(&seeds[k][0], &seeds[k][1]);
  }
  // What the trapped runs still held goes with the fixture's reset.
  EXPECT_EQ(runs[0].status, 255);
  EXPECT_EQ(runs[0].err,
            "ERROR: Codevector 2 was drawn as a duplicate 10000000 times in a row: almost all of "
            "the frequency lies on vectors already drawn. Allow duplicates (-D) or lower the "
            "size (-S).\n");
  for (int k = 1; k < 3; ++k) {
    EXPECT_EQ(runs[k].err, runs[0].err);
    EXPECT_EQ(seeds[k][0], seeds[0][0]);
    EXPECT_EQ(seeds[k][1], seeds[0][1]);
  }
}

}  // namespace

namespace {

// The check before the draws says the same of a set in either form, the
// compact one taking the draw's numbering of its distinct vectors: sets
// with repeats and frequencies 0 around the size that can just be drawn, a
// negative frequency, no frequency at all and a tiny whole space.
TEST_F(FastDrawTest, CompactSetsAreCheckedAsRecords) {
  const struct {
    const char *what;
    int count, n, top;
    bool duplicates, zeroFreqs;
    int spoil;  // 0 none, 1 a negative frequency, 2 every frequency 0
  } sets[] = {
      {"repeats and zeros", 60, 2, 3, true, true, 0},
      {"distinct", 30, 3, 255, false, false, 0},
      {"negative frequency", 10, 2, 255, false, false, 1},
      {"no frequency", 10, 2, 255, false, false, 2},
  };
  for (const auto &c : sets) {
    Codebook ts = SmallSet(c.count, c.n, c.top, c.duplicates, c.zeroFreqs, 23);
    if (c.spoil == 1) ts.Book[4].Freq = -3;
    for (int i = 0; c.spoil == 2 && i < ts.CodebookSize; ++i) ts.Book[i].Freq = 0;
    ts.TotalFreq = 0;
    for (int i = 0; i < ts.CodebookSize; ++i) ts.TotalFreq += ts.Book[i].Freq;
    CompactSet compact;
    MakeCompactSet(&ts, &compact);
    for (const int size : {1, 9, 15, 16, 17, 30, 31}) {
      for (const int flags : {0, 1, 2, 3}) {
        const bool duplicates = (flags & 1) != 0, whole = (flags >> 1) != 0;
        const std::string label =
            std::string(c.what) + " S=" + std::to_string(size) + " flags " + std::to_string(flags);
        const RunResult records = RunCaptured([&] { CheckDrawable(&ts, size, duplicates, whole); });
        PreparedDraw draw;
        PrepareCompactDraw(&compact, size, duplicates, whole, &draw);
        const RunResult numbered = RunCaptured([&] { CheckCompactDrawable(&compact, &draw); });
        FreePreparedDraw(&draw);
        EXPECT_EQ(numbered.exited, records.exited) << label;
        EXPECT_EQ(numbered.err, records.err) << label;
      }
    }
    FreeCompactSet(&compact);
    FreeCodebook(&ts);
  }
}

}  // namespace
