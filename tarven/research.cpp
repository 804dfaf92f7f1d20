// The best of many random codebooks, drawn and measured on the training set
// prepared once, and the steps of the generalised Lloyd algorithm.
#include "research.h"

#include "interfc.h"
#include "memctrl.h"
#include "parallel.h"
#include "random.h"
#include "tarven.h"

namespace {

// The draw check and the plain generators, which the prepared draw falls
// back to, read S, D and W from the parameter table.
void SetDrawParameters(const BestCodebookSettings *settings) {
  SetValue_(ParamSize, settings->Size);
  SetValue_(ParamDuplicates, settings->Duplicates ? 1 : 0);
  SetValue_(ParamWholeSpace, settings->WholeSpace ? 1 : 0);
}

// Stops the workers on every way out, a trapped exit included.
struct WorkersStopper {
  WorkerPool *pool;
  ~WorkersStopper() { StopWorkers(pool); }
};

// Makes the partitioning hold every training vector i in partition
// nearest[i], built afresh: moving the vectors one by one would walk a
// member list for every move, which grows with the square of the set.
// The sums are formed as ChangePartition forms them (modulo 2^64).
void RebuildPartitioning(const Codebook *trainingSet, const int32_t *nearest,
                         Partitioning *partitioning) {
  const int dimension = partitioning->Dimension;
  for (int k = 0; k < partitioning->PartitionCount; ++k) {
    partitioning->First[k] = -1;
    partitioning->Count[k] = 0;
    partitioning->CC[k].Freq = 0;
    for (int e = 0; e < dimension; ++e) partitioning->CC[k].Sum[e] = 0;
  }
  // From the last vector down, so that every list runs in training-set order.
  for (int i = trainingSet->CodebookSize - 1; i >= 0; --i) {
    const int k = nearest[i];
    const BookNode &node = trainingSet->Book[i];
    partitioning->Map[i] = k;
    partitioning->Next[i] = partitioning->First[k];
    partitioning->First[k] = i;
    partitioning->Count[k] += 1;
    partitioning->CC[k].Freq += node.Freq;
    uint64_t *sum = reinterpret_cast<uint64_t *>(partitioning->CC[k].Sum);
    for (int e = 0; e < dimension; ++e)
      sum[e] += static_cast<uint64_t>(static_cast<int64_t>(node.Vector[e]) * node.Freq);
  }
}

}  // namespace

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

// DrawBestCodebook once the draws and the search are prepared from the set
// whose header is shape; drawn and best hold Size codevectors.
void DrawBestPrepared(const Codebook *shape, const BestCodebookSettings *settings,
                      PreparedDraw *draw, const PreparedTrainingSet *search, Codebook *best,
                      BestCodebookResult *result) {
  Codebook drawn;
  CreateNewCodebook(&drawn, settings->Size, shape);
  CreateNewCodebook(best, settings->Size, shape);
  SearchScratch scratch;
  CreateSearchScratch(search, settings->Size, &scratch);
  int first = 0, second = 0;
  getseeds2(&first, &second);
  // The codebooks are drawn and measured as the tool's loop does, on the
  // workers; only the errors come back, in order.
  WorkerPool pool;
  StartWorkers(settings->Threads, &pool);
  const WorkersStopper stopper{&pool};
  CodebookQueue queue;
  StartCodebookQueue(&pool, search, draw, &drawn, &scratch, settings->Count, &queue);
  for (int32_t number = 1; number <= settings->Count; ++number) {
    const double error = NextCodebookError(&queue);
    // Strictly lower only: the first of equal codebooks stays.
    if (number == 1 || error < result->Error) {
      result->Error = error;
      result->Number = number;
    }
  }
  FreeCodebookQueue(&queue);
  StopWorkers(&pool);
  // The draws are a fixed function of the generator's state: the kept one
  // is drawn again from the same start.
  setrangen2(first, second);
  for (int32_t number = 1; number <= result->Number; ++number) DrawCodebook(draw, best);
  FreeSearchScratch(&scratch);
  FreeCodebook(&drawn);
}

}  // namespace

