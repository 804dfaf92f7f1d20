// Tests of the recognition of file types by name.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "cb.h"
#include "counted_fixture.h"
#include "memctrl.h"
#include "test_heap.h"

namespace {

// Puts small files with chosen first lines into a temporary directory and checks which type number
// and which file name DetermineCBFileTypeConsideringOrder settles on. Put writes the files,
// Determine runs the function on a writable copy of the path, and the Outcome carries back the
// captured run, the type and the name left in the buffer. The tests cover the order of the
// candidates, invalid order digits, a buffer too short for an extension, and long names.
class FileTypeRecognition : public CountedMemoryTest {
 protected:
  // A new empty directory for the next case.
  void Fresh() { dir_ = std::make_unique<TempDir>(); }

  void Put(const std::string &name, const std::string &bytes) {
    WriteFileBytes(dir_->Path(name), bytes);
  }

  struct Outcome {
    RunResult run;
    // Stays -1 when the run ends before the call returns; the expected types are 0 to 3, so the
    // two cannot be confused.
    int type = -1;
    std::string name;
  };

  // Runs the recognition on dir/name in a buffer of the given capacity
  // (default: the name, its terminator and the room the contract asks for).
  Outcome Determine(const std::string &name, int order, size_t capacity = 0) {
    std::string path = dir_->Path(name);
    // Four more than the path length: the terminator, a dot and two letters. A capacity passed in
    // must be at least path.size() + 1, or the copy below overruns the buffer.
    if (capacity == 0) capacity = path.size() + 4;
    // The filler is not zero, so the buffer holds no terminator beyond the one copied in with the
    // path.
    std::vector<char> buffer(capacity, '#');
    std::memcpy(buffer.data(), path.c_str(), path.size() + 1);
    Outcome outcome;
    outcome.run = RunCaptured([&] {
      outcome.type = DetermineCBFileTypeConsideringOrder(buffer.data(), order, capacity);
    });
    std::string full = dir_->path() + "/";
    std::string result(buffer.data());
    // A result that no longer starts with the directory is kept whole, so a damaged path shows up
    // in the failure message.
    outcome.name = result.compare(0, full.size(), full) == 0 ? result.substr(full.size()) : result;
    return outcome;
  }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
};

TEST_F(FileTypeRecognition, CandidatesAreTriedInTheGivenOrder) {
  const struct {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string name;
    // Digits are taken from the left: 1 tries .ts, 2 .cb and 3 .pa. With 312, d.pa is tried first
    // and wins although d.cb exists too.
    int order;
    // 1 for a training set, 2 for a codebook, 3 for a partitioning, 0 when nothing is recognised;
    // the name must then come back unchanged.
    int type;
    std::string result;
  } cases[] = {
      {"only train.ts", {{"train.ts", "VQ TRAINING SET 2.0\n"}}, "train", 21, 1, "train.ts"},
      {"name itself wins whatever the order",
       {{"train.ts", "VQ TRAINING SET 2.0\n"}, {"train.ts.cb", "VQ CODEBOOK 2.0\n"}},
       "train.ts",
       0,
       1,
       "train.ts"},
      {"unknown first line, codebook with extension",
       {{"x", "something else\n"}, {"x.cb", "VQ CODEBOOK 2.0\n"}},
       "x",
       2,
       2,
       "x.cb"},
      {"empty file is passed over",
       {{"x", ""}, {"x.ts", "VQ TRAINING SET 1.0\n"}},
       "x",
       1,
       1,
       "x.ts"},
      {"first recognised candidate wins",
       {{"d.cb", "VQ CODEBOOK 2.0\n"}, {"d.pa", "VQ PARTITIONING 2.0\n"}},
       "d",
       312,
       3,
       "d.pa"},
      {"kind comes from the contents", {{"k.ts", "VQ CODEBOOK 2.0\n"}}, "k", 1, 2, "k.ts"},
      {"repeated digit", {{"r.cb", "VQ CODEBOOK 2.0\n"}}, "r", 112, 2, "r.cb"},
      {"digit after a success is never examined",
       {{"t.ts", "VQ TRAINING SET 2.0\n"}},
       "t",
       14,
       1,
       "t.ts"},
      {"name with extension that does not exist",
       {{"e.ts.ts", "VQ TRAINING SET 2.0\n"}},
       "e.ts",
       123,
       0,
       "e.ts"},
      {"nothing recognised", {{"n.ts", "vq training set\n"}}, "n", 321, 0, "n"},
  };
  for (const auto &c : cases) {
    // Without a new directory, files of earlier cases could turn up as candidates.
    Fresh();
    for (const auto &[file, bytes] : c.files) Put(file, bytes);
    Outcome outcome = Determine(c.name, c.order);
    EXPECT_FALSE(outcome.run.exited) << c.what << ": " << outcome.run.err;
    EXPECT_EQ(outcome.type, c.type) << c.what;
    EXPECT_EQ(outcome.name, c.result) << c.what;
    EXPECT_EQ(outcome.run.err, "") << c.what;
    EXPECT_EQ(_nallocated, _ndeallocated) << c.what;
  }
}

TEST_F(FileTypeRecognition, InvalidDigitEndsTheRunOnceItIsReached) {
  Put("known.ts", "VQ TRAINING SET 2.0\n");
  // 14 and 29 start with a valid digit whose candidate does not exist, so the search goes on to
  // the 4 or 9 and fails there.
  for (int order : {0, -1, 14, 4, 29}) {
    Outcome outcome = Determine("unknown", order);
    EXPECT_EQ(outcome.run.status, 255) << order;
    EXPECT_EQ(outcome.run.err,
              "ERROR: invalid priority order in DetermineCBFileTypeConsideringOrder: " +
                  std::to_string(order) + "\n");
    EXPECT_EQ(outcome.name, "unknown");
  }
  EXPECT_EQ(_nallocated, _ndeallocated);
}

TEST_F(FileTypeRecognition, CandidateWithoutRoomIsSkipped) {
  Put("room.ts", "VQ TRAINING SET 2.0\n");
  Put("room.cb", "VQ CODEBOOK 2.0\n");
  std::string path = dir_->Path("room");
  // Room for the name only: no candidate can be formed, nothing is written.
  Outcome outcome = Determine("room", 12, path.size() + 1);
  EXPECT_FALSE(outcome.run.exited);
  EXPECT_EQ(outcome.type, 0);
  EXPECT_EQ(outcome.name, "room");
  // Exactly the room of a dot and two letters.
  outcome = Determine("room", 21, path.size() + 4);
  EXPECT_EQ(outcome.type, 2);
  EXPECT_EQ(outcome.name, "room.cb");
  EXPECT_EQ(_nallocated, _ndeallocated);
}

TEST_F(FileTypeRecognition, LongNamesAreHandled) {
  std::string name(200, 'L');
  Put(name + ".pa", "VQ PARTITIONING 2.0\n");
  Outcome outcome = Determine(name, 3, FileNameCapacity);
  EXPECT_EQ(outcome.type, 3);
  EXPECT_EQ(outcome.name, name + ".pa");
}

}  // namespace
