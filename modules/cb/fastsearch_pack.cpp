// The packing of a codebook into a search scratch, in ascending sum order,
// and the scratch itself.
#include "fastsearch_pack.h"

#include <algorithm>
#include <cstdint>

#include "cballoc.h"
#include "fastsearch_choice.h"
#include "fastsearch_kernels.h"
#include "fastsearch_order.h"
#include "fastsearch_tuning.h"

namespace {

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
  // With scale 49 the rounded inverse times 49 falls just below 1, so d = 49 first gives q = 0 and
  // r = 49; the second branch below then makes them 1 and 0.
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
  // The remainder is dropped here, so an element between grid steps would be packed rounded down.
  // PackCodebook refuses such codebooks before any row is written.
  const auto element = [offset, step](VectorElement value) {
    const int64_t d = static_cast<int64_t>(value) - offset;
    int64_t remainder;
    return Scaled ? StepsOf(d, step, &remainder) : d;
  };
  // The sums come first, by book index, because a row's place is known only once all of them are
  // sorted.
  for (int j = 0; j < size; ++j) {
    const VectorElement *v = book[j].Vector;
    int64_t sum = 0;
    for (int k = 0; k < n; ++k) sum += element(v[k]);
    c->CodeKey[j] = sum;
  }
  // CodeOrder then leads from a packed row back to its book index: sums 7, 3, 7 give the order 1,
  // 0, 2, equal sums staying in book order.
  SortByKey(c->CodeOrder, size, c->CodeKey);
  for (int j = 0; j < size; ++j) {
    const int32_t pick = c->CodeOrder[j];
    const VectorElement *v = book[pick].Vector;
    const int64_t row = static_cast<int64_t>(j) * p->Stride;
    c->CodeSum[j] = c->CodeKey[pick];
    if (p->Packing == PackedBits) {
      uint32_t mask = 0;
      // Element k becomes bit k, so a vector of this packing can have at most 32 elements, and
      // only the lowest bit of each counts.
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
      // The int16 kernels read Stride / 2 whole pairs, so the elements past n enter the distances
      // too and must not keep values of a codebook packed earlier.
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
  // This must follow the loop, since the pair distances are worked out from the finished rows and
  // norms. Pair is allocated only for cell grouping, the case in which the kernel table has a
  // Pairs entry to call.
  if (c->Pair != nullptr) ActiveSearchKernels(p)->Pairs(p, c, size);
}

}  // namespace

// Checks nothing and leaves the choice of the candidate bound as it was: the caller answers for
// size being within Capacity and for elements that fit the range and grid of the training set.
void PackCodebookRows(const PreparedTrainingSet *p, SearchScratch *c, const BookNode *book,
                      int size) {
  if (p->Scale == 1)
    PackRowsIn<false>(p, c, book, size);
  else
    PackRowsIn<true>(p, c, book, size);
}

// Returns size once the codebook is packed, or 0 if it does not fit. Every test comes before the
// first write, so a refused codebook leaves the scratch as it was.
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
    // With offset 10 and scale 4, the element 18 is two whole steps and passes, while 19 leaves a
    // remainder of 3 and the codebook is refused.
    if (p->Scale > 1) {
      for (int k = 0; k < n; ++k) {
        int64_t remainder;
        StepsOf(static_cast<int64_t>(v[k]) - p->Offset, step, &remainder);
        if (remainder != 0) return 0;
      }
    }
  }
  PackCodebookRows(p, c, codebook->Book, size);
  // Samples the codebook just packed, so it has to come after the rows.
  ChooseFilter(p, c, size);
  return size;
}

// Overwrites scratch without freeing what it held, so a scratch in use goes through
// FreeSearchScratch first.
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
    // Pair grows with the square of the capacity, hence the limit: 256 codevectors already take
    // 65536 floats. PairWork is sized by whole blocks of 32, so a capacity of 100 takes 128
    // doubles per element.
    if (prepared->Grouping == GroupedInCells && capacity <= MaxPairCapacity) {
      c.Pair = CB_ALLOCATE(float, (static_cast<int64_t>(capacity) * capacity));
      c.PairWork =
          CB_ALLOCATE(double, (static_cast<int64_t>(PairStride(capacity)) * prepared->Stride));
    }
  }
  // Stands outside the packing test, so the nested scratch is created even where this level has no
  // packing of its own.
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
  // The nested scratch releases its own arrays before the struct that points to them goes.
  if (scratch->Unscaled != nullptr) {
    FreeSearchScratch(scratch->Unscaled);
    deallocate(scratch->Unscaled);
  }
  *scratch = SearchScratch{};
}
