#pragma once
// Internal to the engine and the programs; not installed.
// The fast evaluation of one codebook split over the pool's threads: the
// same total and the same answer as on one thread, since every part's
// total is an integer.

#include <cstdint>

#include "cb.h"
#include "fastsearch.h"
#include "pool.h"

// PreparedErrorTotal split over the pool's threads: the same total and the
// same answer. Allocates its parts through allocatememory on the caller.
[[nodiscard]] bool ThreadedErrorTotal(WorkerPool *pool, const PreparedTrainingSet *prepared,
                                      SearchScratch *scratch, const Codebook *codebook,
                                      bool weighted, int64_t *total);
// PreparedMeanError with the search split over the pool's threads, ending the
// process where it would.
[[nodiscard]] double ThreadedMeanError(WorkerPool *pool, const PreparedTrainingSet *prepared,
                                       SearchScratch *scratch, const Codebook *codebook);
