#pragma once
// The one byte builder for test files: integers in either byte order, the
// text header of training-set, codebook and partitioning files, the records
// of every version and whole training sets. fuzz/make_seeds.py writes the
// fuzz seeds the same way and must agree with it (a test compares them).

#include <cstdint>
#include <string>
#include <vector>

// The separator the writers put after the header, its LF included.
inline const std::string SeparatorLine = std::string(37, '-') + "\n";

// The low width bytes of value, most significant first.
inline std::string BigEndian(uint32_t value, int width) {
  std::string bytes;
  for (int i = width - 1; i >= 0; --i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// The low width bytes of value, least significant first.
inline std::string LittleEndian(uint32_t value, int width) {
  std::string bytes;
  for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// A text header: the version line, the header fields one to a line (text,
// so that a field can hold anything), the method line when it is not empty,
// and the separator.
inline std::string HeaderBytes(const std::vector<std::string> &fields,
                               const std::string &version = "VQ TRAINING SET 2.0",
                               const std::string &method = "") {
  std::string text = version + "\n";
  for (const std::string &field : fields) text += field + "\n";
  if (!method.empty()) text += method + "\n";
  return text + SeparatorLine;
}

// A version 2 record: the name and its NUL, each element in bytesPerElement
// bytes and the frequency in 4, most significant first.
inline std::string RecordBytes(const std::string &name, const std::vector<int32_t> &elements,
                               int32_t freq, int bytesPerElement = 1) {
  std::string bytes = name + std::string(1, '\0');
  for (int32_t e : elements) bytes += BigEndian(static_cast<uint32_t>(e), bytesPerElement);
  return bytes + BigEndian(static_cast<uint32_t>(freq), 4);
}

// A version 0 or 1 record: one byte per element, then the frequency in 2
// bytes, least significant first.
inline std::string OldRecordBytes(const std::vector<int32_t> &elements, int32_t freq) {
  std::string bytes;
  for (int32_t e : elements) bytes += static_cast<char>(e & 0xFF);
  return bytes + LittleEndian(static_cast<uint32_t>(freq), 2);
}

struct LayoutVector {
  std::vector<int32_t> elements;
  int32_t freq = 1;
  std::string name;  // version 2 only
};

// A whole training set or codebook. The first digit of versionLine picks the
// layout as the reader does: 0 or 1 the old one, else version 2.
struct TrainingSetLayout {
  int blockSizeX = 1;
  int blockSizeY = 1;
  int bytesPerElement = 1;  // version 2 only
  int maxValue = 255;
  int spareValue1 = 0;  // version 2 only
  int spareValue2 = 0;
  std::string versionLine = "VQ TRAINING SET 2.0";
  // Version 2: written when not empty. Old layout: the line old codebooks
  // carry, written for a versionLine that begins "VQ CODEBOOK".
  std::string generationMethod;
  std::vector<LayoutVector> vectors;
};

inline bool IsOldLayout(const TrainingSetLayout &layout) {
  const size_t digit = layout.versionLine.find_first_of("0123456789");
  return digit != std::string::npos && layout.versionLine[digit] < '2';
}

// The file's bytes; a version 2 header gives the frequency sum as TotalFreq.
inline std::string TrainingSetBytes(const TrainingSetLayout &layout) {
  const std::string count = std::to_string(layout.vectors.size());
  const std::string bx = std::to_string(layout.blockSizeX);
  const std::string by = std::to_string(layout.blockSizeY);
  std::string bytes;
  if (IsOldLayout(layout)) {
    const bool codebook = layout.versionLine.rfind("VQ CODEBOOK", 0) == 0;
    bytes = HeaderBytes({bx, by, count, std::to_string(layout.spareValue2), "0", "0", "0",
                         std::to_string(layout.maxValue)},
                        layout.versionLine, codebook ? layout.generationMethod : "");
    for (const LayoutVector &v : layout.vectors) bytes += OldRecordBytes(v.elements, v.freq);
    return bytes;
  }
  int64_t total = 0;
  for (const LayoutVector &v : layout.vectors) total += v.freq;
  bytes = HeaderBytes({bx, by, count, std::to_string(total), std::to_string(layout.bytesPerElement),
                       std::to_string(layout.spareValue1), std::to_string(layout.maxValue),
                       std::to_string(layout.spareValue2)},
                      layout.versionLine, layout.generationMethod);
  for (const LayoutVector &v : layout.vectors)
    bytes += RecordBytes(v.name, v.elements, v.freq, layout.bytesPerElement);
  return bytes;
}
