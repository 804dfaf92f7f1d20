#pragma once
// The shared engine of the programs: random codebooks (plain and prepared
// draws), the best of many random codebooks, the error of one codebook, and
// the run settings read from the environment. Settings come as arguments;
// nothing here prints beyond the modules' fatal errors, which end the
// process (status -1) through ExitProcess. Seed the generator (initrandom)
// before drawing.

#include <cstdint>

#include "cb.h"

// A training set held compactly (compact.h, internal to the modules).
struct CompactSet;

// ---- Run settings from the environment ----
// The seed for initrandom: the value of TARVEN_SEED (1 to LargestSeed) when
// it is set, else 0 (the clock and the process id). Any other value ends the
// process with an error.
constexpr int LargestSeed = 2147483647;
[[nodiscard]] int RunSeed();
// The worker threads for a run: TARVEN_THREADS (a whole number from 1 to
// MaxThreads) when set, else the CPUs the process may run on (at most
// MaxThreads). Any other value ends the process with an error.
constexpr int MaxThreads = 1024;
[[nodiscard]] int RunThreads();
// The value of environment variable name (its text) when it is a whole
// number from lowest to highest; otherwise ends the process with an error
// naming the variable.
long EnvironmentWholeNumber(const char *name, const char *text, long lowest, long highest);

// ---- Codebook sizes ----
// The sizes a random codebook may have, as the programs accept them.
constexpr int32_t SmallestCodebookSize = 1;
constexpr int32_t LargestCodebookSize = 30000;

// ---- Plain random codebooks ----
// Entries 0 to size-1 of codebook (at least size entries, shaped like the
// training set) filled with frequency-weighted draws of training vectors,
// repeats refused unless duplicates. One irand per draw, refused ones
// included. Ends the process as CountRefusedDraw does.
void FillFromTrainingSet(Codebook *codebook, const Codebook *trainingSet, int size,
                         bool duplicates);
// The same entries filled with vectors whose every element is drawn from
// 0..MaxValue of the codebook, frequency 1, repeats refused unless
// duplicates. Ends the process as CountRefusedDraw does.
void FillFromWholeSpace(Codebook *codebook, int size, bool duplicates);
// Copies into node the training vector drawn with probability proportional
// to its frequency (TotalFreq at least 1).
void GetRandomVector(BookNode *node, const Codebook *trainingSet);
// -1 for r <= 0, else the smallest j whose frequencies 0..j add up to r.
[[nodiscard]] int FreqToIndex(int r, const Codebook *trainingSet);
// Refused draws in a row for one entry before a run is given up: far beyond
// what any sensible set needs, but reached by sets where almost all of the
// frequency sits on vectors already drawn, whose draws would go on for hours.
constexpr int64_t MaxRefusedDraws = 10000000;
// Counts one refused draw for entry i; ends the run with a clear error once
// MaxRefusedDraws is passed.
void CountRefusedDraw(int64_t *refused, int i);
// The error CountRefusedDraw ends the process with for entry i.
[[noreturn]] void RefusedDrawsExhausted(int i);
// Ends the run with a clear error when codebooks of size entries cannot be
// drawn from trainingSet: a negative frequency, a total frequency below 1,
// a negative MaxValue from the whole space (wholeSpace: the training set's
// MaxValue and shape), or (duplicates refused) fewer different vectors than
// size.
void CheckDrawable(const Codebook *trainingSet, int size, bool duplicates, bool wholeSpace);

