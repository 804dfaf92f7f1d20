// The kind every way of failing notes before its message, for a host that
// tells them apart: files missing, present or unwritable, bad content,
// sums beyond 64 bits and memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "capture.h"
#include "cb.h"
#include "counted_fixture.h"
#include "interfc.h"
#include "lloyd.h"
#include "test_heap.h"

namespace {

// Provokes failures inside RunCaptured and checks the exit status, the noted kind and, where one
// is given, the message. The files the cases meet are prepared first in a temporary folder, and
// the bodies refer to those paths by reference. A failing body leaves midway without freeing its
// sets, so ResetMemory runs after each case to give the next one a fresh start.
class FailureKindTest : public CountedMemoryTest {};

// A training set of two vectors of one element.
void TwoVectors(Codebook *set) {
  CreateNewTrainingSet(set, 2, 1, 1, 1, 0, 255, 0, "");
  for (int i = 0; i < 2; ++i) {
    set->Book[i].Vector[0] = i;
    set->Book[i].Freq = 2;
  }
  // Set by hand to the sum 2 + 2, because the loop writes Freq directly.
  set->TotalFreq = 4;
}

TEST_F(FailureKindTest, EveryFailureNotesItsKind) {
  TempDir dir;
  const std::string present = dir.Path("present.ts");
  const std::string garbage = dir.Path("garbage.ts");
  WriteFileBytes(present, "");
  WriteFileBytes(garbage, "not a training set\n");
  const std::string missing = dir.Path("missing.ts");
  // The folders no/such are never created, so opening this file fails.
  const std::string unwritable = dir.Path("no/such/folder.cb");
  const struct {
    const char *label;
    std::function<void()> body;
    int status;
    FailureKind kind;
    std::string err;
  } cases[] = {
      {"missing file",
       [&] {
         Codebook set;
         ReadCodebook(missing.c_str(), &set);
       },
       255, FailureNotFound, "ERROR: Cannot find the file: " + missing + "\n"},
      {"file to keep",
       [&] {
         Codebook set;
         TwoVectors(&set);
         WriteCodebook(present.c_str(), &set, 0);
       },
       255, FailureExists, "ERROR: File already exists: " + present + "\n"},
      {"folder not there",
       [&] {
         Codebook set;
         TwoVectors(&set);
         WriteCodebook(unwritable.c_str(), &set, 1);
       },
       255, FailureInputOutput, "ERROR: Couldn't open the file: " + unwritable + "\n"},
      {"bad content",
       [&] {
         Codebook set;
         ReadCodebook(garbage.c_str(), &set);
       },
       255, FailureBadContent, ""},
      {"sum beyond 64 bits",
       [] {
         Codebook set;
         TwoVectors(&set);
         Partitioning partitioning;
         CreateNewPartitioning(&partitioning, &set, 1);
         const int32_t nearest[2] = {0, 0};
         // Each distance counts Freq = 2 times. The first product is INT64_MAX - 1 and still fits;
         // adding the second overflows.
         const int64_t distance[2] = {INT64_MAX / 2, INT64_MAX / 2};
         (void)PartitionByNearest(&set, nearest, distance, &partitioning);
       },
       255, FailureOverflow, "ERROR: Squared error sum does not fit in 64 bits.\n"},
      {"memory",
       [] {
         // Has to precede TwoVectors, whose allocation is the one meant to fail.
         testheap::FailAfter(0);
         Codebook set;
         TwoVectors(&set);
       },
       1, FailureMemory, ""},
  };
  for (const auto &c : cases) {
    const RunResult run = RunCaptured(c.body);
    EXPECT_TRUE(run.exited) << c.label;
    EXPECT_EQ(run.status, c.status) << c.label;
    EXPECT_EQ(run.kind, c.kind) << c.label;
    // An empty err means that the text is not compared; status and kind still are.
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err) << c.label;
    }
    ResetMemory();
  }
  // A kind lasts for its own exit only.
  const RunResult plain = RunCaptured([] { Fatal("ERROR: plain\n"); });
  // The last case of the table failed for memory, so a kind carried over would show up here as
  // FailureMemory.
  EXPECT_EQ(plain.kind, FailureBadContent);
}

}  // namespace
