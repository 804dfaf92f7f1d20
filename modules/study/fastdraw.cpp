// Random codebooks drawn from prepared tables: the same random numbers, in
// the same order, give the same codebooks as the plain generators, without
// walking the training set for every draw or comparing every new entry with
// all earlier ones.
#include "study.h"

#include <algorithm>
#include <cstdint>

#include "compact.h"
#include "memctrl.h"
#include "random.h"

namespace {

// Starts a new codebook: every stamp of an earlier one becomes stale. When
// the counter wraps, the stamps are cleared once.
void NextStamp(PreparedDraw *draw) {
  if (draw->Stamp == UINT32_MAX) {
    std::fill(draw->SlotStamp, draw->SlotStamp + draw->SlotMask + 1, 0u);
    std::fill(draw->Picked, draw->Picked + draw->PickMask + 1, uint64_t{0});
    draw->Stamp = 0;
  }
  ++draw->Stamp;
}

// The guide over the running sums: bucket b of buckets holds the r whose
// (r - 1) x buckets / TotalFreq is b, so its least r is
// ceil(b x TotalFreq / buckets) + 1, and the first entry reaching that r is
// where every search in the bucket starts. Entry buckets closes the last one.
void FillGuide(PreparedDraw *d, int count, int64_t total) {
  const int64_t buckets = d->Buckets;
  int64_t j = 0;
  for (int64_t b = 0; b < buckets; ++b) {
    const int64_t least = (b * total + buckets - 1) / buckets + 1;
    while (j < count - 1 && d->Cumulative[j] < least) ++j;
    d->Guide[b] = static_cast<int32_t>(j);
  }
  d->Guide[buckets] = count - 1;
}

// (r - 1) x buckets / total for 1 <= r <= total < 2^31, through scale =
// buckets / total: the rounded product lies within 2^-21 of the quotient
// (below 2^31), so its floor is off by at most one, which the remainder
// shows. Saves a division per draw.
int64_t BucketOf(int64_t r, int64_t buckets, int64_t total, double scale) {
  const int64_t scaled = (r - 1) * buckets;
  auto bucket = static_cast<int64_t>(static_cast<double>(r - 1) * scale);
  const int64_t remainder = scaled - bucket * total;
  if (remainder < 0)
    --bucket;
  else if (remainder >= total)
    ++bucket;
  return bucket;
}

// The running sums a search counts at once at the end (the table holds
// this many - 1 more after the last, each TotalFreq).
constexpr int SearchLanes = 8;

// The first entry of first .. last whose running sum reaches r, last known
// to reach it: the entry a binary search over all of them finds. Halved
// until SearchLanes sums hold the range, then the sums below r among those
// counted (they are the ones before the answer, the sums never falling).
int SearchRange(const int32_t *cumulative, int first, int last, int32_t r) {
  while (last - first >= SearchLanes) {
    const int middle = first + (last - first) / 2;
    if (cumulative[middle] < r)
      first = middle + 1;
    else
      last = middle;
  }
  int below = 0;
  for (int k = 0; k < SearchLanes; ++k) below += cumulative[first + k] < r ? 1 : 0;
  return first + below;
}

// The codebook has room for the prepared S.
bool SizeFits(const PreparedDraw *draw, const Codebook *codebook) {
  return draw->Size <= codebook->AllocatedSize;
}

}  // namespace