// ---- Prepared draws ----
// What the draws need to draw quickly from one training set: running sums
// of the frequencies with a coarse guide into them (a short search finds
// the entry that the linear walk finds), an identity per distinct training
// vector and a small table of the vectors drawn into the codebook so far.
// The draws take the same random numbers in the same order as
// FillFromTrainingSet and FillFromWholeSpace and fill the same codebooks;
// where that cannot be vouched for they call those generators.
struct PreparedDraw {
  const Codebook *TrainingSet = nullptr;  // read only; must not change while prepared
  // Drawn from the compact form (PrepareCompactDraw): the set, read only;
  // TrainingSet is then its header, and Records its record form, built only
  // when the plain generators are called.
  const CompactSet *Compact = nullptr;
  Codebook *Records = nullptr;
  int32_t Size = 0;         // S the tables are made for
  bool Duplicates = false;  // D: repeated codevectors allowed
  bool WholeSpace = false;  // W: codevectors from the whole space
  bool Searchable = false;  // frequencies usable for the guided search
  // Only where Searchable: per training vector the running sum of Freq up
  // to it, held at most TotalFreq (no draw asks beyond it), CodebookSize
  // entries.
  int32_t *Cumulative = nullptr;
  // Only where Searchable: Buckets + 1 entries. The r of bucket b =
  // (r - 1) x Buckets / TotalFreq (one bucket per DrawBucketEntries training
  // vectors) are answered by an entry from Guide of b to Guide of b + 1.
  int32_t *Guide = nullptr;
  int32_t Buckets = 0;
  // Distinct-vector number of each training vector; null when every vector
  // is distinct (its number is then its index).
  int32_t *Identity = nullptr;
  int32_t Identities = 0;
  uint32_t Stamp = 0;
  int32_t *Slots = nullptr;       // open-addressing table of codebook entries
  uint32_t *SlotStamp = nullptr;  // per slot: Stamp when filled for this codebook
  int32_t SlotMask = 0;           // slots - 1 (a power of two, at least 2 S)
  // Open-addressing table of the identities drawn from the set: Stamp x 2^32
  // + identity where filled for this codebook.
  uint64_t *Picked = nullptr;
  int32_t PickMask = 0;   // slots - 1 (a power of two, at least 8 S)
  bool Nameless = false;  // no training vector has a name
};
// Training vectors per guide bucket (on average).
constexpr int32_t DrawBucketEntries = 4;

// Prepares draws of codebooks of size vectors from trainingSet, repeats
// allowed when duplicates, from the whole vector space when wholeSpace.
// Allocates through allocatememory; release with FreePreparedDraw.
void PrepareDraw(const Codebook *trainingSet, int size, bool duplicates, bool wholeSpace,
                 PreparedDraw *draw);
// The same for a training set in the compact form.
void PrepareCompactDraw(const CompactSet *trainingSet, int size, bool duplicates, bool wholeSpace,
                        PreparedDraw *draw);
// CheckDrawable for the compact set a draw was prepared from, with its size
// and settings and the same messages; the check takes the draw's numbering
// of the distinct vectors instead of numbering them again.
void CheckCompactDrawable(const CompactSet *trainingSet, const PreparedDraw *draw);
// Releases the tables; the record is empty afterwards.
void FreePreparedDraw(PreparedDraw *draw);
// The training vector a draw takes for the random number r (1 to
// TotalFreq): FreqToIndex of r. Only where Searchable.
[[nodiscard]] int PreparedFreqToIndex(const PreparedDraw *draw, int r);
// The same codebook FillFromTrainingSet fills with the prepared size and
// duplicates, ending the process where it would.
void DrawRandomCodebook(PreparedDraw *draw, Codebook *codebook);
// The same codebook FillFromWholeSpace fills, ending the process where it
// would.
void DrawFullyRandomCodebook(PreparedDraw *draw, Codebook *codebook);
// The draw the preparation was made for: whole space or from the set.
void DrawCodebook(PreparedDraw *draw, Codebook *codebook);
// Whether TryDrawCodebook can draw into codebooks of S entries without ever
// handing the work to the plain generators.
[[nodiscard]] bool DrawsAlwaysPrepared(const PreparedDraw *draw);
// DrawCodebook that, where DrawCodebook would end the process because entry
// i was refused too often, returns false with *refusedEntry = i instead (the
// caller then calls RefusedDrawsExhausted). Only where DrawsAlwaysPrepared.
[[nodiscard]] bool TryDrawCodebook(PreparedDraw *draw, Codebook *codebook, int *refusedEntry);
// Whether draws can be split in two: the training-set entries picked in
// order on one thread, the codebook filled from them on another (draws
// from a training set without names, whose copies allocate nothing).
[[nodiscard]] bool DrawsSplit(const PreparedDraw *draw);
// The first half: the S entries TryDrawCodebook would copy, in order, with
// its outcome. Only where DrawsSplit.
[[nodiscard]] bool TryPickCodebook(PreparedDraw *draw, int32_t *picks, int *refusedEntry);
// The second half: the codebook (of at least S entries) filled from the
// picks. Reads the draw only and allocates nothing.
void FillPickedCodebook(const PreparedDraw *draw, const int32_t *picks, Codebook *codebook);
// One codebook as tarven -C draws it from the generator as the caller seeded
// it: CheckDrawable, then codebook (an empty record, released with
// FreeCodebook) made with size entries and filled by the prepared draw.
void DrawOneCodebook(const Codebook *trainingSet, int size, bool duplicates, bool wholeSpace,
                     Codebook *codebook);

