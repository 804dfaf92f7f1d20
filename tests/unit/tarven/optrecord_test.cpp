// The parameter-values record: its bytes, reading it back, and the two ways
// it ends a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "capture.h"
#include "fixture.h"
#include "tarven.h"

namespace {

class OptionRecord : public ParameterTableTest {
 protected:
  // The base SetUp goes first, since it saves and resets the parameter table that the tests then
  // change.
  void SetUp() override {
    ParameterTableTest::SetUp();
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    std::fclose(file_);
    ParameterTableTest::TearDown();
  }
  // Returns the whole file, whatever the current position, and leaves the position at the end, so
  // rewind before reading options afterwards.
  std::string Contents() {
    std::fflush(file_);
    std::rewind(file_);
    std::string bytes;
    // c is an int so that a 0xFF byte, which the records below contain, is not mistaken for EOF.
    for (int c; (c = std::fgetc(file_)) != EOF;) bytes += static_cast<char>(c);
    return bytes;
  }
  // Swaps in a fresh temporary file holding just these bytes, positioned at the start; the old one
  // is closed here, and TearDown closes the last.
  void Replace(const std::string &bytes) {
    std::fclose(file_);
    file_ = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    std::rewind(file_);
  }

  std::FILE *file_ = nullptr;
};

// Each value takes two bytes, high byte first, size before count: 300 is 1 * 256 + 44, hence 01
// 2C. A size of -1 is stored as FF FF and reads back as 65535.
TEST_F(OptionRecord, SizeAndCountRoundTrip) {
  struct Case {
    int size, count;
    std::string bytes;
    int sizeRead, countRead;
  } cases[] = {
      {300, 258, std::string("\x01\x2C\x01\x02", 4), 300, 258},
      {65535, 0, std::string("\xFF\xFF\x00\x00", 4), 65535, 0},
      {-1, 65535, std::string("\xFF\xFF\xFF\xFF", 4), 65535, 65535},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    Replace("");
    SetValue_(ParamSize, c.size);
    SetValue_(ParamCount, c.count);
    RunResult written = RunCaptured([&] { WriteOptions(file_); });
    ASSERT_FALSE(written.exited) << written.err;
    EXPECT_EQ(Contents(), c.bytes);

    // Overwritten first, so the values checked below can only come from the file.
    SetValue_(ParamSize, 1);
    SetValue_(ParamCount, 1);
    SetValue_(ParamQuiet, 42);
    std::rewind(file_);
    RunResult read = RunCaptured([&] { ReadOptions(file_); });
    ASSERT_FALSE(read.exited) << read.err;
    EXPECT_EQ(Value_(ParamSize), c.sizeRead);
    EXPECT_EQ(Value_(ParamCount), c.countRead);
    EXPECT_EQ(Value_(ParamQuiet), 42);  // not part of the record
  }
}

// The record may stand anywhere: it is read from the current position.
TEST_F(OptionRecord, ReadsFromTheCurrentPosition) {
  Replace(std::string("HEAD\x00\x07\x00\x09", 8));
  std::fseek(file_, 4, SEEK_SET);
  ReadOptions(file_);
  EXPECT_EQ(Value_(ParamSize), 7);
  EXPECT_EQ(Value_(ParamCount), 9);
}

TEST_F(OptionRecord, CountAboveTwoBytesEndsTheWrite) {
  SetValue_(ParamSize, 300);
  SetValue_(ParamCount, 65536);
  RunResult run = RunCaptured([&] { WriteOptions(file_); });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err,
            "ERROR: Vector element value is too big (65536). Increase bytes/elem ratio.\n");
  // The size was already written when the count was refused, so half a record remains.
  EXPECT_EQ(Contents(), std::string("\x01\x2C", 2));
}

TEST_F(OptionRecord, ShortRecordEndsTheRead) {
  Replace(std::string("\x01\x2C\x01", 3));
  RunResult run = RunCaptured([&] { ReadOptions(file_); });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: premature end of file\n");
  // The size is stored before the count is read, so it has changed even though the read failed.
  EXPECT_EQ(Value_(ParamSize), 300);
}

}  // namespace
