#pragma once
// Internal to the modules and the programs; not installed.
// A training set (or codebook) held compactly: one block of elements at the
// narrowest width that holds every value the file's layout can carry, one
// block of frequencies, and the names only when the file has any. The
// programs read their large sets this way and build the modules' records
// only where a module operation needs them; both forms come from one reader,
// so a file gives the same vectors, the same refusals and the same warnings
// either way.

#include <cstdint>

#include "cb.h"

struct CompactSet {
  // Every header field as the file gives it (TotalFreq: the sum of the
  // frequencies); Book stays null and AllocatedSize 0.
  Codebook Header;
  int32_t Count = 0;   // vectors, the header's CodebookSize
  int32_t Length = 0;  // elements per vector
  // Bytes per held element: 1 and 2 unsigned (files of 1 and 2 bytes per
  // element), 4 signed (3 and 4 bytes per element).
  int32_t Width = 0;
  void *Elements = nullptr;  // owned, Count x Length elements (Room vectors' worth)
  int32_t *Freq = nullptr;   // owned, Count frequencies
  // Vectors the element block has room for, at least Count; the reader and
  // MakeCompactSet leave room for the spare lanes of a last group (for
  // sets of 56 vectors and more).
  int64_t Room = 0;
  // Laned (by the search's lean preparation): the elements and frequencies
  // permuted in place into the search's lane order, the elements of each
  // group of eight lanes by pairs, one pair of every lane after the other;
  // Slot (owned, Count entries) gives the lane of each vector. Null while the
  // set is in file order. Every accessor below reads either form.
  int32_t *Slot = nullptr;
  // Owned, Count + 1 offsets into NameText, name i from NameStart[i] to
  // NameStart[i + 1] (its NUL included; an empty one is no name). Both null
  // when no vector has a name.
  int64_t *NameStart = nullptr;
  char *NameText = nullptr;
};

// Reads a version 0, 1 or 2 file into an empty record, with exactly the
// refusals, messages and warnings of ReadCodebook. Any fault of the file is
// fatal.
void ReadCompactSet(const char *name, CompactSet *set);
// Releases the blocks the record owns; the record is empty afterwards.
void FreeCompactSet(CompactSet *set);

// The lanes of one group of a laned set (the search's BlockLanes), and
// the vectors a read set's element block has room for past its Count.
constexpr int CompactLanes = 8;
constexpr int CompactSpareRoom = CompactLanes - 1;

// Where element k of vector i lies in the element block (counted in
// elements).
[[nodiscard]] inline int64_t CompactAt(const CompactSet *set, int i, int k) {
  if (set->Slot == nullptr) return static_cast<int64_t>(i) * set->Length + k;
  const int64_t lane = set->Slot[i];
  return lane / CompactLanes * CompactLanes * set->Length + k / 2 * (2 * CompactLanes) +
         lane % CompactLanes * 2 + k % 2;
}
// The frequency of vector i.
[[nodiscard]] inline int32_t CompactFreq(const CompactSet *set, int i) {
  return set->Slot == nullptr ? set->Freq[i] : set->Freq[set->Slot[i]];
}
// Element k of vector i.
[[nodiscard]] inline VectorElement CompactElement(const CompactSet *set, int i, int k) {
  const int64_t e = CompactAt(set, i, k);
  if (set->Width == 1) return static_cast<const uint8_t *>(set->Elements)[e];
  if (set->Width == 2) return static_cast<const uint16_t *>(set->Elements)[e];
  return static_cast<const int32_t *>(set->Elements)[e];
}
// The Length elements of vector i into vector.
void CompactVector(const CompactSet *set, int i, VectorElement *vector);
// The rounded element mean of vector i, as the records' VectorMean.
[[nodiscard]] int32_t CompactMean(const CompactSet *set, int i);
// The name of vector i, or null when it has none.
[[nodiscard]] const char *CompactName(const CompactSet *set, int i);
// Whether any vector has a name.
[[nodiscard]] inline bool CompactNamed(const CompactSet *set) { return set->NameStart != nullptr; }

// Vector i of set into node (its vector of Length elements): elements,
// frequency, mean and a copy of the name, as CopyNode copies a record's.
void CompactToNode(const CompactSet *set, int i, BookNode *node);
// The record form of the set into a record that owns no book yet: the header
// and every vector as ReadCodebook gives them.
void BuildRecords(const CompactSet *set, Codebook *records);

// The compact form of a record: its header and vectors, each element at the
// narrowest of the held widths that holds every element (1 or 2 bytes for
// elements in 0 .. 255 or 0 .. 65535, else 4). The record stays the
// caller's; release the set with FreeCompactSet.
void MakeCompactSet(const Codebook *records, CompactSet *set);

// ---- Distinct vectors (by hashing, in time linear in the elements) ----
// Numbers the distinct vectors of a set in file order: equal vectors get
// the same number, numbers counted from 0 in the order of first
// appearance. With positiveOnly only vectors of frequency above 0 take
// part; the others get -1. identity (Count entries) may be null when only
// the count is wanted. Returns the number of distinct vectors that took
// part.
int NumberDistinctCompact(const CompactSet *set, bool positiveOnly, int32_t *identity);
// The same over a record's vectors.
int NumberDistinctRecords(const Codebook *set, bool positiveOnly, int32_t *identity);