namespace {

// The tables of a draw from shape's vectors, freq(i) their frequencies,
// distinct(identity) their numbering and named whether any has a name.
template <class Freq, class Distinct>
PreparedDraw PrepareDrawOf(const Codebook *shape, int size, bool duplicates, bool wholeSpace,
                           Freq freq, Distinct distinct, bool named) {
  PreparedDraw d;
  d.TrainingSet = shape;
  d.Size = size;
  d.Duplicates = duplicates;
  d.WholeSpace = wholeSpace;
  const int count = shape->CodebookSize;
  const int32_t total = shape->TotalFreq;
  // The search finds what the walk finds when the running sums never fall
  // and every r = 1 .. TotalFreq is reached by them. Held at TotalFreq, a
  // sum answers every r as the whole one does and fits 32 bits.
  int64_t sum = 0;
  bool monotone = true;
  for (int i = 0; i < count; ++i) {
    if (freq(i) < 0) monotone = false;
    sum += freq(i);
  }
  d.Searchable = monotone && total >= 1 && total <= sum;
  if (d.Searchable) {
    d.Cumulative = ALLOCATE_ARRAY(int32_t, int64_t{count} + SearchLanes - 1);
    sum = 0;
    for (int i = 0; i < count; ++i) {
      sum += freq(i);
      d.Cumulative[i] = static_cast<int32_t>(std::min<int64_t>(sum, total));
    }
    std::fill(d.Cumulative + count, d.Cumulative + count + SearchLanes - 1, total);
    d.Buckets = std::max(1, count / DrawBucketEntries);
    d.Guide = ALLOCATE_ARRAY(int32_t, int64_t{d.Buckets} + 1);
    FillGuide(&d, count, total);
  }
  // Only draws that refuse repeats of training vectors look identities up.
  d.Identities = count;
  if (!duplicates && !wholeSpace) {
    d.Identity = ALLOCATE_ARRAY(int32_t, count);
    d.Identities = distinct(d.Identity);
  }
  if (d.Identities == count) {
    deallocate(d.Identity);
    d.Identity = nullptr;
  }
  int slots = 2;
  while (slots < 2 * std::max(d.Size, 1)) slots *= 2;
  d.SlotMask = slots - 1;
  d.Slots = ALLOCATE_ARRAY(int32_t, slots);
  d.SlotStamp = ALLOCATE_ARRAY(uint32_t, slots);
  std::fill(d.SlotStamp, d.SlotStamp + slots, 0u);
  int picked = 8;
  while (picked < 8 * std::max(d.Size, 1)) picked *= 2;
  d.PickMask = picked - 1;
  d.Picked = ALLOCATE_ARRAY(uint64_t, picked);
  std::fill(d.Picked, d.Picked + picked, uint64_t{0});
  d.Nameless = !named;
  return d;
}

// The training set the plain generators draw from: the record itself, or
// the record form of the compact set, built at the first call.
const Codebook *RecordsOf(PreparedDraw *draw) {
  if (draw->Compact == nullptr) return draw->TrainingSet;
  if (draw->Records == nullptr) {
    draw->Records = ALLOCATE_ARRAY(Codebook, 1);
    *draw->Records = Codebook{};
    BuildRecords(draw->Compact, draw->Records);
  }
  return draw->Records;
}

}  // namespace

void PrepareDraw(const Codebook *trainingSet, int size, bool duplicates, bool wholeSpace,
                 PreparedDraw *draw) {
  const BookNode *book = trainingSet->Book;
  const int count = trainingSet->CodebookSize;
  *draw = PrepareDrawOf(
      trainingSet, size, duplicates, wholeSpace, [book](int i) { return book[i].Freq; },
      [trainingSet](int32_t *identity) {
        return NumberDistinctRecords(trainingSet, false, identity);
      },
      std::any_of(book, book + count, [](const BookNode &node) { return node.Name != nullptr; }));
}

void PrepareCompactDraw(const CompactSet *trainingSet, int size, bool duplicates, bool wholeSpace,
                        PreparedDraw *draw) {
  const int32_t *freq = trainingSet->Freq;
  *draw = PrepareDrawOf(
      &trainingSet->Header, size, duplicates, wholeSpace, [freq](int i) { return freq[i]; },
      [trainingSet](int32_t *identity) {
        return NumberDistinctCompact(trainingSet, false, identity);
      },
      CompactNamed(trainingSet));
  draw->Compact = trainingSet;
}

void FreePreparedDraw(PreparedDraw *draw) {
  if (draw->Records != nullptr) {
    FreeCodebook(draw->Records);
    deallocate(draw->Records);
  }
  deallocate(draw->Cumulative);
  deallocate(draw->Guide);
  deallocate(draw->Identity);
  deallocate(draw->Slots);
  deallocate(draw->SlotStamp);
  deallocate(draw->Picked);
  *draw = PreparedDraw{};
}

