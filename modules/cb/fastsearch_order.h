#pragma once
// Internal to the cb module and its tests, and not installed.
// The orders of the fast search: codevectors by sum, training vectors in
// bands of their sums or in cells of nearby vectors. Ties go by index
// everywhere, so every order is the same on every platform.

#include <cstdint>

#include "cb.h"

// Sorts count indices by ascending key, ties by index.
void SortByKey(int32_t *order, int count, const int64_t *key);

// The order of count training vectors in the groups: by sum, in bands of
// VectorsPerBand, and within a band by key, so that the vectors of a group
// lie about equally far from their nearest codevectors and none makes the
// search of the others wide. Allocates its work through allocatememory
// and releases it.
void OrderInBands(int count, const int64_t *sums, const int64_t *key, int32_t *order);
// The same from narrower sums and keys (the lean preparation's, in less
// memory).
void OrderInBands(int count, const uint16_t *sums, const int32_t *key, int32_t *order);

// The order of count training vectors (n elements each, one after the
// other in elements) in cells of BlockLanes nearby vectors, one group
// each: split at the median of the element of the greatest variance into
// halves of whole groups, until a part holds one group. The cells come in
// the order of the splits (each near the one before), the vectors of a
// cell by index.
void OrderInCells(const VectorElement *elements, int count, int n, int32_t *order);
