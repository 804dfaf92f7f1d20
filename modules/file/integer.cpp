// Fixed-width integers read and written in either byte order.
#include "file.h"

#include <cstdint>

#include "interfc.h"

namespace {

// The next byte as 0 to 255; a missing byte ends the process.
uint32_t NextByte(std::FILE *file) {
  int byte = std::getc(file);
  if (byte == EOF) Fatal("ERROR: premature end of file\n");
  return static_cast<uint32_t>(byte);
}

}  // namespace

// Unsigned arithmetic throughout: a width above 4 keeps the low 32 bits of
// the value instead of overflowing.
int ReadIntegerFromFile(std::FILE *file, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | NextByte(file);
  return static_cast<int>(value);
}

int ReadLittleEndianIntegerFromFile(std::FILE *file, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) {
    uint32_t byte = NextByte(file);
    // Bytes past the fourth are read but fall outside the 32-bit value.
    if (i < 4) value |= byte << (8 * i);
  }
  return static_cast<int>(value);
}

void WriteIntegerToFile(std::FILE *file, int value, int width) {
  if (width >= 0 && width <= 3 && (value >> (8 * width)) > 0) {
    Fatal("ERROR: Vector element value is too big (%d). Increase bytes/elem ratio.\n", value);
  }
  // A byte beyond the 32-bit form repeats the sign. Write errors stay in the
  // stream's error flag for CloseWrittenFile.
  const uint32_t bits = static_cast<uint32_t>(value);
  const uint32_t sign = value < 0 ? 0xFFu : 0u;
  for (int i = 0; i < width; ++i) {
    int shift = 8 * (width - 1 - i);
    uint32_t byte = shift >= 32 ? sign : (bits >> shift) & 0xFFu;
    std::putc(static_cast<int>(byte), file);
  }
}
