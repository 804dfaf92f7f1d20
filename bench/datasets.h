#pragma once
// Training sets for the benchmarks: the shipped data/*.ts files, or, where
// none is shipped yet, sets cut from the shipped PGM images (4x4 and 2x2
// blocks, a 16-bit variant, 32-element binary windows) and random sets of a
// chosen size for the scale curves. Every set holds distinct vectors with
// their frequencies, as a training-set file does.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cb.h"

namespace bench {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<int> pixels;
};

// A binary PGM (P5, 8-bit); empty when the file is missing or not one.
inline Image ReadPgm(const std::string &path) {
  Image image;
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return image;
  int maxValue = 0;
  if (std::fscanf(f, "P5 %d %d %d", &image.width, &image.height, &maxValue) != 3 ||
      maxValue > 255 || std::fgetc(f) == EOF) {
    std::fclose(f);
    return Image{};
  }
  image.pixels.resize(static_cast<size_t>(image.width) * image.height);
  for (int &p : image.pixels) {
    const int c = std::fgetc(f);
    p = c == EOF ? 0 : c;
  }
  std::fclose(f);
  return image;
}

using Vectors = std::map<std::vector<int32_t>, int32_t>;

// A training set of the distinct vectors with their counts.
inline Codebook MakeSet(const Vectors &vectors, int bx, int by, int bytes, int maxValue,
                        const char *method) {
  Codebook set;
  CreateNewTrainingSet(&set, static_cast<int>(vectors.size()), bx, by, bytes, 0, maxValue, 0,
                       method);
  int i = 0;
  for (const auto &[elements, freq] : vectors) {
    for (size_t k = 0; k < elements.size(); ++k) set.Book[i].Vector[k] = elements[k];
    set.Book[i].Freq = freq;
    set.TotalFreq += freq;
    ++i;
  }
  CalculateVectorMeans(&set);
  return set;
}

// The non-overlapping bx x by blocks of the image, each element mapped
// through f(value, x, y).
template <class F>
Vectors Blocks(const Image &image, int bx, int by, F f) {
  Vectors vectors;
  for (int y = 0; y + by <= image.height; y += by) {
    for (int x = 0; x + bx <= image.width; x += bx) {
      std::vector<int32_t> v;
      for (int j = 0; j < by; ++j)
        for (int i = 0; i < bx; ++i)
          v.push_back(
              f(image.pixels[static_cast<size_t>(y + j) * image.width + x + i], x + i, y + j));
      ++vectors[v];
    }
  }
  return vectors;
}

inline Codebook Blocks8Bit(const Image &image, int bx, int by) {
  return MakeSet(Blocks(image, bx, by, [](int v, int, int) { return v; }), bx, by, 1, 255,
                 "image blocks");
}

// 16-bit samples: the 8-bit value in the high byte and a fixed dither below.
inline Codebook Blocks16Bit(const Image &image, int bx, int by) {
  return MakeSet(Blocks(image, bx, by,
                        [](int v, int x, int y) { return v * 256 + (x * 37 + y * 91) % 256; }),
                 bx, by, 2, 65535, "16-bit image blocks");
}

// Binary vectors of 8 x 4 bits as a bilevel coder sees them: the blocks of
// the image, a pixel above its block's mean is a 1, scaled by a million as
// the code-length measure expects; 4-byte elements. Several thousand
// distinct vectors.
inline Codebook BinaryBlocks(const Image &image) {
  Vectors vectors;
  const auto pixel = [&image](int x, int y) {
    return image.pixels[static_cast<size_t>(y) * image.width + x];
  };
  for (int y = 0; y + 4 <= image.height; y += 4) {
    for (int x = 0; x + 8 <= image.width; x += 8) {
      int sum = 0;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 8; ++i) sum += pixel(x + i, y + j);
      std::vector<int32_t> v;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 8; ++i) v.push_back(32 * pixel(x + i, y + j) > sum ? 1000000 : 0);
      ++vectors[v];
    }
  }
  return MakeSet(vectors, 8, 4, 4, 1000000, "binary image blocks");
}

// A fixed generator for the synthetic sets: the same set on every run.
struct SetGenerator {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 32);
  }
  double Uniform() { return (Next() + 0.5) / 4294967296.0; }
  // A standard normal number (Box-Muller).
  double Normal() {
    const double u = Uniform(), v = Uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
};

// count vectors of 16 16-bit elements around centres random centres, each
// element the centre's plus a normal deviation of sd x 65535, clamped.
inline Codebook Clustered16Bit(int count, int centres, double sd, uint32_t seed) {
  SetGenerator g{seed * 0x9E3779B97F4A7C15ULL + 7};
  std::vector<std::vector<double>> middle(centres, std::vector<double>(16));
  for (auto &c : middle)
    for (double &e : c) e = g.Uniform() * 65535.0;
  Vectors vectors;
  for (int i = 0; i < count; ++i) {
    const auto &c = middle[g.Next() % centres];
    std::vector<int32_t> v(16);
    for (int k = 0; k < 16; ++k) {
      const double value = c[k] + g.Normal() * sd * 65535.0;
      v[k] = static_cast<int32_t>(value < 0 ? 0 : value > 65535 ? 65535 : value);
    }
    ++vectors[v];
  }
  return MakeSet(vectors, 4, 4, 2, 65535, "clustered 16-bit vectors");
}

// count vectors of 32 elements of 0 or 1000000 around patterns random
// patterns, each element flipped with probability flips.
inline Codebook TwoValued(int count, int patterns, double flips, uint32_t seed) {
  SetGenerator g{seed * 0x9E3779B97F4A7C15ULL + 11};
  std::vector<std::vector<int32_t>> middle(patterns, std::vector<int32_t>(32));
  for (auto &p : middle)
    for (int32_t &e : p) e = g.Next() % 2 != 0 ? 1000000 : 0;
  Vectors vectors;
  for (int i = 0; i < count; ++i) {
    std::vector<int32_t> v = middle[g.Next() % patterns];
    for (int32_t &e : v)
      if (g.Uniform() < flips) e = 1000000 - e;
    ++vectors[v];
  }
  return MakeSet(vectors, 8, 4, 4, 1000000, "two-valued vectors");
}

// count random 8-bit vectors of length bx x by with frequency 1; a fixed
// generator so every run measures the same set.
inline Codebook RandomSet(int count, int bx, int by, uint32_t seed) {
  Vectors vectors;
  uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int32_t>(state >> 56);
  };
  // Smooth vectors like image blocks: a level plus small deviations.
  while (static_cast<int>(vectors.size()) < count) {
    std::vector<int32_t> v(static_cast<size_t>(bx) * by);
    const int32_t level = next();
    for (int32_t &e : v) {
      int32_t value = level + (next() - 128) / 8;
      e = value < 0 ? 0 : value > 255 ? 255 : value;
    }
    ++vectors[v];
  }
  return MakeSet(vectors, bx, by, 1, 255, "random vectors");
}

}  // namespace bench
