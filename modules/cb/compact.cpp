// The compact form of a training set: the one reader of training-set and
// codebook records, the record form built from it, and distinct vectors
// found by hashing the packed elements.
#include "compact.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

#include "cballoc.h"
#include "cbmean.h"
#include "file.h"
#include "interfc.h"
#include "memctrl.h"
#include "textheader.h"

namespace {

constexpr int NameFieldSize = 80;  // bytes of a record name, its NUL included

// Bytes the smallest record of the layout takes: an empty name's NUL, the
// elements and the frequency (version 2), or the elements and the frequency.
int64_t SmallestRecordBytes(const Codebook *codebook, int version) {
  int64_t length = VectorLength(codebook);
  if (version >= 2) return 1 + length * codebook->BytesPerElement + 4;
  return length + 2;
}

// A regular file too short for CodebookSize records is refused before any
// vector is allocated, with the message its reading would end with; true
// once that is checked. Other streams (pipes, devices) are read as they
// come: false.
bool CheckRoomForRecords(std::FILE *file, const Codebook *codebook, int version) {
  struct stat status;
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  long position = std::ftell(file);
  if (position < 0) return false;
  int64_t remaining = static_cast<int64_t>(status.st_size) - position;
  if (remaining < 0) remaining = 0;
  if (codebook->CodebookSize > remaining / SmallestRecordBytes(codebook, version))
    PrematureEndOfFile();
  return true;
}

// The records' bytes, taken from the stream in large reads. The reader
// closes the file after the last record, so what a read takes beyond it is
// never missed.
struct Source {
  std::FILE *File;
  size_t At;
  size_t End;
  unsigned char Bytes[1 << 16];
};

// At least one more byte in the buffer, or the end of the file (fatal).
void Refill(Source *s) {
  s->At = 0;
  s->End = std::fread(s->Bytes, 1, sizeof s->Bytes, s->File);
  if (s->End == 0) PrematureEndOfFile();
}

uint32_t NextByte(Source *s) {
  if (s->At == s->End) Refill(s);
  return s->Bytes[s->At++];
}

// width bytes, most significant first; past four, the low 32 bits.
uint32_t BigEndian(Source *s, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | NextByte(s);
  return value;
}

// width bytes, least significant first; bytes past the fourth are skipped.
uint32_t LittleEndian(Source *s, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) {
    const uint32_t byte = NextByte(s);
    if (i < 4) value |= byte << (8 * i);
  }
  return value;
}

// The held width for a file's bytes per element.
int HeldWidth(int bytesPerElement) { return bytesPerElement <= 2 ? bytesPerElement : 4; }

void Store(CompactSet *set, int64_t e, uint32_t value) {
  if (set->Width == 1)
    static_cast<uint8_t *>(set->Elements)[e] = static_cast<uint8_t>(value);
  else if (set->Width == 2)
    static_cast<uint16_t *>(set->Elements)[e] = static_cast<uint16_t>(value);
  else
    static_cast<int32_t *>(set->Elements)[e] = static_cast<int32_t>(value);
}

// The elements of vector i. One byte per element in the buffer already is
// copied as it stands; every other layout goes byte by byte.
void ReadElements(Source *s, CompactSet *set, int i, int bytesPerElement, bool bigEndian) {
  const int64_t first = static_cast<int64_t>(i) * set->Length;
  if (bytesPerElement == 1 && s->End - s->At >= static_cast<size_t>(set->Length)) {
    std::memcpy(static_cast<uint8_t *>(set->Elements) + first, s->Bytes + s->At,
                static_cast<size_t>(set->Length));
    s->At += static_cast<size_t>(set->Length);
    return;
  }
  for (int k = 0; k < set->Length; ++k)
    Store(set, first + k,
          bigEndian ? BigEndian(s, bytesPerElement) : LittleEndian(s, bytesPerElement));
}

// Where the reading of a set stands: the vectors its blocks have room for
// (all of them for a regular file; a stream's grow by doubling as records
// come, so that the memory taken follows the bytes read, not the header's
// count) and the name bytes in use and allocated.
struct Reading {
  CompactSet *Set;
  int Capacity = 0;
  int64_t NamesUsed = 0;
  int64_t NameCapacity = 0;
};

