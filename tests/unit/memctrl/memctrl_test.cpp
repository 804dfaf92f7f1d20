// Tests of the counted allocation: counters, leaks and out of memory.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "capture.h"
#include "counted_fixture.h"
#include "memctrl.h"
#include "test_heap.h"

namespace {

// Checks that counted allocation and release keep two global counters in step, and what is printed
// and returned when they differ or the heap runs out. Tests compare the counters with absolute
// numbers, so each needs them to start at zero. Code that may end the process goes through
// RunCaptured, which hands back exit status and output for comparison.
class Memctrl : public CountedMemoryTest {};

TEST_F(Memctrl, ZeroBytesGiveDistinctCountedBlocks) {
  void *a = allocatememory(0, __FILE__, __LINE__);
  void *b = allocatememory(0, __FILE__, __LINE__);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(_nallocated, 2u);
  deallocate(a);
  deallocate(b);
  // Releasing null is not counted: three calls, yet the counter below stays at 2.
  deallocate(nullptr);
  EXPECT_EQ(_ndeallocated, 2u);
}

TEST_F(Memctrl, BalancedCountersPassSilently) {
  deallocate(allocatememory(10, __FILE__, __LINE__));
  RunResult run = RunCaptured([] { checkmemory(); });
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.err, "");
}

TEST_F(Memctrl, UnbalancedCountersReportAndFail) {
  void *blocks[3];
  for (void *&block : blocks) block = allocatememory(8, __FILE__, __LINE__);
  deallocate(blocks[0]);
  deallocate(blocks[1]);
  RunResult run = RunCaptured([] { checkmemory(); });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err,
            "Memory handling stinks:\n"
            "Allocation calls:   3\n"
            "Deallocation calls: 2\n"
            "Difference in calls:1\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(Memctrl, OutOfMemoryWithBalancedCountersExitsWithOne) {
  testheap::FailAfter(0);
  RunResult run = RunCaptured([] { (void)allocatememory(1000, "../modules/cb", 355); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "\nallocate: Out of memory in file `../modules/cb' in line 355. Requiring 1000\n");
}

TEST_F(Memctrl, OutOfMemoryWhileBlocksAreHeldReportsTheLeak) {
  void *held = allocatememory(4, __FILE__, __LINE__);
  // Set only after the held block exists, so that just the captured request fails. The report then
  // shows 1 allocation call, as a failed request is not counted.
  testheap::FailAfter(0);
  RunResult run = RunCaptured([] { (void)allocatememory(1000, "x.cpp", 7); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err,
            "\nallocate: Out of memory in file `x.cpp' in line 7. Requiring 1000\n"
            "Memory handling stinks:\n"
            "Allocation calls:   1\n"
            "Deallocation calls: 0\n"
            "Difference in calls:1\n");
  deallocate(held);
}

TEST_F(Memctrl, ArraySizesThatOverflowAreOutOfMemory) {
  // INT64_MAX / 4 is 2^61 - 1 elements; at 8 bytes each that makes 2^64 - 8 bytes, beyond int64_t.
  // The message gives -1 as the size, not the wrapped product -8.
  RunResult run = RunCaptured([] { (void)AllocateArray<int64_t>(INT64_MAX / 4, "f", 1); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "\nallocate: Out of memory in file `f' in line 1. Requiring -1\n");
  run = RunCaptured([] { (void)AllocateArray<int>(-1, "f", 2); });
  EXPECT_EQ(run.status, 1);
}

// Blocks allocated and released on several threads at once, some released
// by another thread than the one that allocated them: every one counted, the
// heap's live blocks all given back.
TEST_F(Memctrl, CountsHoldUnderConcurrentThreads) {
  constexpr int Threads = 4, Blocks = 2000;
  std::vector<std::vector<void *>> handed(Threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < Threads; ++t)
    workers.emplace_back([t, &handed] {
      for (int k = 0; k < Blocks; ++k) {
        void *block = allocatememory(8 + k % 64, __FILE__, __LINE__);
        // Even k are released at once, odd k kept: 1000 blocks each per thread.
        if (k % 2 == 0)
          deallocate(block);
        else
          handed[t].push_back(block);
      }
    });
  // Joining first means every list is complete before another thread reads it.
  for (std::thread &worker : workers) worker.join();
  workers.clear();
  for (int t = 0; t < Threads; ++t)
    workers.emplace_back([t, &handed] {
      // Thread 3 takes list 0, so each list is released exactly once, by a neighbour.
      for (void *block : handed[(t + 1) % Threads]) deallocate(block);
    });
  for (std::thread &worker : workers) worker.join();
  EXPECT_EQ(_nallocated, uint32_t{Threads * Blocks});
  EXPECT_EQ(_ndeallocated, uint32_t{Threads * Blocks});
  EXPECT_EQ(testheap::LiveBlocks(), 0u);
}

}  // namespace
