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
  RebuildPartitioning(trainingSet, nearest, partitioning);
  LloydStep step;
  for (int i = 0; i < trainingSet->CodebookSize; ++i) {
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
