#pragma once
// The fast search's tuning constants, each with what measured it. They
// change the speed only: every total and nearest codevector is the exact
// one whatever their values. Internal to the cb module, its tests and
// benchmarks; not installed. The figures were taken with bench/ (the
// `bench` preset) on this project's shared AMD EPYC machines.

#include <cstdint>

// ---- Preparation of the training set ----

// Training vectors put in groups come in bands of this many by their sums.
// With two to four groups sharing a walk, bands of 192 kept the walks of
// short vectors narrower (camera2x2.ts about 4 % faster at S = 256,
// tarven-speed) and left 4 x 4 blocks as they were.
constexpr int VectorsPerBand = 192;

// How many lanes ahead the filling of the groups asks for a lane's vector,
// which the lanes take in no order the memory foresees (tarven-kernels,
// BM_PrepareTrainingSet on the shipped sets).
constexpr int64_t PrefetchLanes = 16;

// The most bits of a key one pass of the radix sort of the training
// vectors by sum takes, and of the sort within a band: their keys and
// counters stay in the first-level cache, and the 12-bit sums of 4 x 4
// blocks of 8-bit elements fit one digit (BM_PrepareTrainingSet).
constexpr int RadixBits = 12;
constexpr int BandRadixBits = 8;

// The grouping (bands or cells) is chosen on at most PilotSetSize training
// vectors spread evenly over the set, with a codebook of at most PilotSize
// of them: building both groupings of 600,000 16-bit vectors in whole took
// a second and 90 MB.
constexpr int PilotSetSize = 32768;
constexpr int PilotSize = 256;
// In the pilot a pair distance between codevectors costs about this share
// of a group measurement (1 / PairCostShare), and cells are taken when they
// measure fewer than CellsWinPercent of what the bands measure, the pair
// distances counted in (16-bit clustered data, tarven-speed).
constexpr int64_t PairCostShare = 16;
constexpr int64_t CellsWinPercent = 75;

// ---- The walk ----

// Codevectors taken on each side before the group's worst distance, and
// with it the sum bound, is brought up to date (tarven-speed on the
// photograph blocks; other step sizes were slower).
constexpr int SearchStep = 16;
// The same with the pair-distance bound, where most candidates cost one
// comparison: longer rounds, fewer updates of the bounds (16-bit
// clustered data).
constexpr int PairSearchStep = 64;

// Codebooks of more vectors than this are searched without the pair
// distances: their table grows with the square of the codebook (4 MiB of
// floats at 1024).
constexpr int MaxPairCapacity = 1024;

// ---- The candidate bound from sums and shape lengths ----

// Whether the bound pays is sampled on one codebook in FilterSampling that
// a scratch packs (codebooks of one run are alike), on FilterSamples spans
// spread over the set, walked both ways.
constexpr int32_t FilterSampling = 256;
constexpr int FilterSamples = 8;
// Up to 32 elements it pays on long walks only, of FilterLongWalk
// measurements a span and more (as from whole-space codebooks), that it
// shortens to below FilterShortened percent: the bound's tests and rounds
// cost about what 40 % fewer measurements save on walks of 60 codevectors
// (4 x 4 photograph blocks, tarven-speed -W).
constexpr int64_t FilterLongWalk = 96;
constexpr int64_t FilterShortened = 62;
// Longer vectors: the tests and rounds cost about this many element
// pairs' worth of a measurement (8 x 8 photograph blocks: 43 % fewer
// measurements made the search 18 % faster, 16 % fewer 7 % faster).
constexpr int64_t FilterCostPairs = 4;

// ---- The kernel variants ----

// Evaluations a scratch times, alternating between the kernel variants,
// before it keeps the faster one; the default stays unless the other is
// faster by more than VariantMargin percent (timings on a busy machine
// scatter; the default is the one measured best on this project's Zen 1
// machine, where the wider span won 7 % for whole-space codebooks and lost
// 5 to 25 % for drawn ones).
constexpr int32_t VariantTrials = 16;
constexpr int64_t VariantMargin = 3;

// Groups the AVX2 int16 kernel takes at once for vectors of `pairs` element
// pairs: the default (measured best on this project's Zen 1 machine with
// tarven-speed), and one group more (variant 1) for processors whose
// multiply-adds are cheap beside the walk. Only 2 x 2 and 4 x 4 blocks, the
// common shapes, have the second variant compiled (each doubles a length's
// share of the build).
constexpr bool HasWiderSpan(int pairs) { return pairs == 2 || pairs == 8; }
constexpr int DefaultSpan(int pairs) {
  return pairs <= 2 ? 4 : pairs <= 4 ? 3 : pairs <= 8 ? 2 : 1;
}
constexpr int WiderSpan(int pairs) { return pairs <= 2 ? 6 : pairs <= 4 ? 4 : pairs <= 8 ? 3 : 2; }
// The same for the AVX-512 int16 kernel, whose spans are even (two groups
// share a register) and which holds every group of a span in registers.
// Not measured yet: the project has had no AVX-512 processor; these are the
// AVX2 spans rounded to even, and the run-time choice between the two
// variants picks the faster where the processor is at hand.
constexpr int Avx512DefaultSpan(int pairs) { return pairs <= 4 ? 4 : 2; }
constexpr int Avx512WiderSpan(int pairs) { return pairs <= 4 ? 6 : 4; }
