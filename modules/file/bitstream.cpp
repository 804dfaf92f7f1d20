// Bit streams over a file: single bits in and out, a byte at a time.
#include "file.h"

#include <cstdint>

#include "interfc.h"

void InitializeBitStream(BitStream *stream, std::FILE *file) {
  stream->File = file;
  stream->BitCount = 0;
  stream->BitBuffer = 0;
}

// BitBuffer's bit of value 128 is always the next bit of the current byte.
int InputBit(BitStream *stream) {
  if (stream->BitCount == 0) {
    int byte = std::getc(stream->File);
    if (byte == EOF) {
      // BitCount stays 0: the next call tries the stream again.
      ErrorMessage("Unexpected EOF in input file.\n");
      return -1;
    }
    stream->BitBuffer = byte;
    stream->BitCount = 8;
  }
  int bit = (stream->BitBuffer & 128) != 0 ? 1 : 0;
  stream->BitBuffer <<= 1;
  --stream->BitCount;
  return bit;
}

void OutputBit(BitStream *stream, int bit) {
  // Checked in every build: any other value would shift a wrong byte out.
  if (bit != 0 && bit != 1) Fatal("ERROR: OutputBit: the bit must be 0 or 1, not %d\n", bit);
  stream->BitBuffer = stream->BitBuffer * 2 + bit;
  if (++stream->BitCount == 8) {
    std::putc(stream->BitBuffer, stream->File);
    stream->BitCount = 0;
    stream->BitBuffer = 0;
  }
}

void FlushInput(BitStream *stream) { stream->BitCount = 0; }

// Pads the collected bits with zeros at the low end; nothing when none wait.
void FlushOutput(BitStream *stream) {
  if (stream->BitCount == 0) return;
  std::putc(stream->BitBuffer << (8 - stream->BitCount), stream->File);
  stream->BitCount = 0;
  stream->BitBuffer = 0;
}

// A missing bit (-1) counts as 1. The mask is a 32-bit word, so bits past
// the 32nd are consumed but change nothing.
int InputValue(BitStream *stream, int bits) {
  uint32_t value = 0;
  uint32_t mask = 1;
  for (int i = 0; i < bits; ++i) {
    if (InputBit(stream) != 0) value += mask;
    mask <<= 1;
  }
  return static_cast<int>(value);
}

// The arithmetic shift repeats the sign bit once the value's 32 bits are out.
void OutputValue(BitStream *stream, int value, int bits) {
  for (int i = 0; i < bits; ++i) {
    OutputBit(stream, value & 1);
    value >>= 1;
  }
}
