// The input is a control byte, then a codebook file and a training-set file
// (two bytes, most significant first, give the codebook's length; the
// training set is the rest). vqtool draws a k-means++ start of the set (of 1
// to 8 codevectors, greedy or plain by the control byte) and improves the
// codebook by 20 trials of random swap. Every run either ends with a fatal
// error or: the start holds the asked count of different vectors and reads
// back with the printed error; swap's lines fall trial by trial, its error
// never rises above the codebook's own, and the written codebook reads back
// with the printed error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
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

std::string ErrorText(double error) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", error);
  return text;
}

// The codebook at outPath reads back with the error printed, of the set's
// shape; its count of vectors when size is above 0; the error of the
// codebook at startPath (when given) not below it.
void CheckWritten(const std::string &setPath, const std::string &outPath,
                  const std::string &printed, int size, const std::string &startPath) {
  const bool read = fuzz::Guarded([&] {
    Codebook ts, out;
    ReadCodebook(setPath.c_str(), &ts);
    ReadCodebook(outPath.c_str(), &out);
    FUZZ_CHECK(RecognizeVersionstr(out.VersionString) == CodebookFile);
    FUZZ_CHECK(out.BlockSizeX == ts.BlockSizeX && out.BlockSizeY == ts.BlockSizeY);
    const double error = CodebookMeanError(&ts, &out);
    FUZZ_CHECK(ErrorText(error) == printed);
    if (size > 0) {
      FUZZ_CHECK(out.CodebookSize == size);
      std::set<std::vector<int32_t>> distinct;
      for (int j = 0; j < size; ++j)
        distinct.insert(
            std::vector<int32_t>(out.Book[j].Vector, out.Book[j].Vector + VectorLength(&out)));
      FUZZ_CHECK(static_cast<int>(distinct.size()) == size);
    }
    if (!startPath.empty()) {
      Codebook start;
      ReadCodebook(startPath.c_str(), &start);
      FUZZ_CHECK(out.CodebookSize == start.CodebookSize);
      FUZZ_CHECK(error <= CodebookMeanError(&ts, &start));
      FreeCodebook(&start);
    }
    FreeCodebook(&out);
    FreeCodebook(&ts);
  });
  FUZZ_CHECK(read);
}

// "Error = %f" as the last line, after the "trial error" lines of trials
// 1 to limit in rising order with falling errors; returns the error text.
std::string CheckSwapLines(const std::string &lines, long limit) {
  std::istringstream stream(lines);
  std::string line, last;
  long previousTrial = 0;
  double previousError = 0;
  while (std::getline(stream, line)) {
    if (line.rfind("Error = ", 0) == 0) {
      const std::string printed = line.substr(8);
      FUZZ_CHECK(!std::getline(stream, line));
      if (!last.empty()) FUZZ_CHECK(printed == last);
      return printed;
    }
    const size_t space = line.find(' ');
    FUZZ_CHECK(space != std::string::npos);
    const long trial = std::strtol(line.c_str(), nullptr, 10);
    const double error = std::strtod(line.c_str() + space + 1, nullptr);
    FUZZ_CHECK(trial > previousTrial && trial <= limit);
    if (previousTrial > 0) FUZZ_CHECK(error <= previousError);
    previousTrial = trial;
    previousError = error;
    last = line.substr(space + 1);
  }
  fuzz::Fail("no Error line", __FILE__, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Initialize();
  static const std::string setPath = fuzz::ScratchPath("set.ts");
  static const std::string bookPath = fuzz::ScratchPath("book.cb");
  static const std::string startPath = fuzz::ScratchPath("start.cb");
  static const std::string outPath = fuzz::ScratchPath("swapped.cb");
  static const std::string linesPath = fuzz::ScratchPath("lines");
  if (size < 3) return 0;
  setenv("TARVEN_SEED", "7", 1);
  setenv("TARVEN_THREADS", (data[0] & 16) != 0 ? "3" : "1", 1);
  const int count = 1 + (data[0] >> 1) % 8;
  const bool plain = (data[0] & 1) != 0;
  const size_t length = std::min<size_t>(static_cast<size_t>(data[1]) << 8 | data[2], size - 3);
  fuzz::WriteScratchFile(bookPath, data + 3, length);
  fuzz::WriteScratchFile(setPath, data + 3 + length, size - 3 - length);

  std::remove(startPath.c_str());
  std::vector<std::string> kmeans = {"vqtool", "kmeanspp", setPath, std::to_string(count),
                                     startPath};
  if (plain) kmeans.insert(kmeans.begin() + 2, "--plain");
  if (fuzz::RunVqtoolInto(kmeans, linesPath)) {
    const std::string lines = fuzz::FileContents(linesPath);
    FUZZ_CHECK(lines.rfind("Error = ", 0) == 0 && lines.back() == '\n');
    CheckWritten(setPath, startPath, lines.substr(8, lines.size() - 9), count, "");
  }

  std::remove(outPath.c_str());
  if (fuzz::RunVqtoolInto({"vqtool", "swap", "--trials=20", setPath, bookPath, outPath},
                          linesPath)) {
    const std::string printed = CheckSwapLines(fuzz::FileContents(linesPath), 20);
    CheckWritten(setPath, outPath, printed, 0, bookPath);
  }
  return 0;
}
