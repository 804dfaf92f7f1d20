// Tests of the file names: extensions, capacity, comparison.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "file.h"

namespace {

TEST(FileNames, CheckFileNameAddsTheExtensionOnlyWhereNoneIs) {
  struct Case {
    const char *name;
    const char *extension;
    const char *result;
  };
  const Case cases[] = {
      {"data", "ts", "data.ts"},
      {"data.cb", "ts", "data.cb"},
      {"name.", "ts", "name."},
      {"old.dir/data", "ts", "old.dir/data.ts"},
      {"old.dir\\data", "ts", "old.dir\\data.ts"},
      {"dir/", "pa", "dir/.pa"},
      {"a.b/c.d", "ts", "a.b/c.d"},
      {".hidden", "cb", ".hidden"},
      {"", "ts", ".ts"},
      {"data", "", "data."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[FileNameCapacity];
    std::strcpy(buffer, c.name);
    EXPECT_EQ(CheckFileName(buffer, c.extension), 0);
    EXPECT_STREQ(buffer, c.result);
  }
}

// The result and its terminator must fit in capacity; bytes past it stay.
TEST(FileNames, CheckFileNameNeverWritesPastTheBuffer) {
  struct Case {
    const char *name;
    size_t capacity;
    int result;
    const char *after;
  };
  // The sum includes the dot and the terminator: "data" needs 4 + 3 + 1 = 8 bytes, so 8 succeeds
  // and 7 fails. A refused name must come back unchanged, not cut. "data.cb" gains nothing and
  // just fills its 8.
  const Case cases[] = {
      {"data", 8, 0, "data.ts"},    {"data", 7, -1, "data"}, {"data5", 8, -1, "data5"},
      {"data.cb", 8, 0, "data.cb"}, {"", 4, 0, ".ts"},       {"", 3, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " in " << c.capacity);
    char buffer[16];
    // The fill makes a stray write visible: any byte from capacity onwards that is no longer '#'
    // fails the loop below.
    std::memset(buffer, '#', sizeof buffer);
    std::strcpy(buffer, c.name);
    EXPECT_EQ(CheckFileName(buffer, "ts", c.capacity), c.result);
    EXPECT_STREQ(buffer, c.after);
    for (size_t i = c.capacity; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#') << i;
  }
}

TEST(FileNames, CheckFileNameTakesLongNamesUpToTheDefaultCapacity) {
  // The last two lengths straddle the limit: with ".ts" and the terminator, the first fills the
  // capacity exactly and the second is one byte over.
  for (size_t length : {size_t{4096}, FileNameCapacity - 4, FileNameCapacity - 3}) {
    SCOPED_TRACE(length);
    static char buffer[FileNameCapacity + 1];
    std::memset(buffer, 'n', length);
    buffer[length] = '\0';
    buffer[FileNameCapacity] = '#';
    bool fits = length + 4 <= FileNameCapacity;
    EXPECT_EQ(CheckFileName(buffer, "ts"), fits ? 0 : -1);
    EXPECT_EQ(std::strlen(buffer), fits ? length + 3 : length);
    EXPECT_EQ(buffer[FileNameCapacity], '#');
  }
}

TEST(FileNames, EqualFileNamesIgnoresOnlyLetterCase) {
  struct Case {
    const char *a;
    const char *b;
    int equal;
  };
  // Bytes above 127 must match exactly, separators are not interchangeable and "./" is not
  // resolved.
  const Case cases[] = {
      {"Data.TS", "data.ts", 1}, {"a", "ab", 0},  {"ab", "a", 0},      {"", "", 1},
      {"a/b", "a\\b", 0},        {"./x", "x", 0}, {"\xE4", "\xE4", 1}, {"\xE4", "\xC4", 0},
      {"x\xFF", "X\xFF", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(EqualFileNames(c.a, c.b), c.equal);
  }
}

// Unlike CheckFileName, the cut ignores separators, so "../set.ts" gives an empty name. Longer
// results are shortened to capacity - 1 characters.
TEST(FileNames, PickFileNameCutsAtTheFirstDot) {
  struct Case {
    const char *source;
    size_t capacity;
    const char *result;
  };
  const Case cases[] = {
      {"set.ts", 16, "set"}, {"../set.ts", 16, ""}, {"set", 16, "set"}, {"a.b.c", 16, "a"},
      {"", 16, ""},          {"abcdef", 4, "abc"},  {"abc", 4, "abc"},  {"ab.c", 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " in " << c.capacity);
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    PickFileName(c.source, buffer, c.capacity);
    EXPECT_STREQ(buffer, c.result);
    for (size_t i = c.capacity; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#') << i;
  }
  // With capacity 0 there is no room even for a terminator, so nothing may be written.
  char untouched = '#';
  PickFileName("abc", &untouched, 0);
  EXPECT_EQ(untouched, '#');
}

}  // namespace
