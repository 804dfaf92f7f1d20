// The preparation of a training set for the fast search: the packing its
// range allows, the order of its vectors in groups (bands of sums or cells,
// chosen on a pilot) and the groups themselves.
#include "fastsearch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <type_traits>

#include "cballoc.h"
#include "fastsearch_kernels.h"
#include "fastsearch_order.h"
#include "fastsearch_pack.h"
#include "fastsearch_tuning.h"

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
  int32_t Frequency(int i) const { return CompactFreq(Set, i); }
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
  // A laned set's last group holds its spare lanes among the others.
  const int64_t vectors = rows.Set->Slot == nullptr
                              ? count
                              : (int64_t{count} + BlockLanes - 1) / BlockLanes * BlockLanes;
  const int64_t elements = vectors * rows.Length;
  if (rows.Set->Width == 1)
    ElementRange(static_cast<const uint8_t *>(rows.Set->Elements), elements, lowest, highest);
  else if (rows.Set->Width == 2)
    ElementRange(static_cast<const uint16_t *>(rows.Set->Elements), elements, lowest, highest);
  else
    ElementRange(static_cast<const int32_t *>(rows.Set->Elements), elements, lowest, highest);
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

// The order of the training vectors in cells, from a copy of the vectors
// in one block.
template <class Rows>
void OrderRowsInCells(const PreparedTrainingSet &p, const Rows &rows, int32_t *order) {
  const int n = p.Length;
  VectorElement *elements = CB_ALLOCATE(VectorElement, (static_cast<int64_t>(p.Count) * n));
  for (int i = 0; i < p.Count; ++i)
    std::copy(rows.Vector(i), rows.Vector(i) + n, elements + static_cast<int64_t>(i) * n);
  OrderInCells(elements, p.Count, n, order);
  deallocate(elements);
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
    OrderRowsInCells(*p, rows, p->Order);
  } else {
    int64_t *sums = CB_ALLOCATE(int64_t, p->Count);
    int64_t *spreads = CB_ALLOCATE(int64_t, p->Count);
    MeasureVectors<Scaled>(*p, rows, sums, spreads);
    OrderInBands(p->Count, sums, spreads, p->Order);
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
    PackCodebookRows(&a, &scratch, pilot, size);
    cost[grouping] = kernels->Visits(&a, &scratch, size);
    FreeSearchScratch(&scratch);
    FreePreparedTrainingSet(&a);
  }
  // A pair distance costs about a sixteenth of a group measurement.
  cost[GroupedInCells] += static_cast<int64_t>(size) * size / PairCostShare;
  deallocate(pilot);
  deallocate(freq);
  deallocate(vectors);
  return cost[GroupedInCells] * 100 < cost[GroupedBySum] * CellsWinPercent ? GroupedInCells
                                                                           : GroupedBySum;
}

// ---- The lean preparation: the compact set laned in place ----

static_assert(CompactLanes == BlockLanes);

// The longest vectors laned: their sums stay in 16 bits and their spreads
// n^2 x 255^2 in 32.
constexpr int MaxLeanLength = 180;

// Whether the set can be laned for the preparation p (its packing chosen,
// no groups yet): one-byte elements that are their own packed values, in
// pairs, with room for the spare lanes.
bool LeanSuits(const PreparedTrainingSet &p, const CompactSet &set) {
  return p.Packing == PackedInt16 && p.Scale == 1 && p.Unscaled == nullptr && p.Offset == 0 &&
         set.Width == 1 && set.Slot == nullptr && set.Count == p.Count && p.Length % 2 == 0 &&
         p.Length <= MaxLeanLength && set.Room >= LaneCount(p);
}

// Swaps rows a and b of Length bytes (Fixed of them, or any number with
// Fixed 0: rows of 16 bytes, 4x4 blocks, are most of the work and move
// in one piece each), their frequencies and their keys.
template <int Fixed>
struct Rows8 {
  uint8_t *Bytes;
  int32_t *Freq;
  int32_t *Key;
  int Length;
  void Swap(int64_t a, int64_t b) const {
    const int length = Fixed != 0 ? Fixed : Length;
    uint8_t held[Fixed != 0 ? Fixed : MaxLeanLength];
    uint8_t *x = Bytes + a * length, *y = Bytes + b * length;
    std::memcpy(held, x, static_cast<size_t>(length));
    std::memcpy(x, y, static_cast<size_t>(length));
    std::memcpy(y, held, static_cast<size_t>(length));
    std::swap(Freq[a], Freq[b]);
    std::swap(Key[a], Key[b]);
  }
};

// Puts every row of first..last - 1 at the place its key names (the keys
// there are first..last - 1, each once), in place. Following the cycles of
// the permutation would wait for a cache miss at every row; instead the
// rows are dealt out by the top byte of their place into 256 runs at once
// (the runs' heads stay in the cache), then each run alike, down to runs
// of 256 rows, whose cycles are followed in the cache.
template <class Rows>
void PlaceRows(const Rows &r, int64_t first, int64_t last) {
  const int64_t count = last - first;
  if (count <= 256) {
    for (int64_t at = first; at < last; ++at)
      while (r.Key[at] != at) r.Swap(at, r.Key[at]);
    return;
  }
  const int shift = 64 - __builtin_clzll(static_cast<uint64_t>(count - 1)) - 8;
  const int runs = static_cast<int>(((count - 1) >> shift) + 1);
  int64_t head[256], end[256];
  for (int b = 0; b < runs; ++b) {
    head[b] = first + (int64_t{b} << shift);
    end[b] = std::min(last, first + (int64_t{b + 1} << shift));
  }
  for (int b = 0; b < runs; ++b) {
    while (head[b] < end[b]) {
      const auto run = static_cast<int>((r.Key[head[b]] - first) >> shift);
      if (run == b) {
        ++head[b];
        continue;
      }
      const int64_t to = head[run]++;
      __builtin_prefetch(r.Bytes + (to + 8) * r.Length);
      __builtin_prefetch(r.Key + to + 32);
      __builtin_prefetch(r.Freq + to + 32);
      r.Swap(head[b], to);
    }
  }
  for (int b = 0; b < runs; ++b)
    PlaceRows(r, first + (int64_t{b} << shift), std::min(last, first + (int64_t{b + 1} << shift)));
}