double CodebookMeanError(const Codebook *trainingSet, const Codebook *codebook, int threads) {
  PreparedTrainingSet prepared;
  PrepareTrainingSet(trainingSet, &prepared);
  const double error = PreparedCodebookError(&prepared, codebook, threads);
  FreePreparedTrainingSet(&prepared);
  return error;
}

double CompactCodebookMeanError(const CompactSet *trainingSet, const Codebook *codebook,
                                int threads) {
  PreparedTrainingSet prepared;
  PrepareCompactSet(trainingSet, &prepared);
  const double error = PreparedCodebookError(&prepared, codebook, threads);
  FreePreparedTrainingSet(&prepared);
  return error;
}

void DrawBestCodebook(const Codebook *trainingSet, const BestCodebookSettings *settings,
                      Codebook *best, BestCodebookResult *result) {
  SetDrawParameters(settings);
  CheckCodebookCanBeDrawn(trainingSet);
  PreparedDraw draw;
  PrepareDraw(trainingSet, settings->Size, settings->Duplicates, settings->WholeSpace, &draw);
  PreparedTrainingSet search;
  PrepareTrainingSet(trainingSet, &search);
  DrawBestPrepared(trainingSet, settings, &draw, &search, best, result);
  FreePreparedTrainingSet(&search);
  FreePreparedDraw(&draw);
}

void DrawBestCompactCodebook(const CompactSet *trainingSet, const BestCodebookSettings *settings,
                             Codebook *best, BestCodebookResult *result) {
  SetDrawParameters(settings);
  PreparedDraw draw;
  PrepareCompactDraw(trainingSet, settings->Size, settings->Duplicates, settings->WholeSpace,
                     &draw);
  CheckCompactCanBeDrawn(trainingSet, &draw);
  PreparedTrainingSet search;
  PrepareCompactSet(trainingSet, &search);
  DrawBestPrepared(&trainingSet->Header, settings, &draw, &search, best, result);
  FreePreparedTrainingSet(&search);
  FreePreparedDraw(&draw);
}

bool FrequenciesAllowLloyd(const Codebook *trainingSet) {
  int64_t total = 0;
  for (int i = 0; i < trainingSet->CodebookSize; ++i) {
    if (trainingSet->Book[i].Freq < 0) return false;
    total += trainingSet->Book[i].Freq;
  }
  // TotalFreq and the partitions' frequencies hold the sum in 32 bits.
  return total > 0 && total <= INT32_MAX;
}

LloydStep PartitionByNearest(const Codebook *trainingSet, const int32_t *nearest,
                             const int64_t *distance, Partitioning *partitioning) {
  RebuildPartitioning(trainingSet, nearest, partitioning);
  LloydStep step;
  for (int i = 0; i < trainingSet->CodebookSize; ++i) {
    int64_t product;
    if (__builtin_mul_overflow(distance[i], static_cast<int64_t>(trainingSet->Book[i].Freq),
                               &product) ||
        __builtin_add_overflow(step.Total, product, &step.Total)) {
      Fatal("ERROR: Squared error sum does not fit in 64 bits.\n");
    }
  }
  // Both factors are positive 32-bit values of a set that was read.
  const int64_t elements = static_cast<int64_t>(VectorLength(trainingSet)) * trainingSet->TotalFreq;
  step.Error = static_cast<double>(step.Total) / static_cast<double>(elements);
  return step;
}

void CentroidCodebook(const Codebook *trainingSet, Codebook *codebook, Partitioning *partitioning) {
  GenerateOptimalCodebook(trainingSet, codebook, partitioning);
  FillEmptyPartitions(trainingSet, codebook, partitioning);
}

// ---- Nearest codevectors ----

