// The best of many random codebooks, drawn and measured on the training set
// prepared once as tarven's loop draws and measures them, and the error of
// one codebook through the fast evaluation.
#include "study.h"

#include "compact.h"
#include "fastsearch.h"
#include "pool.h"
#include "queue.h"
#include "random.h"
#include "splitsearch.h"

namespace {

// The error of the codebook on the prepared set, split over threads workers.
double PreparedCodebookError(const PreparedTrainingSet *prepared, const Codebook *codebook,
                             int threads) {
  SearchScratch scratch;
  CreateSearchScratch(prepared, codebook->CodebookSize, &scratch);
  WorkerPool pool;
  StartWorkers(threads, &pool);
  const WorkersStopper stopper{&pool};
  const double error = ThreadedMeanError(&pool, prepared, &scratch, codebook);
  StopWorkers(&pool);
  FreeSearchScratch(&scratch);
  return error;
}

}  // namespace

double CodebookMeanError(const Codebook *trainingSet, const Codebook *codebook, int threads) {
  PreparedTrainingSet prepared;
  PrepareTrainingSet(trainingSet, &prepared);
  const double error = PreparedCodebookError(&prepared, codebook, threads);
  FreePreparedTrainingSet(&prepared);
  return error;
}

double CompactCodebookMeanError(CompactSet *trainingSet, const Codebook *codebook, int threads) {
  PreparedTrainingSet prepared;
  PrepareLeanCompactSet(trainingSet, &prepared);
  const double error = PreparedCodebookError(&prepared, codebook, threads);
  FreePreparedTrainingSet(&prepared);
  return error;
}

namespace {

// Draws up to settings->Count codebooks from draw into drawn and measures
// them as the tool's loop does, on settings->Threads threads (0: RunThreads,
// read only once the draws start); only the
// errors come back, in order, each handed to take(number, error) (number
// from 1). Stops early when the watch says so. Returns the codebooks
// measured. lean: the draw's compact set, to be laned for the search.
template <class Take>
int32_t MeasureDraws(const BestCodebookSettings *settings, PreparedDraw *draw, Codebook *drawn,
                     const DrawWatch *watch, Take take, CompactSet *lean = nullptr) {
  if (settings->Count < 1) return 0;  // a queue without a limit would draw for ever
  // The set the draw is made from, in its own form.
  PreparedTrainingSet search;
  if (lean != nullptr)
    PrepareLeanCompactSet(lean, &search);
  else if (draw->Compact != nullptr)
    PrepareCompactSet(draw->Compact, &search);
  else
    PrepareTrainingSet(draw->TrainingSet, &search);
  SearchScratch scratch;
  CreateSearchScratch(&search, settings->Size, &scratch);
  WorkerPool pool;
  StartWorkers(settings->Threads > 0 ? settings->Threads : RunThreads(), &pool);
  const WorkersStopper stopper{&pool};
  CodebookQueue queue;
  StartCodebookQueue(&pool, &search, draw, drawn, &scratch, settings->Count, &queue);
  int32_t measured = 0;
  while (measured < settings->Count) {
    const double error = NextCodebookError(&queue);
    ++measured;
    if (watch != nullptr && watch->Errors != nullptr) watch->Errors[measured - 1] = error;
    take(measured, error);
    if (watch != nullptr && watch->Stop != nullptr && watch->Stop(watch->Context)) break;
  }
  FreeCodebookQueue(&queue);
  StopWorkers(&pool);
  FreeSearchScratch(&scratch);
  FreePreparedTrainingSet(&search);
  return measured;
}

}  // namespace

int32_t MeasureRandomCodebooks(const Codebook *trainingSet, const BestCodebookSettings *settings,
                               const DrawWatch *watch) {
  CheckDrawable(trainingSet, settings->Size, settings->Duplicates, settings->WholeSpace);
  Codebook drawn;
  CreateNewCodebook(&drawn, settings->Size, trainingSet);
  PreparedDraw draw;
  PrepareDraw(trainingSet, settings->Size, settings->Duplicates, settings->WholeSpace, &draw);
  const int32_t measured = MeasureDraws(settings, &draw, &drawn, watch, [](int32_t, double) {});
  FreePreparedDraw(&draw);
  FreeCodebook(&drawn);
  return measured;
}

namespace {

// DrawBestCodebook once the draws are prepared from the set whose header is
// shape (lean: the compact set to lane for the search).
void DrawBestPrepared(const Codebook *shape, const BestCodebookSettings *settings,
                      PreparedDraw *draw, Codebook *best, BestCodebookResult *result,
                      const DrawWatch *watch, CompactSet *lean = nullptr) {
  Codebook drawn;
  CreateNewCodebook(&drawn, settings->Size, shape);
  CreateNewCodebook(best, settings->Size, shape);
  int first = 0, second = 0;
  getseeds2(&first, &second);
  BestCodebookResult kept;
  kept.Measured = MeasureDraws(
      settings, draw, &drawn, watch,
      [&kept](int32_t number, double error) {
        // Strictly lower only: the first of equal codebooks stays.
        if (number == 1 || error < kept.Error) {
          kept.Error = error;
          kept.Number = number;
        }
      },
      lean);
  // The draws are a fixed function of the generator's state: the kept one
  // is drawn again from the same start.
  setrangen2(first, second);
  for (int32_t number = 1; number <= kept.Number; ++number) DrawCodebook(draw, best);
  *result = kept;
  FreeCodebook(&drawn);
}

}  // namespace

void DrawBestCodebook(const Codebook *trainingSet, const BestCodebookSettings *settings,
                      Codebook *best, BestCodebookResult *result, const DrawWatch *watch) {
  CheckDrawable(trainingSet, settings->Size, settings->Duplicates, settings->WholeSpace);
  PreparedDraw draw;
  PrepareDraw(trainingSet, settings->Size, settings->Duplicates, settings->WholeSpace, &draw);
  DrawBestPrepared(trainingSet, settings, &draw, best, result, watch);
  FreePreparedDraw(&draw);
}

void DrawBestCompactCodebook(CompactSet *trainingSet, const BestCodebookSettings *settings,
                             Codebook *best, BestCodebookResult *result, const DrawWatch *watch) {
  PreparedDraw draw;
  PrepareCompactDraw(trainingSet, settings->Size, settings->Duplicates, settings->WholeSpace,
                     &draw);
  CheckCompactDrawable(trainingSet, &draw);
  DrawBestPrepared(&trainingSet->Header, settings, &draw, best, result, watch, trainingSet);
  FreePreparedDraw(&draw);
}
