// The orders of the fast search: a sort of codevectors by sum, radix sorts
// of the training vectors into bands of their sums, and median splits into
// cells of nearby vectors.
#include "fastsearch_order.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "cballoc.h"
#include "fastsearch.h"
#include "fastsearch_tuning.h"

namespace {

constexpr int RadixSlots = (1 << RadixBits) + 1;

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
template <class Key>
Digits DigitsOf(const Key &key, int count) {
  int64_t least = key[0], greatest = key[0];
  for (int i = 1; i < count; ++i) {
    least = std::min<int64_t>(least, key[i]);
    greatest = std::max<int64_t>(greatest, key[i]);
  }
  return DigitsFor(least, greatest, RadixBits);
}

// Writes the digit of pass p of key i to digits[p x count + i], counting
// the values of every pass's digits in starts.
template <class Key>
void CutKeys(const Key &key, int count, const Digits &d, uint16_t *digits, int32_t *starts) {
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
template <class Key>
void SortIndices(int32_t *order, int32_t *spare, int count, const Key &key) {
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
// With sums of one digit, each vector's band comes as it is dealt, in index
// order, so no array of bands is kept.
template <class Sums>
void DealIntoBands(int count, const Sums &sums, int32_t *order) {
  const Digits d = DigitsOf(sums, count);
  const int bands = (count + VectorsPerBand - 1) / VectorsPerBand;
  int32_t *next = CB_ALLOCATE(int32_t, bands);  // the next free place of each band
  for (int b = 0; b < bands; ++b) next[b] = b * VectorsPerBand;
  if (d.Passes > 1) {
    int32_t *band = CB_ALLOCATE(int32_t, count);
    int32_t *spare = CB_ALLOCATE(int32_t, count);
    SortIndices(order, spare, count, sums);
    for (int i = 0; i < count; ++i) band[order[i]] = i / VectorsPerBand;
    deallocate(spare);
    for (int i = 0; i < count; ++i) order[next[band[i]]++] = i;
    deallocate(band);
  } else {
    int32_t *place = CB_ALLOCATE(int32_t, RadixSlots);
    std::fill(place, place + RadixSlots, 0);
    const auto digit = [&](int i) { return static_cast<int>(sums[i] - d.Least) + 1; };
    for (int i = 0; i < count; ++i) ++place[digit(i)];
    std::partial_sum(place, place + RadixSlots, place);
    for (int i = 0; i < count; ++i) order[next[place[digit(i) - 1]++ / VectorsPerBand]++] = i;
    deallocate(place);
  }
  deallocate(next);
}

// Sorts the count indices of one band (at most VectorsPerBand) by
// ascending key, stably: a radix sort of the keys' offsets from the band's
// least, whose keys, indices and counters all stay close at hand.
template <class Key>
void SortBand(int32_t *order, int count, const Key &key) {
  uint64_t keys[2][VectorsPerBand];
  int32_t indices[2][VectorsPerBand];
  int64_t least = key[order[0]], greatest = least;
  for (int j = 0; j < count; ++j) {
    least = std::min<int64_t>(least, key[order[j]]);
    greatest = std::max<int64_t>(greatest, key[order[j]]);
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

}  // namespace

// Sorts count indices by ascending key, ties by index (the order is then
// the same on every platform).
void SortByKey(int32_t *order, int count, const int64_t *key) {
  for (int i = 0; i < count; ++i) order[i] = i;
  std::sort(order, order + count,
            [key](int32_t a, int32_t b) { return key[a] != key[b] ? key[a] < key[b] : a < b; });
}

namespace {

// Keys of either width give the same order.
template <class Sums, class Key>
void OrderBands(int count, const Sums &sums, const Key &key, int32_t *order) {
  DealIntoBands(count, sums, order);
  for (int first = 0; first < count; first += VectorsPerBand)
    SortBand(order + first, std::min(VectorsPerBand, count - first), key);
}

}  // namespace

void OrderInBands(int count, const int64_t *sums, const int64_t *key, int32_t *order) {
  OrderBands(count, sums, key, order);
}

void OrderInBands(int count, const uint16_t *sums, const int32_t *key, int32_t *order) {
  OrderBands(count, sums, key, order);
}

void OrderInCells(const VectorElement *elements, int count, int n, int32_t *order) {
  std::iota(order, order + count, 0);
  SplitIntoCells(elements, n, order, order + count);
  for (int first = 0; first < count; first += BlockLanes)
    std::sort(order + first, order + std::min(count, first + BlockLanes));
}