void PrepareNearestSearch(const Codebook *trainingSet, int capacity, NearestSearch *search) {
  search->TrainingSet = trainingSet;
  PrepareTrainingSet(trainingSet, &search->Set);
  CreateSearchScratch(&search->Set, capacity, &search->Scratch);
}

void FreeNearestSearch(NearestSearch *search) {
  FreeSearchScratch(&search->Scratch);
  FreePreparedTrainingSet(&search->Set);
  search->TrainingSet = nullptr;
}

bool FindNearestCodevectors(NearestSearch *search, const Codebook *codebook, int32_t *nearest,
                            int64_t *distance) {
  if (PreparedNearest(&search->Set, &search->Scratch, codebook, nearest, distance)) return true;
  const Codebook *trainingSet = search->TrainingSet;
  for (int i = 0; i < trainingSet->CodebookSize; ++i) {
    int64_t best = 0;
    nearest[i] = FindNearestVector(&trainingSet->Book[i], codebook, &best, 0, MeanError);
    // A saturated distance is no exact one.
    if (best == INT64_MAX) return false;
    distance[i] = best;
  }
  return true;
}

// ---- The generalised Lloyd algorithm ----

namespace {

void FindNearestOrFail(LloydRun *run, const Codebook *codebook) {
  if (!FindNearestCodevectors(&run->Search, codebook, run->Nearest, run->Distance))
    Fatal("ERROR: A squared distance does not fit in 64 bits.\n");
}

}  // namespace

void StartLloyd(const Codebook *trainingSet, const Codebook *codebook, LloydRun *run) {
  const int32_t count = trainingSet->CodebookSize;
  run->TrainingSet = trainingSet;
  PrepareNearestSearch(trainingSet, codebook->CodebookSize, &run->Search);
  run->Nearest = ALLOCATE_ARRAY(int32_t, count);
  run->Earlier = ALLOCATE_ARRAY(int32_t, count);
  run->Distance = ALLOCATE_ARRAY(int64_t, count);
  CreateNewPartitioning(&run->Partitions, trainingSet, codebook->CodebookSize);
  CreateNewCodebook(&run->Previous, codebook->CodebookSize, codebook);
  FindNearestOrFail(run, codebook);
  run->Step = PartitionByNearest(trainingSet, run->Nearest, run->Distance, &run->Partitions);
  run->Stale = 0;
}

bool LloydIteration(LloydRun *run, Codebook *codebook, double *error) {
  const Codebook *trainingSet = run->TrainingSet;
  CopyCodebook(codebook, &run->Previous);
  CentroidCodebook(trainingSet, codebook, &run->Partitions);
  int32_t *held = run->Earlier;
  run->Earlier = run->Nearest;
  run->Nearest = held;
  FindNearestOrFail(run, codebook);
  LloydStep next = PartitionByNearest(trainingSet, run->Nearest, run->Distance, &run->Partitions);
  // Means of negative elements round toward zero, which can raise the
  // error: the codebook before that step is kept, and the run ends.
  const bool rose = next.Total > run->Step.Total;
  if (rose) {
    CopyCodebook(&run->Previous, codebook);
    next = run->Step;
  }
  run->Stale = next.Total < run->Step.Total ? 0 : run->Stale + 1;
  run->Step = next;
  *error = next.Error;
  bool moved = false;
  for (int32_t i = 0; i < trainingSet->CodebookSize && !moved; ++i)
    moved = run->Nearest[i] != run->Earlier[i];
  return !rose && moved && run->Stale < StaleLloydIterations;
}

void FreeLloyd(LloydRun *run) {
  FreeCodebook(&run->Previous);
  FreePartitioning(&run->Partitions);
  deallocate(run->Distance);
  deallocate(run->Earlier);
  deallocate(run->Nearest);
  FreeNearestSearch(&run->Search);
  run->Nearest = run->Earlier = nullptr;
  run->Distance = nullptr;
}
