#pragma once
// Internal to the engine and the programs; not installed.
// The worker pool: jobs queued in order and run by the workers and by the
// caller while it waits. Each job is handed the index of the pool thread
// that runs it, so that it can use that thread's scratch.

#include <cstdint>

// A unit of work for the pool: Task(Context, worker) runs once, worker being
// the pool thread that runs it (0 the caller's, 1 .. threads - 1 a worker's).
// Done is kept by the pool.
struct WorkerJob {
  void (*Task)(void *context, int worker) = nullptr;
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

// Runs task(context, worker, part) for every part 0 .. parts - 1 on the pool
// and returns once all have run; each part keeps its results in context.
// The task must not end the process.
void RunParts(WorkerPool *pool, int parts, void (*task)(void *context, int worker, int part),
              void *context);

// Stops the workers when it goes out of scope, on every way out of the
// caller's scope, a trapped exit included (the workers must not outlive
// the stack their jobs point into). The caller still calls StopWorkers
// on its normal way out, before checkmemory.
struct WorkersStopper {
  WorkerPool *Pool;
  ~WorkersStopper() { StopWorkers(Pool); }
};
