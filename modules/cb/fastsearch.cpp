#include "fastsearch.h"

#include <algorithm>
#include <cstdint>

#include "cballoc.h"
#include "errorsum.h"
#include "fastsearch_loop.h"

namespace {

constexpr int64_t Int16Limit = 32767;
// 2 x n x D^2 below 2^31 keeps every int32 lane of the int16 kernel exact,
// and below 2^53 every double of the float64 kernel.
constexpr int64_t Int16NormLimit = int64_t{1} << 29;
constexpr int64_t Float64NormLimit = int64_t{1} << 51;

// The packing that keeps distances of vectors with elements in lowest..highest
// exact, and the search's n x (n x D^2) products inside 64 bits.
int32_t PackingFor(int64_t lowest, int64_t highest, int64_t n) {
  const int64_t range = highest - lowest;
  if (range > INT32_MAX) return PackedNone;
  const int64_t square = range * range;
  if (square > Float64NormLimit / n) return PackedNone;
  const int64_t norm = n * square;  // n x D^2, the largest distance
  if (norm > INT64_MAX / n) return PackedNone;
  if (range <= Int16Limit && norm <= Int16NormLimit) return PackedInt16;
  return PackedFloat64;
}

int64_t VectorSum(const VectorElement *v, int n) {
  int64_t sum = 0;
  for (int k = 0; k < n; ++k) sum += v[k];
  return sum;
}

// Sorts count indices by ascending key, ties by index (the order is then
// the same on every platform).
void SortByKey(int32_t *order, int count, const int64_t *key) {
  for (int i = 0; i < count; ++i) order[i] = i;
  std::sort(order, order + count, [key](int32_t a, int32_t b) {
    return key[a] != key[b] ? key[a] < key[b] : a < b;
  });
}

// Packs vector v (offset subtracted) into element slot `lane` of a block, or
// into a plain row when lanes is 1; padding elements are 0.
template <class T>
void PackVector(const VectorElement *v, int n, int stride, int32_t offset, T *out, int lanes,
                int lane) {
  for (int k = 0; k < stride; ++k) {
    const int64_t value = k < n ? static_cast<int64_t>(v[k]) - offset : 0;
    int64_t slot;
    if (lanes == 1)
      slot = k;
    else if constexpr (sizeof(T) == 2)
      slot = (k / 2) * 2 * lanes + 2 * lane + (k % 2);
    else
      slot = static_cast<int64_t>(k) * lanes + lane;
    out[slot] = static_cast<T>(value);
  }
}

int64_t PackedNorm(const VectorElement *v, int n, int32_t offset) {
  int64_t norm = 0;
  for (int k = 0; k < n; ++k) {
    const int64_t value = static_cast<int64_t>(v[k]) - offset;
    norm += value * value;
  }
  return norm;
}

int64_t LeastOf(const int64_t *distances) {
  int64_t least = distances[0];
  for (int k = 1; k < BlockLanes; ++k) least = std::min(least, distances[k]);
  return least;
}

struct Plain16 {
  static int64_t Min(const PreparedTrainingSet *p, int block, int i) {
    int64_t d[BlockLanes];
    const int64_t blockSize = static_cast<int64_t>(p->Stride) * BlockLanes;
    LaneDistances16(p->Blocks16 + block * blockSize, p->BlockNorm16 + block * BlockLanes,
                    p->Packed16 + static_cast<int64_t>(i) * p->Stride, p->Norm[i], p->Stride / 2,
                    d);
    return LeastOf(d);
  }
  static int64_t Min2(const PreparedTrainingSet *p, int a, int b, int i) {
    return std::min(Min(p, a, i), Min(p, b, i));
  }
};

struct PlainF64 {
  static int64_t Min(const PreparedTrainingSet *p, int block, int i) {
    int64_t d[BlockLanes];
    const int64_t blockSize = static_cast<int64_t>(p->Stride) * BlockLanes;
    LaneDistancesF64(p->BlocksF64 + block * blockSize, p->BlockNormF64 + block * BlockLanes,
                     p->PackedF64 + static_cast<int64_t>(i) * p->Stride, p->Norm[i], p->Length,
                     d);
    return LeastOf(d);
  }
  static int64_t Min2(const PreparedTrainingSet *p, int a, int b, int i) {
    return std::min(Min(p, a, i), Min(p, b, i));
  }
};

// Packs the codebook into blocks in ascending sum order and returns the
// number of blocks, or 0 when the codebook does not suit the prepared
// packing (the caller then uses the reference).
int PackCodebook(const PreparedTrainingSet *p, const Codebook *codebook) {
  const int size = codebook->CodebookSize;
  const int n = p->Length;
  if (size < 1 || size > p->Capacity || VectorLength(codebook) != n) return 0;
  for (int j = 0; j < size; ++j) {
    const VectorElement *v = codebook->Book[j].Vector;
    for (int k = 0; k < n; ++k) {
      if (v[k] < p->Lowest || v[k] > p->Highest) return 0;
    }
    p->CodeSum[j] = VectorSum(v, n);
  }
  SortByKey(p->CodeOrder, size, p->CodeSum);
  const int blocks = (size + BlockLanes - 1) / BlockLanes;
  const int64_t blockSize = static_cast<int64_t>(p->Stride) * BlockLanes;
  for (int b = 0; b < blocks; ++b) {
    for (int lane = 0; lane < BlockLanes; ++lane) {
      // Spare lanes repeat the last codevector, which changes no minimum.
      const int j = p->CodeOrder[std::min(b * BlockLanes + lane, size - 1)];
      const VectorElement *v = codebook->Book[j].Vector;
      const int64_t norm = PackedNorm(v, n, p->Offset);
      if (p->Packing == PackedInt16) {
        PackVector(v, n, p->Stride, p->Offset, p->Blocks16 + b * blockSize, BlockLanes, lane);
        p->BlockNorm16[b * BlockLanes + lane] = static_cast<int32_t>(norm);
      } else {
        PackVector(v, n, p->Stride, p->Offset, p->BlocksF64 + b * blockSize, BlockLanes, lane);
        p->BlockNormF64[b * BlockLanes + lane] = static_cast<double>(norm);
      }
    }
    p->BlockLow[b] = p->CodeSum[p->CodeOrder[b * BlockLanes]];
    p->BlockHigh[b] = p->CodeSum[p->CodeOrder[std::min(b * BlockLanes + BlockLanes, size) - 1]];
  }
  return blocks;
}

}  // namespace

