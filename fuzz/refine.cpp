// The input is a codebook file and a training-set file (two bytes, most
// significant first, give the codebook's length; the training set is the
// rest), refined by vqtool for a few iterations. Every run either ends with
// a fatal error or prints one line per iteration, numbered from 1, whose
// errors never rise, and writes a codebook that reads back with the input
// codebook's shape and size and whose error is the last line's.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cb.h"
#include "harness.h"
#include "lloyd.h"
#include "study.h"
#include "vqtool.h"
#include "vqtool_run.h"

namespace {

// The errors of the lines "k error", k counting from 1.
std::vector<std::string> ErrorTexts(const std::string &lines) {
  std::vector<std::string> errors;
  std::istringstream stream(lines);
  std::string line;
  while (std::getline(stream, line)) {
    const std::string number = std::to_string(errors.size() + 1) + " ";
    FUZZ_CHECK(line.compare(0, number.size(), number) == 0);
    errors.push_back(line.substr(number.size()));
  }
  return errors;
}

void CheckRefined(const std::string &setPath, const std::string &bookPath,
                  const std::string &outPath, const std::string &lines) {
  const std::vector<std::string> errors = ErrorTexts(lines);
  FUZZ_CHECK(!errors.empty() && errors.size() <= 6);
  for (size_t k = 1; k < errors.size(); ++k)
    FUZZ_CHECK(std::strtod(errors[k].c_str(), nullptr) <=
               std::strtod(errors[k - 1].c_str(), nullptr));
  const bool read = fuzz::Guarded([&] {
    Codebook ts, cb, out;
    ReadCodebook(setPath.c_str(), &ts);
    ReadCodebook(bookPath.c_str(), &cb);
    ReadCodebook(outPath.c_str(), &out);
    FUZZ_CHECK(RecognizeVersionstr(out.VersionString) == CodebookFile);
    FUZZ_CHECK(out.CodebookSize == cb.CodebookSize && out.BlockSizeX == cb.BlockSizeX &&
               out.BlockSizeY == cb.BlockSizeY && out.MaxValue == cb.MaxValue);
    char text[64];
    std::snprintf(text, sizeof text, "%f", CodebookMeanError(&ts, &out));
    FUZZ_CHECK(errors.back() == text);
    FreeCodebook(&out);
    FreeCodebook(&cb);
    FreeCodebook(&ts);
  });
  FUZZ_CHECK(read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Initialize();
  static const std::string setPath = fuzz::ScratchPath("set.ts");
  static const std::string bookPath = fuzz::ScratchPath("book.cb");
  static const std::string outPath = fuzz::ScratchPath("refined.cb");
  static const std::string linesPath = fuzz::ScratchPath("lines");
  if (size < 2) return 0;
  const size_t length = std::min<size_t>(static_cast<size_t>(data[0]) << 8 | data[1], size - 2);
  fuzz::WriteScratchFile(bookPath, data + 2, length);
  fuzz::WriteScratchFile(setPath, data + 2 + length, size - 2 - length);
  std::remove(outPath.c_str());
  if (fuzz::RunVqtoolInto({"vqtool", "refine", "--iterations=6", setPath, bookPath, outPath},
                          linesPath))
    CheckRefined(setPath, bookPath, outPath, fuzz::FileContents(linesPath));
  return 0;
}
