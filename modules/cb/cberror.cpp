// The codebook error for any distance code, and the code length after an
// optimal partitioning.
#include "cb.h"
#include "interfc.h"

double AverageErrorCBFast(const Codebook *ts, const Codebook *cb, const Partitioning *p,
                          ErrorFunction code) {
  switch (code) {
    case MeanError:
    case Jaccard:
    case Dice:
      return AverageErrorCBFastMeanError(ts, cb, p, code);
    case SC:
      return AverageErrorCBFastSC(ts, cb);
    default:
      Fatal("ERROR: Unknown error function.\n");
  }
}

// The code length after an optimal partitioning into a partitioning of its
// own, released before returning.
double AverageErrorCBFastSC(const Codebook *ts, const Codebook *cb) {
  Partitioning optimal;
  CreateNewPartitioning(&optimal, ts, cb->CodebookSize);
  (void)GenerateOptimalPartitioningMeanError(ts, cb, &optimal, SC);
  const double error = AverageErrorForSolution(ts, cb, &optimal, SC);
  FreePartitioning(&optimal);
  return error;
}
