#pragma once
// Internal to the tool and not installed.
// Worker threads for the evaluations. Output never depends on them: the
// caller draws and prints in order, workers only evaluate codebooks whose
// scratch they are handed, and every total is an integer, so any split of
// the work gives the same number.

#include <cstdint>

#include "fastsearch.h"
#include "tarven.h"

// The worker threads for this run: TARVEN_THREADS (a whole number from 1
// to 1024) when set, else the CPUs the process may run on. Any other value
// ends the process with an error (status -1).
int RunThreads();

// A unit of work for the pool; Done is kept by the pool.
struct WorkerJob {
  void (*Task)(void *context) = nullptr;
  void *Context = nullptr;
  bool Done = true;
};

struct PoolState;

// threads threads run the jobs: threads - 1 workers and the caller, which
// runs queued jobs while it waits. With 1 there are no workers: every job
// runs on the caller when it is submitted.
struct WorkerPool {
  int32_t Threads = 1;
  PoolState *State = nullptr;
};

// Starts threads - 1 workers (none for 1 or less: jobs then run on the
// caller when submitted). Allocates through allocatememory; release with
// StopWorkers.
void StartWorkers(int threads, WorkerPool *pool);
// Ends the workers once their jobs are done and releases the pool, which is
// then a pool of one thread; safe to call twice.
void StopWorkers(WorkerPool *pool);
// Queues a job (run at once on the caller when there are no workers); waits
// while the queue is full. The job stays the caller's and must outlive its
// run; its task must not end the process.
void SubmitJob(WorkerPool *pool, WorkerJob *job);
// Returns once the job has run; runs queued jobs (this one or others) on
// the caller meanwhile.
void WaitJob(WorkerPool *pool, WorkerJob *job);
// The pool thread running the calling code: 1 .. threads - 1 on a worker,
// 0 on any other thread (the caller among them).
[[nodiscard]] int CurrentPoolThread();

// PreparedErrorTotal split over the pool's threads: the same total and the
// same answer. Allocates its parts through allocatememory on the caller.
[[nodiscard]] bool ThreadedErrorTotal(WorkerPool *pool, const PreparedTrainingSet *prepared,
                                      SearchScratch *scratch, const Codebook *codebook,
                                      bool weighted, int64_t *total);
// PreparedMeanError with the search split over the pool's threads, ending the
// process where it would.
[[nodiscard]] double ThreadedMeanError(WorkerPool *pool, const PreparedTrainingSet *prepared,
                                       SearchScratch *scratch, const Codebook *codebook);

// ---- Codebooks in flight ----
// The loop's codebooks drawn in order from the one generator and evaluated
// on the pool, their errors handed back in order. With one thread every
// codebook is drawn and evaluated when its error is asked for, exactly as a
// plain loop does; with more, up to Depth are in flight. A draw or an
// evaluation that would end the run does so only when its error is asked
// for, after every earlier line, as in the plain loop.
struct QueueSlot;

struct CodebookQueue {
  WorkerPool *Pool = nullptr;
  const PreparedTrainingSet *Set = nullptr;
  PreparedDraw *Draw = nullptr;
  int32_t Depth = 1;
  int32_t Limit = 0;     // codebooks to draw at most (0: no limit)
  int64_t Drawn = 0;     // codebooks drawn so far
  int64_t Returned = 0;  // errors handed back so far
  int64_t Refused = -1;  // the codebook whose draw failed (-1: none)
  int32_t RefusedEntry = 0;
  QueueSlot *Slots = nullptr;
  // One per pool thread, the caller's first: an evaluation packs into the
  // scratch of the thread that runs it, whose caches hold it from the last.
  SearchScratch **Scratches = nullptr;
};

// Slot 0 uses the caller's codebook and the caller's thread its scratch
// (made for S = capacity); further slots and scratches are allocated here.
// set, draw and pool stay the caller's and must outlive the queue; release
// it with FreeCodebookQueue.
void StartCodebookQueue(WorkerPool *pool, const PreparedTrainingSet *set, PreparedDraw *draw,
                        Codebook *codebook, SearchScratch *scratch, int limit,
                        CodebookQueue *queue);
// The error of the next codebook, as PreparedMeanError gives it; ends the
// process where the plain loop's draw or evaluation of it would.
[[nodiscard]] double NextCodebookError(CodebookQueue *queue);
// Waits for the codebooks still in flight (their errors are dropped) and
// releases the queue.
void FreeCodebookQueue(CodebookQueue *queue);