// Lanes the set in place for p: the order in bands from the bytes' sums and
// spreads (as MeasureVectors gives them, in 16 and 32 bits), the rows and
// frequencies permuted into it, the spare lanes filled with the last
// vector, and each group's rows turned into pairs of lanes; the groups'
// norms and sums come with them. Never more than the set and ten bytes a
// vector at once. With keepOrder the order's block ends as the record's
// Order (lane -> file index), for the nearest codevectors.
void LaneInPlace(PreparedTrainingSet *p, CompactSet *set, bool keepOrder) {
  const int n = p->Length, count = p->Count;
  auto *bytes = static_cast<uint8_t *>(set->Elements);
  int32_t *order = CB_ALLOCATE(int32_t, count);
  {
    auto *sums = CB_ALLOCATE(uint16_t, count);
    auto *spreads = CB_ALLOCATE(int32_t, count);
    for (int i = 0; i < count; ++i) {
      const uint8_t *v = bytes + static_cast<int64_t>(i) * n;
      int32_t sum = 0, norm = 0;
      for (int k = 0; k < n; ++k) {
        sum += v[k];
        norm += v[k] * v[k];
      }
      sums[i] = static_cast<uint16_t>(sum);
      spreads[i] = n * norm - sum * sum;
    }
    OrderInBands(count, sums, spreads, order);
    deallocate(spreads);
    deallocate(sums);
  }
  p->Grouping = GroupedBySum;
  set->Slot = CB_ALLOCATE(int32_t, count);
  for (int lane = 0; lane < count; ++lane) set->Slot[order[lane]] = lane;
  // The order's block takes the lanes once more: the keys that travel with
  // the rows.
  std::copy(set->Slot, set->Slot + count, order);
  if (n == 16)
    PlaceRows(Rows8<16>{bytes, set->Freq, order, n}, 0, count);
  else
    PlaceRows(Rows8<0>{bytes, set->Freq, order, n}, 0, count);
  if (keepOrder) {
    for (int i = 0; i < count; ++i) order[set->Slot[i]] = i;
    p->Order = order;
  } else {
    deallocate(order);
  }

  const int64_t lanes = LaneCount(*p);
  const uint8_t *last = bytes + (static_cast<int64_t>(count) - 1) * n;
  for (int64_t lane = count; lane < lanes; ++lane) std::copy(last, last + n, bytes + lane * n);
  p->GroupNorm16 = CB_ALLOCATE(int32_t, lanes);
  p->GroupLow = CB_ALLOCATE(int64_t, p->Groups);
  p->GroupHigh = CB_ALLOCATE(int64_t, p->Groups);
  uint8_t rows[BlockLanes * MaxLeanLength];
  for (int g = 0; g < p->Groups; ++g) {
    uint8_t *group = bytes + static_cast<int64_t>(g) * BlockLanes * n;
    std::copy(group, group + BlockLanes * n, rows);
    int64_t low = INT64_MAX, high = INT64_MIN;
    for (int k = 0; k < BlockLanes; ++k) {
      const uint8_t *v = rows + k * n;
      int32_t sum = 0, norm = 0;
      for (int e = 0; e < n; ++e) {
        sum += v[e];
        norm += v[e] * v[e];
      }
      p->GroupNorm16[static_cast<int64_t>(g) * BlockLanes + k] = norm;
      low = std::min<int64_t>(low, sum);
      high = std::max<int64_t>(high, sum);
      for (int e = 0; e < n; e += 2) {
        group[e / 2 * (2 * BlockLanes) + 2 * k] = v[e];
        group[e / 2 * (2 * BlockLanes) + 2 * k + 1] = v[e + 1];
      }
    }
    p->GroupLow[g] = low;
    p->GroupHigh[g] = high;
  }
  p->Groups8 = bytes;
  p->Freq = set->Freq;
}

// Prepares the CodebookSize training vectors of shape, read from rows.
template <class Rows>
void Prepare(const Codebook *shape, const Rows &rows, bool mayScale, bool mayUseBits,
             PreparedTrainingSet *prepared, CompactSet *lean = nullptr, bool keepOrder = false) {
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
  if (lean != nullptr && LeanSuits(p, *lean) && ChooseGrouping<false>(rows, p) == GroupedBySum)
    LaneInPlace(&p, lean, keepOrder);
  else if (p.Scale != 1)
    PackGroups<true>(&p, rows, companion ? GroupedBySum : ChooseGrouping<true>(rows, p));
  else
    PackGroups<false>(&p, rows, companion ? GroupedBySum : ChooseGrouping<false>(rows, p));
  *prepared = p;
}

}  // namespace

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

void PrepareLeanCompactSet(CompactSet *set, PreparedTrainingSet *prepared, bool keepOrder) {
  VectorElement *buffer = CB_ALLOCATE(VectorElement, set->Length);
  Prepare(&set->Header, CompactRows{set, set->Length, buffer}, true, true, prepared, set,
          keepOrder);
  deallocate(buffer);
  prepared->Compact = set;
}

void FreePreparedTrainingSet(PreparedTrainingSet *prepared) {
  deallocate(prepared->Order);
  if (prepared->Groups8 == nullptr) deallocate(prepared->Freq);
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
