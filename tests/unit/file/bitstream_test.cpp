// Tests of the bit streams: bit order, flushes and missing bits.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture.h"
#include "file.h"
#include "file_fixture.h"

namespace {

// Bit streams on temporary files, closed after the test.
class BitStreams : public FileTest {
 protected:
  // A stream at the start of a new file holding the bytes.
  BitStream On(const std::string &bytes) {
    std::FILE *file = StreamWith(bytes);
    if (file == nullptr) throw std::runtime_error("no temporary file");
    files_.push_back(file);
    BitStream stream;
    InitializeBitStream(&stream, file);
    return stream;
  }
  // The bytes of a new stream given one value in `bits` bits and flushed.
  std::string Written(int value, int bits) {
    BitStream stream = On("");
    OutputValue(&stream, value, bits);
    FlushOutput(&stream);
    return StreamBytes(stream.File);
  }
  void TearDown() override {
    for (std::FILE *file : files_) std::fclose(file);
    FileTest::TearDown();
  }

 private:
  std::vector<std::FILE *> files_;
};

const std::string EofText = "Unexpected EOF in input file.\n";

std::string Repeat(const std::string &text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

TEST_F(BitStreams, ValueBitsGoLeastSignificantFirstIntoBytesFromTheTop) {
  EXPECT_EQ(Written(6, 3), "\x60");
  BitStream stream = On("\x60");
  EXPECT_EQ(InputValue(&stream, 3), 6);
}

TEST_F(BitStreams, TheEighthBitWritesTheByteAndFlushThenAddsNothing) {
  BitStream stream = On("");
  const int bits[] = {1, 0, 1, 1, 0, 0, 1, 0};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(std::ftell(stream.File), 0) << i;
    OutputBit(&stream, bits[i]);
  }
  EXPECT_EQ(std::ftell(stream.File), 1);
  EXPECT_EQ(stream.BitCount, 0);
  FlushOutput(&stream);
  EXPECT_EQ(StreamBytes(stream.File), "\xB2");
}

TEST_F(BitStreams, BitsComeMostSignificantFirstThenTheNextByte) {
  BitStream stream = On("\xB2\x80");
  for (int expected : {1, 0, 1, 1, 0, 0, 1, 0, 1, 0}) EXPECT_EQ(InputBit(&stream), expected);
}

TEST_F(BitStreams, FlushInputAfterThreeBitsStartsTheNextByte) {
  BitStream stream = On(std::string("\xB2\x00", 2));
  for (int expected : {1, 0, 1}) EXPECT_EQ(InputBit(&stream), expected);
  FlushInput(&stream);  // without it the next bit would be 1
  EXPECT_EQ(InputBit(&stream), 0);
}

TEST_F(BitStreams, MissingBitsReportEachTimeAndCountAsOnes) {
  struct Case {
    std::string bytes;
    int bits;
    int value;
    int messages;
  };
  const Case cases[] = {
      {"", 4, 15, 4},
      {std::string("\x00", 1), 12, 0xF00, 4},
      {"", 32, -1, 32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bits);
    BitStream stream = On(c.bytes);
    int value = 0;
    RunResult run = RunCaptured([&] { value = InputValue(&stream, c.bits); });
    EXPECT_FALSE(run.exited);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(run.err, Repeat(EofText, c.messages));
    EXPECT_EQ(stream.BitCount, 0);
  }
  BitStream stream = On("");
  int bit = 0;
  RunResult run = RunCaptured([&] { bit = InputBit(&stream); });
  EXPECT_EQ(bit, -1);
  EXPECT_EQ(run.err, EofText);
}

TEST_F(BitStreams, ZeroBitsReadAndWriteNothing) {
  BitStream stream = On("\x5A");
  EXPECT_EQ(InputValue(&stream, 0), 0);
  EXPECT_EQ(InputValue(&stream, -1), 0);
  EXPECT_EQ(std::getc(stream.File), 0x5A);
  EXPECT_EQ(Written(7, 0), "");
}

// Past the 32nd bit the reader consumes but the mask is 0; the writer repeats the sign.
TEST_F(BitStreams, ValuesWiderThan32Bits) {
  BitStream ones = On("\xFF\xFF\xFF\xFF\x0F");
  EXPECT_EQ(InputValue(&ones, 36), -1);
  EXPECT_EQ(InputValue(&ones, 4), 15);
  BitStream zeros = On(std::string("\x00\x00\x00\x00\xF0", 5));
  EXPECT_EQ(InputValue(&zeros, 36), 0);
  EXPECT_EQ(InputValue(&zeros, 4), 0);
  EXPECT_EQ(Written(INT_MIN, 36), std::string("\x00\x00\x00\x01\xF0", 5));
}

// A mixed sequence crosses byte borders at every offset; each value must come
// back as its low bits (32 bits: the full signed value).
TEST_F(BitStreams, MixedWidthsRoundTrip) {
  struct Item {
    int value;
    int bits;
  };
  const Item items[] = {{1, 1},    {5, 3},           {0, 2},        {-1, 7},         {0x1234, 13},
                        {-2, 32},  {INT_MIN, 32},    {INT_MAX, 32}, {0x2AAAAAA, 26}, {3, 2},
                        {0x55, 9}, {0x12345678, 31}, {1, 5}};
  BitStream stream = On("");
  for (Item item : items) OutputValue(&stream, item.value, item.bits);
  FlushOutput(&stream);
  std::rewind(stream.File);
  InitializeBitStream(&stream, stream.File);
  for (Item item : items) {
    SCOPED_TRACE(testing::Message() << item.value << " in " << item.bits);
    unsigned mask = item.bits == 32 ? ~0u : (1u << item.bits) - 1;
    EXPECT_EQ(InputValue(&stream, item.bits),
              static_cast<int>(static_cast<unsigned>(item.value) & mask));
  }
}

// Checked in release builds too (the test runs in every build): the
// process ends with an error and the stream has taken nothing.
TEST(BitStreamChecks, OutputBitStopsOnAnythingButZeroOrOne) {
  for (int bit : {2, -1, 255}) {
    BitStream stream;
    InitializeBitStream(&stream, nullptr);
    OutputBit(&stream, 1);
    RunResult run = RunCaptured([&] { OutputBit(&stream, bit); });
    EXPECT_TRUE(run.exited) << bit;
    EXPECT_EQ(run.status, 255) << bit;
    EXPECT_EQ(run.err,
              "ERROR: OutputBit: the bit must be 0 or 1, not " + std::to_string(bit) + "\n");
    EXPECT_EQ(stream.BitCount, 1);
    EXPECT_EQ(stream.BitBuffer, 1);
  }
}

}  // namespace
