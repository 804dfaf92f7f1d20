// Tests of the integers read and written byte by byte.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "capture.h"
#include "file.h"
#include "file_fixture.h"

namespace {

using Integers = FileTest;

// Each read is followed by a look at the next byte, to show what was consumed.
TEST_F(Integers, ReadersTakeWidthBytesInTheirOrder) {
  // The same bytes are read by both readers: 01 02 is 1 * 256 + 2 = 258 with the high byte first
  // and 2 * 256 + 1 = 513 with the low byte first. Fewer than 4 bytes are not sign-extended, so FF
  // FF FF gives 16777215, and a negative result needs all 32 bits.
  struct Case {
    std::string bytes;
    int width;
    int bigEndian;
    int littleEndian;
  };
  const Case cases[] = {
      {"\x01\x02", 2, 258, 513},
      {"\xFF", 1, 255, 255},
      {"\xFF\xFF\xFF", 3, 16777215, 16777215},
      {"\xFF\xFF\xFF\xFE", 4, -2, -16777217},
      {std::string("\x80\x00\x00\x00", 4), 4, INT_MIN, 128},
      {"\x12\x34\x56\x78", 4, 0x12345678, 0x78563412},
      {"\x01\x02\x03\x04\x05", 5, 0x02030405, 0x04030201},  // low 32 bits kept
      {"\x07", 0, 0, 0},
      {"\x07", -3, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.width);
    // The added mark is the byte that must come next after a read of exactly width bytes.
    const std::string stream = c.bytes + "!";
    for (bool little : {false, true}) {
      std::FILE *file = StreamWith(stream);
      ASSERT_NE(file, nullptr);
      int value = little ? ReadLittleEndianIntegerFromFile(file, c.width)
                         : ReadIntegerFromFile(file, c.width);
      EXPECT_EQ(value, little ? c.littleEndian : c.bigEndian);
      // A width of 0 or less consumes nothing, so the first byte is still there. Rows with such
      // widths need a first byte below 0x80, because getc returns 0 to 255 while a plain char may
      // be negative.
      EXPECT_EQ(std::getc(file), c.width > 0 ? '!' : c.bytes[0]);
      std::fclose(file);
    }
  }
}

TEST_F(Integers, AMissingByteEndsTheProcess) {
  struct Case {
    std::string bytes;
    int width;
  };
  // Each stream is one byte short of the width, so the end of the file is met only after the
  // available bytes have been read.
  for (Case c : {Case{"\x01", 2}, Case{"", 1}, Case{"\x01\x02\x03", 4}}) {
    for (bool little : {false, true}) {
      SCOPED_TRACE(c.width);
      std::FILE *file = StreamWith(c.bytes);
      ASSERT_NE(file, nullptr);
      RunResult run = RunCaptured([&] {
        (void)(little ? ReadLittleEndianIntegerFromFile(file, c.width)
                      : ReadIntegerFromFile(file, c.width));
      });
      EXPECT_TRUE(run.exited);
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.err, "ERROR: premature end of file\n");
      std::fclose(file);
    }
  }
}

// Negative values are cut to their low bytes without complaint: -129 is FFFFFF7F in hexadecimal,
// so one byte holds 7F. Widths above 4 are filled in front with the sign, FF for -2 and 00 for 5.
TEST_F(Integers, WriterGivesWidthBytesMostSignificantFirst) {
  struct Case {
    int value;
    int width;
    std::string bytes;
  };
  const Case cases[] = {
      {255, 1, "\xFF"},
      {258, 2, "\x01\x02"},
      {65535, 2, "\xFF\xFF"},
      {-1, 1, "\xFF"},
      {-129, 1, "\x7F"},  // negatives keep only their low bits
      {-1, 3, "\xFF\xFF\xFF"},
      {16777215, 3, "\xFF\xFF\xFF"},
      {-2, 4, "\xFF\xFF\xFF\xFE"},
      {INT_MAX, 4, "\x7F\xFF\xFF\xFF"},
      {INT_MIN, 4, std::string("\x80\x00\x00\x00", 4)},
      {0, 0, ""},
      {-5, 0, ""},
      {7, -1, ""},
      {-2, 6, "\xFF\xFF\xFF\xFF\xFF\xFE"},  // sign bytes lead
      {5, 6, std::string("\x00\x00\x00\x00\x00\x05", 6)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " width " << c.width);
    std::FILE *file = StreamWith("");
    ASSERT_NE(file, nullptr);
    WriteIntegerToFile(file, c.value, c.width);
    EXPECT_EQ(StreamBytes(file), c.bytes);
    std::fclose(file);
  }
}

TEST_F(Integers, WriterRefusesPositiveValuesThatNeedMoreBits) {
  struct Case {
    int value;
    int width;
  };
  // Each value has bits above its width, for example 256 needs 9 bits where one byte has 8. With
  // width 0 even 1 is too big.
  for (Case c : {Case{256, 1}, Case{65536, 2}, Case{16777216, 3}, Case{INT_MAX, 3}, Case{1, 0}}) {
    SCOPED_TRACE(c.value);
    std::FILE *file = StreamWith("");
    ASSERT_NE(file, nullptr);
    RunResult run = RunCaptured([&] { WriteIntegerToFile(file, c.value, c.width); });
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "ERROR: Vector element value is too big (" + std::to_string(c.value) +
                           "). Increase bytes/elem ratio.\n");
    // The size is checked before the first byte goes out, so a refused value leaves the stream
    // empty.
    EXPECT_EQ(StreamBytes(file), "");
    std::fclose(file);
  }
}

// What the writer emits, the big-endian reader gives back modulo 256^width.
TEST_F(Integers, WrittenValuesReadBack) {
  for (int width = 1; width <= 4; ++width) {
    for (int value : {0, 1, 127, 128, 255, -1, -128, -32768, 65535, 8388607, INT_MIN, INT_MAX}) {
      // Skips the positive values that the writer refuses. Negative ones stay negative when
      // shifted and are kept. Testing the width first avoids a shift by 32 bits, which is
      // undefined for an int of that size.
      if (width < 4 && (value >> (8 * width)) > 0) continue;
      SCOPED_TRACE(testing::Message() << value << " width " << width);
      std::FILE *file = StreamWith("");
      ASSERT_NE(file, nullptr);
      WriteIntegerToFile(file, value, width);
      std::rewind(file);
      // The reader returns the low bytes without their sign, so -1 written in one byte comes back
      // as 255. Width 4 has its own branch because shifting by 32 would be undefined.
      unsigned mask = width == 4 ? ~0u : (1u << (8 * width)) - 1;
      EXPECT_EQ(ReadIntegerFromFile(file, width),
                static_cast<int>(static_cast<unsigned>(value) & mask));
      std::fclose(file);
    }
  }
}

}  // namespace
