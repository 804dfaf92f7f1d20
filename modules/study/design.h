#pragma once
// Internal to the engine and the programs; not installed.
// Designing a codebook: the generalised Lloyd iteration at about the cost of
// one evaluation, k-means++ starts and random swap. Settings come as
// arguments; nothing here prints beyond the modules' fatal errors, which end
// the process. Every result is the same for any number of threads: the
// draws come from the one generator on the caller, and every total is an
// integer.

#include <cstdint>

#include "cb.h"
#include "fastsearch.h"
#include "lloyd.h"
#include "pool.h"

// ---- The generalised Lloyd algorithm, one iteration at about the cost of
// one evaluation ----
// The same iterations as LloydRun, codebook for codebook and error for
// error: the nearest codevectors through the prepared search, split into
// parts of the training set searched side by side; the sums of the
// partitions updated by the vectors that moved only; the centroids formed
// only for the partitions that changed since their codevector was set.
struct FastLloydRun {
  const Codebook *TrainingSet = nullptr;  // read only during the run
  int32_t Parts = 1;                      // parts of the training set searched apart
  int32_t *PartStart = nullptr;           // Parts + 1 training-set indices (owned)
  Codebook *PartShape = nullptr;          // Parts header records, no book (owned)
  VectorElement *PartRows = nullptr;      // the training vectors in one block (owned)
  int32_t *PartFreq = nullptr;            // their frequencies (owned)
  PreparedTrainingSet *Sets = nullptr;    // Parts prepared searches (owned)
  SearchScratch *Scratches = nullptr;     // Parts (owned)
  int64_t FreqSum = 0;                    // the frequencies added up
  VectorElement Lowest = 0, Highest = 0;  // the training set's element range
  WorkerPool Pool;
  int32_t *Nearest = nullptr;   // this step's nearest codevectors (owned)
  int32_t *Earlier = nullptr;   // the previous step's (owned)
  int64_t *Distance = nullptr;  // (owned)
  // The partitioning of the current codebook. Map, CC and Count always
  // hold; the member lists (First, Next) only while ListsCurrent.
  Partitioning Partitions;
  bool ListsCurrent = false;
  uint8_t *Changed = nullptr;  // per codevector: not the centroid of its partition (owned)
  Codebook Previous;           // the codebook before the last centroid step
  LloydStep Step;              // what the current partitioning gives
  int Stale = 0;
};

// Partitions the training set by codebook's nearest codevectors on threads
// threads (1: none); the frequencies must allow centroids
// (FrequenciesAllowLloyd). Release with FreeFastLloyd. The run ends the
// process where LloydRun does.
void StartFastLloyd(const Codebook *trainingSet, const Codebook *codebook, int threads,
                    FastLloydRun *run);
// Exactly LloydIteration: the same codebook, error and answer.
[[nodiscard]] bool FastLloydIteration(FastLloydRun *run, Codebook *codebook, double *error);
// The iteration's two steps without its checks: codebook becomes the
// centroids of the current partitioning (CentroidCodebook), then every
// training vector goes to its nearest codevector. The new total is in
// run->Step.
void FastLloydStep(FastLloydRun *run, Codebook *codebook);
// Makes the partitioning's member lists hold (in training-set order), for
// the modules' operations that walk them.
void CurrentPartitionLists(FastLloydRun *run);
// Says that codevectors or partitions changed outside the run (all of them).
void MarkAllChanged(FastLloydRun *run);
// Releases everything the run owns; codebook stays the caller's.
void FreeFastLloyd(FastLloydRun *run);
// RefineCodebook through the fast iterations on threads threads: the same
// codebook, lines and result.
LloydResult FastRefineCodebook(const Codebook *trainingSet, Codebook *codebook, int32_t limit,
                               int threads, const LloydWatch *watch = nullptr);

// ---- k-means++ ----
struct KMeansPlusPlusSettings {
  int32_t Size = 256;   // codevectors, at least 1
  bool Greedy = true;   // 2 + floor(ln Size) candidates a step; false: one
  int32_t Threads = 1;  // workers that measure the candidates (1: none)
};