namespace {

// One more refusal of entry i: false once there were too many.
bool Refuse(int64_t *refused, int i, int *refusedEntry) {
  if (++*refused <= MaxRefusedDraws) return true;
  *refusedEntry = i;
  return false;
}

// The table of the identities drawn into one codebook: a slot holds the
// codebook's stamp in its upper half and the identity in its lower one, so
// that one comparison tells a repeat and another a slot free for this
// codebook. It holds at most S of its 8 S or more slots, so that the first
// probe is mostly the last.
struct PickTable {
  uint64_t *slots;
  uint32_t mask;
  int shift;  // the identity's hash is the top bits of a 32-bit product
  uint64_t stamp;

  explicit PickTable(const PreparedDraw *draw)
      : slots(draw->Picked),
        mask(static_cast<uint32_t>(draw->PickMask)),
        shift(32 - __builtin_popcount(static_cast<uint32_t>(draw->PickMask))),
        stamp(draw->Stamp) {}

  // Marks identity as drawn; false, marking nothing, when it already was.
  bool Mark(int32_t identity) const {
    const uint64_t key = stamp << 32 | static_cast<uint32_t>(identity);
    uint32_t slot = (static_cast<uint32_t>(identity) * 0x9E3779B1u) >> shift;
    for (;;) {
      const uint64_t held = slots[slot];
      if (held == key) return false;
      if (held >> 32 != stamp) break;
      slot = (slot + 1) & mask;
    }
    slots[slot] = key;
    return true;
  }
};

// The S entries of the next codebook from the set, each handed to
// take(i, entry) in order; false as DrawFromSet. The numbers come in
// batches of at most the entries still wanted, so that a draw takes the
// numbers the plain draw takes (a refused number only makes the next batch
// come sooner; a draw that gives up takes back what its batch drew beyond
// the last refusal): the guide entries of a whole batch are fetched before
// any is read, then the running sums they point at before the first
// search, which then does not wait for them one by one.
template <class Take>
bool PickFromSet(PreparedDraw *draw, int *refusedEntry, Take take) {
  const Codebook *ts = draw->TrainingSet;
  const bool refuse = !draw->Duplicates;
  const int64_t buckets = draw->Buckets;
  const int64_t total = ts->TotalFreq;
  const double scale = static_cast<double>(buckets) / static_cast<double>(total);
  const int32_t *cumulative = draw->Cumulative;
  const int32_t *guide = draw->Guide;
  const IntRange range = PrepareIntRange(1, ts->TotalFreq);
  NextStamp(draw);
  const PickTable picked(draw);
  const int32_t *identities = draw->Identity;
  constexpr int Batch = 32;
  int numbers[Batch];
  int32_t firsts[Batch], lasts[Batch];
  int64_t refused = 0;
  for (int i = 0; i < draw->Size;) {
    const int batch = std::min(Batch, draw->Size - i);
    int seeds[2];
    getseeds2(&seeds[0], &seeds[1]);
    for (int k = 0; k < batch; ++k) {
      numbers[k] = irandIn(&range);
      firsts[k] = static_cast<int32_t>(BucketOf(numbers[k], buckets, total, scale));
      __builtin_prefetch(&guide[firsts[k]]);
    }
    for (int k = 0; k < batch; ++k) {
      const int32_t bucket = firsts[k];
      firsts[k] = guide[bucket];
      lasts[k] = guide[bucket + 1];
      __builtin_prefetch(&cumulative[firsts[k]]);
      __builtin_prefetch(&cumulative[firsts[k] + SearchLanes - 1]);
    }
    // The searches do not wait on the refusals, nor on one another.
    for (int k = 0; k < batch; ++k) {
      firsts[k] = SearchRange(cumulative, firsts[k], lasts[k], numbers[k]);
      if (refuse && identities != nullptr) __builtin_prefetch(&identities[firsts[k]]);
    }
    for (int k = 0; k < batch; ++k) {
      const int j = firsts[k];
      if (refuse && !picked.Mark(identities != nullptr ? identities[j] : j)) {
        if (Refuse(&refused, i, refusedEntry)) continue;
        setrangen2(seeds[0], seeds[1]);
        for (int taken = 0; taken <= k; ++taken) (void)irandIn(&range);
        return false;
      }
      take(i, j);
      ++i;
      refused = 0;
    }
  }
  return true;
}

// Copies the picked training vectors (a nameless set's) into the nodes
// from into on. The vectors lie all over memory: their nodes are fetched
// ahead, and each vector a few copies before it is needed, so that the
// copies do not wait for two cache misses each in turn.
void CopyPicked(const PreparedDraw *draw, const int32_t *picks, int count, BookNode *into) {
  const Codebook *ts = draw->TrainingSet;
  if (draw->Compact != nullptr) {
    // One short row each, in one block: no node to fetch first.
    const CompactSet *set = draw->Compact;
    const auto *elements = static_cast<const char *>(set->Elements);
    const auto row = [set, elements](int i) {
      return elements + CompactAt(set, i, 0) * set->Width;
    };
    for (int i = 0; i < count && i < 4; ++i) __builtin_prefetch(row(picks[i]));
    for (int i = 0; i < count; ++i) {
      if (i + 4 < count) __builtin_prefetch(row(picks[i + 4]));
      BookNode &node = into[i];
      CompactVector(set, picks[i], node.Vector);
      node.Freq = CompactFreq(set, picks[i]);
      node.VectorMean = CompactMean(set, picks[i]);
      if (node.Name != nullptr) ChangeVectorName(&node, nullptr);  // as CopyNode leaves it
    }
    return;
  }
  constexpr int Ahead = 8;
  const int length = VectorLength(ts);
  for (int i = 0; i < count && i < Ahead; ++i) __builtin_prefetch(&ts->Book[picks[i]]);
  for (int i = 0; i < count; ++i) {
    if (i + Ahead < count) __builtin_prefetch(&ts->Book[picks[i + Ahead]]);
    if (i + Ahead / 2 < count) __builtin_prefetch(ts->Book[picks[i + Ahead / 2]].Vector);
    const BookNode &source = ts->Book[picks[i]];
    BookNode &node = into[i];
    CopyVector(source.Vector, node.Vector, length);
    node.Freq = source.Freq;
    node.VectorMean = source.VectorMean;
    if (node.Name != nullptr) ChangeVectorName(&node, nullptr);  // as CopyNode leaves it
  }
}

bool DrawFromSet(PreparedDraw *draw, Codebook *codebook, int *refusedEntry) {
  const Codebook *ts = draw->TrainingSet;
  const int length = VectorLength(ts);
  if (!draw->Nameless && draw->Compact != nullptr)
    return PickFromSet(draw, refusedEntry,
                       [&](int i, int j) { CompactToNode(draw->Compact, j, &codebook->Book[i]); });
  if (!draw->Nameless)
    return PickFromSet(draw, refusedEntry,
                       [&](int i, int j) { CopyNode(&ts->Book[j], &codebook->Book[i], length); });
  // Picked in batches, each copied once it is full (and what was picked
  // when a refusal ends the draw): the codebook holds what one copy after
  // each pick would leave.
  constexpr int Batch = 64;
  int32_t picks[Batch];
  int pending = 0, copied = 0;
  const auto copy = [&] {
    CopyPicked(draw, picks, pending, codebook->Book + copied);
    copied += pending;
    pending = 0;
  };
  const bool drawn = PickFromSet(draw, refusedEntry, [&](int, int j) {
    picks[pending++] = j;
    if (pending == Batch) copy();
  });
  copy();
  return drawn;
}

bool DrawFromSpace(PreparedDraw *draw, Codebook *codebook, int *refusedEntry) {
  const bool refuse = !draw->Duplicates;
  const int length = VectorLength(codebook);
  const IntRange range = PrepareIntRange(0, codebook->MaxValue);
  NextStamp(draw);
  for (int i = 0; i < draw->Size; ++i) {
    BookNode &node = codebook->Book[i];
    int64_t refused = 0;
    for (;;) {
      for (int k = 0; k < length; ++k) node.Vector[k] = irandIn(&range);
      node.Freq = 1;
      if (!refuse) break;
      // Look the vector up among the entries drawn so far; a new one takes
      // the free slot where the probe ended.
      auto slot = static_cast<uint32_t>(HashVector(node.Vector, length) &
                                        static_cast<uint64_t>(draw->SlotMask));
      bool repeated = false;
      while (draw->SlotStamp[slot] == draw->Stamp) {
        if (CompareVectors(codebook->Book[draw->Slots[slot]].Vector, node.Vector, length) == 0) {
          repeated = true;
          break;
        }
        slot = (slot + 1) & static_cast<uint32_t>(draw->SlotMask);
      }
      if (repeated) {
        if (!Refuse(&refused, i, refusedEntry)) return false;
        continue;
      }
      draw->Slots[slot] = i;
      draw->SlotStamp[slot] = draw->Stamp;
      break;
    }
  }
  return true;
}

}  // namespace

