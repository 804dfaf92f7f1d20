// Integers in text, scanned as the "%i" conversion reads them.
#include "file.h"

#include <cstdint>

namespace {

bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Above every base in use, so a character that is no digit, EOF included, ends the digit loop of
  // ScanInteger.
  return 99;
}

}  // namespace

int SkipWhiteSpace(std::FILE *file) {
  int c;
  do c = std::getc(file);
  while (IsSpace(c));
  if (c == EOF) return EOF;
  return std::ungetc(c, file);
}

ScanResult ScanInteger(std::FILE *file, int32_t *value) {
  int c = std::getc(file);
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = std::getc(file);
  }
  int base = 10;
  bool digits = false;
  if (c == '0') {
    // The 0 is itself a digit: "0" alone reads as 0, and "08" reads as 0 with the 8 left in the
    // stream.
    digits = true;
    base = 8;
    c = std::getc(file);
    if (c == 'x' || c == 'X') {
      base = 16;
      digits = false;  // "0x" alone is no number
      c = std::getc(file);
    }
  }
  // The magnitude stops growing past 2^32, so a long run of digits cannot wrap.
  uint64_t magnitude = 0;
  for (int digit; (digit = DigitValue(c)) < base; c = std::getc(file)) {
    digits = true;
    // From 2^32 one more hexadecimal digit gives at most 2^36 + 15, well inside 64 bits; digits
    // after that are still consumed.
    if (magnitude <= (uint64_t{1} << 32))
      magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  if (c != EOF) std::ungetc(c, file);
  if (!digits) return ScanNone;
  // The negative side reaches one further: -2147483648 is read, while 2147483648 gives
  // ScanOutOfRange and leaves *value unwritten.
  const uint64_t limit = negative ? uint64_t{1} << 31 : static_cast<uint64_t>(INT32_MAX);
  if (magnitude > limit) return ScanOutOfRange;
  *value = static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude)
                                         : static_cast<int64_t>(magnitude));
  return ScanRead;
}
