#pragma once
// The generalised Lloyd algorithm on the model, one iteration at a time, and
// the nearest codevector of every training vector through the fast search.
// Settings come as arguments; nothing here prints beyond the modules' fatal
// errors, which end the process (status -1) through ExitProcess.

#include <cstdint>

#include "cb.h"

// A training set held compactly (compact.h, internal to the modules).
struct CompactSet;

struct PreparedTrainingSet;
struct SearchScratch;

// ---- Steps of the generalised Lloyd algorithm ----
// What one partitioning step found.
struct LloydStep {
  int64_t Total = 0;   // frequency-weighted sum of squared distances
  double Error = 0.0;  // Total per vector element of the training set
};

// True when every frequency is 0 or more and their sum from 1 to INT32_MAX:
// the set a centroid codebook can be formed for.
[[nodiscard]] bool FrequenciesAllowLloyd(const Codebook *trainingSet);
[[nodiscard]] bool CompactFrequenciesAllowLloyd(const CompactSet *trainingSet);

// Puts every training vector into the partition of its nearest codevector
// (the partitioning is made afresh, in time linear in the set).
// nearest and distance hold, per training vector, the index and the squared
// distance of its nearest codevector (the lowest index among equally near
// ones), so that the partitioning is the one that
// GenerateOptimalPartitioningMeanError makes from a fresh partitioning.
// Ends the run when the total leaves 64 bits.
[[nodiscard]] LloydStep PartitionByNearest(const Codebook *trainingSet, const int32_t *nearest,
                                           const int64_t *distance, Partitioning *partitioning);

// Replaces every codevector by the centroid of its partition
// (GenerateOptimalCodebook), then fills the empty partitions as the modules
// do (FillEmptyPartitions), which moves their new members in partitioning.
// Frequencies must allow it (FrequenciesAllowLloyd).
void CentroidCodebook(const Codebook *trainingSet, Codebook *codebook, Partitioning *partitioning);

// ---- Nearest codevectors ----
// The fast search prepared once for a training set, for codebooks of up to
// the capacity it was made for (refine measures one set against many).
struct NearestSearch {
  const Codebook *TrainingSet = nullptr;  // read only; must not change while prepared
  // Prepared from the compact form: the set (TrainingSet is its header).
  const CompactSet *Compact = nullptr;
  PreparedTrainingSet *Set = nullptr;  // (owned) the fast search's tables
  SearchScratch *Scratch = nullptr;    // (owned) what one search writes
};

// Prepares the search of codebooks of up to capacity vectors. Allocates
// through allocatememory; release with FreeNearestSearch, which leaves the
// record empty.
void PrepareNearestSearch(const Codebook *trainingSet, int capacity, NearestSearch *search);
// The same for a training set in the compact form; where the fast search
// declines, FindNearestCodevectors builds its records for the call.
void PrepareCompactNearestSearch(const CompactSet *trainingSet, int capacity,
                                 NearestSearch *search);
// The same with the least memory: where the set suits the search's lean
// form (PrepareLeanCompactSet), it is laned in place and searched there,
// with no second copy; its accessors still give every vector in file
// order, and every search gives what PrepareCompactNearestSearch's gives.
// Release the search before the set.
void PrepareLeanNearestSearch(CompactSet *trainingSet, int capacity, NearestSearch *search);
void FreeNearestSearch(NearestSearch *search);
// For every training vector i: nearest[i], the index of its nearest
// codevector (the lowest index among equally near ones, as FindNearestVector
// from codevector 0 finds it), and distance[i], the exact squared distance.
// The fast search where it can vouch for the result, the plain one
// otherwise (always for a search of TrainingSet alone, not prepared).
// False when a distance does not fit in 64 bits.
[[nodiscard]] bool FindNearestCodevectors(NearestSearch *search, const Codebook *codebook,
                                          int32_t *nearest, int64_t *distance);
// FindNearestCodevectors for one codebook, the search prepared for it alone
// and released after.
[[nodiscard]] bool NearestCodevectors(const Codebook *trainingSet, const Codebook *codebook,
                                      int32_t *nearest, int64_t *distance);
// The same for a training set in the compact form.
[[nodiscard]] bool CompactNearestCodevectors(const CompactSet *trainingSet,
                                             const Codebook *codebook, int32_t *nearest,
                                             int64_t *distance);