// The bytes a stream's blocks start with, at least one vector's.
constexpr int64_t StreamStartBytes = 64 << 10;

// A block of count elements of the given width, counted; beyond 63 bits
// the request is refused as out of memory.
void *ElementBlock(int64_t count, int width) {
  return CB_ALLOCATE(unsigned char, count <= INT64_MAX / width ? count * width : -1);
}

// Moves the first used entries of block (entries of size bytes) into a new
// one of capacity entries.
template <class T>
T *Regrown(T *block, int64_t used, int64_t capacity) {
  T *grown = CB_ALLOCATE(T, capacity);
  if (used > 0) std::memcpy(grown, block, static_cast<size_t>(used) * sizeof(T));
  deallocate(block);
  return grown;
}

// The vectors a set of count vectors gets room for: its spare lanes too,
// where they add at most an eighth (a set of a few vectors of enormous
// length takes no more than the file holds).
int FullRoom(int count) {
  return count >= 8 * CompactSpareRoom && count <= INT32_MAX - CompactSpareRoom
             ? count + CompactSpareRoom
             : count;
}

// Room for vector i (i below Count).
void MakeRoom(Reading *r, int i) {
  CompactSet *set = r->Set;
  if (i < r->Capacity) return;
  const int full = FullRoom(set->Count);
  const int larger = r->Capacity > full / 2 ? full : 2 * r->Capacity;
  const int64_t row = int64_t{set->Length} * set->Width;
  auto *elements =
      static_cast<unsigned char *>(ElementBlock(int64_t{larger} * set->Length, set->Width));
  std::memcpy(elements, set->Elements, static_cast<size_t>(int64_t{i} * row));
  deallocate(set->Elements);
  set->Elements = elements;
  set->Freq = Regrown(set->Freq, i, larger);
  set->Room = larger;
  if (set->NameStart != nullptr) set->NameStart = Regrown(set->NameStart, i, int64_t{larger} + 1);
  r->Capacity = larger;
}

// Room for count more name bytes.
void GrowNames(Reading *r, int64_t count) {
  if (r->NamesUsed + count <= r->NameCapacity) return;
  int64_t grown = std::max<int64_t>(4096, 2 * r->NameCapacity);
  while (grown < r->NamesUsed + count) grown *= 2;
  r->Set->NameText = Regrown(r->Set->NameText, r->NamesUsed, grown);
  r->NameCapacity = grown;
}

// The name field of vector i: up to its NUL, at most 80 bytes. The offsets
// are made at the first name; the vectors before it have none.
void ReadName(Source *s, Reading *r, int i) {
  CompactSet *set = r->Set;
  char name[NameFieldSize + 1];
  int count = 0;
  for (;;) {
    if (count == NameFieldSize) {
      name[count] = '\0';
      Fatal("ERROR: Too long vector name:\n%*s\nMaximum is %d characters.\n", NameFieldSize, name,
            NameFieldSize);
    }
    const uint32_t c = NextByte(s);
    if (c == 0) break;
    name[count++] = static_cast<char>(c);
  }
  if (count > 0 && set->NameStart == nullptr) {
    set->NameStart = CB_ALLOCATE(int64_t, int64_t{r->Capacity} + 1);
    std::fill(set->NameStart, set->NameStart + r->Capacity + 1, 0);
  }
  if (set->NameStart == nullptr) return;
  set->NameStart[i] = r->NamesUsed;
  if (count > 0) {
    GrowNames(r, count + 1);
    std::memcpy(set->NameText + r->NamesUsed, name, static_cast<size_t>(count));
    set->NameText[r->NamesUsed + count] = '\0';
    r->NamesUsed += count + 1;
  }
}

// Adds a frequency to a running sum, refused when the sum leaves the 32 bits
// of TotalFreq.
void AddFrequency(int64_t *sum, int32_t freq) {
  *sum += freq;
  if (*sum > INT32_MAX || *sum < INT32_MIN)
    Fatal("ERROR: Total frequency does not fit in 32 bits.\n");
}

}  // namespace

