#pragma once
// Internal to the engine and the programs; not installed.
// Codebooks in flight: the loop's codebooks drawn in order from the one
// generator and evaluated on the pool, their errors handed back in order.
// With one thread every codebook is drawn and evaluated when its error is
// asked for, exactly as a plain loop does; with more, up to Depth are in
// flight. A draw or an evaluation that would end the run does so only when
// its error is asked for, after every earlier line, as in the plain loop.

#include <cstdint>

#include "cb.h"
#include "fastsearch.h"
#include "pool.h"
#include "study.h"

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
