// Tests of the scanning of integers and white space in files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "file.h"
#include "file_fixture.h"

namespace {

// The prefix picks the base, as with %i: 0x is hexadecimal, a leading 0 octal, so "010" is 8 and
// "09" yields 0 with the 9 unread.
TEST_F(FileTest, ScanIntegerReadsLikeTheIConversion) {
  struct Case {
    std::string text;
    ScanResult result;
    int32_t value;
    int next;  // the character left in the stream, or EOF
  } cases[] = {
      {"42\n", ScanRead, 42, '\n'},
      {"+7x", ScanRead, 7, 'x'},
      {"-2147483648 ", ScanRead, INT32_MIN, ' '},
      {"2147483647", ScanRead, INT32_MAX, EOF},
      {"010", ScanRead, 8, EOF},
      {"0x1F-", ScanRead, 31, '-'},
      {"0X10", ScanRead, 16, EOF},
      {"09", ScanRead, 0, '9'},  // octal stops at 9
      {"0", ScanRead, 0, EOF},
      {"2147483648", ScanOutOfRange, 0, EOF},
      {"-2147483649", ScanOutOfRange, 0, EOF},
      {"99999999999999999999999999", ScanOutOfRange, 0, EOF},
      {"0x", ScanNone, 0, EOF},
      {"-", ScanNone, 0, EOF},
      {"x1", ScanNone, 0, 'x'},
      {"", ScanNone, 0, EOF},
  };
  for (const Case &c : cases) {
    std::FILE *file = StreamWith(c.text);
    int32_t value = 0;
    EXPECT_EQ(ScanInteger(file, &value), c.result) << c.text;
    // The value is compared only after ScanRead; the other results promise nothing about it here.
    if (c.result == ScanRead) {
      EXPECT_EQ(value, c.value) << c.text;
    }
    // An out-of-range number is consumed to its last digit, and a lone "-" or "0x" is used up too,
    // but the x of "x1" stays.
    EXPECT_EQ(std::getc(file), c.next) << c.text;
    std::fclose(file);
  }
}

TEST_F(FileTest, SkipWhiteSpaceLeavesTheNextCharacter) {
  std::FILE *file = StreamWith(" \t\r\n\n x");
  EXPECT_EQ(SkipWhiteSpace(file), 'x');
  EXPECT_EQ(std::getc(file), 'x');
  // The x was taken by getc, so only the end is left.
  EXPECT_EQ(SkipWhiteSpace(file), EOF);
  std::fclose(file);
}

}  // namespace
