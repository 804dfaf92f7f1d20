#pragma once
// Internal to the cb module and its tests, and not installed.
// The fast search's kernel tables: the kernel levels, the group kernels of
// each level and the searches built on them. A level's entry points sit in
// one table; the search takes the table of the active level, which tests
// switch through SetKernelLevel. The x86 levels are built for x86
// processors only (TARVEN_X86_KERNELS); elsewhere the plain kernels run.

#include <cstdint>

#include "fastsearch.h"
#include "nearest.h"

#if defined(__x86_64__) || defined(__i386__)
#define TARVEN_X86_KERNELS 1
#else
#define TARVEN_X86_KERNELS 0
#endif

// Instruction sets the search has kernels for, in rising order.
// Avx512 is AVX-512F with BW; Avx512Vnni adds VNNI's fused multiply-add.
enum class KernelLevel : int32_t { Plain = 0, Avx2 = 1, Avx512 = 2, Avx512Vnni = 3 };

// The highest level this CPU runs and the build allows (Plain when built
// with TARVEN_FORCE_SCALAR or for a processor without SIMD kernels).
[[nodiscard]] KernelLevel BestKernelLevel();
// The level the searches use; BestKernelLevel() unless set.
[[nodiscard]] KernelLevel ActiveKernelLevel();
// Sets the level (at most BestKernelLevel(); higher levels are lowered to
// it) and returns the one before. Not while a search runs.
KernelLevel SetKernelLevel(KernelLevel level);

// Sets a level for one scope, as the tests use it.
struct KernelLevelGuard {
  explicit KernelLevelGuard(KernelLevel level) : before(SetKernelLevel(level)) {}
  ~KernelLevelGuard() { SetKernelLevel(before); }
  KernelLevelGuard(const KernelLevelGuard &) = delete;
  KernelLevelGuard &operator=(const KernelLevelGuard &) = delete;
  KernelLevel before;
};

// One level's searches over a prepared training set and a codebook packed
// in the scratch (size vectors in ascending sum order).
struct SearchKernels {
  // Sum over the lanes of groups begin..end - 1 of weight x least distance;
  // false when it would leave 64 bits. begin is a multiple of SpanAlign.
  bool (*Total)(const PreparedTrainingSet *prepared, const SearchScratch *scratch, int size,
                bool weighted, int begin, int end, int64_t *total);
  // Per training vector (training-set order): the codebook index of the
  // nearest codevector, the lowest among equal distances, and that distance.
  void (*Nearest)(const PreparedTrainingSet *prepared, const SearchScratch *scratch, int size,
                  int32_t *nearest, int64_t *distance);
  // Per lane (lane order): the distance to packed codevector j, measured by
  // the very kernels Total runs (for the table test).
  void (*Lanes)(const PreparedTrainingSet *prepared, const SearchScratch *scratch, int j,
                int64_t *distances);
  // The codevectors a whole Total measures, the same count at every level;
  // null where the packing has one grouping only.
  int64_t (*Visits)(const PreparedTrainingSet *prepared, const SearchScratch *scratch, int size);
  // Whether Total should test candidates by their lower bounds before
  // measuring them, for the codebook packed in the scratch; null where the
  // kernels have no such bound.
  bool (*PreferFilter)(const PreparedTrainingSet *prepared, const SearchScratch *scratch, int size);
  // Fills the scratch's Pair for the size codevectors packed in it; null
  // where the packing is never grouped in cells.
  void (*Pairs)(const PreparedTrainingSet *prepared, SearchScratch *scratch, int size);
  // Kernel variants Total, Lanes and PreferFilter take by the scratch's
  // Variant (1 or 2): the same totals, at a speed that depends on the
  // processor.
  int32_t Variants;
};

// Group counts that split the groups among workers start at multiples of
// this: every kernel's span of groups divides it.
constexpr int SpanAlign = 12;

