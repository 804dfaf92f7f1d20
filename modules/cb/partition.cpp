// Partitionings: their lists, sums and counts, moves, joins and centroids.
#include "cb.h"

#include <cstdint>

#include "cballoc.h"
#include "cbmean.h"
#include "cbtext.h"
#include "heaviest.h"
#include "interfc.h"
#include "memctrl.h"

namespace {

// Sums are kept modulo 2^64: adding and removing a member restore every
// previous value exactly, and any sum that fits in 64 bits is exact.
void AddProducts(int64_t *sum, const BookNode *node, int dimension) {
  for (int e = 0; e < dimension; ++e) {
    // Both factors are widened before multiplying, and the sum is formed in unsigned arithmetic,
    // where wrapping is defined; a signed overflow would be undefined.
    const int64_t product = static_cast<int64_t>(node->Vector[e]) * node->Freq;
    sum[e] = static_cast<int64_t>(static_cast<uint64_t>(sum[e]) + static_cast<uint64_t>(product));
  }
}

// Undoes AddProducts bit for bit, provided the node still has the elements and Freq it had when it
// was added.
void SubtractProducts(int64_t *sum, const BookNode *node, int dimension) {
  for (int e = 0; e < dimension; ++e) {
    const int64_t product = static_cast<int64_t>(node->Vector[e]) * node->Freq;
    sum[e] = static_cast<int64_t>(static_cast<uint64_t>(sum[e]) - static_cast<uint64_t>(product));
  }
}

void ClearSum(int64_t *sum, int dimension) {
  for (int e = 0; e < dimension; ++e) sum[e] = 0;
}

// Resets only the partition's own entry, whose Sum must already be allocated. Map and Next of
// vectors that were listed here stay as they are, so callers move or overwrite those themselves.
void MakeEmpty(Partitioning *p, int k) {
  p->First[k] = -1;
  ClearSum(p->CC[k].Sum, p->Dimension);
  p->CC[k].Freq = 0;
  p->Count[k] = 0;
}

// Puts the arrays of each partition's list head, size and accumulator, with
// room for allocated partitions, in place of p's, which go.
void ReplacePartitionArrays(Partitioning *p, int32_t *first, int32_t *count,
                            CentroidAccumulator *cc, int allocated) {
  // Frees the three arrays but not the Sum buffers the old accumulators point to: the caller has
  // already freed those or carried their pointers over into cc.
  deallocate(p->First);
  deallocate(p->Count);
  deallocate(p->CC);
  p->First = first;
  p->Count = count;
  p->CC = cc;
  p->AllocatedSize = allocated;
}

// Unlinks v from the list of partition o and takes its share out of o.
void Unlink(const Codebook *ts, Partitioning *p, int o, int v) {
  if (p->First[o] == v) {
    p->First[o] = p->Next[v];
  } else {
    // The lists are singly linked, so the predecessor has to be searched from the head: in 4 -> 2
    // -> 7, removing 2 stops at a = 4 and sets Next[4] to 7. Removing the head needs no walk.
    int a = p->First[o];
    while (a != -1 && p->Next[a] != v) a = p->Next[a];
    if (a != -1) p->Next[a] = p->Next[v];
  }
  p->Map[v] = -1;
  // Cleared only now, since the relinking above still reads Next[v].
  p->Next[v] = -1;
  SubtractProducts(p->CC[o].Sum, &ts->Book[v], p->Dimension);
  p->CC[o].Freq -= ts->Book[v].Freq;
  p->Count[o] -= 1;
}

// Inserts v at the head of the list of partition k.
void Link(const Codebook *ts, Partitioning *p, int k, int v) {
  p->Map[v] = k;
  // The old head must be saved in Next[v] before First[k] is overwritten, or the rest of the list
  // is lost.
  p->Next[v] = p->First[k];
  p->First[k] = v;
  AddProducts(p->CC[k].Sum, &ts->Book[v], p->Dimension);
  p->CC[k].Freq += ts->Book[v].Freq;
  p->Count[k] += 1;
}

}  // namespace

// Starts with every vector in partition 0, in ascending order, and the other partitions empty. The
// array pointers in p are overwritten without being freed, so p must not own arrays on entry.
void CreateNewPartitioning(Partitioning *p, const Codebook *ts, int count) {
  SetVerString(p->VersionString, PartitioningFile);
  p->PartitionCount = count;
  p->TrainingSetSize = ts->CodebookSize;
  p->Dimension = VectorLength(ts);
  p->AllocatedSize = count;

  p->Map = CB_ALLOCATE(int32_t, p->TrainingSetSize);
  p->Next = CB_ALLOCATE(int32_t, p->TrainingSetSize);
  p->First = CB_ALLOCATE(int32_t, count);
  p->Count = CB_ALLOCATE(int32_t, count);
  p->CC = CB_ALLOCATE(CentroidAccumulator, count);
  for (int k = 0; k < count; ++k) p->CC[k].Sum = CB_ALLOCATE(int64_t, p->Dimension);

  CopyText(ts->GenerationMethod, p->GenerationMethod);
  for (int k = 0; k < count; ++k) MakeEmpty(p, k);

  const int size = p->TrainingSetSize;
  if (count < 1) {
    // Without partition 0 the vectors start in no partition.
    for (int i = 0; i < size; ++i) {
      p->Map[i] = -1;
      p->Next[i] = -1;
    }
    return;
  }
  if (size > 0) p->First[0] = 0;
  for (int i = 0; i < size; ++i) {
    p->Map[i] = 0;
    // The last vector gets a link past the end here, which is cut after the loop: three vectors
    // end with Next = 1, 2, -1.
    p->Next[i] = i + 1;
    AddProducts(p->CC[0].Sum, &ts->Book[i], p->Dimension);
    p->CC[0].Freq += ts->Book[i].Freq;
    p->Count[0] += 1;
  }
  if (size > 0) p->Next[size - 1] = -1;
}

