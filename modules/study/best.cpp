// The best of many random codebooks, drawn and measured on the training set
// prepared once as tarven's loop draws and measures them, and the error of
// one codebook through the fast evaluation.
#include "study.h"

#include "fastsearch.h"
#include "pool.h"
#include "queue.h"
#include "random.h"
#include "splitsearch.h"

double CodebookMeanError(const Codebook *trainingSet, const Codebook *codebook, int threads) {
  PreparedTrainingSet prepared;
  PrepareTrainingSet(trainingSet, &prepared);
  SearchScratch scratch;
  CreateSearchScratch(&prepared, codebook->CodebookSize, &scratch);
  WorkerPool pool;
  StartWorkers(threads, &pool);
  const WorkersStopper stopper{&pool};
  const double error = ThreadedMeanError(&pool, &prepared, &scratch, codebook);
  StopWorkers(&pool);
  FreeSearchScratch(&scratch);
  FreePreparedTrainingSet(&prepared);
  return error;
}

namespace {

// Draws up to settings->Count codebooks from draw into drawn and measures
// them as the tool's loop does, on settings->Threads threads (0: RunThreads,
// read only once the draws start); only the
// errors come back, in order, each handed to take(number, error) (number
// from 1). Stops early when the watch says so. Returns the codebooks
// measured.
template <class Take>
int32_t MeasureDraws(const Codebook *trainingSet, const BestCodebookSettings *settings,
                     PreparedDraw *draw, Codebook *drawn, const DrawWatch *watch, Take take) {
  if (settings->Count < 1) return 0;  // a queue without a limit would draw for ever
  PreparedTrainingSet search;
  PrepareTrainingSet(trainingSet, &search);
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
  const int32_t measured =
      MeasureDraws(trainingSet, settings, &draw, &drawn, watch, [](int32_t, double) {});
  FreePreparedDraw(&draw);
  FreeCodebook(&drawn);
  return measured;
}

void DrawBestCodebook(const Codebook *trainingSet, const BestCodebookSettings *settings,
                      Codebook *best, BestCodebookResult *result, const DrawWatch *watch) {
  CheckDrawable(trainingSet, settings->Size, settings->Duplicates, settings->WholeSpace);
  Codebook drawn;
  CreateNewCodebook(&drawn, settings->Size, trainingSet);
  CreateNewCodebook(best, settings->Size, trainingSet);
  PreparedDraw draw;
  PrepareDraw(trainingSet, settings->Size, settings->Duplicates, settings->WholeSpace, &draw);
  int first = 0, second = 0;
  getseeds2(&first, &second);
  BestCodebookResult kept;
  kept.Measured = MeasureDraws(trainingSet, settings, &draw, &drawn, watch,
                               [&kept](int32_t number, double error) {
                                 // Strictly lower only: the first of equal codebooks stays.
                                 if (number == 1 || error < kept.Error) {
                                   kept.Error = error;
                                   kept.Number = number;
                                 }
                               });
  // The draws are a fixed function of the generator's state: the kept one
  // is drawn again from the same start.
  setrangen2(first, second);
  for (int32_t number = 1; number <= kept.Number; ++number) DrawCodebook(&draw, best);
  *result = kept;
  FreePreparedDraw(&draw);
  FreeCodebook(&drawn);
}
