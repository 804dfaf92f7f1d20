// TARVEN_THREADS and the worker pool: the accepted counts, the refused
// ones, one evaluation split over any number of threads giving the total
// of the whole search, and the caller running queued jobs while it waits.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "fastsearch.h"
#include "memctrl.h"
#include "pool.h"
#include "shipped_data.h"
#include "splitsearch.h"
#include "study.h"
#include "test_heap.h"

namespace {

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetMemory(); }
  void TearDown() override {
    unsetenv("TARVEN_THREADS");
    ResetMemory();
  }
};

TEST_F(ThreadsTest, UnsetMeansTheCpusOfTheAffinityMask) {
  unsetenv("TARVEN_THREADS");
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(RunThreads(), CPU_COUNT(&set));
}

TEST_F(ThreadsTest, AcceptsOneTo1024) {
  for (const char *text : {"1", "2", "08", "1024"}) {
    setenv("TARVEN_THREADS", text, 1);
    EXPECT_EQ(RunThreads(), std::atoi(text)) << text;
  }
}

TEST_F(ThreadsTest, RefusesEverythingElse) {
  for (const char *text :
       {"", "0", "1025", "-1", "+2", " 2", "2 ", "0x4", "1e3", "many", "99999999999999999999"}) {
    setenv("TARVEN_THREADS", text, 1);
    const RunResult result = RunCaptured([] { (void)RunThreads(); });
    EXPECT_TRUE(result.exited) << text;
    EXPECT_EQ(result.status, 255) << text;
    EXPECT_EQ(result.err,
              std::string("ERROR: TARVEN_THREADS must be a whole number from 1 to 1024: ") + text +
                  "\n");
    EXPECT_EQ(result.out, "");
  }
}

// Random codebooks of several sizes on every shipped set: the split total
// (and whether there is one) is the whole search's, for thread counts that
// leave parts empty, uneven or alone.
TEST_F(ThreadsTest, SplitEvaluationsGiveTheWholeTotal) {
  std::mt19937 rng(29);
  for (const std::string &path : ShippedTrainingSets()) {
    Codebook ts;
    ReadCodebook(path.c_str(), &ts);
    PreparedTrainingSet prepared;
    SearchScratch scratch;
    PrepareTrainingSet(&ts, &prepared);
    CreateSearchScratch(&prepared, 300, &scratch);
    for (int threads : {1, 2, 3, 8, 64}) {
      WorkerPool pool;
      StartWorkers(threads, &pool);
      for (int size : {1, 17, 300}) {
        Codebook cb;
        CreateNewCodebook(&cb, size, &ts);
        std::uniform_int_distribution<int> pick(0, ts.CodebookSize - 1);
        for (int j = 0; j < size; ++j)
          CopyVector(ts.Book[pick(rng)].Vector, cb.Book[j].Vector, VectorLength(&ts));
        for (bool weighted : {false, true}) {
          int64_t whole = -1, split = -2;
          ASSERT_TRUE(PreparedErrorTotal(&prepared, &scratch, &cb, weighted, &whole));
          ASSERT_TRUE(ThreadedErrorTotal(&pool, &prepared, &scratch, &cb, weighted, &split));
          EXPECT_EQ(split, whole) << FileNameOf(path) << " threads " << threads << " S " << size;
        }
        EXPECT_EQ(ThreadedMeanError(&pool, &prepared, &scratch, &cb),
                  AverageErrorCBFastMeanError(&ts, &cb, nullptr, MeanError));
        FreeCodebook(&cb);
      }
      StopWorkers(&pool);
    }
    FreeSearchScratch(&scratch);
    FreePreparedTrainingSet(&prepared);
    FreeCodebook(&ts);
  }
  checkmemory();
}

// A pool of n threads is n - 1 workers and the caller: while it waits for
// a job, the caller runs what is queued. Here the one worker is held by a
// job that ends only once the caller has run the job queued after it
// (without the caller's help the wait would never end).
TEST_F(ThreadsTest, TheCallerRunsQueuedJobsWhileItWaits) {
  struct Jobs {
    std::atomic<bool> held{false}, released{false};
    std::thread::id ranOn;
  } jobs;
  WorkerPool pool;
  StartWorkers(2, &pool);
  WorkerJob hold{[](void *context, int) {
                   auto *j = static_cast<Jobs *>(context);
                   j->held = true;
                   while (!j->released) std::this_thread::yield();
                 },
                 &jobs, true};
  WorkerJob next{[](void *context, int) {
                   auto *j = static_cast<Jobs *>(context);
                   j->ranOn = std::this_thread::get_id();
                   j->released = true;
                 },
                 &jobs, true};
  SubmitJob(&pool, &hold);
  while (!jobs.held) std::this_thread::yield();
  SubmitJob(&pool, &next);
  WaitJob(&pool, &next);
  EXPECT_EQ(jobs.ranOn, std::this_thread::get_id());
  WaitJob(&pool, &hold);
  StopWorkers(&pool);
  checkmemory();
}

// Every job is handed the index of the pool thread that runs it: 0 for the
// caller (no workers, or while it waits), 1 .. threads - 1 for the workers,
// each index always the same thread and each thread always the same index,
// so that a job may use its thread's own scratch.
TEST_F(ThreadsTest, JobsAreHandedTheIndexOfTheThreadThatRunsThem) {
  struct Run {
    int worker = -1;
    std::thread::id thread;
  };
  for (int threads : {1, 4}) {
    constexpr int Count = 400;
    std::vector<Run> runs(Count);
    std::vector<WorkerJob> jobs(Count);
    WorkerPool pool;
    StartWorkers(threads, &pool);
    for (int k = 0; k < Count; ++k) {
      jobs[k] = {[](void *context, int worker) {
                   auto *run = static_cast<Run *>(context);
                   run->worker = worker;
                   run->thread = std::this_thread::get_id();
                   // Long enough for the other threads to take jobs too.
                   std::this_thread::sleep_for(std::chrono::microseconds(20));
                 },
                 &runs[k], true};
      SubmitJob(&pool, &jobs[k]);
    }
    for (WorkerJob &job : jobs) WaitJob(&pool, &job);
    StopWorkers(&pool);
    std::vector<std::thread::id> threadOf(threads);
    for (const Run &run : runs) {
      ASSERT_GE(run.worker, 0);
      ASSERT_LT(run.worker, threads);
      if (threadOf[run.worker] == std::thread::id()) threadOf[run.worker] = run.thread;
      EXPECT_EQ(run.thread, threadOf[run.worker]) << "index " << run.worker;
    }
    if (threadOf[0] != std::thread::id()) {
      EXPECT_EQ(threadOf[0], std::this_thread::get_id());
    }
    for (int a = 0; a < threads; ++a) {
      for (int b = a + 1; b < threads; ++b) {
        if (threadOf[a] != std::thread::id()) {
          EXPECT_NE(threadOf[a], threadOf[b]);
        }
      }
    }
  }
  checkmemory();
}

}  // namespace