void ReadCompactSet(const char *name, CompactSet *set) {
  CompactSet c;
  std::FILE *file = OpenFile(name, OpenForReading, 0);
  const int version = ReadCodebookFileHeader(file, &c.Header);
  const bool sized = CheckRoomForRecords(file, &c.Header, version);
  c.Count = c.Header.CodebookSize;
  c.Length = VectorLength(&c.Header);
  const int bytes = c.Header.BytesPerElement;
  c.Width = HeldWidth(bytes);
  Reading r{set};
  r.Capacity = FullRoom(c.Count);
  if (!sized) {
    const int64_t fit = std::max<int64_t>(1, StreamStartBytes / (int64_t{c.Length} * c.Width));
    r.Capacity = static_cast<int>(std::min<int64_t>(r.Capacity, fit));
  }
  c.Elements = ElementBlock(int64_t{r.Capacity} * c.Length, c.Width);
  c.Freq = CB_ALLOCATE(int32_t, r.Capacity);
  c.Room = r.Capacity;
  // Whatever ends the reading below leaves the blocks to the process's end.
  *set = c;
  auto *source = CB_ALLOCATE(Source, 1);
  source->File = file;
  source->At = 0;
  source->End = 0;
  const bool current = version >= 2;
  int64_t sum = 0;
  for (int i = 0; i < set->Count; ++i) {
    MakeRoom(&r, i);
    if (current) ReadName(source, &r, i);
    ReadElements(source, set, i, bytes, current);
    set->Freq[i] = static_cast<int32_t>(current ? BigEndian(source, 4) : LittleEndian(source, 2));
    AddFrequency(&sum, set->Freq[i]);
  }
  deallocate(source);
  if (set->NameStart != nullptr) set->NameStart[set->Count] = r.NamesUsed;
  if (current && sum != set->Header.TotalFreq) {
    PrintMessage("WARNING: TotalFreq header field = %d but ", set->Header.TotalFreq);
    PrintMessage("calculated totalfreq = %d.\n", static_cast<int>(sum));
  }
  set->Header.TotalFreq = static_cast<int32_t>(sum);
  CloseFile(file);
}

void FreeCompactSet(CompactSet *set) {
  deallocate(set->Elements);
  deallocate(set->Freq);
  deallocate(set->NameStart);
  deallocate(set->NameText);
  deallocate(set->Slot);
  *set = CompactSet{};
}

void CompactVector(const CompactSet *set, int i, VectorElement *vector) {
  if (set->Slot != nullptr) {
    for (int k = 0; k < set->Length; ++k) vector[k] = CompactElement(set, i, k);
    return;
  }
  const int64_t first = static_cast<int64_t>(i) * set->Length;
  const int n = set->Length;
  if (set->Width == 1) {
    const uint8_t *row = static_cast<const uint8_t *>(set->Elements) + first;
    for (int k = 0; k < n; ++k) vector[k] = row[k];
  } else if (set->Width == 2) {
    const uint16_t *row = static_cast<const uint16_t *>(set->Elements) + first;
    for (int k = 0; k < n; ++k) vector[k] = row[k];
  } else {
    std::memcpy(vector, static_cast<const int32_t *>(set->Elements) + first,
                static_cast<size_t>(n) * sizeof *vector);
  }
}

int32_t CompactMean(const CompactSet *set, int i) {
  int64_t sum = 0;
  for (int k = 0; k < set->Length; ++k) sum += CompactElement(set, i, k);
  return RoundedMean(sum, set->Length);
}

const char *CompactName(const CompactSet *set, int i) {
  if (set->NameStart == nullptr || set->NameStart[i] == set->NameStart[i + 1]) return nullptr;
  return set->NameText + set->NameStart[i];
}

void CompactToNode(const CompactSet *set, int i, BookNode *node) {
  CompactVector(set, i, node->Vector);
  node->Freq = CompactFreq(set, i);
  node->VectorMean = CompactMean(set, i);
  ChangeVectorName(node, CompactName(set, i));
}

