#pragma once
// PNG through libpng, for the grey images of image.cpp: decoding a file
// held in memory and encoding to an open stream. Both end the run on every
// error, after releasing what libpng held. Internal to vqtool's image
// code: not installed, and nothing outside vqtool/ includes it.

#include <cstdint>
#include <cstdio>

#include "vqtool.h"

// True when the bytes begin with the PNG signature.
[[nodiscard]] bool HasPngSignature(const unsigned char *data, int64_t size);
// Decodes the PNG file data (size bytes; name for the messages) into an
// empty image: MaxValue 255, or 65535 for 16 bits; grey of 1, 2 or 4 bits
// scaled to 0..255; alpha dropped; colour and palette images refused unless
// convertColour, which takes the BT.601 luma, rounded.
void DecodePng(const char *name, const unsigned char *data, int64_t size, bool convertColour,
               GreyImage *image);
// Writes the image as a grey PNG to file: 8 bits for a MaxValue up to 255,
// else 16, the samples scaled to that range, rounded.
void EncodePng(std::FILE *file, const char *name, const GreyImage *image);
// The BT.601 luma of a colour sample (weights 0.299, 0.587, 0.114), rounded
// half up; what --grey makes of a colour pixel in either format.
[[nodiscard]] inline VectorElement Bt601Luma(int64_t red, int64_t green, int64_t blue) {
  return static_cast<VectorElement>((299 * red + 587 * green + 114 * blue + 500) / 1000);
}
