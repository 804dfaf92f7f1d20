// The evaluation cache: the training set of the last evaluation kept
// prepared, and the evaluations on it (mean_error and its look at numpy's
// int64 elements).
#include "cache.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "calls.h"
#include "fastsearch.h"
#include "lloyd.h"
#include "memctrl.h"

namespace native {

namespace {

// The training set of the last evaluation, kept prepared: a study evaluates
// many codebooks on one training set, and preparing it costs far more than
// one evaluation. A call reuses it only when every element, frequency and
// header field equals what it was made from, so a changed array is prepared
// anew. The vectors are kept as handed in, one block, and the frequencies
// with them under a header without vectors: the preparation reads them from
// there, and no block per vector is made unless an evaluation needs the
// reference.
//
// Any number of calls may evaluate on one kept set at once: the set's
// vectors, and once prepared its header, frequencies and preparation, never
// change; each evaluation takes a scratch of its own. A set that a call
// replaces stays alive until the last call on it is over. A record's blocks
// are its own only once the call that made them has succeeded: a failed call
// gives them back itself.
struct KeptTrainingSet {
  int64_t elements = 0;
  VectorElement *vectors = nullptr;  // elements of them, once owned
  bool owned = false;

  std::mutex lock;  // guards what follows
  // The least and greatest element (0 and 0 for none), once asked for.
  bool bounded = false;
  int32_t least = 0, greatest = 0;
  // Made by the first evaluation that takes the set.
  bool prepared = false;
  Codebook header;          // Book empty (TrainingHeader)
  int32_t *freq = nullptr;  // CodebookSize frequencies
  PreparedTrainingSet set;
  std::vector<SearchScratch> spare;  // scratches no evaluation holds

