#pragma once
// vqtool run in-process: the command line handed to VqtoolMain, its streams
// captured and a trapped exit turned into the status; files in a temporary
// directory; small training sets and codebooks written through the model.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture.h"
#include "cb.h"
#include "counted_fixture.h"
#include "file.h"
#include "test_heap.h"
#include "vqtool.h"

struct FileVector {
  std::vector<int32_t> elements;
  int32_t freq = 1;
  const char *name = nullptr;
};

class VqtoolTest : public CountedMemoryTest {
 protected:
  void TearDown() override {
    CloseOpenedFiles();
    CountedMemoryTest::TearDown();
  }

  // The run's status is VqtoolMain's result, or the trapped exit status.
  RunResult Run(const std::vector<std::string> &arguments) {
    std::vector<std::string> words = {"vqtool"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int status = 0;
    RunResult result =
        RunCaptured([&] { status = VqtoolMain(static_cast<int>(words.size()), argv.data()); });
    if (!result.exited) result.status = status;
    return result;
  }

  std::string Write(const std::string &name, const std::string &bytes) {
    WriteFileBytes(dir.Path(name), bytes);
    return dir.Path(name);
  }

  // A version 2 file of the given kind (TrainingSetFile or CodebookFile).
  std::string WriteVectors(const std::string &name, int blockSizeX, int blockSizeY, int maxValue,
                           const std::vector<FileVector> &vectors, int kind = TrainingSetFile,
                           int bytesPerElement = 1) {
    Codebook set;
    CreateNewTrainingSet(&set, static_cast<int>(vectors.size()), blockSizeX, blockSizeY,
                         bytesPerElement, 0, maxValue, 0, "made by the test");
    SetVerString(set.VersionString, kind);
    for (size_t i = 0; i < vectors.size(); ++i) {
      for (size_t k = 0; k < vectors[i].elements.size(); ++k)
        set.Book[i].Vector[k] = vectors[i].elements[k];
      set.Book[i].Freq = vectors[i].freq;
      if (vectors[i].name != nullptr) ChangeVectorName(&set.Book[i], vectors[i].name);
    }
    std::string path = dir.Path(name);
    WriteCodebook(path.c_str(), &set, 0);
    FreeCodebook(&set);
    return path;
  }

  // The file read back; the caller frees it.
  Codebook ReadBack(const std::string &path) {
    Codebook codebook;
    ReadCodebook(path.c_str(), &codebook);
    return codebook;
  }

  TempDir dir;
};

// A PGM image: the magic, the header and the samples, in decimal text for
// P2, else one byte each (maxval up to 255) or two, most significant first.
inline std::string Pgm(const std::string &magic, int width, int height, int maxval,
                       const std::vector<int> &samples) {
  std::string bytes = magic + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                      std::to_string(maxval) + "\n";
  for (int sample : samples) {
    if (magic == "P2") {
      bytes += std::to_string(sample) + " ";
    } else if (maxval > 255) {
      bytes += static_cast<char>(sample >> 8);
      bytes += static_cast<char>(sample & 0xFF);
    } else {
      bytes += static_cast<char>(sample);
    }
  }
  return bytes;
}
