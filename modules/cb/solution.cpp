// The error of a codebook with a given partitioning, of a partitioning
// against its own centroids, and the code length of a solution.
#include "cb.h"

#include <cmath>
#include <cstdint>

#include "errorsum.h"
#include "interfc.h"

namespace {

double Log2(int64_t x) { return std::log(static_cast<double>(x)) / std::log(2.0); }

// Adds sign x (lg(from) + lg(from + 1) + ... + lg(to)) to sum, term by term.
void AddLogs(double *sum, int64_t from, int64_t to, double sign) {
  for (int64_t m = from; m <= to; ++m) *sum += sign * Log2(m);
}

// Frequency of the members of partition c whose element e is a 1.
int64_t OnesInColumn(const Codebook *ts, const Partitioning *p, int c, int e) {
  int64_t ones = 0;
  for (int v = p->First[c]; v != -1; v = p->Next[v]) {
    if (ts->Book[v].Vector[e] > 0) ones += ts->Book[v].Freq;
  }
  return ones;
}

}  // namespace

double AverageErrorForSolution(const Codebook *ts, const Codebook *cb, const Partitioning *p,
                               ErrorFunction code) {
  if (code == SC) return AverageErrorForSolutionSC(ts, cb, p);
  if (code != MeanError && code != Jaccard && code != Dice)
    Fatal("ERROR: Unknown error function.\n");
  const int n = VectorLength(ts);
  int64_t total = 0;
  for (int i = 0; i < ts->CodebookSize; ++i) {
    const int64_t d =
        VectorDistance(cb->Book[p->Map[i]].Vector, ts->Book[i].Vector, n, NoBound, code);
    AddWeightedError(&total, d, ts->Book[i].Freq);
  }
  const int64_t divisor = ErrorDivisor(ts, ts->TotalFreq);
  return static_cast<double>(total) / static_cast<double>(divisor);
}

// Bits for the partition labels of all training vectors (a) plus bits for
// the binary vectors given their partitions (b), per unit of frequency.
double AverageErrorForSolutionSC(const Codebook *ts, const Codebook *cb, const Partitioning *p) {
  const int64_t total = ts->TotalFreq;
  if (total <= 0)
    Fatal("ERROR: Average error over a total frequency of %lld is undefined.\n",
          static_cast<long long>(total));
  const int m = cb->CodebookSize;
  const int k = VectorLength(ts);

  double a = 0.0;
  AddLogs(&a, 2, total, 1.0);
  for (int c = 0; c < m; ++c) AddLogs(&a, 2, p->CC[c].Freq, -1.0);
  AddLogs(&a, total, total + m - 1, 1.0);
  AddLogs(&a, 2, m - 1, -1.0);

  double b = 0.0;
  for (int c = 0; c < m; ++c) {
    const int64_t nc = p->CC[c].Freq;
    for (int e = 0; e < k; ++e) {
      const int64_t ones = OnesInColumn(ts, p, c, e);
      AddLogs(&b, 2, nc + 1, 1.0);
      AddLogs(&b, 2, ones, -1.0);
      AddLogs(&b, 2, nc - ones, -1.0);
    }
  }
  return (a + b) / static_cast<double>(total);
}

double AverageErrorForPartitioning(const Codebook *ts, const Partitioning *p, ErrorFunction code) {
  Codebook centroids;
  CreateNewCodebook(&centroids, p->PartitionCount, ts);
  for (int i = 0; i < p->PartitionCount; ++i) {
    if (p->CC[i].Freq > 0)
      PartitionCentroid(p, i, &centroids.Book[i]);
    else
      centroids.Book[i].Freq = 0;
  }
  const double error = AverageErrorForSolution(ts, &centroids, p, code);
  FreeCodebook(&centroids);
  return error;
}