void BuildRecords(const CompactSet *set, Codebook *records) {
  CreateNewCodebook(records, set->Count, &set->Header);
  CopyCodebookHeader(&set->Header, records);
  for (int i = 0; i < set->Count; ++i) CompactToNode(set, i, &records->Book[i]);
}

void MakeCompactSet(const Codebook *records, CompactSet *set) {
  CompactSet c;
  CopyCodebookHeader(records, &c.Header);
  c.Header.Book = nullptr;
  c.Header.AllocatedSize = 0;
  c.Count = records->CodebookSize;
  c.Length = VectorLength(records);
  VectorElement least = 0, greatest = 0;
  bool named = false;
  for (int i = 0; i < c.Count; ++i) {
    const BookNode &node = records->Book[i];
    for (int k = 0; k < c.Length; ++k) {
      least = std::min(least, node.Vector[k]);
      greatest = std::max(greatest, node.Vector[k]);
    }
    named = named || node.Name != nullptr;
  }
  c.Width = least < 0 || greatest > UINT16_MAX ? 4 : greatest > UINT8_MAX ? 2 : 1;
  c.Room = FullRoom(c.Count);
  c.Elements = CB_ALLOCATE(unsigned char, c.Room *c.Length *c.Width);
  c.Freq = CB_ALLOCATE(int32_t, c.Count);
  int64_t used = 0;
  if (named) {
    c.NameStart = CB_ALLOCATE(int64_t, int64_t{c.Count} + 1);
    for (int i = 0; i < c.Count; ++i) {
      const char *name = records->Book[i].Name;
      if (name != nullptr && name[0] != '\0') used += static_cast<int64_t>(std::strlen(name)) + 1;
    }
    c.NameText = CB_ALLOCATE(char, used);
    used = 0;
  }
  for (int i = 0; i < c.Count; ++i) {
    const BookNode &node = records->Book[i];
    for (int k = 0; k < c.Length; ++k)
      Store(&c, static_cast<int64_t>(i) * c.Length + k, static_cast<uint32_t>(node.Vector[k]));
    c.Freq[i] = node.Freq;
    if (!named) continue;
    c.NameStart[i] = used;
    if (node.Name != nullptr && node.Name[0] != '\0') {
      const size_t bytes = std::strlen(node.Name) + 1;
      std::memcpy(c.NameText + used, node.Name, bytes);
      used += static_cast<int64_t>(bytes);
    }
  }
  if (named) c.NameStart[c.Count] = used;
  *set = c;
}

// ---- Distinct vectors ----

