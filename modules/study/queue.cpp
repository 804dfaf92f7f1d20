// Codebooks in flight: the caller draws in order and the pool evaluates.
// A worker only runs the fast search (which allocates nothing and never
// ends the run) on its slot's own codebook and scratch; whatever the fast
// path cannot vouch for is evaluated on the caller's thread in its turn.
#include "queue.h"

#include "memctrl.h"

struct QueueSlot {
  const PreparedDraw *draw;
  int32_t *picks;  // with split draws: the entries the worker fills in
  Codebook *codebook;
  SearchScratch **scratches;  // the queue's, one per pool thread
  const PreparedTrainingSet *set;
  bool weighted;
  bool vouched;
  int64_t total;
  WorkerJob job;
};

namespace {

// The queue's scratches: one per pool thread when codebooks are in flight.
int ScratchCount(const CodebookQueue *q) { return q->Depth > 1 ? q->Pool->Threads : 1; }

void EvaluateSlot(void *context, int worker) {
  auto *slot = static_cast<QueueSlot *>(context);
  if (slot->picks != nullptr) FillPickedCodebook(slot->draw, slot->picks, slot->codebook);
  slot->weighted = PreparedWeighted(slot->set, slot->codebook);
  SearchScratch *scratch = slot->scratches[worker];
  slot->vouched =
      PreparedErrorTotal(slot->set, scratch, slot->codebook, slot->weighted, &slot->total);
}

// Draws and queues codebooks until Depth are in flight, the limit is
// reached or a draw fails.
void Refill(CodebookQueue *q) {
  while (q->Refused < 0 && q->Drawn - q->Returned < q->Depth &&
         (q->Limit <= 0 || q->Drawn < q->Limit)) {
    QueueSlot &slot = q->Slots[q->Drawn % q->Depth];
    int entry = 0;
    // Split draws: the picks here, in order; the copies on the worker.
    const bool drawn = slot.picks != nullptr ? TryPickCodebook(q->Draw, slot.picks, &entry)
                                             : TryDrawCodebook(q->Draw, slot.codebook, &entry);
    if (!drawn) {
      q->Refused = q->Drawn;
      q->RefusedEntry = entry;
      return;
    }
    SubmitJob(q->Pool, &slot.job);
    ++q->Drawn;
  }
}

}  // namespace

void StartCodebookQueue(WorkerPool *pool, const PreparedTrainingSet *set, PreparedDraw *draw,
                        Codebook *codebook, SearchScratch *scratch, int limit,
                        CodebookQueue *queue) {
  CodebookQueue q;
  q.Pool = pool;
  q.Set = set;
  q.Draw = draw;
  q.Limit = limit;
  // Draws from the plain generators might end the run at once: no codebook
  // may then be drawn before the lines of the earlier ones are out.
  q.Depth = pool->Threads > 1 && DrawsAlwaysPrepared(draw) ? 2 * pool->Threads : 1;
  q.Slots = ALLOCATE_ARRAY(QueueSlot, q.Depth);
  // The caller's thread uses the caller's scratch; further threads get their own.
  q.Scratches = ALLOCATE_ARRAY(SearchScratch *, ScratchCount(&q));
  q.Scratches[0] = scratch;
  for (int t = 1; t < ScratchCount(&q); ++t) {
    q.Scratches[t] = ALLOCATE_ARRAY(SearchScratch, 1);
    CreateSearchScratch(set, draw->Size, q.Scratches[t]);
  }
  for (int k = 0; k < q.Depth; ++k) {
    QueueSlot &slot = q.Slots[k];
    slot = {draw,        nullptr, codebook,
            q.Scratches, set,     false,
            false,       0,       {EvaluateSlot, &slot, true}};
    if (q.Depth > 1 && DrawsSplit(draw)) slot.picks = ALLOCATE_ARRAY(int32_t, draw->Size);
    if (k > 0) {
      slot.codebook = ALLOCATE_ARRAY(Codebook, 1);
      CreateNewCodebook(slot.codebook, draw->Size, draw->TrainingSet);
    }
  }
  *queue = q;
}

double NextCodebookError(CodebookQueue *q) {
  QueueSlot &slot = q->Slots[q->Returned % q->Depth];
  if (q->Depth == 1) {
    // The plain loop: draw, then evaluate, on this thread.
    DrawCodebook(q->Draw, slot.codebook);
    ++q->Drawn;
    ++q->Returned;
    return PreparedMeanError(q->Set, q->Scratches[0], slot.codebook);
  }
  Refill(q);
  if (q->Refused == q->Returned) RefusedDrawsExhausted(q->RefusedEntry);
  WaitJob(q->Pool, &slot.job);
  ++q->Returned;
  // On the caller's thread, with its scratch.
  if (!slot.vouched) return PreparedMeanError(q->Set, q->Scratches[0], slot.codebook);
  return PreparedMeanOfTotal(q->Set, slot.weighted, slot.total);
}

void FreeCodebookQueue(CodebookQueue *q) {
  for (int k = 0; k < q->Depth; ++k) {
    QueueSlot &slot = q->Slots[k];
    WaitJob(q->Pool, &slot.job);
    deallocate(slot.picks);
    if (k > 0) {
      FreeCodebook(slot.codebook);
      deallocate(slot.codebook);
    }
  }
  for (int t = 1; t < ScratchCount(q); ++t) {
    FreeSearchScratch(q->Scratches[t]);
    deallocate(q->Scratches[t]);
  }
  deallocate(q->Scratches);
  deallocate(q->Slots);
  *q = CodebookQueue{};
}