void FreePartitioning(Partitioning *p) {
  deallocate(p->Map);
  deallocate(p->Next);
  p->Map = nullptr;
  p->Next = nullptr;
  if (p->CC != nullptr) {
    // Runs to AllocatedSize rather than PartitionCount, because spare entries own Sum buffers too.
    for (int k = 0; k < p->AllocatedSize; ++k) deallocate(p->CC[k].Sum);
  }
  ReplacePartitionArrays(p, nullptr, nullptr, nullptr, 0);
}

void IncreaseNumberOfPartitions(Partitioning *p, int count) {
  // Within the allocation only the count changes. Entries that come into use this way are taken to
  // be empty already, so code that leaves spare entries behind has to clear them.
  if (p->AllocatedSize >= count) {
    p->PartitionCount = count;
    return;
  }
  int32_t *first = CB_ALLOCATE(int32_t, count);
  int32_t *members = CB_ALLOCATE(int32_t, count);
  CentroidAccumulator *cc = CB_ALLOCATE(CentroidAccumulator, count);
  for (int k = 0; k < count; ++k) {
    if (k < p->AllocatedSize) {
      // Copies the Sum pointer, so the buffer changes owner and keeps its contents. With 3
      // partitions in use, 4 allocated and 5 wanted, buffers 0 to 3 move, buffer 4 is new, and
      // entries 3 and 4 are emptied below.
      cc[k] = p->CC[k];
    } else {
      cc[k].Sum = CB_ALLOCATE(int64_t, p->Dimension);
    }
    if (k < p->PartitionCount) {
      first[k] = p->First[k];
      members[k] = p->Count[k];
    }
  }
  const int kept = p->PartitionCount;
  ReplacePartitionArrays(p, first, members, cc, count);
  p->PartitionCount = count;
  for (int k = kept; k < count; ++k) MakeEmpty(p, k);
}

// Rewrites lists, sums and counts outright instead of moving vectors, so the previous assignment
// does not matter: vector i becomes the only member of partition i.
void PutAllInOwnPartition(const Codebook *ts, Partitioning *p) {
  IncreaseNumberOfPartitions(p, ts->CodebookSize);
  for (int i = 0; i < ts->CodebookSize; ++i) {
    const BookNode *node = &ts->Book[i];
    p->Map[i] = i;
    p->First[i] = i;
    p->Next[i] = -1;
    ClearSum(p->CC[i].Sum, p->Dimension);
    AddProducts(p->CC[i].Sum, node, p->Dimension);
    p->CC[i].Freq = node->Freq;
    p->Count[i] = 1;
  }
  // Partitions beyond the new count may have held vectors before: they are
  // spare entries now and must be empty.
  for (int k = ts->CodebookSize; k < p->AllocatedSize; ++k) MakeEmpty(p, k);
}

// k = -1 takes v out of its partition without a new one. Moving v to the partition it is already
// in leaves sums and counts unchanged but puts it at the head of the list.
void ChangePartition(const Codebook *ts, Partitioning *p, int k, int v) {
  const int o = p->Map[v];
  if (o != -1) Unlink(ts, p, o, v);
  if (k != -1) Link(ts, p, k, v);
}

// Appends p2's list to p1's, then refills number p2 from the last partition so that numbers stay
// contiguous. Joining 1 and 3 of five partitions renames 4 to 3. If p1 is itself the last, the
// union ends up under number p2.
void JoinPartitions(const Codebook *ts, Partitioning *p, int p1, int p2) {
  if (p1 == p2) return;  // joining a partition with itself would loop its list
  if (p->First[p1] == -1) {
    p->First[p1] = p->First[p2];
  } else {
    int last = p->First[p1];
    while (p->Next[last] != -1) last = p->Next[last];
    p->Next[last] = p->First[p2];
  }
  // p2's list is now also the tail of p1's, so this walk visits just the vectors that change
  // partition.
  for (int v = p->First[p2]; v != -1; v = p->Next[v]) {
    const BookNode *node = &ts->Book[v];
    p->Map[v] = p1;
    SubtractProducts(p->CC[p2].Sum, node, p->Dimension);
    AddProducts(p->CC[p1].Sum, node, p->Dimension);
    p->CC[p2].Freq -= node->Freq;
    p->CC[p1].Freq += node->Freq;
    p->Count[p2] -= 1;
    p->Count[p1] += 1;
  }
  p->First[p2] = -1;
  const int last = p->PartitionCount - 1;
  if (p2 != last) {
    while (p->First[last] != -1) ChangePartition(ts, p, p2, p->First[last]);
  }
  p->PartitionCount -= 1;
}

