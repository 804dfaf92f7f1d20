// The fast evaluation's preparation of a training set and packing of a codebook,
// and the evaluations built on the active kernels: totals, parts of a split
// total, averages and nearest codevectors.
#include "fastsearch.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <type_traits>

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
template <class Rows>
int64_t CommonStep(const Rows &rows, int count, int n, int64_t lowest) {
  int64_t step = 0;
  for (int i = 0; i < count && step != 1; ++i) {
    const VectorElement *v = rows.Vector(i);
    for (int k = 0; k < n; ++k) {
      const int64_t offset = v[k] - lowest;
      if (step != 0 && offset % step == 0) continue;
      step = std::gcd(step, offset);
    }
  }
  return step;
}

// An element as packed: its offset from Lowest in units of Scale. Scaled is
// a template argument, chosen once per preparation: as a test of Scale == 1
// inside the loops the compiler folds it away (a division by 1 is the
// offset itself) and divides every element. Unscaled, the offset is taken
// in T: int32 holds it for the int16 and bit packings (offsets up to
// 32767), and loops of it vectorise.
template <bool Scaled, class T = int64_t>
T PackedElement(const PreparedTrainingSet &p, VectorElement value) {
  if constexpr (Scaled)
    return static_cast<T>((static_cast<int64_t>(value) - p.Offset) / p.Scale);
  else
    return static_cast<T>(value) - static_cast<T>(p.Offset);
}

// ---- Where the preparation reads the training vectors ----
// Vector i and its frequency, held in one block (BlockRows) or in the
// record's own blocks (RecordRows).

struct BlockRows {
  const VectorElement *Vectors;
  const int32_t *Freq;
  int Length;
  const VectorElement *Vector(int i) const { return Vectors + static_cast<int64_t>(i) * Length; }
  int32_t Frequency(int i) const { return Freq[i]; }
};

struct RecordRows {
  const BookNode *Book;
  int Length;
  const VectorElement *Vector(int i) const { return Book[i].Vector; }
  int32_t Frequency(int i) const { return Book[i].Freq; }
};

// The compact form: vector i widened into Buffer (Length elements), which
// holds it until the next call; elements of 32 bits are read in place.
struct CompactRows {
  const CompactSet *Set;
  int Length;
  VectorElement *Buffer;
  const VectorElement *Vector(int i) const {
    if (Set->Width == 4)
      return static_cast<const VectorElement *>(Set->Elements) + static_cast<int64_t>(i) * Length;
    CompactVector(Set, i, Buffer);
    return Buffer;
  }
  int32_t Frequency(int i) const { return Set->Freq[i]; }
};

// The least and greatest element of count vectors (at least one); in one
// block, a single loop over all of them, which vectorises.
void ElementRange(const BlockRows &rows, int count, int64_t *lowest, int64_t *highest) {
  const int64_t elements = static_cast<int64_t>(count) * rows.Length;
  VectorElement least = rows.Vectors[0], greatest = least;
  for (int64_t e = 1; e < elements; ++e) {
    least = std::min(least, rows.Vectors[e]);
    greatest = std::max(greatest, rows.Vectors[e]);
  }
  *lowest = least;
  *highest = greatest;
}

void ElementRange(const RecordRows &rows, int count, int64_t *lowest, int64_t *highest) {
  VectorElement least = rows.Vector(0)[0], greatest = least;
  for (int i = 0; i < count; ++i) {
    const VectorElement *v = rows.Vector(i);
    for (int k = 0; k < rows.Length; ++k) {
      least = std::min(least, v[k]);
      greatest = std::max(greatest, v[k]);
    }
  }
  *lowest = least;
  *highest = greatest;
}

template <class T>
void ElementRange(const T *elements, int64_t count, int64_t *lowest, int64_t *highest) {
  T least = elements[0], greatest = least;
  for (int64_t e = 1; e < count; ++e) {
    least = std::min(least, elements[e]);
    greatest = std::max(greatest, elements[e]);
  }
  *lowest = least;
  *highest = greatest;
}

void ElementRange(const CompactRows &rows, int count, int64_t *lowest, int64_t *highest) {
  const int64_t elements = static_cast<int64_t>(count) * rows.Length;
  if (rows.Set->Width == 1)
    ElementRange(static_cast<const uint8_t *>(rows.Set->Elements), elements, lowest, highest);
  else if (rows.Set->Width == 2)
    ElementRange(static_cast<const uint16_t *>(rows.Set->Elements), elements, lowest, highest);
  else
    ElementRange(static_cast<const int32_t *>(rows.Set->Elements), elements, lowest, highest);
}

// How many lanes ahead FillLanes asks for a vector.
constexpr int64_t PrefetchLanes = 16;