  KeptTrainingSet() = default;
  KeptTrainingSet(const KeptTrainingSet &) = delete;
  KeptTrainingSet &operator=(const KeptTrainingSet &) = delete;
  ~KeptTrainingSet() {
    for (SearchScratch &scratch : spare) FreeSearchScratch(&scratch);
    if (prepared) {
      FreePreparedTrainingSet(&set);
      deallocate(freq);
    }
    if (owned) deallocate(vectors);
  }
};

using KeptSet = std::shared_ptr<KeptTrainingSet>;

// Scratches a kept set holds for later evaluations, at most.
constexpr size_t SpareScratches = 8;

std::mutex cacheLock;  // guards keptSet and keptNearest
KeptSet keptSet;
// The training vectors of the last nearest call, kept prepared as
// mean_error keeps its set (and replaced as it is), under the header a new
// record of them has: 4-byte elements, MaxValue 0 and frequencies 0.
KeptSet keptNearest;

KeptSet CurrentKeptSet() {
  const std::lock_guard<std::mutex> hold(cacheLock);
  return keptSet;
}

// Makes set the kept one. The one it replaces is released once no call
// holds it (here, unless one does).
void KeepSet(KeptSet set) {
  {
    const std::lock_guard<std::mutex> hold(cacheLock);
    std::swap(keptSet, set);
  }
}

// Whether count int64 elements equal the kept ones, a block at a time, so
// that the comparison vectorises and still stops soon after a difference.
bool SameWideElements(const VectorElement *kept, const int64_t *wide, size_t count) {
  constexpr size_t Block = 4096;
  for (size_t first = 0; first < count; first += Block) {
    bool differ = false;
    for (size_t e = first; e < std::min(count, first + Block); ++e) differ |= kept[e] != wide[e];
    if (differ) return false;
  }
  return true;
}

// Whether the prepared set's header and frequencies are those of input.
bool SameHeader(const KeptTrainingSet &kept, const TrainingInput &input) {
  const Codebook &set = kept.header;
  return set.CodebookSize == input.count && set.BlockSizeX == input.blockX &&
         set.BlockSizeY == input.blockY && set.MaxValue == input.maxValue &&
         set.BytesPerElement == input.bytesPerElement &&
         std::memcmp(kept.freq, input.freq, sizeof(int32_t) * static_cast<size_t>(input.count)) ==
             0;
}

// Prepares kept with input's header and frequencies (its vectors being
// kept's), unless it is prepared; false when it is, with another header or
// other frequencies. Under the set's lock: calls on one set wait for the one
// that prepares it.
bool PrepareKept(KeptTrainingSet *kept, const TrainingInput &input) {
  const std::lock_guard<std::mutex> hold(kept->lock);
  if (kept->prepared) return SameHeader(*kept, input);
  if (kept->elements != ElementCount(input)) return false;
  // The preparation keeps the header's address: it is written in place, and
  // the set counts as prepared once everything is made.
  TrainingHeader(input, &kept->header);
  int32_t *freq = ALLOCATE_ARRAY(int32_t, input.count);
  std::memcpy(freq, input.freq, sizeof(int32_t) * static_cast<size_t>(input.count));
  PreparedTrainingSet prepared;
  PrepareTrainingRows(&kept->header, kept->vectors, freq, &prepared);
  kept->freq = freq;
  kept->set = prepared;
  kept->prepared = true;
  return true;
}

// A kept set of counted copies of input's vectors, not yet prepared nor
// owned (the call that made it marks it owned once it is sure to succeed).
KeptSet CopyTrainingVectors(const TrainingInput &input) {
  auto kept = std::make_shared<KeptTrainingSet>();
  const int64_t elements = ElementCount(input);
  kept->vectors = ALLOCATE_ARRAY(VectorElement, elements);
  std::memcpy(kept->vectors, input.vectors, sizeof(VectorElement) * static_cast<size_t>(elements));
  kept->elements = elements;
  return kept;
}

// Keeps *kept where it holds input's vectors and is prepared for them
// (true); otherwise makes *kept a new prepared copy of them (false). Runs
// beside the interpreter (CallBeside).
bool ReuseOrCopy(KeptSet *kept, const TrainingInput &input) {
  if (*kept != nullptr && (*kept)->elements == ElementCount(input) &&
      std::memcmp((*kept)->vectors, input.vectors,
                  sizeof(VectorElement) * static_cast<size_t>((*kept)->elements)) == 0 &&
      PrepareKept(kept->get(), input))
    return true;
  *kept = CopyTrainingVectors(input);
  (void)PrepareKept(kept->get(), input);
  (*kept)->owned = true;
  return false;
}

// A scratch of a prepared kept set for one evaluation of a codebook of size
// vectors: a spare one that holds it, else a new one (spare false). Given
// back with ReturnScratch once the evaluation is over.
SearchScratch LeaseScratch(KeptTrainingSet *kept, int32_t size, bool *spare) {
  {
    const std::lock_guard<std::mutex> hold(kept->lock);
    for (size_t i = 0; i < kept->spare.size(); ++i) {
      if (kept->spare[i].Capacity < size) continue;
      const SearchScratch scratch = kept->spare[i];
      kept->spare.erase(kept->spare.begin() + static_cast<std::ptrdiff_t>(i));
      *spare = true;
      return scratch;
    }
  }
  *spare = false;
  SearchScratch scratch;
  CreateSearchScratch(&kept->set, size, &scratch);
  return scratch;
}

void ReturnScratch(KeptTrainingSet *kept, SearchScratch scratch) {
  {
    const std::lock_guard<std::mutex> hold(kept->lock);
    if (kept->spare.size() < SpareScratches) {
      kept->spare.push_back(scratch);
      return;
    }
  }
  FreeSearchScratch(&scratch);
}

// A leased scratch, given back when the lease ends where keep is set by
// then (a spare one always; a new one once its evaluation has succeeded).
struct ScratchLease {
  KeptTrainingSet *kept;
  SearchScratch *scratch;
  bool keep;
  ~ScratchLease() {
    if (keep) ReturnScratch(kept, *scratch);
  }
};

// What PreparedMeanError gives: where the fast path declines, the reference
// runs on a record of the kept training vectors made for this call.
double KeptMeanError(const KeptTrainingSet &kept, SearchScratch *scratch,
                     const Codebook *codebook) {
  const bool weighted = PreparedWeighted(&kept.set, codebook);
  int64_t total = 0;
  if (PreparedErrorTotal(&kept.set, scratch, codebook, weighted, &total))
    return PreparedMeanOfTotal(&kept.set, weighted, total);
  const Codebook &header = kept.header;
  const TrainingInput input{kept.vectors,          kept.freq,         header.CodebookSize,
                            header.BlockSizeX,     header.BlockSizeY, header.MaxValue,
                            header.BytesPerElement};
  Codebook trainingSet;
  BuildTrainingSet(input, &trainingSet);
  const double error = AverageErrorCBFastMeanError(&trainingSet, codebook, nullptr, MeanError);
  FreeCodebook(&trainingSet);
  return error;
}

// The error of the size codevectors at code on a prepared kept set. A
// spare scratch that a failed evaluation held is given back too (the next
// evaluation writes it anew); a new one is the failed call's to release.
double EvaluateOnKept(KeptTrainingSet *kept, const int32_t *code, int32_t size) {
  return CallBeside([&] {
    bool spare = false;
    SearchScratch scratch = LeaseScratch(kept, size, &spare);
    ScratchLease lease{kept, &scratch, spare};
    Codebook codebook;
    BuildCodebook(code, size, &kept->header, &codebook);
    const double error = KeptMeanError(*kept, &scratch, &codebook);
    FreeCodebook(&codebook);
    lease.keep = true;
    return error;
  });
}

double MeanErrorFor(const TrainingInput &input, const IntArray &codevectors) {
  const int32_t size = static_cast<int32_t>(codevectors.shape(0));
  const int32_t *code = codevectors.data();
  KeptSet kept = CurrentKeptSet();
  const bool reused = CallBeside([&] { return ReuseOrCopy(&kept, input); });
  const double error = EvaluateOnKept(kept.get(), code, size);
  // A new preparation is kept only once an evaluation on it has succeeded.
  if (!reused) KeepSet(std::move(kept));
  return error;
}

}  // namespace

void ClearEvaluationCache() {
  KeptSet released, releasedNearest;
  const std::lock_guard<std::mutex> hold(cacheLock);
  std::swap(released, keptSet);
  std::swap(releasedNearest, keptNearest);
}

py::tuple Nearest(const IntArray &trainingVectors, int blockX, int blockY,
                  const IntArray &codevectors) {
  const auto count = static_cast<int32_t>(trainingVectors.shape(0));
  const int32_t *vectors = trainingVectors.data();
  const auto size = static_cast<int32_t>(codevectors.shape(0));
  const int32_t *code = codevectors.data();
  py::array_t<int32_t> index(count);
  py::array_t<int64_t> distance(count);
  int32_t *indexOut = index.mutable_data();
  int64_t *distanceOut = distance.mutable_data();
  const std::vector<int32_t> zeros(static_cast<size_t>(count), 0);
  const TrainingInput input{vectors, zeros.data(), count, blockX, blockY, 0, 4};
  KeptSet kept;
  {
    const std::lock_guard<std::mutex> hold(cacheLock);
    kept = keptNearest;
  }
  const bool reused = CallBeside([&] { return ReuseOrCopy(&kept, input); });
  CallBeside([&] {
    bool spare = false;
    SearchScratch scratch = LeaseScratch(kept.get(), size, &spare);
    ScratchLease lease{kept.get(), &scratch, spare};
    Codebook codebook;
    BuildCodebook(code, size, &kept->header, &codebook);
    bool exact = PreparedNearest(&kept->set, &scratch, &codebook, indexOut, distanceOut);
    if (!exact) {
      // The plain search on a record of the vectors, made for this call.
      Codebook trainingSet;
      CreateNewTrainingSet(&trainingSet, count, blockX, blockY, 4, 0, 0, 0, "");
      const int length = VectorLength(&trainingSet);
      for (int i = 0; i < count; ++i)
        CopyVector(vectors + static_cast<int64_t>(i) * length, trainingSet.Book[i].Vector, length);
      NearestSearch search;
      search.TrainingSet = &trainingSet;
      exact = FindNearestCodevectors(&search, &codebook, indexOut, distanceOut);
      FreeCodebook(&trainingSet);
    }
    if (!exact) Refuse(FailureOverflow, "ERROR: A squared distance does not fit in 64 bits.\n");
    FreeCodebook(&codebook);
    lease.keep = true;
  });
  // A new preparation is kept only once a search on it has succeeded.
  if (!reused) {
    const std::lock_guard<std::mutex> hold(cacheLock);
    std::swap(keptNearest, kept);
  }
  return py::make_tuple(index, distance);
}

double MeanErrorOf(const IntArray &trainingVectors, const IntArray &trainingFreq, int blockX,
                   int blockY, int maxValue, int bytesPerElement, const IntArray &codevectors) {
  return MeanErrorFor(TrainingFrom(trainingVectors, trainingFreq, blockX, blockY, maxValue,
                                   bytesPerElement),
                      codevectors);
}

// mean_error's look at numpy's int64 training elements, in place of
// narrow_int64: a handle of the kept training set whose elements they
// equal, with its least and greatest element, for MeanErrorOfKept; None
// when one lies outside 32 bits. Elements equal to those of the kept set
// are compared in one pass and not copied; others are narrowed straight
// into a new kept set (prepared by MeanErrorOfKept, which has the rest of
// the header). The handle holds its set, whatever another call keeps.
py::object StageWide(const WideArray &values) {
  const auto count = static_cast<size_t>(values.size());
  const int64_t *in = values.data();
  struct Seen {
    bool inside = false;  // every element lies within 32 bits
    int32_t least = 0, greatest = 0;
  };
  KeptSet kept = CurrentKeptSet();
  bool fresh = false;
  const Seen seen = CallBeside([&] {
    if (kept != nullptr && kept->elements == static_cast<int64_t>(count) &&
        SameWideElements(kept->vectors, in, count)) {
      const std::lock_guard<std::mutex> hold(kept->lock);
      if (!kept->bounded && count > 0) {
        const auto [least, greatest] = std::minmax_element(kept->vectors, kept->vectors + count);
        kept->least = *least;
        kept->greatest = *greatest;
      }
      kept->bounded = true;
      return Seen{true, kept->least, kept->greatest};
    }
    auto made = std::make_shared<KeptTrainingSet>();
    VectorElement *vectors = ALLOCATE_ARRAY(VectorElement, static_cast<int64_t>(count));
    const WideRange range = NarrowWide(in, count, vectors);
    if (range.outside) {
      deallocate(vectors);
      return Seen{};
    }
    made->vectors = vectors;
    made->elements = static_cast<int64_t>(count);
    made->owned = true;
    made->bounded = true;
    made->least = range.least;
    made->greatest = range.greatest;
    kept = std::move(made);
    fresh = true;
    return Seen{true, range.least, range.greatest};
  });
  if (!seen.inside) return py::none();
  if (fresh) KeepSet(kept);
  py::capsule handle(new KeptSet(std::move(kept)),
                     [](void *held) { delete static_cast<KeptSet *>(held); });
  return py::make_tuple(handle, seen.least, seen.greatest);
}

// mean_error on the kept training set of a handle from StageWide, its
// header given again: a set not yet prepared is prepared with it, a
// prepared one must match it (frequencies compared). None when it does not,
// for the caller to evaluate the arrays themselves.
py::object MeanErrorOfKept(const py::capsule &handle, const IntArray &trainingFreq, int blockX,
                           int blockY, int maxValue, int bytesPerElement,
                           const IntArray &codevectors) {
  const int32_t size = static_cast<int32_t>(codevectors.shape(0));
  const int32_t *code = codevectors.data();
  const auto count = static_cast<int32_t>(trainingFreq.shape(0));
  const KeptSet kept = *static_cast<KeptSet *>(handle);
  const TrainingInput input{kept->vectors, trainingFreq.data(), count, blockX, blockY,
                            maxValue,      bytesPerElement};
  if (!CallBeside([&] { return PrepareKept(kept.get(), input); })) return py::none();
  return py::float_(EvaluateOnKept(kept.get(), code, size));
}

}  // namespace native