// The same for count training vectors given as rows of blockX x blockY
// elements one after another: no record per vector is made unless the plain
// search has to run. codebook is shaped like the rows.
[[nodiscard]] bool NearestCodevectorsOfRows(const VectorElement *vectors, int32_t count,
                                            int32_t blockX, int32_t blockY,
                                            const Codebook *codebook, int32_t *nearest,
                                            int64_t *distance);

// ---- The generalised Lloyd algorithm, one iteration at a time ----
// Iterations in a row without a lower total after which a run stops, even
// though vectors still move (equally near codevectors trading vectors).
constexpr int StaleLloydIterations = 16;

struct LloydRun {
  const Codebook *TrainingSet = nullptr;  // read only during the run
  // A run on the compact form (StartCompactLloyd, StartLeanCompactLloyd):
  // the set, read only once it is prepared; TrainingSet is then its header.
  const CompactSet *Compact = nullptr;
  NearestSearch Search;
  int32_t *Nearest = nullptr;   // this step's nearest codevectors (owned)
  int32_t *Earlier = nullptr;   // the previous step's (owned)
  int64_t *Distance = nullptr;  // (owned)
  Partitioning Partitions;      // the partitioning of the current codebook
  Codebook Previous;            // the codebook before the last centroid step
  LloydStep Step;               // what the current partitioning gives
  int Stale = 0;
};

// Partitions the training set by codebook's nearest codevectors; the
// frequencies must allow centroids (FrequenciesAllowLloyd). Release with
// FreeLloyd. StartLloyd and LloydIteration end the process when a distance
// or the total leaves 64 bits.
void StartLloyd(const Codebook *trainingSet, const Codebook *codebook, LloydRun *run);
// The same on a training set in the compact form: every iteration gives the
// codebook, error and outcome the run on its records gives.
void StartCompactLloyd(const CompactSet *trainingSet, const Codebook *codebook, LloydRun *run);
// The same with the search's lean form where the set suits it
// (PrepareLeanNearestSearch): the set may be laned in place, and reads in
// file order still; every iteration gives what StartCompactLloyd's gives.
void StartLeanCompactLloyd(CompactSet *trainingSet, const Codebook *codebook, LloydRun *run);
// One iteration: codebook becomes the centroids of the current partitioning
// (CentroidCodebook), then every training vector goes to its nearest
// codevector; when that raised the error, the codebook before it is put back.
// *error is the iteration's error. False when the run is over: no vector
// moved, the error rose, or it has not fallen for StaleLloydIterations.
[[nodiscard]] bool LloydIteration(LloydRun *run, Codebook *codebook, double *error);
// Releases everything the run owns; codebook stays the caller's.
void FreeLloyd(LloydRun *run);

// ---- The generalised Lloyd algorithm, run to its end ----
// What a caller sees of a run while it goes on; every field may be left
// empty.
struct LloydWatch {
  // Called after every iteration with its number (from 1) and its error.
  void (*Iteration)(void *context, int32_t iteration, double error) = nullptr;
  // Asked after every iteration that the run would go on from: true ends
  // the run there.
  bool (*Stop)(void *context) = nullptr;
  void *Context = nullptr;
};

struct LloydResult {
  int32_t Iterations = 0;  // iterations run
  double Error = 0.0;      // the error of the last one
};

// Iterates from codebook (StartLloyd, LloydIteration) until the run is
// over, limit iterations are done (0: no limit) or the watch stops it; the
// codebook ends as the last one whose error did not rise. The frequencies
// must allow centroids (FrequenciesAllowLloyd). Ends the process where
// StartLloyd and LloydIteration do.
LloydResult RefineCodebook(const Codebook *trainingSet, Codebook *codebook, int32_t limit,
                           const LloydWatch *watch = nullptr);
// The same on a training set in the compact form, run from
// StartLeanCompactLloyd: the set may be left laned (its accessors still
// give it in file order); the codebook, errors and outcome are those of
// the run on its records.
LloydResult RefineCompactCodebook(CompactSet *trainingSet, Codebook *codebook, int32_t limit,
                                  const LloydWatch *watch = nullptr);