// Sorts count indices by ascending key, ties by index (the order is then
// the same on every platform).
void SortByKey(int32_t *order, int count, const int64_t *key) {
  for (int i = 0; i < count; ++i) order[i] = i;
  std::sort(order, order + count,
            [key](int32_t a, int32_t b) { return key[a] != key[b] ? key[a] < key[b] : a < b; });
}

// The most bits of a key one pass of SortIndices takes, and of SortBand,
// whose keys and counters stay in the first-level cache.
constexpr int RadixBits = 12;
constexpr int RadixSlots = (1 << RadixBits) + 1;
constexpr int BandRadixBits = 8;

// The digits of keys least..greatest for a radix sort of at most bits bits
// to a pass: pass p takes the key's offset from Least shifted by Shift[p],
// Mask[p] of it.
struct Digits {
  static constexpr int Most = 64 / BandRadixBits;
  int64_t Least = 0;
  int Passes = 0;
  int Shift[Most] = {};
  uint64_t Mask[Most] = {};
};

Digits DigitsFor(int64_t least, int64_t greatest, int bits) {
  Digits d;
  d.Least = least;
  const auto span = static_cast<uint64_t>(greatest - least);
  const int width = span == 0 ? 0 : 64 - __builtin_clzll(span);
  d.Passes = (width + bits - 1) / bits;
  for (int pass = 0; pass < d.Passes; ++pass) {
    d.Shift[pass] = width * pass / d.Passes;
    d.Mask[pass] = (uint64_t{1} << (width * (pass + 1) / d.Passes - d.Shift[pass])) - 1;
  }
  return d;
}

// The digits of SortIndices for count keys (count at least 1).
Digits DigitsOf(const int64_t *key, int count) {
  int64_t least = key[0], greatest = key[0];
  for (int i = 1; i < count; ++i) {
    least = std::min(least, key[i]);
    greatest = std::max(greatest, key[i]);
  }
  return DigitsFor(least, greatest, RadixBits);
}

// Writes the digit of pass p of key i to digits[p x count + i], counting
// the values of every pass's digits in starts.
void CutKeys(const int64_t *key, int count, const Digits &d, uint16_t *digits, int32_t *starts) {
  for (int i = 0; i < count; ++i) {
    const auto offset = static_cast<uint64_t>(key[i] - d.Least);
    for (int pass = 0; pass < d.Passes; ++pass) {
      const auto value = static_cast<uint16_t>((offset >> d.Shift[pass]) & d.Mask[pass]);
      digits[static_cast<int64_t>(pass) * count + i] = value;
      ++starts[pass * RadixSlots + value + 1];
    }
  }
}

// Sorts count indices into order stably by the digits of every pass, the
// lowest first (a least significant digit radix sort); spare holds count
// indices. The first pass takes the indices in their own order.
void SortByDigits(int32_t *order, int32_t *spare, int count, const uint16_t *digits,
                  int32_t *starts, int passes) {
  if (passes == 0) {
    std::iota(order, order + count, 0);
    return;
  }
  for (int pass = 0; pass < passes; ++pass)
    std::partial_sum(starts + pass * RadixSlots, starts + (pass + 1) * RadixSlots,
                     starts + pass * RadixSlots);
  // The passes alternate between the two arrays and end in order.
  int32_t *to = passes % 2 != 0 ? order : spare;
  int32_t *from = to == order ? spare : order;
  for (int i = 0; i < count; ++i) to[starts[digits[i]]++] = i;
  for (int pass = 1; pass < passes; ++pass) {
    std::swap(to, from);
    const uint16_t *digit = digits + static_cast<int64_t>(pass) * count;
    int32_t *next = starts + pass * RadixSlots;
    for (int i = 0; i < count; ++i) to[next[digit[from[i]]]++] = from[i];
  }
}

// Sorts count training-set indices into order by ascending key, ties by
// index (the order is then the same on every platform). The keys are cut
// into digits once, two bytes each, which every pass then reads; spare
// holds count indices.
void SortIndices(int32_t *order, int32_t *spare, int count, const int64_t *key) {
  const Digits d = DigitsOf(key, count);
  uint16_t *digits = CB_ALLOCATE(uint16_t, static_cast<int64_t>(d.Passes) * count);
  int32_t *starts = CB_ALLOCATE(int32_t, d.Passes * RadixSlots);
  std::fill(starts, starts + d.Passes * RadixSlots, 0);
  CutKeys(key, count, d, digits, starts);
  SortByDigits(order, spare, count, digits, starts, d.Passes);
  deallocate(starts);
  deallocate(digits);
}

