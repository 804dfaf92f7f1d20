// Sets of different vectors: equal vectors merged through a hash table, in
// the order of their first appearance.
#include "vqtool.h"

#include <cstring>

#include "interfc.h"
#include "memctrl.h"

namespace {

// Must be a power of two: the table starts with twice as many slots, and probing masks the hash
// with SlotCount - 1.
constexpr int64_t FirstCapacity = 64;

const VectorElement *VectorAt(const VectorSet *set, int64_t index) {
  return set->Elements + index * set->Length;
}

// Linear probing from the slot given by the hash's low bits. With 128 slots the mask is 127, so
// hash 300 starts at slot 44, goes on to 45 if that is taken, and wraps from 127 to 0. The loop
// ends because MakeRoom keeps at least half the slots empty.
void PlaceInSlots(VectorSet *set, int32_t index) {
  int64_t mask = set->SlotCount - 1;
  int64_t slot = static_cast<int64_t>(set->Hash[index] & static_cast<uint64_t>(mask));
  while (set->Slots[slot] != -1) slot = (slot + 1) & mask;
  set->Slots[slot] = index;
}

// Room for one more vector, and a table kept at most half full.
void MakeRoom(VectorSet *set) {
  if (set->Count == INT32_MAX) Fatal("ERROR: More than %d different vectors.\n", INT32_MAX);
  if (set->Count == set->Capacity) {
    int64_t capacity = set->Capacity * 2;
    // Count is widened before the multiplication, as the number of elements can exceed 32 bits
    // while the number of vectors does not.
    set->Elements = GrowArray(set->Elements, static_cast<int64_t>(set->Count) * set->Length,
                              capacity * set->Length);
    set->Freq = GrowArray(set->Freq, set->Count, capacity);
    set->Hash = GrowArray(set->Hash, set->Count, capacity);
    set->Capacity = capacity;
  }
  // At 64 vectors and 128 slots, the next one needs 2 * 65 = 130, so the table doubles to 256.
  if (2 * (static_cast<int64_t>(set->Count) + 1) > set->SlotCount) {
    // The old table can go before the new one exists, since it is rebuilt from the stored hashes
    // without reading any vector.
    deallocate(set->Slots);
    set->SlotCount *= 2;
    set->Slots = ALLOCATE_ARRAY(int32_t, set->SlotCount);
    for (int64_t s = 0; s < set->SlotCount; ++s) set->Slots[s] = -1;
    for (int32_t i = 0; i < set->Count; ++i) PlaceInSlots(set, i);
  }
}

// vector must not point into the set's own Elements: MakeRoom may release that array before the
// copy is made.
int AppendWithHash(VectorSet *set, const VectorElement *vector, int64_t freq, uint64_t hash) {
  MakeRoom(set);
  int32_t index = set->Count++;
  std::memcpy(set->Elements + static_cast<int64_t>(index) * set->Length, vector,
              static_cast<size_t>(set->Length) * sizeof(VectorElement));
  set->Freq[index] = freq;
  set->Hash[index] = hash;
  // Comes after Hash[index] is stored, because PlaceInSlots reads the hash from there.
  PlaceInSlots(set, index);
  return index;
}

}  // namespace

void InitializeVectorSet(VectorSet *set, int length) {
  set->Length = length;
  set->Count = 0;
  set->Capacity = FirstCapacity;
  set->Elements = ALLOCATE_ARRAY(VectorElement, FirstCapacity * length);
  set->Freq = ALLOCATE_ARRAY(int64_t, FirstCapacity);
  set->Hash = ALLOCATE_ARRAY(uint64_t, FirstCapacity);
  set->SlotCount = 2 * FirstCapacity;
  set->Slots = ALLOCATE_ARRAY(int32_t, set->SlotCount);
  for (int64_t s = 0; s < set->SlotCount; ++s) set->Slots[s] = -1;
}

// The emptied record has no slots and Length 0, so it needs InitializeVectorSet before vectors are
// added again.
void FreeVectorSet(VectorSet *set) {
  deallocate(set->Elements);
  deallocate(set->Freq);
  deallocate(set->Hash);
  deallocate(set->Slots);
  *set = VectorSet{};
}

int AddToVectorSet(VectorSet *set, const VectorElement *vector, int64_t freq) {
  const size_t bytes = static_cast<size_t>(set->Length) * sizeof(VectorElement);
  uint64_t hash = HashVector(vector, set->Length);
  int64_t mask = set->SlotCount - 1;
  for (int64_t slot = static_cast<int64_t>(hash & static_cast<uint64_t>(mask));;
       slot = (slot + 1) & mask) {
    int32_t index = set->Slots[slot];
    // Vectors are never removed one by one, so an equal vector would have been met before the
    // first empty slot.
    if (index == -1) break;
    // The stored hash is compared first to spare most element comparisons; memcmp then decides, as
    // different vectors can share a hash.
    if (set->Hash[index] == hash && std::memcmp(VectorAt(set, index), vector, bytes) == 0) {
      set->Freq[index] += freq;
      return index;
    }
  }
  // The empty slot just found is not passed on, since MakeRoom may rebuild the table and move
  // everything.
  return AppendWithHash(set, vector, freq, hash);
}

// Equal vectors probe the same slots and are placed in index order, also on a rebuild, so a later
// AddToVectorSet adds to the one with the lowest index.
int AppendToVectorSet(VectorSet *set, const VectorElement *vector, int64_t freq) {
  return AppendWithHash(set, vector, freq, HashVector(vector, set->Length));
}

int64_t VectorSetTotalFreq(const VectorSet *set) {
  int64_t total = 0;
  for (int32_t i = 0; i < set->Count; ++i) total += set->Freq[i];
  return total;
}

void VectorSetToTrainingSet(const VectorSet *set, Codebook *trainingSet, int blockSizeX,
                            int blockSizeY, int bytesPerElement, int maxValue,
                            const char *generationMethod) {
  // Summed in 64 bits and checked before anything is created; when no frequency is negative, the
  // limit on the total also makes each narrowing cast below exact.
  int64_t total = VectorSetTotalFreq(set);
  if (total > INT32_MAX)
    Fatal("ERROR: The total frequency (%lld) does not fit in 32 bits.\n",
          static_cast<long long>(total));
  CreateNewTrainingSet(trainingSet, set->Count, blockSizeX, blockSizeY, bytesPerElement, 0,
                       maxValue, 0, generationMethod);
  for (int32_t i = 0; i < set->Count; ++i) {
    BookNode *node = &trainingSet->Book[i];
    CopyVector(VectorAt(set, i), node->Vector, set->Length);
    node->Freq = static_cast<int32_t>(set->Freq[i]);
  }
  trainingSet->TotalFreq = static_cast<int32_t>(total);
  // Runs last because the means depend on the vectors copied in the loop.
  CalculateVectorMeans(trainingSet);
}
