// The input is a PGM (or PPM) image file; an odd first byte after the magic
// asks for --grey. Every image the reader accepts has its samples within
// maxval and makes a training set that reads back with a frequency for
// every pixel.
#include "harness.h"
#include "vqtool_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Initialize();
  static const std::string input = fuzz::ScratchPath("input.pgm");
  fuzz::WriteScratchFile(input, data, size);
  fuzz::CheckImageInput(input, size > 2 && (data[2] & 1) != 0);
  return 0;
}
