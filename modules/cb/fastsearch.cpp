// The fast evaluations built on the active kernels: totals, parts of a
// split total, averages and nearest codevectors.
#include "fastsearch.h"

#include <cstdint>

#include "errorsum.h"
#include "fastsearch_choice.h"
#include "fastsearch_kernels.h"
#include "fastsearch_pack.h"

namespace {

// Distances in grid steps times Scale^2, in place; false when one leaves
// 64 bits. Every term is non-negative, so a total in elements fits exactly
// when the scaled product does.
bool Unscale(const PreparedTrainingSet *p, int64_t *values, int count) {
  int64_t square = 0;
  if (__builtin_mul_overflow(p->Scale, p->Scale, &square)) return false;
  if (square == 1) return true;
  for (int i = 0; i < count; ++i)
    if (__builtin_mul_overflow(values[i], square, &values[i])) return false;
  return true;
}

// The prepared record and scratch that take the codebook, packed: the
// scaled ones or their unscaled companions. Null when neither does.
const PreparedTrainingSet *PackFor(const PreparedTrainingSet *p, SearchScratch **c,
                                   const Codebook *codebook, int *size) {
  if (p->Packing == PackedNone) return nullptr;
  *size = PackCodebook(p, *c, codebook);
  if (*size != 0) return p;
  if (p->Unscaled == nullptr) return nullptr;
  *c = (*c)->Unscaled;
  return PackFor(p->Unscaled, c, codebook, size);
}

// PackFor for a total, weighted when asked: null also when the weights
// cannot be used.
const PreparedTrainingSet *PackForTotal(const PreparedTrainingSet *p, SearchScratch **c,
                                        const Codebook *codebook, bool weighted, int *size) {
  if (weighted && !p->FrequenciesUsable) return nullptr;
  return PackFor(p, c, codebook, size);
}

}  // namespace

bool PreparedPack(const PreparedTrainingSet *prepared, SearchScratch *scratch,
                  const Codebook *codebook, bool weighted, PackedSearch *packed) {
  int size = 0;
  const PreparedTrainingSet *p = PackForTotal(prepared, &scratch, codebook, weighted, &size);
  if (p == nullptr) return false;
  *packed = {p, scratch, size, weighted};
  return true;
}

bool PreparedPartTotal(const PackedSearch *packed, int part, int parts, int64_t *total) {
  const PreparedTrainingSet *p = packed->Set;
  // Parts start on multiples of SpanAlign groups, so that every kernel's
  // spans of groups fall the same way as in one whole search.
  const int64_t units = (p->Groups + SpanAlign - 1) / SpanAlign;
  const auto edge = [&](int k) {
    const int64_t g = units * k / parts * SpanAlign;
    return static_cast<int>(g < p->Groups ? g : p->Groups);
  };
  return ActiveSearchKernels(p)->Total(p, packed->Scratch, packed->Size, packed->Weighted,
                                       edge(part), edge(part + 1), total);
}

bool PreparedSumParts(const PackedSearch *packed, const int64_t *totals, int parts,
                      int64_t *total) {
  // Every term is non-negative: the sum leaves 64 bits exactly when the
  // whole search's running sum would.
  int64_t sum = 0;
  for (int k = 0; k < parts; ++k)
    if (__builtin_add_overflow(sum, totals[k], &sum)) return false;
  *total = sum;
  return Unscale(packed->Set, total, 1);
}

bool PreparedErrorTotal(const PreparedTrainingSet *prepared, SearchScratch *scratch,
                        const Codebook *codebook, bool weighted, int64_t *total) {
  int size = 0;
  const PreparedTrainingSet *p = PackForTotal(prepared, &scratch, codebook, weighted, &size);
  if (p == nullptr || !ChosenTotal(p, scratch, size, weighted, total)) return false;
  return Unscale(p, total, 1);
}

bool PreparedWeighted(const PreparedTrainingSet *prepared, const Codebook *codebook) {
  return ErrorIsWeighted(prepared->TrainingSet, codebook);
}

double PreparedMeanOfTotal(const PreparedTrainingSet *prepared, bool weighted, int64_t total) {
  return MeanOfErrorTotal(prepared->TrainingSet, weighted, total);
}

bool PreparedNearest(const PreparedTrainingSet *prepared, SearchScratch *scratch,
                     const Codebook *codebook, int32_t *nearest, int64_t *distance) {
  int size = 0;
  if (prepared->Order == nullptr) return false;  // no training-set order (or no packing)
  const PreparedTrainingSet *p = PackFor(prepared, &scratch, codebook, &size);
  if (p == nullptr) return false;
  ActiveSearchKernels(p)->Nearest(p, scratch, size, nearest, distance);
  return Unscale(p, distance, p->Count);
}

double PreparedReferenceMeanError(const PreparedTrainingSet *prepared, const Codebook *codebook) {
  if (prepared->Compact == nullptr)
    return AverageErrorCBFastMeanError(prepared->TrainingSet, codebook, nullptr, MeanError);
  Codebook records;
  BuildRecords(prepared->Compact, &records);
  const double error = AverageErrorCBFastMeanError(&records, codebook, nullptr, MeanError);
  FreeCodebook(&records);
  return error;
}

double PreparedMeanError(const PreparedTrainingSet *prepared, SearchScratch *scratch,
                         const Codebook *codebook) {
  const bool weighted = PreparedWeighted(prepared, codebook);
  int64_t total;
  if (!PreparedErrorTotal(prepared, scratch, codebook, weighted, &total))
    return PreparedReferenceMeanError(prepared, codebook);
  return PreparedMeanOfTotal(prepared, weighted, total);
}