// Makes codebook, an empty record, a k-means++ start of settings->Size
// different training vectors, drawn from the generator as the caller seeded
// it: the first by frequency, each next with probability proportional to
// frequency times the squared distance to the nearest codevector so far
// (exact integers); of the candidates of a step the one that lowers the
// total most (the first of equal ones) is kept. Returns the codebook's
// average error. Ends the run when the set holds fewer different vectors of
// frequency above 0, or a total leaves 64 bits.
double KMeansPlusPlus(const Codebook *trainingSet, const KMeansPlusPlusSettings *settings,
                      Codebook *codebook);

// ---- Random swap ----
// A trial replaces a codevector drawn uniformly by a training vector drawn
// by frequency, repartitions the vectors the change can move
// (RepartitionDueToNewVectorGeneral, then LocalRepartitioningGeneral on the
// replaced one), makes two Lloyd steps and keeps the result when the total
// fell; otherwise the solution before the trial comes back.
// Where every distance and total fits in 64 bits from the elements' span
// alone, the repartitioning goes through places: the training vectors in
// blocks of SwapLanes, in bands of their sums and by shape within a band,
// each with its nearest codevector and distance in the saved solution; the
// new codevector is measured only against the blocks its sum and shape do
// not rule out. Only the partitions that changed get new centroids, and a
// failed trial copies back the partitioning, not the places.
struct SwapRun {
  FastLloydRun Lloyd;      // the current solution
  Codebook Current;        // its codebook
  Codebook Best;           // the best codebook so far (the current one after each trial)
  int64_t BestTotal = 0;   // its frequency-weighted squared error
  double BestError = 0.0;  // per vector element
  int64_t Trials = 0;      // trials made
  int64_t LastGain = 0;    // the trial that last lowered the error (0: none)
  // The saved solution a failed trial goes back to.
  int32_t *SavedMap = nullptr;
  int32_t *SavedCount = nullptr;
  int64_t *SavedSums = nullptr;  // PartitionCount x Dimension
  int32_t *SavedFreq = nullptr;
  uint8_t *SavedChanged = nullptr;
  int64_t *CumulativeFreq = nullptr;  // training-set frequencies added up, for the draws
  int64_t *CodeSums = nullptr;        // each codevector's element sum, during a trial
  // The places (Local): Blocks x SwapLanes; a spare place of the last
  // block has index -1 and distance -1, which nothing lowers.
  bool Local = false;
  bool Narrow = false;  // every distance below 2^31
  int32_t Blocks = 0;
  int32_t *Order = nullptr;       // each place's training-set index
  VectorElement *Rows = nullptr;  // Blocks x Dimension x SwapLanes
  int64_t *Sums = nullptr;        // each place's element sum
  // A place's shape: sqrt(n |x|^2 - s^2), n times the length of its offset
  // from its own mean, so that n times a distance is at least
  // (s - s')^2 + (shape - shape')^2. The places lie in bands of BandBlocks
  // blocks by sum, in order of shape within a band.
  double *Shape = nullptr;
  int64_t *BlockLow = nullptr;  // least and greatest sum in each block
  int64_t *BlockHigh = nullptr;
  double *ShapeLow = nullptr;  // and shape
  double *ShapeHigh = nullptr;
  int64_t *Worst = nullptr;  // at least every distance of the block's places
  int32_t Bands = 0;
  int64_t *BandLow = nullptr;  // the same for each band
  int64_t *BandHigh = nullptr;
  double *BandShapeLow = nullptr;
  double *BandShapeHigh = nullptr;
  int64_t *BandWorst = nullptr;
  double ShapeSlack = 0.0;      // what rounding can take from a bound
  double *CodeShape = nullptr;  // each codevector's shape, during a trial
  // Each place's nearest codevector in the saved solution, the least index
  // of equals, and its distance.
  int32_t *Near = nullptr;
  int64_t *Distance = nullptr;
  // Without places: each vector's distance to its codevector in the saved
  // solution.
  int64_t *BestDistance = nullptr;
};

// Starts from codebook (the training set's shape, at least 2 vectors; the
// frequencies must allow centroids) on threads threads. Release with
// FreeSwap.
void StartSwap(const Codebook *trainingSet, const Codebook *codebook, int threads, SwapRun *run);
// One trial with the generator as it stands; true when it lowered the
// error (run->Best is then the new codebook).
[[nodiscard]] bool SwapTrial(SwapRun *run);
void FreeSwap(SwapRun *run);
// The trials vqtool swap makes when not told.
constexpr int64_t DefaultSwapTrials = 1200;
