#pragma once
// What the fuzz targets of vqtool's readers share: a run of the whole
// program under the guard, and the check that a training set or codebook it
// wrote reads back.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cb.h"
#include "harness.h"
#include "vqtool.h"

namespace fuzz {

// Runs vqtool with the arguments; true when the run returned, and then its
// status must be 0.
inline bool RunVqtool(const std::vector<std::string> &arguments) {
  std::vector<std::string> words = {"vqtool"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return RunMain(VqtoolMain, words);
}

// Runs vqtool on the words (the program's name first) with its standard
// output in the file linesPath; true when the run returned.
inline bool RunVqtoolInto(const std::vector<std::string> &words, const std::string &linesPath) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  FUZZ_CHECK(saved >= 0 && std::freopen(linesPath.c_str(), "w", stdout) != nullptr);
  const bool returned = RunMain(VqtoolMain, words);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return returned;
}

// The file reads back as the kind given, with vectors whose elements lie
// within 0..MaxValue when minimum is 0, and the total frequency given
// (negative: any).
inline void CheckWrittenSet(const std::string &path, int kind, int64_t totalFreq, bool fromZero) {
  const bool read = Guarded([&] {
    Codebook set;
    ReadCodebook(path.c_str(), &set);
    FUZZ_CHECK(RecognizeVersionstr(set.VersionString) == kind);
    FUZZ_CHECK(set.CodebookSize > 0);
    if (totalFreq >= 0) FUZZ_CHECK(set.TotalFreq == totalFreq);
    const int length = VectorLength(&set);
    for (int i = 0; i < set.CodebookSize; ++i)
      for (int k = 0; k < length; ++k)
        if (fromZero)
          FUZZ_CHECK(set.Book[i].Vector[k] >= 0 && set.Book[i].Vector[k] <= set.MaxValue);
    FreeCodebook(&set);
  });
  FUZZ_CHECK(read);
}

// The image is read in memory and, when accepted, its samples lie within
// 0..MaxValue and from-image makes a training set of its 1 x 1 blocks with
// one frequency per pixel.
inline void CheckImageInput(const std::string &input, bool grey) {
  static const std::string output = ScratchPath("image.ts");
  int64_t pixels = -1;
  const bool accepted = Guarded([&] {
    GreyImage image;
    ReadGreyImage(input.c_str(), grey, &image);
    FUZZ_CHECK(image.Width > 0 && image.Height > 0);
    FUZZ_CHECK(image.MaxValue >= 1 && image.MaxValue <= 65535);
    pixels = int64_t{image.Width} * image.Height;
    for (int64_t i = 0; i < pixels; ++i)
      FUZZ_CHECK(GreySample(&image, i) >= 0 && GreySample(&image, i) <= image.MaxValue);
    FreeGreyImage(&image);
  });
  std::vector<std::string> arguments = {"-O", "from-image", input, "1", "1", output};
  if (grey) arguments.push_back("--grey");
  const bool made = RunVqtool(arguments);
  FUZZ_CHECK(made == accepted);
  if (made) CheckWrittenSet(output, TrainingSetFile, pixels, true);
}

}  // namespace fuzz
