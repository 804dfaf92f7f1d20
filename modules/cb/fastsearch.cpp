// The fast evaluation's preparation of a training set and packing of a codebook,
// and the evaluations built on the active kernels: totals, parts of a split
// total, averages and nearest codevectors.
#include "fastsearch.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "cballoc.h"
#include "errorsum.h"
#include "fastsearch_kernels.h"

namespace {

constexpr int64_t Int16Limit = 32767;
// 2 x n x D^2 below 2^31 keeps every int32 lane of the int16 kernel exact,
// and below 2^53 every double of the float64 kernel.
constexpr int64_t Int16NormLimit = int64_t{1} << 29;
constexpr int64_t Float64NormLimit = int64_t{1} << 51;

// The packing that keeps distances of vectors with packed elements in
// 0..range exact, and the search's n x (n x D^2) products inside 64 bits.
int32_t PackingFor(int64_t range, int64_t n, bool mayUseBits) {
  if (mayUseBits && range == 1 && n <= MaxBitsLength) return PackedBits;
  if (range > INT32_MAX) return PackedNone;
  const int64_t square = range * range;
  if (square > Float64NormLimit / n) return PackedNone;
  const int64_t norm = n * square;  // n x D^2, the largest distance
  if (norm > INT64_MAX / n) return PackedNone;
  if (range <= Int16Limit && norm <= Int16NormLimit) return PackedInt16;
  return PackedFloat64;
}

// Bits before int16 before float64 before none.
int PackingRank(int32_t packing) {
  return packing == PackedBits ? 3 : packing == PackedInt16 ? 2 : packing == PackedFloat64 ? 1 : 0;
}

// The greatest common divisor of every element's offset from lowest (0
// when all elements are equal).
int64_t CommonStep(const Codebook *trainingSet, int n, int64_t lowest) {
  int64_t step = 0;
  for (int i = 0; i < trainingSet->CodebookSize && step != 1; ++i) {
    for (int k = 0; k < n; ++k) {
      const int64_t offset = trainingSet->Book[i].Vector[k] - lowest;
      if (step != 0 && offset % step == 0) continue;
      step = std::gcd(step, offset);
    }
  }
  return step;
}

// An element as packed: its offset from Lowest in units of Scale. Scaled is
// a template argument, chosen once per preparation: as a test of Scale == 1
// inside the loops the compiler folds it away (a division by 1 is the
// offset itself) and divides every element.
template <bool Scaled>
int64_t PackedElement(const PreparedTrainingSet &p, VectorElement value) {
  const int64_t offset = static_cast<int64_t>(value) - p.Offset;
  return Scaled ? offset / p.Scale : offset;
}

// The bit mask of a vector of packed elements 0 and 1.
template <bool Scaled>
uint32_t BitMask(const PreparedTrainingSet &p, const VectorElement *v) {
  uint32_t mask = 0;
  for (int k = 0; k < p.Length; ++k)
    mask |= static_cast<uint32_t>(PackedElement<Scaled>(p, v[k]) & 1) << k;
  return mask;
}

template <bool Scaled>
int64_t PackedSum(const PreparedTrainingSet &p, const VectorElement *v) {
  int64_t sum = 0;
  for (int k = 0; k < p.Length; ++k) sum += PackedElement<Scaled>(p, v[k]);
  return sum;
}

// Sorts count indices by ascending key, ties by index (the order is then
// the same on every platform).
void SortByKey(int32_t *order, int count, const int64_t *key) {
  for (int i = 0; i < count; ++i) order[i] = i;
  std::sort(order, order + count,
            [key](int32_t a, int32_t b) { return key[a] != key[b] ? key[a] < key[b] : a < b; });
}

// Packs vector v into element slot `lane` of a group, or into a plain row
// when lanes is 1; padding elements are 0.
template <bool Scaled, class T>
void PackVector(const PreparedTrainingSet &p, const VectorElement *v, T *out, int lanes, int lane) {
  for (int k = 0; k < p.Stride; ++k) {
    const int64_t value = k < p.Length ? PackedElement<Scaled>(p, v[k]) : 0;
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

template <bool Scaled>
int64_t PackedNorm(const PreparedTrainingSet &p, const VectorElement *v) {
  int64_t norm = 0;
  for (int k = 0; k < p.Length; ++k) {
    const int64_t value = PackedElement<Scaled>(p, v[k]);
    norm += value * value;
  }
  return norm;
}

// n x |x|^2 - (sum of x)^2 = n^2 x the squared distance of x to its own
// mean vector, the same for every offset; 64 bits hold it by the packing's
// limits (at most n^2 x D^2).
template <bool Scaled>
int64_t SquaredSpread(const PreparedTrainingSet &p, const VectorElement *v) {
  const int64_t sum = PackedSum<Scaled>(p, v);
  return p.Length * PackedNorm<Scaled>(p, v) - sum * sum;
}

// The order of the training vectors in the groups: by sum, in bands of
// VectorsPerBand, and within a band by key, so that the vectors of a group
// lie about equally far from their nearest codevectors and none makes the
// search of the others wide. Ties by index.
void OrderForGroups(const PreparedTrainingSet &p, const int64_t *sums, const int64_t *key,
                    int32_t *order) {
  std::iota(order, order + p.Count, 0);
  std::sort(order, order + p.Count, [sums](int32_t a, int32_t b) {
    return sums[a] != sums[b] ? sums[a] < sums[b] : a < b;
  });
  for (int first = 0; first < p.Count; first += VectorsPerBand) {
    const int last = std::min(p.Count, first + VectorsPerBand);
    std::sort(order + first, order + last,
              [key](int32_t a, int32_t b) { return key[a] != key[b] ? key[a] < key[b] : a < b; });
  }
}

// Packs the size vectors of book into the codevector rows in ascending sum
// order. Scaled: the elements count in grid steps (a division each, kept
// out of the common case).
template <bool Scaled>
void PackRowsIn(const PreparedTrainingSet *p, SearchScratch *c, const BookNode *book, int size) {
  const int n = p->Length;
  const int64_t offset = p->Offset;
  const int64_t scale = p->Scale;
  const auto element = [offset, scale](VectorElement value) {
    const int64_t d = static_cast<int64_t>(value) - offset;
    return Scaled ? d / scale : d;
  };
  for (int j = 0; j < size; ++j) {
    const VectorElement *v = book[j].Vector;
    int64_t sum = 0;
    for (int k = 0; k < n; ++k) sum += element(v[k]);
    c->CodeKey[j] = sum;
  }
  SortByKey(c->CodeOrder, size, c->CodeKey);
  for (int j = 0; j < size; ++j) {
    const int32_t pick = c->CodeOrder[j];
    const VectorElement *v = book[pick].Vector;
    const int64_t row = static_cast<int64_t>(j) * p->Stride;
    c->CodeSum[j] = c->CodeKey[pick];
    if (p->Packing == PackedBits) {
      uint32_t mask = 0;
      for (int k = 0; k < n; ++k) mask |= static_cast<uint32_t>(element(v[k]) & 1) << k;
      c->CodeBits[j] = mask;
    } else if (p->Packing == PackedInt16) {
      // Elements up to 32767 and norms below 2^29: int32 throughout.
      int16_t *out = c->Code16 + row;
      int32_t norm = 0;
      for (int k = 0; k < n; ++k) {
        const auto e = static_cast<int32_t>(element(v[k]));
        norm += e * e;
        out[k] = static_cast<int16_t>(e);
      }
      for (int k = n; k < p->Stride; ++k) out[k] = 0;
      c->CodeNorm16[j] = norm;
    } else {
      double *out = c->CodeF64 + row;
      int64_t norm = 0;
      for (int k = 0; k < n; ++k) {
        const int64_t e = element(v[k]);
        norm += e * e;
        out[k] = static_cast<double>(e);
      }
      c->CodeNormF64[j] = static_cast<double>(norm);
    }
  }
}

// Packs the training vectors book[order[i]] into the groups.
template <bool Scaled>
void PackGroups(PreparedTrainingSet *p, const BookNode *book, const int32_t *order,
                const int64_t *sums) {
  const int64_t lanes = static_cast<int64_t>(p->Groups) * BlockLanes;
  const int64_t groupSize = static_cast<int64_t>(p->Stride) * BlockLanes;
  for (int64_t i = 0; i < lanes; ++i) {
    const int g = static_cast<int>(i / BlockLanes);
    const int lane = static_cast<int>(i % BlockLanes);
    const int32_t index = order[std::min<int64_t>(i, p->Count - 1)];
    const BookNode &node = book[index];
    const int64_t norm = PackedNorm<Scaled>(*p, node.Vector);
    if (i < p->Count) p->Freq[i] = node.Freq;
    if (lane == 0) p->GroupLow[g] = p->GroupHigh[g] = sums[index];
    p->GroupLow[g] = std::min(p->GroupLow[g], sums[index]);
    p->GroupHigh[g] = std::max(p->GroupHigh[g], sums[index]);
    if (p->Packing == PackedBits) {
      p->GroupsBits[i] = BitMask<Scaled>(*p, node.Vector);
    } else if (p->Packing == PackedInt16) {
      PackVector<Scaled>(*p, node.Vector, p->Groups16 + g * groupSize, BlockLanes, lane);
      p->GroupNorm16[i] = static_cast<int32_t>(norm);
    } else {
      PackVector<Scaled>(*p, node.Vector, p->GroupsF64 + g * groupSize, BlockLanes, lane);
      p->GroupNormF64[i] = static_cast<double>(norm);
    }
  }
}

void Prepare(const Codebook *trainingSet, bool mayScale, bool mayUseBits,
             PreparedTrainingSet *prepared) {
  PreparedTrainingSet p;
  p.TrainingSet = trainingSet;
  p.Length = VectorLength(trainingSet);
  p.Count = trainingSet->CodebookSize;
  const int n = p.Length;
  if (n <= 0 || p.Count <= 0) {
    *prepared = p;
    return;
  }

  int64_t lowest = INT32_MAX;
  int64_t highest = INT32_MIN;
  int64_t frequencies = 0;  // the sum of those above 0
  p.FrequenciesUsable = true;
  for (int i = 0; i < p.Count; ++i) {
    const BookNode &node = trainingSet->Book[i];
    for (int k = 0; k < n; ++k) {
      lowest = std::min<int64_t>(lowest, node.Vector[k]);
      highest = std::max<int64_t>(highest, node.Vector[k]);
    }
    if (node.Freq < 0) p.FrequenciesUsable = false;
    frequencies += std::max<int32_t>(node.Freq, 0);
  }
  // Elements that all lie on a coarse grid (binary data scaled to 0 and
  // 1000000, say) are packed in grid steps when that gives a better
  // packing; codebooks off the grid then go to an unscaled preparation.
  // Only where no distance can leave 64 bits: then the reference's only
  // failure is a total that overflows, which the scaled total shows as well.
  int64_t range = highest - lowest, rangeSquare = 0, widest = 0;
  const bool distancesFit = !__builtin_mul_overflow(range, range, &rangeSquare) &&
                            !__builtin_mul_overflow(rangeSquare, static_cast<int64_t>(n), &widest);
  const int64_t step = mayScale && distancesFit ? CommonStep(trainingSet, n, lowest) : 0;
  if (step > 1 && PackingRank(PackingFor((highest - lowest) / step, n, mayUseBits)) >
                      PackingRank(PackingFor(highest - lowest, n, mayUseBits))) {
    p.Scale = step;
    p.Unscaled = CB_ALLOCATE(PreparedTrainingSet, 1);
    Prepare(trainingSet, false, false, p.Unscaled);
  } else if (mayUseBits && PackingFor(highest - lowest, n, mayUseBits) == PackedBits &&
             (lowest > 0 || highest < trainingSet->MaxValue)) {
    // Two values that do not span the whole space: bit masks for codebooks
    // of the two values, and a companion over 0..MaxValue for the others.
    p.Unscaled = CB_ALLOCATE(PreparedTrainingSet, 1);
    Prepare(trainingSet, false, false, p.Unscaled);
  } else {
    // Codebooks drawn from the whole vector space hold 0..MaxValue; take
    // that range in too when it costs no precision.
    int64_t wideLowest = std::min<int64_t>(lowest, 0);
    int64_t wideHighest = std::max<int64_t>(highest, trainingSet->MaxValue);
    if (PackingFor(wideHighest - wideLowest, n, mayUseBits) ==
        PackingFor(highest - lowest, n, mayUseBits)) {
      lowest = wideLowest;
      highest = wideHighest;
    }
  }
  p.Packing = PackingFor((highest - lowest) / p.Scale, n, mayUseBits);
  if (p.Packing == PackedNone) {
    *prepared = p;
    return;
  }
  {
    const int64_t steps = (highest - lowest) / p.Scale;
    const int64_t largest = static_cast<int64_t>(n) * steps * steps;  // fits by the packing
    int64_t bound = 0;
    p.TotalsFit = !__builtin_mul_overflow(std::max<int64_t>(frequencies, p.Count), largest, &bound);
  }
  p.Lowest = static_cast<int32_t>(lowest);
  p.Highest = static_cast<int32_t>(highest);
  p.Offset = p.Lowest;
  p.Stride = p.Packing == PackedInt16 ? (n + 1) / 2 * 2 : p.Packing == PackedBits ? 1 : n;

  // Training vectors eight to a group, in the order of OrderForGroups.
  int64_t *sums = CB_ALLOCATE(int64_t, p.Count);
  int32_t *order = CB_ALLOCATE(int32_t, p.Count);
  const bool scaled = p.Scale != 1;
  for (int i = 0; i < p.Count; ++i) {
    const VectorElement *v = trainingSet->Book[i].Vector;
    sums[i] = scaled ? PackedSum<true>(p, v) : PackedSum<false>(p, v);
  }
  p.Groups = (p.Count + BlockLanes - 1) / BlockLanes;
  const int64_t lanes = static_cast<int64_t>(p.Groups) * BlockLanes;
  p.Freq = CB_ALLOCATE(int32_t, p.Count);
  p.GroupLow = CB_ALLOCATE(int64_t, p.Groups);
  p.GroupHigh = CB_ALLOCATE(int64_t, p.Groups);
  if (p.Packing == PackedBits) {
    p.GroupsBits = CB_ALLOCATE(uint32_t, lanes);
  } else if (p.Packing == PackedInt16) {
    p.Groups16 = CB_ALLOCATE(int16_t, lanes * p.Stride);
    p.GroupNorm16 = CB_ALLOCATE(int32_t, lanes);
  } else {
    p.GroupsF64 = CB_ALLOCATE(double, (lanes * p.Stride));
    p.GroupNormF64 = CB_ALLOCATE(double, lanes);
  }

  int64_t *spread = CB_ALLOCATE(int64_t, p.Count);
  for (int i = 0; i < p.Count; ++i) {
    const VectorElement *v = trainingSet->Book[i].Vector;
    spread[i] = scaled ? SquaredSpread<true>(p, v) : SquaredSpread<false>(p, v);
  }
  OrderForGroups(p, sums, spread, order);
  if (scaled)
    PackGroups<true>(&p, trainingSet->Book, order, sums);
  else
    PackGroups<false>(&p, trainingSet->Book, order, sums);
  p.Order = order;
  deallocate(spread);
  deallocate(sums);
  *prepared = p;
}

}  // namespace

int PackCodebook(const PreparedTrainingSet *p, SearchScratch *c, const Codebook *codebook) {
  const int size = codebook->CodebookSize;
  const int n = p->Length;
  if (size < 1 || size > c->Capacity || VectorLength(codebook) != n) return 0;
  for (int j = 0; j < size; ++j) {
    const VectorElement *v = codebook->Book[j].Vector;
    VectorElement least = v[0], greatest = v[0];
    for (int k = 1; k < n; ++k) {
      least = std::min(least, v[k]);
      greatest = std::max(greatest, v[k]);
    }
    if (least < p->Lowest || greatest > p->Highest) return 0;
    if (p->Scale > 1) {
      for (int k = 0; k < n; ++k)
        if ((static_cast<int64_t>(v[k]) - p->Offset) % p->Scale != 0) return 0;
    }
  }
  if (p->Scale == 1)
    PackRowsIn<false>(p, c, codebook->Book, size);
  else
    PackRowsIn<true>(p, c, codebook->Book, size);
  return size;
}

void PrepareTrainingSet(const Codebook *trainingSet, PreparedTrainingSet *prepared) {
  Prepare(trainingSet, true, true, prepared);
}

void FreePreparedTrainingSet(PreparedTrainingSet *prepared) {
  deallocate(prepared->Order);
  deallocate(prepared->Freq);
  deallocate(prepared->GroupLow);
  deallocate(prepared->GroupHigh);
  deallocate(prepared->Groups16);
  deallocate(prepared->GroupNorm16);
  deallocate(prepared->GroupsF64);
  deallocate(prepared->GroupNormF64);
  deallocate(prepared->GroupsBits);
  if (prepared->Unscaled != nullptr) {
    FreePreparedTrainingSet(prepared->Unscaled);
    deallocate(prepared->Unscaled);
  }
  *prepared = PreparedTrainingSet{};
}

void CreateSearchScratch(const PreparedTrainingSet *prepared, int capacity,
                         SearchScratch *scratch) {
  SearchScratch c;
  if (prepared->Packing != PackedNone && capacity > 0) {
    c.Capacity = capacity;
    c.CodeOrder = CB_ALLOCATE(int32_t, capacity);
    c.CodeKey = CB_ALLOCATE(int64_t, capacity);
    c.CodeSum = CB_ALLOCATE(int64_t, capacity);
    const int64_t rows = static_cast<int64_t>(capacity) * prepared->Stride;
    if (prepared->Packing == PackedBits) {
      c.CodeBits = CB_ALLOCATE(uint32_t, capacity);
    } else if (prepared->Packing == PackedInt16) {
      c.Code16 = CB_ALLOCATE(int16_t, rows);
      c.CodeNorm16 = CB_ALLOCATE(int32_t, capacity);
    } else {
      c.CodeF64 = CB_ALLOCATE(double, rows);
      c.CodeNormF64 = CB_ALLOCATE(double, capacity);
    }
  }
  if (prepared->Unscaled != nullptr) {
    c.Unscaled = CB_ALLOCATE(SearchScratch, 1);
    CreateSearchScratch(prepared->Unscaled, capacity, c.Unscaled);
  }
  *scratch = c;
}

void FreeSearchScratch(SearchScratch *scratch) {
  deallocate(scratch->CodeOrder);
  deallocate(scratch->CodeKey);
  deallocate(scratch->CodeSum);
  deallocate(scratch->Code16);
  deallocate(scratch->CodeNorm16);
  deallocate(scratch->CodeF64);
  deallocate(scratch->CodeNormF64);
  deallocate(scratch->CodeBits);
  if (scratch->Unscaled != nullptr) {
    FreeSearchScratch(scratch->Unscaled);
    deallocate(scratch->Unscaled);
  }
  *scratch = SearchScratch{};
}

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

}  // namespace

bool PreparedPack(const PreparedTrainingSet *prepared, SearchScratch *scratch,
                  const Codebook *codebook, bool weighted, PackedSearch *packed) {
  if (weighted && !prepared->FrequenciesUsable) return false;
  int size = 0;
  const PreparedTrainingSet *p = PackFor(prepared, &scratch, codebook, &size);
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
  PackedSearch packed;
  int64_t part = 0;
  return PreparedPack(prepared, scratch, codebook, weighted, &packed) &&
         PreparedPartTotal(&packed, 0, 1, &part) && PreparedSumParts(&packed, &part, 1, total);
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
  const PreparedTrainingSet *p = PackFor(prepared, &scratch, codebook, &size);
  if (p == nullptr) return false;
  ActiveSearchKernels(p)->Nearest(p, scratch, size, nearest, distance);
  return Unscale(p, distance, p->Count);
}

double PreparedMeanError(const PreparedTrainingSet *prepared, SearchScratch *scratch,
                         const Codebook *codebook) {
  const bool weighted = PreparedWeighted(prepared, codebook);
  int64_t total;
  if (!PreparedErrorTotal(prepared, scratch, codebook, weighted, &total))
    return AverageErrorCBFastMeanError(prepared->TrainingSet, codebook, nullptr, MeanError);
  return PreparedMeanOfTotal(prepared, weighted, total);
}