// The table of the active level for the prepared packing.
[[nodiscard]] const SearchKernels *ActiveSearchKernels(const PreparedTrainingSet *prepared);

// The levels' tables per packing (int16, float64, bits).
extern const SearchKernels PlainKernels16;
// The int16 arithmetic over the lean preparation's bytes (Groups8); its
// Nearest needs the record's Order (PrepareLeanCompactSet with keepOrder).
extern const SearchKernels PlainKernels8;
extern const SearchKernels PlainKernelsF64;
extern const SearchKernels PlainKernelsBits;
#if TARVEN_X86_KERNELS
extern const SearchKernels Avx2Kernels16;
extern const SearchKernels Avx2Kernels8;  // also at the AVX-512 levels
extern const SearchKernels Avx2KernelsF64;
extern const SearchKernels Avx2KernelsBits;
// At the AVX-512 levels the int16 search has kernels of its own; float64
// and bit-mask packings run the AVX2 ones.
extern const SearchKernels Avx512Kernels16;
extern const SearchKernels Avx512VnniKernels16;
#endif

// The int16 Nearest of the AVX2 level: every lane's least distance and
// index compared in the registers.
void Nearest16Avx2(const PreparedTrainingSet *prepared, const SearchScratch *scratch, int size,
                   int32_t *nearest, int64_t *distance);
// The same over the lean preparation's bytes, widened as they are loaded.
void Nearest8Avx2(const PreparedTrainingSet *prepared, const SearchScratch *scratch, int size,
                  int32_t *nearest, int64_t *distance);
// The lane operations of nearest.h at the AVX2 level.
void LaneGainsAvx2(const PreparedTrainingSet *prepared, const LaneCodevectors *codevectors,
                   const LaneDistances *lanes, int from, int to, int64_t *gains);
int64_t LowerLanesAvx2(const PreparedTrainingSet *prepared, const LaneCodevectors *codevectors,
                       int index, LaneDistances *lanes, int from, int to, int32_t *lowered);

// ---- Pair distances ----
// The squared distances between the packed float64 codevectors, from
// their norms and dot products, exact in doubles (every term below 2^53),
// as floats not above them: scaled down by 2^-23 before rounding to the
// nearest float, which then cannot exceed the distance. Both levels give
// the same floats. They work element by element over a transposed copy in
// the scratch's PairWork, PairStride(size) doubles per element.
void PairDistancesF64(const PreparedTrainingSet *prepared, SearchScratch *scratch, int size);
#if TARVEN_X86_KERNELS
void PairDistancesF64Avx2(const PreparedTrainingSet *prepared, SearchScratch *scratch, int size);
#endif
// size rounded up to whole blocks of 32 codevectors.
constexpr int PairStride(int size) { return (size + 31) / 32 * 32; }

// ---- Group kernels ----
// Squared distances of one packed codevector to the BlockLanes packed
// vectors of a group, written to distances[0..7]. Int16 groups hold, per
// element pair e, lane k's two elements at [16e + 2k] and [16e + 2k + 1]; the
// vector holds 2 x pairs elements. Float64 groups hold element e of lane k at
// [8e + k]. norms[k] and norm are the squared norms of the lanes and of the
// vector, which the SIMD kernels use to work from dot products alone.
// Elements are non-negative offsets; exact while 2 x length x (largest
// element)^2 stays below 2^31 (int16) or 2^53 (float64).
void LaneDistances16(const int16_t *block, const int32_t *norms, const int16_t *vector,
                     int64_t norm, int pairs, int64_t *distances);
void LaneDistancesF64(const double *block, const double *norms, const double *vector, int64_t norm,
                      int length, int64_t *distances);
#if TARVEN_X86_KERNELS
void LaneDistances16Avx2(const int16_t *block, const int32_t *norms, const int16_t *vector,
                         int64_t norm, int pairs, int64_t *distances);
void LaneDistancesF64Avx2(const double *block, const double *norms, const double *vector,
                          int64_t norm, int length, int64_t *distances);
#endif
