/*
 * Turns a layout held in memory into a text header with one value per line, a dashed rule and one
 * binary record per vector. The vector count and total frequency are computed from the vectors, so
 * header and records agree. Values are not checked, so zero or negative frequencies and a negative
 * maximum pass straight into the bytes.
 */
#pragma once
// Builds the bytes of version 2 training-set files for the end-to-end tests.

#include <cstdint>
#include <string>
#include <vector>

struct TrainingVector {
  std::vector<int32_t> elements;
  int32_t freq = 1;
  std::string name;
};

struct TrainingSetLayout {
  int blockSizeX = 1;
  int blockSizeY = 1;
  int bytesPerElement = 1;
  int maxValue = 255;
  std::string versionLine = "VQ TRAINING SET 2.0";
  std::vector<TrainingVector> vectors;
};

inline std::string BigEndian(uint32_t value, int width) {
  std::string bytes;
  // The highest byte comes first: 258 in width 2 gives 01 02. Bits above the width are dropped.
  for (int i = width - 1; i >= 0; --i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

inline std::string TrainingSetBytes(const TrainingSetLayout &layout) {
  int64_t total = 0;
  for (const TrainingVector &v : layout.vectors) total += v.freq;
  std::string text = layout.versionLine + "\n";
  for (int64_t value : {int64_t{layout.blockSizeX}, int64_t{layout.blockSizeY},
                        static_cast<int64_t>(layout.vectors.size()), total,
                        int64_t{layout.bytesPerElement}, int64_t{0}, int64_t{layout.maxValue},
                        int64_t{0}})
    text += std::to_string(value) + "\n";
  text += std::string(37, '-') + "\n";
  for (const TrainingVector &v : layout.vectors) {
    text += v.name;
    text += '\0';
    for (int32_t e : v.elements) text += BigEndian(static_cast<uint32_t>(e), layout.bytesPerElement);
    text += BigEndian(static_cast<uint32_t>(v.freq), 4);
  }
  return text;
}