// ---- The error of one codebook ----
// Exactly AverageErrorCBFastMeanError(trainingSet, codebook, nullptr,
// MeanError), through the fast evaluation prepared for this one codebook;
// ends the process where that does. The search is split over threads
// workers (1: none); the number is the same.
[[nodiscard]] double CodebookMeanError(const Codebook *trainingSet, const Codebook *codebook,
                                       int threads = 1);
// The same for a training set in the compact form, laned for the search
// where it suits (PrepareLeanCompactSet); its accessors still give it in
// file order.
[[nodiscard]] double CompactCodebookMeanError(CompactSet *trainingSet, const Codebook *codebook,
                                              int threads = 1);

// ---- The best of many random codebooks ----
struct BestCodebookSettings {
  int32_t Size = 256;       // S, SmallestCodebookSize..LargestCodebookSize
  int32_t Count = 1;        // N codebooks to draw, at least 1 for DrawBestCodebook
  bool Duplicates = false;  // repeated codevectors allowed
  bool WholeSpace = false;  // codevectors from the whole vector space
  int32_t Threads = 1;      // threads that measure the codebooks (1: the caller's alone;
                            // 0: RunThreads, read when the draws start)
};

struct BestCodebookResult {
  double Error = 0.0;    // the kept codebook's average error
  int32_t Number = 0;    // which draw it was, 1 to Count (the first of equal ones)
  int32_t Measured = 0;  // codebooks measured: Count unless the watch stopped the draws
};

// What a caller sees of the draws while they run; every field may be left
// empty.
struct DrawWatch {
  double *Errors = nullptr;  // the error of every codebook measured, in order (Count places)
  // Asked after every codebook, on the caller's thread: true ends the draws
  // there (the codebooks still in flight are dropped).
  bool (*Stop)(void *context) = nullptr;
  void *Context = nullptr;
};

// Draws Count codebooks exactly as tarven's loop draws them, from the
// generator as the caller seeded it (initrandom), and makes best, an empty
// record, the one with the lowest error among those measured. Release best
// with FreeCodebook. Ends the run (CheckDrawable) when the set cannot give
// such codebooks, or where the loop's draw or evaluation would.
void DrawBestCodebook(const Codebook *trainingSet, const BestCodebookSettings *settings,
                      Codebook *best, BestCodebookResult *result, const DrawWatch *watch = nullptr);
// The same for a training set in the compact form: the same codebook, error
// and number. The set is laned for the search as CompactCodebookMeanError
// lanes it.
void DrawBestCompactCodebook(CompactSet *trainingSet, const BestCodebookSettings *settings,
                             Codebook *best, BestCodebookResult *result,
                             const DrawWatch *watch = nullptr);
// The same draws without keeping a codebook, for their errors (watch):
// returns the codebooks measured (Count unless the watch stopped the draws;
// 0 for a Count of 0, after the check).
int32_t MeasureRandomCodebooks(const Codebook *trainingSet, const BestCodebookSettings *settings,
                               const DrawWatch *watch);