// Deals the training vectors out to their bands, each band's in index
// order: a vector's band is its place in the order by ascending sum, ties by
// index, over VectorsPerBand. Sums of one digit give every place from the
// counts alone: the vectors of smaller sums, and those of the same sum
// before it.
void DealIntoBands(const PreparedTrainingSet &p, const int64_t *sums, int32_t *order) {
  const Digits d = DigitsOf(sums, p.Count);
  int32_t *band = CB_ALLOCATE(int32_t, p.Count);
  if (d.Passes > 1) {
    int32_t *spare = CB_ALLOCATE(int32_t, p.Count);
    SortIndices(order, spare, p.Count, sums);
    for (int i = 0; i < p.Count; ++i) band[order[i]] = i / VectorsPerBand;
    deallocate(spare);
  } else {
    int32_t *place = CB_ALLOCATE(int32_t, RadixSlots);
    std::fill(place, place + RadixSlots, 0);
    const auto digit = [&](int i) { return static_cast<int>(sums[i] - d.Least) + 1; };
    for (int i = 0; i < p.Count; ++i) ++place[digit(i)];
    std::partial_sum(place, place + RadixSlots, place);
    for (int i = 0; i < p.Count; ++i) band[i] = place[digit(i) - 1]++ / VectorsPerBand;
    deallocate(place);
  }
  const int bands = (p.Count + VectorsPerBand - 1) / VectorsPerBand;
  int32_t *next = CB_ALLOCATE(int32_t, bands);  // the next free place of each band
  for (int b = 0; b < bands; ++b) next[b] = b * VectorsPerBand;
  for (int i = 0; i < p.Count; ++i) order[next[band[i]]++] = i;
  deallocate(next);
  deallocate(band);
}

// Sorts the count indices of one band (at most VectorsPerBand) by
// ascending key, stably: a radix sort of the keys' offsets from the band's
// least, whose keys, indices and counters all stay close at hand.
void SortBand(int32_t *order, int count, const int64_t *key) {
  uint64_t keys[2][VectorsPerBand];
  int32_t indices[2][VectorsPerBand];
  int64_t least = key[order[0]], greatest = least;
  for (int j = 0; j < count; ++j) {
    least = std::min(least, key[order[j]]);
    greatest = std::max(greatest, key[order[j]]);
  }
  const Digits d = DigitsFor(least, greatest, BandRadixBits);
  for (int j = 0; j < count; ++j) {
    keys[0][j] = static_cast<uint64_t>(key[order[j]] - least);
    indices[0][j] = order[j];
  }
  int from = 0;
  for (int pass = 0; pass < d.Passes; ++pass, from = 1 - from) {
    int32_t next[(1 << BandRadixBits) + 1];
    const int slots = static_cast<int>(d.Mask[pass]) + 2;
    std::fill(next, next + slots, 0);
    const auto digit = [&](int j) { return (keys[from][j] >> d.Shift[pass]) & d.Mask[pass]; };
    for (int j = 0; j < count; ++j) ++next[digit(j) + 1];
    std::partial_sum(next, next + slots, next);
    for (int j = 0; j < count; ++j) {
      const int32_t at = next[digit(j)]++;
      keys[1 - from][at] = keys[from][j];
      indices[1 - from][at] = indices[from][j];
    }
  }
  std::copy(indices[from], indices[from] + count, order);
}

// The order of the training vectors in the groups: by sum, in bands of
// VectorsPerBand, and within a band by key, so that the vectors of a group
// lie about equally far from their nearest codevectors and none makes the
// search of the others wide. Ties by index: each band takes its vectors in
// index order, then sorts them stably.
void OrderForGroups(const PreparedTrainingSet &p, const int64_t *sums, const int64_t *key,
                    int32_t *order) {
  DealIntoBands(p, sums, order);
  for (int first = 0; first < p.Count; first += VectorsPerBand)
    SortBand(order + first, std::min(VectorsPerBand, p.Count - first), key);
}

// The length of the offset of a vector from its own mean vector, from its
// packed sum and squared norm: sqrt(|x|^2 - s^2 / n).
float ShapeLength(int64_t sum, int64_t norm, int n) {
  const int64_t spread = n * norm - sum * sum;  // n^2 x D^2 at most: fits
  return static_cast<float>(__builtin_sqrt(static_cast<double>(spread > 0 ? spread : 0) / n));
}

// Division by the grid step without a division instruction per element
// (a codebook of 256 x 32 elements spent a tenth of its search on them).
struct GridStep {
  int64_t scale;
  double inverse;
};

GridStep GridStepOf(int64_t scale) { return {scale, 1.0 / static_cast<double>(scale)}; }

// d / step and d % step for 0 <= d < 2^33: the quotient through a double is
// off by at most one, which the remainder shows and corrects.
inline int64_t StepsOf(int64_t d, GridStep step, int64_t *remainder) {
  auto q = static_cast<int64_t>(static_cast<double>(d) * step.inverse);
  int64_t r = d - q * step.scale;
  if (r < 0) {
    --q;
    r += step.scale;
  } else if (r >= step.scale) {
    ++q;
    r -= step.scale;
  }
  *remainder = r;
  return q;
}