void DrawRandomCodebook(PreparedDraw *draw, Codebook *codebook) {
  int refusedEntry = 0;
  if (!draw->Searchable || !SizeFits(draw, codebook))
    FillFromTrainingSet(codebook, RecordsOf(draw), draw->Size, draw->Duplicates);
  else if (!DrawFromSet(draw, codebook, &refusedEntry))
    RefusedDrawsExhausted(refusedEntry);
}

void DrawFullyRandomCodebook(PreparedDraw *draw, Codebook *codebook) {
  int refusedEntry = 0;
  if (!SizeFits(draw, codebook))
    FillFromWholeSpace(codebook, draw->Size, draw->Duplicates);
  else if (!DrawFromSpace(draw, codebook, &refusedEntry))
    RefusedDrawsExhausted(refusedEntry);
}

void DrawCodebook(PreparedDraw *draw, Codebook *codebook) {
  if (draw->WholeSpace)
    DrawFullyRandomCodebook(draw, codebook);
  else
    DrawRandomCodebook(draw, codebook);
}

bool DrawsAlwaysPrepared(const PreparedDraw *draw) { return draw->WholeSpace || draw->Searchable; }

bool TryDrawCodebook(PreparedDraw *draw, Codebook *codebook, int *refusedEntry) {
  return draw->WholeSpace ? DrawFromSpace(draw, codebook, refusedEntry)
                          : DrawFromSet(draw, codebook, refusedEntry);
}