bool Avx2Available() {
#if defined(TARVEN_FORCE_SCALAR) && TARVEN_FORCE_SCALAR
  return false;
#else
  return __builtin_cpu_supports("avx2");
#endif
}

void LaneDistances16(const int16_t *block, const int32_t *, const int16_t *vector, int64_t,
                     int pairs, int64_t *distances) {
  for (int lane = 0; lane < BlockLanes; ++lane) {
    int64_t sum = 0;
    for (int e = 0; e < pairs; ++e) {
      for (int half = 0; half < 2; ++half) {
        const int64_t d = static_cast<int64_t>(block[16 * e + 2 * lane + half]) -
                          static_cast<int64_t>(vector[2 * e + half]);
        sum += d * d;
      }
    }
    distances[lane] = sum;
  }
}

void LaneDistancesF64(const double *block, const double *, const double *vector, int64_t,
                      int length, int64_t *distances) {
  for (int lane = 0; lane < BlockLanes; ++lane) {
    int64_t sum = 0;
    for (int e = 0; e < length; ++e) {
      const int64_t d = static_cast<int64_t>(block[BlockLanes * e + lane]) -
                        static_cast<int64_t>(vector[e]);
      sum += d * d;
    }
    distances[lane] = sum;
  }
}

void PrepareTrainingSet(const Codebook *trainingSet, int capacity,
                        PreparedTrainingSet *prepared) {
  PreparedTrainingSet p;
  p.TrainingSet = trainingSet;
  p.Length = VectorLength(trainingSet);
  p.Count = trainingSet->CodebookSize;
  p.Capacity = capacity;
  p.UseAvx2 = Avx2Available();
  const int n = p.Length;
  if (n <= 0 || p.Count <= 0 || capacity <= 0) {
    *prepared = p;
    return;
  }

  int64_t lowest = INT32_MAX;
  int64_t highest = INT32_MIN;
  p.FrequenciesUsable = true;
  for (int i = 0; i < p.Count; ++i) {
    const BookNode &node = trainingSet->Book[i];
    for (int k = 0; k < n; ++k) {
      lowest = std::min<int64_t>(lowest, node.Vector[k]);
      highest = std::max<int64_t>(highest, node.Vector[k]);
    }
    if (node.Freq < 0) p.FrequenciesUsable = false;
  }
  // Codebooks drawn from the whole vector space hold 0..MaxValue; take that
  // range in too when it costs no precision.
  int64_t wideLowest = std::min<int64_t>(lowest, 0);
  int64_t wideHighest = std::max<int64_t>(highest, trainingSet->MaxValue);
  if (PackingFor(wideLowest, wideHighest, n) == PackingFor(lowest, highest, n)) {
    lowest = wideLowest;
    highest = wideHighest;
  }
  p.Packing = PackingFor(lowest, highest, n);
  if (p.Packing == PackedNone) {
    *prepared = p;
    return;
  }
  p.Lowest = static_cast<int32_t>(lowest);
  p.Highest = static_cast<int32_t>(highest);
  p.Offset = p.Lowest;
  p.Stride = p.Packing == PackedInt16 ? (n + 1) / 2 * 2 : n;

  // Training vectors in ascending sum order.
  int64_t *sums = CB_ALLOCATE(int64_t, p.Count);
  int32_t *order = CB_ALLOCATE(int32_t, p.Count);
  for (int i = 0; i < p.Count; ++i) sums[i] = VectorSum(trainingSet->Book[i].Vector, n);
  SortByKey(order, p.Count, sums);
  p.Sum = CB_ALLOCATE(int64_t, p.Count);
  p.Freq = CB_ALLOCATE(int32_t, p.Count);
  p.Norm = CB_ALLOCATE(int64_t, p.Count);
  const int64_t rows = static_cast<int64_t>(p.Count) * p.Stride;
  if (p.Packing == PackedInt16)
    p.Packed16 = CB_ALLOCATE(int16_t, rows);
  else
    p.PackedF64 = CB_ALLOCATE(double, rows);
  for (int i = 0; i < p.Count; ++i) {
    const BookNode &node = trainingSet->Book[order[i]];
    p.Sum[i] = sums[order[i]];
    p.Freq[i] = node.Freq;
    p.Norm[i] = PackedNorm(node.Vector, n, p.Offset);
    const int64_t row = static_cast<int64_t>(i) * p.Stride;
    if (p.Packing == PackedInt16)
      PackVector(node.Vector, n, p.Stride, p.Offset, p.Packed16 + row, 1, 0);
    else
      PackVector(node.Vector, n, p.Stride, p.Offset, p.PackedF64 + row, 1, 0);
  }
  deallocate(order);
  deallocate(sums);

  const int blocks = (capacity + BlockLanes - 1) / BlockLanes;
  const int64_t blockElements = static_cast<int64_t>(blocks) * BlockLanes * p.Stride;
  p.CodeOrder = CB_ALLOCATE(int32_t, capacity);
  p.CodeSum = CB_ALLOCATE(int64_t, capacity);
  p.BlockLow = CB_ALLOCATE(int64_t, blocks);
  p.BlockHigh = CB_ALLOCATE(int64_t, blocks);
  if (p.Packing == PackedInt16) {
    p.Blocks16 = CB_ALLOCATE(int16_t, blockElements);
    p.BlockNorm16 = CB_ALLOCATE(int32_t, static_cast<int64_t>(blocks) * BlockLanes);
  } else {
    p.BlocksF64 = CB_ALLOCATE(double, blockElements);
    p.BlockNormF64 = CB_ALLOCATE(double, static_cast<int64_t>(blocks) * BlockLanes);
  }
  *prepared = p;
}

