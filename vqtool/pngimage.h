#pragma once
// PNG through libpng, for the grey images of image.cpp: decoding a file
// held in memory and encoding to an open stream. Both end the run on every
// error, after releasing what libpng held.

#include <cstdint>
#include <cstdio>

#include "vqtool.h"

// True when the bytes begin with the PNG signature.
[[nodiscard]] bool HasPngSignature(const unsigned char *data, int64_t size);
// Decodes the PNG file data (size bytes; name for the messages) into an
// empty image. Grey images of 1 to 16 bits keep their samples (MaxValue
// 2^depth - 1); alpha is dropped; colour and palette images are refused
// unless convertColour, which takes the BT.601 luma, rounded.
void DecodePng(const char *name, const unsigned char *data, int64_t size, bool convertColour,
               GreyImage *image);
// Writes the image as a grey PNG to file: in 1, 2, 4, 8 or 16 bits when
// MaxValue is 2^depth - 1, otherwise scaled to 8 (MaxValue below 255) or 16
// bits, rounded.
void EncodePng(std::FILE *file, const char *name, const GreyImage *image);
// The BT.601 luma of a colour sample (weights 0.299, 0.587, 0.114), rounded
// half up; what --grey makes of a colour pixel in either format.
[[nodiscard]] inline VectorElement Bt601Luma(int64_t red, int64_t green, int64_t blue) {
  return static_cast<VectorElement>((299 * red + 587 * green + 114 * blue + 500) / 1000);
}
