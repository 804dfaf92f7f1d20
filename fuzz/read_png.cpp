// The input is a PNG file. Before it is read, every chunk gets its right
// CRC, so that changed bytes reach the decoder instead of the checksum test;
// the lowest bit of the last byte asks for --grey. Every image the reader
// accepts has its samples within MaxValue and makes a training set that
// reads back with a frequency for every pixel.
#include <zlib.h>

#include <vector>

#include "harness.h"
#include "vqtool_run.h"

namespace {

uint32_t BigEndian(const uint8_t *bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// Walks the chunks after the signature and writes each one's CRC.
void MendChecksums(std::vector<uint8_t> *file) {
  size_t at = 8;
  while (at + 12 <= file->size()) {
    const uint32_t length = BigEndian(file->data() + at);
    if (length > file->size() - at - 12) return;
    const uLong crc = crc32(0, file->data() + at + 4, static_cast<uInt>(length + 4));
    uint8_t *slot = file->data() + at + 8 + length;
    for (int k = 0; k < 4; ++k) slot[k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    at += 12 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Initialize();
  static const std::string input = fuzz::ScratchPath("input.png");
  std::vector<uint8_t> file(data, data + size);
  MendChecksums(&file);
  fuzz::WriteScratchFile(input, file.data(), file.size());
  fuzz::CheckImageInput(input, size > 0 && (data[size - 1] & 1) != 0);
  return 0;
}
