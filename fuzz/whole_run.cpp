// The input is a training-set file, run through the whole tool with small
// codebooks: loop mode with and without the whole vector space and with and
// without duplicates, and the single-file mode. Every run either ends with a
// fatal error or writes what it should: one error line that is a finite,
// non-negative number, or a codebook file that reads back with S vectors, none
// repeated, each one a training vector with a frequency above 0. A run also
// has a budget of random numbers, far above what drawing five codevectors
// from any small file takes: a draw that is refused again and again shows up
// as a finding of its own instead of as a slow input.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cb.h"
#include "harness.h"
#include "random.h"
#include "tarven.h"

namespace {

// Every step of the generator counts against the budget of a run.
constexpr unsigned long long StepBudget = 100'000'000;

void BudgetSpent() {
  fuzz::Fail("a run of five codevectors or fewer took more than a hundred million random numbers",
             __FILE__, __LINE__);
}

bool Run(const std::vector<std::string> &arguments) {
  SetStepBudget(StepBudget, BudgetSpent);
  return fuzz::RunMain(TarvenMain, arguments);
}

// One line "%f\n" of a finite error of 0 or more.
void CheckErrorLine(const std::string &path) {
  const std::string text = fuzz::FileContents(path);
  FUZZ_CHECK(!text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1);
  char *end = nullptr;
  const double error = std::strtod(text.c_str(), &end);
  FUZZ_CHECK(end == text.c_str() + text.size() - 1);
  FUZZ_CHECK(std::isfinite(error) && error >= 0);
}

// The codebook file of a single-file run with S vectors and no duplicates.
void CheckCodebookFile(const std::string &codebookPath, const std::string &trainingSetPath, int s) {
  const bool read = fuzz::Guarded([&] {
    Codebook ts;
    Codebook cb;
    ReadCodebook(trainingSetPath.c_str(), &ts);
    ReadCodebook(codebookPath.c_str(), &cb);
    FUZZ_CHECK(cb.CodebookSize == s);
    FUZZ_CHECK(RecognizeVersionstr(cb.VersionString) == CodebookFile);
    FUZZ_CHECK(DuplicatesInCodebook(&cb) == 0);
    const int length = VectorLength(&ts);
    FUZZ_CHECK(VectorLength(&cb) == length);
    for (int j = 0; j < cb.CodebookSize; ++j) {
      bool found = false;
      for (int i = 0; i < ts.CodebookSize && !found; ++i)
        found = ts.Book[i].Freq > 0 &&
                CompareVectors(ts.Book[i].Vector, cb.Book[j].Vector, length) == 0;
      FUZZ_CHECK(found);
    }
    FreeCodebook(&cb);
    FreeCodebook(&ts);
  });
  FUZZ_CHECK(read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Initialize();
  static const std::string input = fuzz::ScratchPath("input.ts");
  static const std::string output = fuzz::ScratchPath("errors");
  static const std::string codebook = fuzz::ScratchPath("drawn");
  fuzz::WriteScratchFile(input, data, size);

  const std::vector<std::vector<std::string>> loops = {{"-S2"},
                                                       {"-S5", "-D"},
                                                       {"-S5", "-W"},
                                                       {"-S2", "-W", "-D"}};
  for (const std::vector<std::string> &options : loops) {
    std::vector<std::string> arguments{"tarven", "-N1", "-Q0", "-O"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(input);
    arguments.push_back(output);
    std::remove(output.c_str());
    if (Run(arguments)) CheckErrorLine(output);
  }
  std::remove((codebook + ".cb").c_str());
  if (Run({"tarven", "-C", "-Q0", "-O", "-S2", input, codebook}))
    CheckCodebookFile(codebook + ".cb", input, 2);
  return 0;
}