// Packs the size vectors of book into the codevector rows in ascending sum
// order. Scaled: the elements count in grid steps (through StepsOf, kept
// out of the common case).
template <bool Scaled>
void PackRowsIn(const PreparedTrainingSet *p, SearchScratch *c, const BookNode *book, int size) {
  const int n = p->Length;
  const int64_t offset = p->Offset;
  const GridStep step = GridStepOf(p->Scale);
  const auto element = [offset, step](VectorElement value) {
    const int64_t d = static_cast<int64_t>(value) - offset;
    int64_t remainder;
    return Scaled ? StepsOf(d, step, &remainder) : d;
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
      c->CodeSumF[j] = static_cast<float>(c->CodeSum[j]);
      c->CodeShapeF[j] = ShapeLength(c->CodeSum[j], norm, n);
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
  if (c->Pair != nullptr) ActiveSearchKernels(p)->Pairs(p, c, size);
}

// The sum of every training vector's packed elements, and its squared
// spread n x |x|^2 - (sum of x)^2: n^2 x the squared distance of x to its
// own mean vector, the same for every offset; 64 bits hold it by the
// packing's limits (at most n^2 x D^2). Sums and norms are Sum: int32 for
// the packings whose norms stay below 2^29, which vectorises.
template <bool Scaled, class Sum, class Rows>
void MeasureVectors(const PreparedTrainingSet &p, const Rows &rows, int64_t *sums,
                    int64_t *spreads) {
  for (int i = 0; i < p.Count; ++i) {
    const VectorElement *v = rows.Vector(i);
    Sum sum = 0, norm = 0;
    for (int k = 0; k < p.Length; ++k) {
      const Sum value = PackedElement<Scaled, Sum>(p, v[k]);
      sum += value;
      norm += value * value;
    }
    sums[i] = sum;
    spreads[i] = p.Length * static_cast<int64_t>(norm) - static_cast<int64_t>(sum) * sum;
  }
}

template <bool Scaled, class Rows>
void MeasureVectors(const PreparedTrainingSet &p, const Rows &rows, int64_t *sums,
                    int64_t *spreads) {
  if (p.Packing == PackedFloat64)
    MeasureVectors<Scaled, int64_t>(p, rows, sums, spreads);
  else
    MeasureVectors<Scaled, int32_t>(p, rows, sums, spreads);
}

int64_t LaneCount(const PreparedTrainingSet &p) {
  return static_cast<int64_t>(p.Groups) * BlockLanes;
}

// Fills every lane of the groups: pack(i, v) packs the elements v of the
// vector in lane i and gives the sum of its packed elements; the
// frequencies and each group's least and greatest sum come with them. The
// spare lanes of the last group repeat its last vector.
template <class Rows, class Pack>
void FillLanes(PreparedTrainingSet *p, const Rows &rows, Pack pack) {
  const int n = rows.Length, count = p->Count;
  const int32_t *order = p->Order;
  for (int g = 0; g < p->Groups; ++g) {
    int64_t low = INT64_MAX, high = INT64_MIN;
    const int64_t first = static_cast<int64_t>(g) * BlockLanes;
    for (int64_t i = first; i < first + BlockLanes; ++i) {
      // The lanes take the vectors in no order the memory foresees, and each
      // would wait for its own: each asks for the vector PrefetchLanes lanes
      // on (in a record, for its node twice as far on). The requests stay in
      // this loop: GCC takes a function that only prefetches for one
      // without effect and drops its calls.
      if constexpr (std::is_same_v<Rows, RecordRows>)
        if (i + 2 * PrefetchLanes < count)
          __builtin_prefetch(rows.Book + order[i + 2 * PrefetchLanes]);
      if constexpr (std::is_same_v<Rows, CompactRows>) {
        if (i + PrefetchLanes < count) {
          const int32_t ahead = order[i + PrefetchLanes];
          const int64_t bytes = static_cast<int64_t>(n) * rows.Set->Width;
          const char *v = static_cast<const char *>(rows.Set->Elements) + ahead * bytes;
          for (int64_t k = 0; k < bytes; k += 64) __builtin_prefetch(v + k);
          __builtin_prefetch(v + bytes - 1);
          __builtin_prefetch(rows.Set->Freq + ahead);
        }
      } else if (i + PrefetchLanes < count) {
        const int32_t ahead = order[i + PrefetchLanes];
        const VectorElement *v = rows.Vector(ahead);
        for (int k = 0; k < n; k += 16) __builtin_prefetch(v + k);
        __builtin_prefetch(v + n - 1);
        if constexpr (std::is_same_v<Rows, BlockRows>) __builtin_prefetch(rows.Freq + ahead);
      }
      const int32_t index = order[std::min<int64_t>(i, count - 1)];
      const int64_t sum = pack(i, rows.Vector(index));
      if (i < count) p->Freq[i] = rows.Frequency(index);
      low = std::min(low, sum);
      high = std::max(high, sum);
    }
    p->GroupLow[g] = low;
    p->GroupHigh[g] = high;
  }
}

template <bool Scaled, class Rows>
void FillBits(PreparedTrainingSet *p, const Rows &rows) {
  FillLanes(p, rows, [p](int64_t i, const VectorElement *v) {
    int64_t sum = 0;
    uint32_t mask = 0;
    for (int k = 0; k < p->Length; ++k) {
      const int64_t e = PackedElement<Scaled>(*p, v[k]);
      sum += e;
      mask |= static_cast<uint32_t>(e & 1) << k;
    }
    p->GroupsBits[i] = mask;
    return sum;
  });
}

// Elements in pairs, a pair of every lane after the other; the padding
// element of an odd length is 0. Elements up to 32767 and norms below 2^29:
// int32 throughout. The sums come in a loop of their own, which vectorises.
template <bool Scaled, class Rows>
void FillInt16(PreparedTrainingSet *p, const Rows &rows) {
  const int n = p->Length;
  const int64_t groupSize = static_cast<int64_t>(p->Stride) * BlockLanes;
  FillLanes(p, rows, [p, n, groupSize](int64_t i, const VectorElement *v) {
    const auto element = [p, v](int k) { return PackedElement<Scaled, int32_t>(*p, v[k]); };
    int32_t sum = 0, norm = 0;
    for (int k = 0; k < n; ++k) {
      sum += element(k);
      norm += element(k) * element(k);
    }
    int16_t *out = p->Groups16 + i / BlockLanes * groupSize + 2 * (i % BlockLanes);
    for (int k = 0; k + 1 < n; k += 2, out += 2 * BlockLanes) {
      out[0] = static_cast<int16_t>(element(k));
      out[1] = static_cast<int16_t>(element(k + 1));
    }
    if (n % 2 != 0) {
      out[0] = static_cast<int16_t>(element(n - 1));
      out[1] = 0;
    }
    p->GroupNorm16[i] = norm;
    p->GroupSumF[i] = static_cast<float>(sum);
    p->GroupShapeF[i] = ShapeLength(sum, norm, n);
    return int64_t{sum};
  });
}

template <bool Scaled, class Rows>
void FillFloat64(PreparedTrainingSet *p, const Rows &rows) {
  const int64_t groupSize = static_cast<int64_t>(p->Stride) * BlockLanes;
  FillLanes(p, rows, [p, groupSize](int64_t i, const VectorElement *v) {
    double *out = p->GroupsF64 + i / BlockLanes * groupSize + i % BlockLanes;
    int64_t sum = 0, norm = 0;
    for (int k = 0; k < p->Length; ++k) {
      const int64_t e = PackedElement<Scaled>(*p, v[k]);
      sum += e;
      norm += e * e;
      out[k * BlockLanes] = static_cast<double>(e);
    }
    p->GroupNormF64[i] = static_cast<double>(norm);
    return sum;
  });
}

// Splits order[first..last) (rows of elements, n each) at the median of
// the element of the greatest variance among them into halves of whole
// groups, until a part holds one group: cells of nearby vectors. Ties by
// index, so the cells are the same on every platform.
void SplitIntoCells(const VectorElement *elements, int n, int32_t *first, int32_t *last) {
  const int64_t count = last - first;
  if (count <= BlockLanes) return;
  int widest = 0;
  double widestSpread = -1;
  for (int k = 0; k < n; ++k) {
    double sum = 0, squares = 0;
    for (const int32_t *i = first; i < last; ++i) {
      const auto value = static_cast<double>(elements[static_cast<int64_t>(*i) * n + k]);
      sum += value;
      squares += value * value;
    }
    const double spread = squares - sum * sum / static_cast<double>(count);
    if (spread > widestSpread) {
      widestSpread = spread;
      widest = k;
    }
  }
  const int64_t half = (count / 2 + BlockLanes - 1) / BlockLanes * BlockLanes;
  std::nth_element(first, first + half, last, [elements, n, widest](int32_t a, int32_t b) {
    const VectorElement x = elements[static_cast<int64_t>(a) * n + widest];
    const VectorElement y = elements[static_cast<int64_t>(b) * n + widest];
    return x != y ? x < y : a < b;
  });
  SplitIntoCells(elements, n, first, first + half);
  SplitIntoCells(elements, n, first + half, last);
}

// The order of the training vectors in cells (one group each), the cells
// in the order of the splits (each near the one before), the vectors of a
// cell by index.
template <class Rows>
void OrderInCells(const PreparedTrainingSet &p, const Rows &rows, int32_t *order) {
  const int n = p.Length;
  VectorElement *elements = CB_ALLOCATE(VectorElement, (static_cast<int64_t>(p.Count) * n));
  for (int i = 0; i < p.Count; ++i)
    std::copy(rows.Vector(i), rows.Vector(i) + n, elements + static_cast<int64_t>(i) * n);
  std::iota(order, order + p.Count, 0);
  SplitIntoCells(elements, n, order, order + p.Count);
  deallocate(elements);
  for (int g = 0; g < p.Groups; ++g) {
    const int first = g * BlockLanes;
    std::sort(order + first, order + std::min(p.Count, first + BlockLanes));
  }
}

// The record's arrays for Groups groups of the packing.
void AllocateGroups(PreparedTrainingSet *p) {
  const int64_t lanes = LaneCount(*p);
  p->Freq = CB_ALLOCATE(int32_t, p->Count);
  p->GroupLow = CB_ALLOCATE(int64_t, p->Groups);
  p->GroupHigh = CB_ALLOCATE(int64_t, p->Groups);
  if (p->Packing == PackedBits) {
    p->GroupsBits = CB_ALLOCATE(uint32_t, lanes);
  } else if (p->Packing == PackedInt16) {
    p->Groups16 = CB_ALLOCATE(int16_t, lanes * p->Stride);
    p->GroupNorm16 = CB_ALLOCATE(int32_t, lanes);
    p->GroupSumF = CB_ALLOCATE(float, lanes);
    p->GroupShapeF = CB_ALLOCATE(float, lanes);
  } else {
    p->GroupsF64 = CB_ALLOCATE(double, lanes * p->Stride);
    p->GroupNormF64 = CB_ALLOCATE(double, lanes);
  }
}

// Orders the training vectors for the groups (in bands of sums or in
// cells) and fills them: one pass in training-set order measures every
// vector for the bands, and the groups then take the vectors in their own
// order. The groups are allocated once the order's own arrays are
// released, so that they can take the same memory.
template <bool Scaled, class Rows>
void PackGroups(PreparedTrainingSet *p, const Rows &rows, int32_t grouping) {
  p->Order = CB_ALLOCATE(int32_t, p->Count);
  p->Grouping = grouping;
  if (grouping == GroupedInCells) {
    OrderInCells(*p, rows, p->Order);
  } else {
    int64_t *sums = CB_ALLOCATE(int64_t, p->Count);
    int64_t *spreads = CB_ALLOCATE(int64_t, p->Count);
    MeasureVectors<Scaled>(*p, rows, sums, spreads);
    OrderForGroups(*p, sums, spreads, p->Order);
    deallocate(spreads);
    deallocate(sums);
  }
  AllocateGroups(p);
  if (p->Packing == PackedBits) {
    FillBits<Scaled>(p, rows);
  } else if (p->Packing == PackedInt16) {
    FillInt16<Scaled>(p, rows);
  } else {
    FillFloat64<Scaled>(p, rows);
  }
}

// The grouping is chosen on at most this many training vectors, spread
// evenly over the set, with a codebook of at most PilotSize of them.
constexpr int PilotSetSize = 32768;
constexpr int PilotSize = 256;

// Float64 data goes in cells when the pilot measures clearly fewer
// codevectors so, the pair distances counted in. Only the cost differs;
// every total is the same either way. shape: the preparation with its
// packing set and no records yet.
template <bool Scaled, class Rows>
int32_t ChooseGrouping(const Rows &rows, const PreparedTrainingSet &shape) {
  const SearchKernels *kernels = ActiveSearchKernels(&shape);
  if (kernels->Visits == nullptr || shape.Count <= BlockLanes) return GroupedBySum;
  const int n = shape.Length;
  const int count = std::min(shape.Count, PilotSetSize);
  VectorElement *vectors = CB_ALLOCATE(VectorElement, (static_cast<int64_t>(count) * n));
  int32_t *freq = CB_ALLOCATE(int32_t, count);
  for (int i = 0; i < count; ++i) {
    const int index = static_cast<int>(static_cast<int64_t>(i) * shape.Count / count);
    std::copy(rows.Vector(index), rows.Vector(index) + n, vectors + static_cast<int64_t>(i) * n);
    freq[i] = rows.Frequency(index);
  }
  const BlockRows pilotRows{vectors, freq, n};
  const int size = std::min(PilotSize, count);
  BookNode *pilot = CB_ALLOCATE(BookNode, size);  // pointing into vectors, not owned
  for (int j = 0; j < size; ++j)
    pilot[j].Vector = vectors + static_cast<int64_t>(j) * count / size * n;
  int64_t cost[2];
  for (int32_t grouping : {GroupedBySum, GroupedInCells}) {
    PreparedTrainingSet a = shape;
    a.Count = count;
    a.Groups = (count + BlockLanes - 1) / BlockLanes;
    a.Unscaled = nullptr;
    PackGroups<Scaled>(&a, pilotRows, grouping);
    SearchScratch scratch;
    CreateSearchScratch(&a, size, &scratch);
    PackRowsIn<Scaled>(&a, &scratch, pilot, size);
    cost[grouping] = kernels->Visits(&a, &scratch, size);
    FreeSearchScratch(&scratch);
    FreePreparedTrainingSet(&a);
  }
  // A pair distance costs about a sixteenth of a group measurement.
  cost[GroupedInCells] += static_cast<int64_t>(size) * size / 16;
  deallocate(pilot);
  deallocate(freq);
  deallocate(vectors);
  return cost[GroupedInCells] * 4 < cost[GroupedBySum] * 3 ? GroupedInCells : GroupedBySum;
}

// Prepares the CodebookSize training vectors of shape, read from rows.
template <class Rows>
void Prepare(const Codebook *shape, const Rows &rows, bool mayScale, bool mayUseBits,
             PreparedTrainingSet *prepared) {
  PreparedTrainingSet p;
  p.TrainingSet = shape;
  p.Length = VectorLength(shape);
  p.Count = shape->CodebookSize;
  const int n = p.Length;
  if (n <= 0 || p.Count <= 0) {
    *prepared = p;
    return;
  }

  int64_t lowest, highest;
  ElementRange(rows, p.Count, &lowest, &highest);
  int64_t frequencies = 0;  // the sum of those above 0
  p.FrequenciesUsable = true;
  for (int i = 0; i < p.Count; ++i) {
    const int32_t freq = rows.Frequency(i);
    if (freq < 0) p.FrequenciesUsable = false;
    frequencies += std::max<int32_t>(freq, 0);
  }
  // Elements that all lie on a coarse grid (binary data scaled to 0 and
  // 1000000, say) are packed in grid steps when that gives a better
  // packing; codebooks off the grid then go to an unscaled preparation.
  // Only where no distance can leave 64 bits: then the reference's only
  // failure is a total that overflows, which the scaled total shows as well.
  int64_t range = highest - lowest, rangeSquare = 0, widest = 0;
  const bool distancesFit = !__builtin_mul_overflow(range, range, &rangeSquare) &&
                            !__builtin_mul_overflow(rangeSquare, static_cast<int64_t>(n), &widest);
  const int64_t step = mayScale && distancesFit ? CommonStep(rows, p.Count, n, lowest) : 0;
  if (step > 1 && PackingRank(PackingFor((highest - lowest) / step, n, mayUseBits)) >
                      PackingRank(PackingFor(highest - lowest, n, mayUseBits))) {
    p.Scale = step;
    p.Unscaled = CB_ALLOCATE(PreparedTrainingSet, 1);
    Prepare(shape, rows, false, false, p.Unscaled);
  } else if (mayUseBits && PackingFor(highest - lowest, n, mayUseBits) == PackedBits &&
             (lowest > 0 || highest < shape->MaxValue)) {
    // Two values that do not span the whole space: bit masks for codebooks
    // of the two values, and a companion over 0..MaxValue for the others.
    p.Unscaled = CB_ALLOCATE(PreparedTrainingSet, 1);
    Prepare(shape, rows, false, false, p.Unscaled);
  } else {
    // Codebooks drawn from the whole vector space hold 0..MaxValue; take
    // that range in too when it costs no precision.
    int64_t wideLowest = std::min<int64_t>(lowest, 0);
    int64_t wideHighest = std::max<int64_t>(highest, shape->MaxValue);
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

  // Training vectors eight to a group, in bands of sums or in cells. A
  // companion serves the rare codebooks off the grid or beyond two values:
  // it keeps the bands and spares the run its pilot.
  p.Groups = (p.Count + BlockLanes - 1) / BlockLanes;
  const bool companion = !mayScale;
  if (p.Scale != 1)
    PackGroups<true>(&p, rows, companion ? GroupedBySum : ChooseGrouping<true>(rows, p));
  else
    PackGroups<false>(&p, rows, companion ? GroupedBySum : ChooseGrouping<false>(rows, p));
  *prepared = p;
}

}  // namespace

int PackCodebook(const PreparedTrainingSet *p, SearchScratch *c, const Codebook *codebook) {
  const int size = codebook->CodebookSize;
  const int n = p->Length;
  if (size < 1 || size > c->Capacity || VectorLength(codebook) != n) return 0;
  const GridStep step = GridStepOf(p->Scale);
  for (int j = 0; j < size; ++j) {
    const VectorElement *v = codebook->Book[j].Vector;
    VectorElement least = v[0], greatest = v[0];
    for (int k = 1; k < n; ++k) {
      least = std::min(least, v[k]);
      greatest = std::max(greatest, v[k]);
    }
    if (least < p->Lowest || greatest > p->Highest) return 0;
    if (p->Scale > 1) {
      for (int k = 0; k < n; ++k) {
        int64_t remainder;
        StepsOf(static_cast<int64_t>(v[k]) - p->Offset, step, &remainder);
        if (remainder != 0) return 0;
      }
    }
  }
  if (p->Scale == 1)
    PackRowsIn<false>(p, c, codebook->Book, size);
  else
    PackRowsIn<true>(p, c, codebook->Book, size);
  // Codebooks of one run are alike: the choice of the candidate bound is
  // sampled on one codebook in 256 (kernels without the bound ignore it).
  const SearchKernels *kernels = ActiveSearchKernels(p);
  if (kernels->PreferFilter != nullptr && c->Packed++ % 256 == 0)
    c->Filter = kernels->PreferFilter(p, c, size);
  return size;
}

void PrepareTrainingSet(const Codebook *trainingSet, PreparedTrainingSet *prepared) {
  Prepare(trainingSet, RecordRows{trainingSet->Book, VectorLength(trainingSet)}, true, true,
          prepared);
}

void PrepareTrainingRows(const Codebook *shape, const VectorElement *vectors, const int32_t *freq,
                         PreparedTrainingSet *prepared) {
  Prepare(shape, BlockRows{vectors, freq, VectorLength(shape)}, true, true, prepared);
}

void PrepareCompactSet(const CompactSet *set, PreparedTrainingSet *prepared) {
  VectorElement *buffer = CB_ALLOCATE(VectorElement, set->Length);
  Prepare(&set->Header, CompactRows{set, set->Length, buffer}, true, true, prepared);
  deallocate(buffer);
  prepared->Compact = set;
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

void FreePreparedTrainingSet(PreparedTrainingSet *prepared) {
  deallocate(prepared->Order);
  deallocate(prepared->Freq);
  deallocate(prepared->GroupLow);
  deallocate(prepared->GroupHigh);
  deallocate(prepared->Groups16);
  deallocate(prepared->GroupNorm16);
  deallocate(prepared->GroupSumF);
  deallocate(prepared->GroupShapeF);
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
      c.CodeSumF = CB_ALLOCATE(float, capacity);
      c.CodeShapeF = CB_ALLOCATE(float, capacity);
    } else {
      c.CodeF64 = CB_ALLOCATE(double, rows);
      c.CodeNormF64 = CB_ALLOCATE(double, capacity);
    }
    if (prepared->Grouping == GroupedInCells && capacity <= MaxPairCapacity) {
      c.Pair = CB_ALLOCATE(float, (static_cast<int64_t>(capacity) * capacity));
      c.PairWork =
          CB_ALLOCATE(double, (static_cast<int64_t>(PairStride(capacity)) * prepared->Stride));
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
  deallocate(scratch->CodeSumF);
  deallocate(scratch->CodeShapeF);
  deallocate(scratch->CodeF64);
  deallocate(scratch->CodeNormF64);
  deallocate(scratch->CodeBits);
  deallocate(scratch->Pair);
  deallocate(scratch->PairWork);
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

namespace {

// The whole search through the scratch's kernel variant. While the scratch
// is choosing, its evaluations alternate between the variants, each timed;
// after VariantTrials in all the faster one stays: the default unless the
// other is faster by more than 3 % (the default is the one measured best
// on this project's machines, and timings on a busy machine scatter).
bool ChosenTotal(const PreparedTrainingSet *p, SearchScratch *c, int size, bool weighted,
                 int64_t *total) {
  const SearchKernels *kernels = ActiveSearchKernels(p);
  if (kernels->Variants < 2 || c->Trials >= VariantTrials)
    return kernels->Total(p, c, size, weighted, 0, p->Groups, total);
  c->Variant = c->Trials % 2;
  const auto start = std::chrono::steady_clock::now();
  const bool fits = kernels->Total(p, c, size, weighted, 0, p->Groups, total);
  const int64_t spent =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  c->Fastest[c->Variant] = std::min(c->Fastest[c->Variant], spent);
  if (++c->Trials == VariantTrials) c->Variant = c->Fastest[1] * 100 < c->Fastest[0] * 97;
  return fits;
}

}  // namespace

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
    return PreparedReferenceMeanError(prepared, codebook);
  return PreparedMeanOfTotal(prepared, weighted, total);
}