int PreparedFreqToIndex(const PreparedDraw *draw, int r) {
  const int64_t buckets = draw->Buckets, total = draw->TrainingSet->TotalFreq;
  const int64_t bucket =
      BucketOf(r, buckets, total, static_cast<double>(buckets) / static_cast<double>(total));
  return SearchRange(draw->Cumulative, draw->Guide[bucket], draw->Guide[bucket + 1], r);
}

bool DrawsSplit(const PreparedDraw *draw) {
  return !draw->WholeSpace && draw->Searchable && draw->Nameless;
}

bool TryPickCodebook(PreparedDraw *draw, int32_t *picks, int *refusedEntry) {
  return PickFromSet(draw, refusedEntry, [picks](int i, int j) { picks[i] = j; });
}

void FillPickedCodebook(const PreparedDraw *draw, const int32_t *picks, Codebook *codebook) {
  CopyPicked(draw, picks, draw->Size, codebook->Book);
}

void DrawOneCodebook(const Codebook *trainingSet, int size, bool duplicates, bool wholeSpace,
                     Codebook *codebook) {
  CheckDrawable(trainingSet, size, duplicates, wholeSpace);
  CreateNewCodebook(codebook, size, trainingSet);
  PreparedDraw draw;
  PrepareDraw(trainingSet, size, duplicates, wholeSpace, &draw);
  DrawCodebook(&draw, codebook);
  FreePreparedDraw(&draw);
}
