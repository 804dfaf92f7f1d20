// The tool's generators and draw check: the engine's, with S, D and W taken
// from the parameter table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture.h"
#include "fixture.h"
#include "random.h"
#include "study.h"
#include "tarven.h"

namespace {

// Compares the tool's generators, which take size and duplicates from the parameter table, with
// the engine functions that get them as arguments, and checks which draws CheckCodebookCanBeDrawn
// refuses. Both tests work on the small set from FewValues and choose their case by writing table
// records with SetValue_. The base fixture puts the table back after each test.
class GenerateTest : public ParameterTableTest {};

// Twelve vectors of one element over 0..3 (four different ones).
Codebook FewValues() {
  Codebook ts;
  CreateNewTrainingSet(&ts, 12, 1, 1, 1, 0, 3, 0, "");
  for (int i = 0; i < 12; ++i) {
    // Each of the values 0 to 3 comes up three times, so the set and the whole space 0..3 both
    // hold exactly 4 different vectors: a size of 4 can just be drawn without duplicates, a size
    // of 5 cannot.
    ts.Book[i].Vector[0] = i % 4;
    ts.Book[i].Freq = 1 + i % 3;
    ts.TotalFreq += ts.Book[i].Freq;
  }
  return ts;
}

std::vector<int32_t> Elements(const Codebook &cb, int size) {
  std::vector<int32_t> all;
  for (int i = 0; i < size; ++i)
    all.insert(all.end(), cb.Book[i].Vector, cb.Book[i].Vector + VectorLength(&cb));
  return all;
}

TEST_F(GenerateTest, GeneratorsDrawWithTheTablesSizeAndDuplicates) {
  Codebook ts = FewValues();
  Codebook tool, engine;
  CreateNewCodebook(&tool, 6, &ts);
  CreateNewCodebook(&engine, 6, &ts);
  for (const auto &[size, duplicates] : {std::pair{4, 0}, std::pair{6, 1}}) {
    SetValue_(ParamSize, size);
    SetValue_(ParamDuplicates, duplicates);
    for (int whole = 0; whole < 2; ++whole) {
      // Both generators start from the same seeds; without the second call the engine would go on
      // where the tool stopped and draw other vectors.
      setrangen2(3, 4);
      whole ? GenerateFullyRandomCodebook(&tool) : GenerateRandomCodebook(&tool, &ts);
      setrangen2(3, 4);
      whole ? FillFromWholeSpace(&engine, size, duplicates != 0)
            : FillFromTrainingSet(&engine, &ts, size, duplicates != 0);
      // At size 4 the comparison still covers all 6 vectors, so that a write past the size in only
      // one of the codebooks can show.
      EXPECT_EQ(Elements(tool, 6), Elements(engine, 6))
          << "S " << size << " D " << duplicates << " W " << whole;
    }
  }
  FreeCodebook(&engine);
  FreeCodebook(&tool);
  FreeCodebook(&ts);
}

TEST_F(GenerateTest, CheckReadsSizeDuplicatesAndWholeSpaceFromTheTable) {
  Codebook ts = FewValues();
  const struct {
    int size, duplicates, whole;
    const char *err;  // nullptr: accepted
  } cases[] = {
      {4, 0, 0, nullptr},
      {5, 1, 0, nullptr},
      {5, 0, 0,
       "ERROR: Cannot draw 5 different codevectors: the training set has only 4 different "
       "vectors with a frequency above 0. Allow duplicates (-D) or lower the size (-S).\n"},
      {5, 0, 1,
       "ERROR: Cannot draw 5 different codevectors: the vector space holds only 4 vectors. "
       "Allow duplicates (-D) or lower the size (-S).\n"},
  };
  for (const auto &c : cases) {
    // Records keep their values from one case to the next, so each case sets all three.
    SetValue_(ParamSize, c.size);
    SetValue_(ParamDuplicates, c.duplicates);
    SetValue_(ParamWholeSpace, c.whole);
    const RunResult run = RunCaptured([&] { CheckCodebookCanBeDrawn(&ts); });
    const std::string label = "S " + std::to_string(c.size) + " D " + std::to_string(c.duplicates) +
                              " W " + std::to_string(c.whole);
    EXPECT_EQ(run.exited, c.err != nullptr) << label;
    EXPECT_EQ(run.err, c.err != nullptr ? c.err : "") << label;
  }
  FreeCodebook(&ts);
}

}  // namespace
