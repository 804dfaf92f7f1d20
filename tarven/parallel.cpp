// The worker pool: a queue of jobs under one lock, taken in order by the
// workers and by the caller while it waits for a job it needs, so that a
// pool of n threads keeps n CPUs busy (n - 1 workers and the caller; a
// caller that only slept would be a thread more than the CPUs, preempting
// a worker whenever it woke). Jobs allocate nothing, so the allocation
// counters are only ever touched by the caller.
#include "parallel.h"

#include <sched.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "interfc.h"
#include "memctrl.h"
#include "tarven.h"

constexpr int MaxThreads = 1024;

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

thread_local int poolThread = 0;

// Takes the oldest queued job and runs it with the lock released; hold
// is held again after.
void RunQueuedJob(PoolState *s, std::unique_lock<std::mutex> &hold) {
  WorkerJob *job = s->queue[s->head];
  s->head = (s->head + 1) % s->capacity;
  --s->queued;
  hold.unlock();
  job->Task(job->Context);
  hold.lock();
  job->Done = true;
  s->done.notify_all();
}

void WorkerLoop(PoolState *s, int thread) {
  poolThread = thread;
  std::unique_lock<std::mutex> hold(s->lock);
  for (;;) {
    s->work.wait(hold, [s] { return s->stopping || s->queued > 0; });
    if (s->queued == 0) return;  // stopping, nothing left
    RunQueuedJob(s, hold);
  }
}

// The CPUs of the process's affinity mask (at least 1).
int AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count < 1 ? 1 : count > MaxThreads ? MaxThreads : count;
}

// Parts of one split evaluation, each run as a job.
struct PartJob {
  const PackedSearch *packed;
  int part;
  int parts;
  int64_t total;
  bool fits;
};

void RunPart(void *context) {
  auto *job = static_cast<PartJob *>(context);
  job->fits = PreparedPartTotal(job->packed, job->part, job->parts, &job->total);
}

}  // namespace

int RunThreads() {
  const char *text = std::getenv("TARVEN_THREADS");
  if (text == nullptr) return AffinityCpus();
  return static_cast<int>(EnvironmentWholeNumber("TARVEN_THREADS", text, 1, MaxThreads));
}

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
    job->Task(job->Context);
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
      RunQueuedJob(s, hold);
    else
      s->done.wait(hold);
  }
}

int CurrentPoolThread() { return poolThread; }

bool ThreadedErrorTotal(WorkerPool *pool, const PreparedTrainingSet *prepared,
                        SearchScratch *scratch, const Codebook *codebook, bool weighted,
                        int64_t *total) {
  PackedSearch packed;
  if (!PreparedPack(prepared, scratch, codebook, weighted, &packed)) return false;
  const int parts = pool->Threads;
  PartJob *runs = ALLOCATE_ARRAY(PartJob, parts);
  WorkerJob *jobs = ALLOCATE_ARRAY(WorkerJob, parts);
  int64_t *totals = ALLOCATE_ARRAY(int64_t, parts);
  for (int k = 0; k < parts; ++k) {
    runs[k] = {&packed, k, parts, 0, false};
    jobs[k] = {RunPart, &runs[k], true};
  }
  for (int k = 0; k < parts; ++k) SubmitJob(pool, &jobs[k]);
  bool fits = true;
  for (int k = 0; k < parts; ++k) {
    WaitJob(pool, &jobs[k]);
    fits = fits && runs[k].fits;
    totals[k] = runs[k].total;
  }
  fits = fits && PreparedSumParts(&packed, totals, parts, total);
  deallocate(totals);
  deallocate(jobs);
  deallocate(runs);
  return fits;
}

double ThreadedMeanError(WorkerPool *pool, const PreparedTrainingSet *prepared,
                         SearchScratch *scratch, const Codebook *codebook) {
  const bool weighted = PreparedWeighted(prepared, codebook);
  int64_t total;
  if (!ThreadedErrorTotal(pool, prepared, scratch, codebook, weighted, &total))
    return PreparedReferenceMeanError(prepared, codebook);
  return PreparedMeanOfTotal(prepared, weighted, total);
}