void FreePreparedTrainingSet(PreparedTrainingSet *prepared) {
  deallocate(prepared->Sum);
  deallocate(prepared->Freq);
  deallocate(prepared->Norm);
  deallocate(prepared->Packed16);
  deallocate(prepared->PackedF64);
  deallocate(prepared->CodeOrder);
  deallocate(prepared->CodeSum);
  deallocate(prepared->BlockLow);
  deallocate(prepared->BlockHigh);
  deallocate(prepared->Blocks16);
  deallocate(prepared->BlockNorm16);
  deallocate(prepared->BlocksF64);
  deallocate(prepared->BlockNormF64);
  *prepared = PreparedTrainingSet{};
}

bool PreparedErrorTotal(const PreparedTrainingSet *prepared, const Codebook *codebook,
                        bool weighted, int64_t *total) {
  if (prepared->Packing == PackedNone) return false;
  if (weighted && !prepared->FrequenciesUsable) return false;
  const int blocks = PackCodebook(prepared, codebook);
  if (blocks == 0) return false;
  if (prepared->Packing == PackedInt16) {
    if (prepared->UseAvx2) return SearchTotal16Avx2(prepared, blocks, weighted, total);
    return SearchTotal<Plain16>(prepared, blocks, weighted, total);
  }
  if (prepared->UseAvx2) return SearchTotalF64Avx2(prepared, blocks, weighted, total);
  return SearchTotal<PlainF64>(prepared, blocks, weighted, total);
}

double PreparedMeanError(const PreparedTrainingSet *prepared, const Codebook *codebook) {
  const Codebook *ts = prepared->TrainingSet;
  const bool weighted =
      RecognizeVersionstr(ts->VersionString) != RecognizeVersionstr(codebook->VersionString);
  int64_t total;
  if (!PreparedErrorTotal(prepared, codebook, weighted, &total))
    return AverageErrorCBFastMeanError(ts, codebook, nullptr, MeanError);
  const int64_t divisor = ErrorDivisor(ts, weighted ? ts->TotalFreq : ts->CodebookSize);
  return static_cast<double>(total) / static_cast<double>(divisor);
}