void PartitionCentroid(const Partitioning *p, int k, BookNode *node) {
  const int32_t freq = p->CC[k].Freq;
  // The frequency is the divisor below, so an empty partition has no centroid and callers check
  // for that first.
  if (freq <= 0) Fatal("ERROR: PartitionCentroid Pindex=%i CCFreq=%i\n", k, freq);
  int64_t total = 0;
  for (int e = 0; e < p->Dimension; ++e) {
    node->Vector[e] = RoundedMean(p->CC[k].Sum[e], freq);
    total += node->Vector[e];
  }
  node->Freq = freq;
  // The mean is taken over the rounded elements: sums 12 and 20 with frequency 4 give elements 3
  // and 5 and a VectorMean of 4.
  node->VectorMean = p->Dimension > 0 ? RoundedMean(total, p->Dimension) : 0;
}

// Gives each empty partition one of the costliest vectors as its codevector. Costs are measured
// once, against the codebook as it stands on entry, and not updated as vectors move.
void FillEmptyPartitions(const Codebook *ts, Codebook *cb, Partitioning *p) {
  int empty = 0;
  for (int k = 0; k < p->PartitionCount; ++k) {
    // Emptiness is judged by frequency, so a partition whose members all have Freq 0 counts as
    // empty too.
    if (p->CC[k].Freq == 0) ++empty;
  }
  if (empty == 0) return;

  // The costliest vectors in descending order of weighted distortion; among
  // equal values the earlier vector comes first.
  int32_t *candidate = CB_ALLOCATE(int32_t, empty + 1);
  int64_t *weight = CB_ALLOCATE(int64_t, empty + 1);
  int listed = 0;
  const int length = VectorLength(ts);
  for (int i = 0; i < ts->CodebookSize; ++i) {
    const int home = p->Map[i];
    if (home < 0) continue;  // in no partition: it has no codevector to measure
    const int64_t distance =
        VectorDistance(cb->Book[home].Vector, ts->Book[i].Vector, length, NoBound, MeanError);
    int64_t w;
    // A product beyond 64 bits is capped at the maximum, which ranks the vector among the heaviest
    // instead of wrapping to a small or negative weight.
    if (__builtin_mul_overflow(distance, static_cast<int64_t>(ts->Book[i].Freq), &w)) w = INT64_MAX;
    KeepHeaviest(candidate, weight, &listed, empty, i, w);
  }

  int taken = 0;
  for (int k = 0; k < p->PartitionCount && taken < listed; ++k) {
    if (p->CC[k].Freq != 0) continue;
    const int v = candidate[taken++];
    // Read before ChangePartition overwrites Map[v]; the donor's centroid is recomputed afterwards
    // from its reduced sums.
    const int o = p->Map[v];
    CopyNode(&ts->Book[v], &cb->Book[k], length);
    ChangePartition(ts, p, k, v);
    if (p->CC[o].Freq > 0)
      PartitionCentroid(p, o, &cb->Book[o]);
    else
      cb->Book[o].Freq = 0;
  }
  deallocate(candidate);
  deallocate(weight);
}

// Copies into arrays d already owns, so d needs room for all of s's partitions; it is never
// enlarged here.
void CopyPartitioning(const Partitioning *s, Partitioning *d) {
  if (d->AllocatedSize < s->PartitionCount)
    Fatal("ERROR: Destination partitioning is too small (%d -> %d).\n", s->PartitionCount,
          d->AllocatedSize);
  if (s->TrainingSetSize != d->TrainingSetSize || s->Dimension != d->Dimension)
    Fatal("ERROR: Partitionings are not for same training set.\n");
  if (s == d) return;
  CopyText(s->VersionString, d->VersionString);
  d->PartitionCount = s->PartitionCount;
  CopyText(s->GenerationMethod, d->GenerationMethod);
  for (int i = 0; i < s->TrainingSetSize; ++i) {
    d->Map[i] = s->Map[i];
    d->Next[i] = s->Next[i];
  }
  for (int k = 0; k < s->PartitionCount; ++k) {
    d->First[k] = s->First[k];
    // Copied element by element because each partitioning owns its Sum buffers; copying the
    // pointer would make both share and later free the same one.
    for (int e = 0; e < s->Dimension; ++e) d->CC[k].Sum[e] = s->CC[k].Sum[e];
    d->CC[k].Freq = s->CC[k].Freq;
    d->Count[k] = s->Count[k];
  }
  // Entries beyond the copied count may hold d's earlier contents, and IncreaseNumberOfPartitions
  // would bring them back into use unchanged.
  for (int k = s->PartitionCount; k < d->AllocatedSize; ++k) MakeEmpty(d, k);
}
