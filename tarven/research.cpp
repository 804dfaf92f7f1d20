// The best of many random codebooks, drawn and measured on the training set
// prepared once, and the steps of the generalised Lloyd algorithm.
#include "research.h"

#include "fastsearch.h"
#include "interfc.h"
#include "tarven.h"

namespace {

// The prepared draw and the plain generators read S, D and W from the
// parameter table.
void SetDrawParameters(const BestCodebookSettings *settings) {
  SetValue_(ParamSize, settings->Size);
  SetValue_(ParamDuplicates, settings->Duplicates ? 1 : 0);
  SetValue_(ParamWholeSpace, settings->WholeSpace ? 1 : 0);
}

void SwapCodebooks(Codebook *a, Codebook *b) {
  const Codebook held = *a;
  *a = *b;
  *b = held;
}

}  // namespace

double CodebookMeanError(const Codebook *trainingSet, const Codebook *codebook) {
  PreparedTrainingSet prepared;
  PrepareTrainingSet(trainingSet, codebook->CodebookSize, &prepared);
  const double error = PreparedMeanError(&prepared, codebook);
  FreePreparedTrainingSet(&prepared);
  return error;
}

void DrawBestCodebook(const Codebook *trainingSet, const BestCodebookSettings *settings,
                      Codebook *best, BestCodebookResult *result) {
  SetDrawParameters(settings);
  CheckCodebookCanBeDrawn(trainingSet);
  Codebook drawn;
  CreateNewCodebook(&drawn, settings->Size, trainingSet);
  CreateNewCodebook(best, settings->Size, trainingSet);
  PreparedDraw draw;
  PrepareDraw(trainingSet, &draw);
  PreparedTrainingSet search;
  PrepareTrainingSet(trainingSet, settings->Size, &search);
  for (int32_t number = 1; number <= settings->Count; ++number) {
    if (settings->WholeSpace)
      DrawFullyRandomCodebook(&draw, &drawn);
    else
      DrawRandomCodebook(&draw, &drawn);
    const double error = PreparedMeanError(&search, &drawn);
    // Strictly lower only: the first of equal codebooks stays.
    if (number == 1 || error < result->Error) {
      result->Error = error;
      result->Number = number;
      SwapCodebooks(&drawn, best);
    }
  }
  FreePreparedTrainingSet(&search);
  FreePreparedDraw(&draw);
  FreeCodebook(&drawn);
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
  LloydStep step;
  for (int i = 0; i < trainingSet->CodebookSize; ++i) {
    if (nearest[i] != partitioning->Map[i]) ChangePartition(trainingSet, partitioning, nearest[i], i);
    int64_t product;
    if (__builtin_mul_overflow(distance[i], static_cast<int64_t>(trainingSet->Book[i].Freq),
                               &product) ||
        __builtin_add_overflow(step.Total, product, &step.Total)) {
      ErrorMessage("ERROR: Squared error sum does not fit in 64 bits.\n");
      ExitProcess(-1);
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
