#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "capture.h"
#include "file.h"
#include "file_fixture.h"

namespace {

using BitStreams = FileTest;

const std::string EofText = "Unexpected EOF in input file.\n";

std::string Repeat(const std::string &text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

TEST_F(BitStreams, ValueBitsGoLeastSignificantFirstIntoBytesFromTheTop) {
  std::FILE *file = StreamWith("");
  ASSERT_NE(file, nullptr);
  BitStream stream;
  InitializeBitStream(&stream, file);
  OutputValue(&stream, 6, 3);
  FlushOutput(&stream);
  EXPECT_EQ(StreamBytes(file), "\x60");
  std::rewind(file);
  InitializeBitStream(&stream, file);
  EXPECT_EQ(InputValue(&stream, 3), 6);
  std::fclose(file);
}

TEST_F(BitStreams, TheEighthBitWritesTheByteAndFlushThenAddsNothing) {
  std::FILE *file = StreamWith("");
  ASSERT_NE(file, nullptr);
  BitStream stream;
  InitializeBitStream(&stream, file);
  const int bits[] = {1, 0, 1, 1, 0, 0, 1, 0};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(std::ftell(file), 0) << i;
    OutputBit(&stream, bits[i]);
  }
  EXPECT_EQ(std::ftell(file), 1);
  EXPECT_EQ(stream.BitCount, 0);
  FlushOutput(&stream);
  EXPECT_EQ(StreamBytes(file), "\xB2");
  std::fclose(file);
}

TEST_F(BitStreams, BitsComeMostSignificantFirstThenTheNextByte) {
  std::FILE *file = StreamWith("\xB2\x80");
  ASSERT_NE(file, nullptr);
  BitStream stream;
  InitializeBitStream(&stream, file);
  for (int expected : {1, 0, 1, 1, 0, 0, 1, 0, 1, 0}) EXPECT_EQ(InputBit(&stream), expected);
  std::fclose(file);
}

TEST_F(BitStreams, FlushInputAfterThreeBitsStartsTheNextByte) {
  std::FILE *file = StreamWith(std::string("\xB2\x00", 2));
  ASSERT_NE(file, nullptr);
  BitStream stream;
  InitializeBitStream(&stream, file);
  for (int expected : {1, 0, 1}) EXPECT_EQ(InputBit(&stream), expected);
  FlushInput(&stream);  // without it the next bit would be 1
  EXPECT_EQ(InputBit(&stream), 0);
  std::fclose(file);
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
    std::FILE *file = StreamWith(c.bytes);
    ASSERT_NE(file, nullptr);
    BitStream stream;
    InitializeBitStream(&stream, file);
    int value = 0;
    RunResult run = RunCaptured([&] { value = InputValue(&stream, c.bits); });
    EXPECT_FALSE(run.exited);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(run.err, Repeat(EofText, c.messages));
    EXPECT_EQ(stream.BitCount, 0);
    std::fclose(file);
  }
  std::FILE *file = StreamWith("");
  BitStream stream;
  InitializeBitStream(&stream, file);
  int bit = 0;
  RunResult run = RunCaptured([&] { bit = InputBit(&stream); });
  EXPECT_EQ(bit, -1);
  EXPECT_EQ(run.err, EofText);
  std::fclose(file);
}

TEST_F(BitStreams, ZeroBitsReadAndWriteNothing) {
  std::FILE *file = StreamWith("\x5A");
  ASSERT_NE(file, nullptr);
  BitStream stream;
  InitializeBitStream(&stream, file);
  EXPECT_EQ(InputValue(&stream, 0), 0);
  EXPECT_EQ(InputValue(&stream, -1), 0);
  EXPECT_EQ(std::getc(file), 0x5A);
  std::fclose(file);

  file = StreamWith("");
  InitializeBitStream(&stream, file);
  OutputValue(&stream, 7, 0);
  FlushOutput(&stream);
  EXPECT_EQ(StreamBytes(file), "");
  std::fclose(file);
}

// Past the 32nd bit the reader consumes but the mask is 0; the writer repeats the sign.
TEST_F(BitStreams, ValuesWiderThan32Bits) {
  std::FILE *file = StreamWith("\xFF\xFF\xFF\xFF\x0F");
  ASSERT_NE(file, nullptr);
  BitStream stream;
  InitializeBitStream(&stream, file);
  EXPECT_EQ(InputValue(&stream, 36), -1);
  EXPECT_EQ(InputValue(&stream, 4), 15);
  std::fclose(file);

  file = StreamWith(std::string("\x00\x00\x00\x00\xF0", 5));
  InitializeBitStream(&stream, file);
  EXPECT_EQ(InputValue(&stream, 36), 0);
  EXPECT_EQ(InputValue(&stream, 4), 0);
  std::fclose(file);

  file = StreamWith("");
  InitializeBitStream(&stream, file);
  OutputValue(&stream, INT_MIN, 36);
  FlushOutput(&stream);
  EXPECT_EQ(StreamBytes(file), std::string("\x00\x00\x00\x01\xF0", 5));
  std::fclose(file);
}

// A mixed sequence crosses byte borders at every offset; each value must come
// back as its low bits (32 bits: the full signed value).
TEST_F(BitStreams, MixedWidthsRoundTrip) {
  struct Item {
    int value;
    int bits;
  };
  const Item items[] = {{1, 1},     {5, 3},           {0, 2},        {-1, 7},       {0x1234, 13},
                        {-2, 32},   {INT_MIN, 32},    {INT_MAX, 32}, {0x2AAAAAA, 26}, {3, 2},
                        {0x55, 9},  {0x12345678, 31}, {1, 5}};
  std::FILE *file = StreamWith("");
  ASSERT_NE(file, nullptr);
  BitStream stream;
  InitializeBitStream(&stream, file);
  for (Item item : items) OutputValue(&stream, item.value, item.bits);
  FlushOutput(&stream);
  std::rewind(file);
  InitializeBitStream(&stream, file);
  for (Item item : items) {
    SCOPED_TRACE(testing::Message() << item.value << " in " << item.bits);
    unsigned mask = item.bits == 32 ? ~0u : (1u << item.bits) - 1;
    EXPECT_EQ(InputValue(&stream, item.bits), static_cast<int>(static_cast<unsigned>(item.value) & mask));
  }
  std::fclose(file);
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
    EXPECT_EQ(run.err, "ERROR: OutputBit: the bit must be 0 or 1, not " + std::to_string(bit) + "\n");
    EXPECT_EQ(stream.BitCount, 1);
    EXPECT_EQ(stream.BitBuffer, 1);
  }
}

}  // namespace
