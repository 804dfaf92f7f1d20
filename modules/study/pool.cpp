// The worker pool: a queue of jobs under one lock, taken in order by the
// workers and by the caller while it waits for a job it needs, so that a
// pool of n threads keeps n CPUs busy (n - 1 workers and the caller; a
// caller that only slept would be a thread more than the CPUs, preempting
// a worker whenever it woke). Jobs allocate nothing, so the allocation
// counters are only ever touched by the caller.
#include "pool.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "memctrl.h"

struct PoolState {
  std::mutex lock;
  std::condition_variable work;  // a job was queued, or the pool stops
  std::condition_variable done;  // a job finished
  WorkerJob **queue = nullptr;   // ring of queued jobs
  int32_t capacity = 0;
  int32_t head = 0;
  int32_t queued = 0;
  bool stopping = false;
  std::thread *workers = nullptr;
  int32_t count = 0;
};

namespace {

// Takes the oldest queued job and runs it on pool thread worker with the
// lock released; hold is held again after.
void RunQueuedJob(PoolState *s, int worker, std::unique_lock<std::mutex> &hold) {
  WorkerJob *job = s->queue[s->head];
  s->head = (s->head + 1) % s->capacity;
  --s->queued;
  hold.unlock();
  job->Task(job->Context, worker);
  hold.lock();
  job->Done = true;
  s->done.notify_all();
}

void WorkerLoop(PoolState *s, int worker) {
  std::unique_lock<std::mutex> hold(s->lock);
  for (;;) {
    s->work.wait(hold, [s] { return s->stopping || s->queued > 0; });
    if (s->queued == 0) return;  // stopping, nothing left
    RunQueuedJob(s, worker, hold);
  }
}

}  // namespace

void StartWorkers(int threads, WorkerPool *pool) {
  WorkerPool p;
  p.Threads = threads < 1 ? 1 : threads;
  if (p.Threads > 1) {
    auto *s = new (ALLOCATE_ARRAY(PoolState, 1)) PoolState;
    s->capacity = 4 * p.Threads;
    s->queue = ALLOCATE_ARRAY(WorkerJob *, s->capacity);
    s->count = p.Threads - 1;  // the caller runs jobs too
    s->workers = ALLOCATE_ARRAY(std::thread, s->count);
    for (int k = 0; k < s->count; ++k) new (&s->workers[k]) std::thread(WorkerLoop, s, k + 1);
    p.State = s;
  }
  *pool = p;
}

void StopWorkers(WorkerPool *pool) {
  PoolState *s = pool->State;
  if (s != nullptr) {
    {
      const std::lock_guard<std::mutex> hold(s->lock);
      s->stopping = true;
    }
    s->work.notify_all();
    for (int k = 0; k < s->count; ++k) {
      s->workers[k].join();
      s->workers[k].~thread();
    }
    deallocate(s->workers);
    deallocate(s->queue);
    s->~PoolState();
    deallocate(s);
  }
  *pool = WorkerPool{};
}

void SubmitJob(WorkerPool *pool, WorkerJob *job) {
  PoolState *s = pool->State;
  if (s == nullptr) {
    job->Task(job->Context, 0);
    job->Done = true;
    return;
  }
  std::unique_lock<std::mutex> hold(s->lock);
  // A full queue waits for a worker to take a job (every job ends).
  s->done.wait(hold, [s] { return s->queued < s->capacity; });
  job->Done = false;
  s->queue[(s->head + s->queued) % s->capacity] = job;
  ++s->queued;
  s->work.notify_one();
}

void WaitJob(WorkerPool *pool, WorkerJob *job) {
  PoolState *s = pool->State;
  if (s == nullptr) return;
  std::unique_lock<std::mutex> hold(s->lock);
  while (!job->Done) {
    if (s->queued > 0)
      RunQueuedJob(s, 0, hold);
    else
      s->done.wait(hold);
  }
}

namespace {

struct PartRun {
  void (*task)(void *context, int worker, int part);
  void *context;
  int part;
};

void RunPart(void *context, int worker) {
  const PartRun *run = static_cast<PartRun *>(context);
  run->task(run->context, worker, run->part);
}

}  // namespace

void RunParts(WorkerPool *pool, int parts, void (*task)(void *context, int worker, int part),
              void *context) {
  PartRun *runs = ALLOCATE_ARRAY(PartRun, parts);
  WorkerJob *jobs = ALLOCATE_ARRAY(WorkerJob, parts);
  for (int k = 0; k < parts; ++k) {
    runs[k] = {task, context, k};
    jobs[k] = {RunPart, &runs[k], true};
  }
  for (int k = 0; k < parts; ++k) SubmitJob(pool, &jobs[k]);
  for (int k = 0; k < parts; ++k) WaitJob(pool, &jobs[k]);
  deallocate(jobs);
  deallocate(runs);
}