namespace {

uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

// A hash of bytes bytes whose low bits are well mixed.
uint64_t HashBytes(const unsigned char *data, size_t bytes) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes;
  size_t at = 0;
  for (; at + 8 <= bytes; at += 8) {
    uint64_t word;
    std::memcpy(&word, data + at, 8);
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  if (at < bytes) std::memcpy(&tail, data + at, bytes - at);
  return Mix(h ^ tail);
}

// The numbering of NumberDistinctCompact over count vectors: hash(i) and
// same(i, j) for the vectors, taking part(i) those that take part. The
// vectors are dealt by the top bits of their hashes into buckets of a few
// thousand (a stable counting pass, in index order), and each bucket's
// vectors are looked up in a small open table that stays in the cache,
// each slot with the rest of its vector's hash, so that vectors are
// compared only when their hashes agree. Each vector gets the first of its
// equals as representative, and one pass in index order then numbers the
// representatives as they come. Two arrays of count entries at a time: the
// buckets' order is dealt into the numbers' array, and each vector's
// representative takes the place of its hash once it is looked up.
template <class Hash, class Same, class Part>
int NumberDistinct(int count, Hash hash, Same same, Part part, int32_t *identity) {
  int32_t *numbers = identity != nullptr ? identity : CB_ALLOCATE(int32_t, count);
  constexpr int BucketVectors = 2048;
  constexpr uint32_t Apart = UINT32_MAX;  // the representative of a vector that takes no part
  int bits = 0;
  while (bits < 16 && (int64_t{count} >> bits) > BucketVectors) ++bits;
  const int buckets = 1 << bits;
  uint32_t *hashes = CB_ALLOCATE(uint32_t, count);
  int32_t *order = numbers;
  int32_t *starts = CB_ALLOCATE(int32_t, buckets + 1);
  std::fill(starts, starts + buckets + 1, 0);
  const auto bucketOf = [bits](uint32_t h) { return bits == 0 ? 0u : h >> (32 - bits); };
  for (int i = 0; i < count; ++i) {
    hashes[i] = Apart;
    if (!part(i)) continue;
    hashes[i] = static_cast<uint32_t>(hash(i) >> 32);
    ++starts[bucketOf(hashes[i]) + 1];
  }
  for (int k = 0; k < buckets; ++k) starts[k + 1] += starts[k];
  int32_t *next = CB_ALLOCATE(int32_t, buckets);
  std::copy(starts, starts + buckets, next);
  for (int i = 0; i < count; ++i)
    if (part(i)) order[next[bucketOf(hashes[i])]++] = i;
  deallocate(next);
  // A table for the largest bucket, at most half full.
  int most = 0;
  for (int k = 0; k < buckets; ++k) most = std::max(most, starts[k + 1] - starts[k]);
  int64_t slots = 2;
  while (slots < 2 * int64_t{most}) slots *= 2;
  const uint32_t mask = static_cast<uint32_t>(slots - 1);
  struct Slot {
    uint32_t Key;   // the vector's hash
    int32_t Index;  // -1: empty
  };
  Slot *table = CB_ALLOCATE(Slot, slots);
  for (int k = 0; k < buckets; ++k) {
    const int first = starts[k], last = starts[k + 1];
    // Only as much of the table as the bucket needs, cleared for it.
    uint32_t used = 1;
    while (used < 2 * static_cast<uint32_t>(last - first)) used *= 2;
    const uint32_t usedMask = std::min(used - 1, mask);
    std::fill(table, table + usedMask + 1, Slot{0, -1});
    for (int at = first; at < last; ++at) {
      const int i = order[at];
      const uint32_t h = hashes[i];
      // The low bits pick the slot; the top ones picked the bucket.
      for (uint32_t slot = h & usedMask;; slot = (slot + 1) & usedMask) {
        const Slot entry = table[slot];
        if (entry.Index < 0) {
          table[slot] = {h, i};
          hashes[i] = static_cast<uint32_t>(i);
          break;
        }
        if (entry.Key == h && same(i, entry.Index)) {
          // The earlier: the bucket runs in index order.
          hashes[i] = static_cast<uint32_t>(entry.Index);
          break;
        }
      }
    }
  }
  deallocate(table);
  deallocate(starts);
  // Representatives are numbered in index order; each later equal takes
  // its representative's number.
  int distinct = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t representative = hashes[i];
    if (representative == Apart)
      numbers[i] = -1;
    else
      numbers[i] = representative == static_cast<uint32_t>(i)
                       ? distinct++
                       : numbers[static_cast<int32_t>(representative)];
  }
  deallocate(hashes);
  if (numbers != identity) deallocate(numbers);
  return distinct;
}

}  // namespace

int NumberDistinctCompact(const CompactSet *set, bool positiveOnly, int32_t *identity) {
  const auto *elements = static_cast<const unsigned char *>(set->Elements);
  const size_t rowBytes = static_cast<size_t>(set->Length) * static_cast<size_t>(set->Width);
  const auto row = [&](int i) { return elements + static_cast<size_t>(i) * rowBytes; };
  return NumberDistinct(
      set->Count, [&](int i) { return HashBytes(row(i), rowBytes); },
      [&](int i, int j) { return std::memcmp(row(i), row(j), rowBytes) == 0; },
      [&](int i) { return !positiveOnly || set->Freq[i] > 0; }, identity);
}

int NumberDistinctRecords(const Codebook *set, bool positiveOnly, int32_t *identity) {
  const int length = VectorLength(set);
  const BookNode *book = set->Book;
  return NumberDistinct(
      set->CodebookSize, [&](int i) { return HashVector(book[i].Vector, length); },
      [&](int i, int j) { return CompareVectors(book[i].Vector, book[j].Vector, length) == 0; },
      [&](int i) { return !positiveOnly || book[i].Freq > 0; }, identity);
}
