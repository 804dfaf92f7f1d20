// The native half of the Python package: files, exact evaluation and random
// codebooks on the shared modules. The package's Python half checks and
// converts the arguments; everything here takes C-contiguous int32 arrays.
//
// The generator and the parameter table are process-wide, as are the open
// files of the file module: the calls that draw, read or write hold one
// module lock. The evaluations (mean_error, nearest, refine) share none of
// that and run beside each other and beside those; each call releases the
// GIL while it works, and a lock is only ever waited for without the GIL,
// so that a waiting thread never blocks the one inside.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cb.h"
#include "design.h"
#include "fastsearch.h"
#include "interfc.h"
#include "memctrl.h"
#include "parallel.h"
#include "random.h"
#include "research.h"
#include "seams.h"
#include "tarven.h"

namespace py = pybind11;

namespace {

using IntArray = py::array_t<int32_t, py::array::c_style>;

std::mutex moduleLock;

// Runs body as one call into the modules, the GIL already released. A
// trapped exit releases what the call held and becomes a ModuleFailure; any
// other exception does the same and goes on as it is.
template <class Body>
auto RunCall(Body &&body) -> decltype(body()) {
  seams::BeginCall();
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      seams::EndCall();
    } else {
      auto result = body();
      seams::EndCall();
      return result;
    }
  } catch (const ExitRecord &exit) {
    throw seams::AbandonCall(exit);
  } catch (...) {
    (void)seams::AbandonCall(ExitRecord{255});
    throw;
  }
}

// Runs body under the module lock with the GIL released.
template <class Body>
auto CallModules(Body &&body) -> decltype(body()) {
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(moduleLock);
  const seams::CallScope scope(false);
  return RunCall(std::forward<Body>(body));
}

// Runs body with the GIL released beside any other call: for bodies that
// touch neither the generator, the parameter table nor files.
template <class Body>
auto CallBeside(Body &&body) -> decltype(body()) {
  py::gil_scoped_release release;
  const seams::CallScope scope(true);
  return RunCall(std::forward<Body>(body));
}

// Ends the call the way the modules end a run: the text, then the exit.
[[noreturn]] void Refuse(const char *message) {
  ErrorMessage("%s", message);
  ExitProcess(-1);
}

// Looks for Ctrl-C at most every 20 ms: taking the GIL can wait for another
// thread's switch interval, which must not slow every codebook down. The
// Python error stays set for the caller to raise once the call is cleaned up.
class InterruptPoll {
 public:
  bool Interrupted() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(20)) return false;
    last_ = now;
    py::gil_scoped_acquire acquire;
    interrupted_ = PyErr_CheckSignals() != 0;
    return interrupted_;
  }
  bool interrupted() const { return interrupted_; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  bool interrupted_ = false;
};

// ---- Arrays ----

using WideArray = py::array_t<int64_t, py::array::c_style>;

// The least and greatest of count int64 elements (0 and 0 for none), taken
// as int32, and whether one lies outside 32 bits; the elements as int32 in
// to. One pass that vectorises.
struct WideRange {
  int32_t least = 0, greatest = 0;
  bool outside = false;
};

WideRange NarrowWide(const int64_t *in, size_t count, int32_t *to) {
  uint64_t outside = 0;  // nonzero once an element lies outside 32 bits
  int32_t least = INT32_MAX, greatest = INT32_MIN;
  for (size_t i = 0; i < count; ++i) {
    outside |= (static_cast<uint64_t>(in[i]) + (uint64_t{1} << 31)) >> 32;
    const auto e = static_cast<int32_t>(in[i]);
    to[i] = e;
    least = std::min(least, e);
    greatest = std::max(greatest, e);
  }
  if (count == 0) return WideRange{};
  return WideRange{least, greatest, outside != 0};
}

// A C-contiguous int64 array as int32, with its least and greatest element;
// None when an element lies outside 32 bits (the package refuses the array
// then, in its own words).
py::object NarrowInt64(const WideArray &values) {
  IntArray out(std::vector<py::ssize_t>(values.shape(), values.shape() + values.ndim()));
  const int64_t *in = values.data();
  int32_t *to = out.mutable_data();
  const auto count = static_cast<size_t>(values.size());
  WideRange range;
  {
    py::gil_scoped_release release;
    range = NarrowWide(in, count, to);
  }
  if (range.outside) return py::none();
  return py::make_tuple(out, range.least, range.greatest);
}

// ---- Records from and to arrays ----

// A training set or codebook as plain C++ data, built or read without the GIL.
struct PlainRecord {
  int32_t count = 0;
  int32_t length = 0;
  int32_t blockX = 0;
  int32_t blockY = 0;
  int32_t maxValue = 0;
  int32_t bytesPerElement = 0;
  int32_t kind = NoFileType;
  std::vector<int32_t> vectors;
  std::vector<int32_t> freq;
  std::vector<std::string> names;
  std::string method;
};

// The shape and header of training data handed in from Python.
struct TrainingInput {
  const int32_t *vectors;
  const int32_t *freq;
  int32_t count;
  int32_t blockX;
  int32_t blockY;
  int32_t maxValue;
  int32_t bytesPerElement;
};

TrainingInput TrainingFrom(const IntArray &vectors, const IntArray &freq, int blockX, int blockY,
                           int maxValue, int bytesPerElement) {
  return {vectors.data(), freq.data(),    static_cast<int32_t>(vectors.shape(0)), blockX, blockY,
          maxValue,       bytesPerElement};
}

// The total of the frequencies, refused as the reader refuses it when a
// running sum leaves 32 bits.
int32_t TotalFrequency(const TrainingInput &input) {
  int64_t total = 0;
  for (int i = 0; i < input.count; ++i) {
    total += input.freq[i];
    if (total > INT32_MAX || total < INT32_MIN)
      Refuse("ERROR: Total frequency does not fit in 32 bits.\n");
  }
  return static_cast<int32_t>(total);
}

// The record ReadCodebook would make of the same data: the vectors, their
// frequencies and means, and the total.
void BuildTrainingSet(const TrainingInput &input, Codebook *set) {
  const int32_t total = TotalFrequency(input);
  CreateNewTrainingSet(set, input.count, input.blockX, input.blockY, input.bytesPerElement, 0,
                       input.maxValue, 0, "");
  const int length = VectorLength(set);
  for (int i = 0; i < input.count; ++i) {
    std::memcpy(set->Book[i].Vector, input.vectors + static_cast<int64_t>(i) * length,
                sizeof(int32_t) * static_cast<size_t>(length));
    set->Book[i].Freq = input.freq[i];
  }
  set->TotalFreq = total;
  CalculateVectorMeans(set);
}

// The header fields of that record alone, without its vectors: Book stays
// empty, CodebookSize and TotalFreq are those of the vectors.
void TrainingHeader(const TrainingInput &input, Codebook *header) {
  *header = Codebook{};
  SetVerString(header->VersionString, TrainingSetFile);
  header->BlockSizeX = input.blockX;
  header->BlockSizeY = input.blockY;
  header->CodebookSize = input.count;
  header->TotalFreq = TotalFrequency(input);
  header->BytesPerElement = input.bytesPerElement;
  header->MaxValue = input.maxValue;
}

// A codebook shaped like trainingSet holding the count vectors given.
void BuildCodebook(const int32_t *vectors, int32_t count, const Codebook *trainingSet,
                   Codebook *codebook) {
  CreateNewCodebook(codebook, count, trainingSet);
  const int length = VectorLength(trainingSet);
  for (int i = 0; i < count; ++i)
    std::memcpy(codebook->Book[i].Vector, vectors + static_cast<int64_t>(i) * length,
                sizeof(int32_t) * static_cast<size_t>(length));
  CalculateVectorMeans(codebook);
}

PlainRecord PlainFrom(const Codebook *record) {
  PlainRecord plain;
  plain.count = record->CodebookSize;
  plain.length = VectorLength(record);
  plain.blockX = record->BlockSizeX;
  plain.blockY = record->BlockSizeY;
  plain.maxValue = record->MaxValue;
  plain.bytesPerElement = record->BytesPerElement;
  plain.kind = RecognizeVersionstr(record->VersionString);
  plain.method = record->GenerationMethod;
  plain.vectors.resize(static_cast<size_t>(plain.count) * static_cast<size_t>(plain.length));
  plain.freq.resize(static_cast<size_t>(plain.count));
  plain.names.resize(static_cast<size_t>(plain.count));
  for (int i = 0; i < plain.count; ++i) {
    const BookNode &node = record->Book[i];
    std::memcpy(plain.vectors.data() + static_cast<size_t>(i) * plain.length, node.Vector,
                sizeof(int32_t) * static_cast<size_t>(plain.length));
    plain.freq[i] = node.Freq;
    if (node.Name != nullptr) plain.names[i] = node.Name;
  }
  return plain;
}

// The Python-side tuple of a record (the package turns it into its file object).
py::tuple TupleFrom(const PlainRecord &plain) {
  IntArray vectors({static_cast<py::ssize_t>(plain.count), static_cast<py::ssize_t>(plain.length)});
  if (!plain.vectors.empty())
    std::memcpy(vectors.mutable_data(), plain.vectors.data(),
                plain.vectors.size() * sizeof(int32_t));
  IntArray freq(static_cast<py::ssize_t>(plain.count));
  if (!plain.freq.empty())
    std::memcpy(freq.mutable_data(), plain.freq.data(), plain.freq.size() * sizeof(int32_t));
  py::list names;
  for (const std::string &name : plain.names) names.append(py::bytes(name));
  return py::make_tuple(vectors, freq, plain.blockX, plain.blockY, plain.maxValue,
                        plain.bytesPerElement, plain.kind, names, py::bytes(plain.method));
}

// ---- Files ----

py::tuple Read(const std::string &path) {
  PlainRecord plain = CallModules([&] {
    Codebook record;
    ReadCodebook(path.c_str(), &record);
    PlainRecord result = PlainFrom(&record);
    FreeCodebook(&record);
    return result;
  });
  return TupleFrom(plain);
}

void Write(const std::string &path, const IntArray &vectors, const IntArray &freq, int blockX,
           int blockY, int bytesPerElement, int maxValue, int kind,
           const std::vector<std::string> &names, const std::string &method, bool overwrite) {
  const TrainingInput input =
      TrainingFrom(vectors, freq, blockX, blockY, maxValue, bytesPerElement);
  CallModules([&] {
    Codebook record;
    CreateNewTrainingSet(&record, input.count, blockX, blockY, bytesPerElement, 0, maxValue, 0,
                         method.c_str());
    SetVerString(record.VersionString, kind);
    const int length = VectorLength(&record);
    for (int i = 0; i < input.count; ++i) {
      BookNode &node = record.Book[i];
      std::memcpy(node.Vector, input.vectors + static_cast<int64_t>(i) * length,
                  sizeof(int32_t) * static_cast<size_t>(length));
      node.Freq = input.freq[i];
      if (!names.empty() && !names[i].empty()) ChangeVectorName(&node, names[i].c_str());
    }
    CalculateVectorMeans(&record);
    WriteCodebook(path.c_str(), &record, overwrite ? 1 : 0);
    FreeCodebook(&record);
  });
}

// ---- Evaluation ----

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

std::mutex cacheLock;  // guards keptSet
KeptSet keptSet;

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

void ClearEvaluationCache() {
  KeptSet released;
  const std::lock_guard<std::mutex> hold(cacheLock);
  std::swap(released, keptSet);
}

int64_t ElementCount(const TrainingInput &input) {
  return static_cast<int64_t>(input.count) * input.blockX * input.blockY;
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

// What PreparedMeanError gives: where the fast path declines, the reference
// runs on a record of the kept training vectors made for this call.
double KeptMeanError(const KeptTrainingSet &kept, SearchScratch *scratch,
                     const Codebook *codebook) {
  const bool weighted = PreparedWeighted(&kept.set, codebook);
  int64_t total = 0;
  if (PreparedErrorTotal(&kept.set, scratch, codebook, weighted, &total))
    return PreparedMeanOfTotal(&kept.set, weighted, total);
  const Codebook &header = kept.header;
  const TrainingInput input{kept.vectors,     kept.freq,         header.CodebookSize,
                            header.BlockSizeX, header.BlockSizeY, header.MaxValue,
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
    struct Lease {
      KeptTrainingSet *kept;
      SearchScratch *scratch;
      bool keep;
      ~Lease() {
        if (keep) ReturnScratch(kept, *scratch);
      }
    } lease{kept, &scratch, spare};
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
  const bool reused = CallBeside([&] {
    if (kept != nullptr && kept->elements == ElementCount(input) &&
        std::memcmp(kept->vectors, input.vectors,
                    sizeof(VectorElement) * static_cast<size_t>(kept->elements)) == 0 &&
        PrepareKept(kept.get(), input))
      return true;
    kept = CopyTrainingVectors(input);
    (void)PrepareKept(kept.get(), input);
    kept->owned = true;
    return false;
  });
  const double error = EvaluateOnKept(kept.get(), code, size);
  // A new preparation is kept only once an evaluation on it has succeeded.
  if (!reused) KeepSet(std::move(kept));
  return error;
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
  const TrainingInput input{kept->vectors, trainingFreq.data(), count,          blockX,
                            blockY,        maxValue,            bytesPerElement};
  if (!CallBeside([&] { return PrepareKept(kept.get(), input); })) return py::none();
  return py::float_(EvaluateOnKept(kept.get(), code, size));
}

py::tuple Nearest(const IntArray &trainingVectors, int blockX, int blockY,
                  const IntArray &codevectors) {
  const int32_t count = static_cast<int32_t>(trainingVectors.shape(0));
  const int32_t *vectors = trainingVectors.data();
  const int32_t size = static_cast<int32_t>(codevectors.shape(0));
  const int32_t *code = codevectors.data();
  py::array_t<int32_t> index(count);
  py::array_t<int64_t> distance(count);
  int32_t *indexOut = index.mutable_data();
  int64_t *distanceOut = distance.mutable_data();
  CallBeside([&] {
    // The training vectors as they lie, frequencies 0 as in a new record:
    // one block each instead of one per vector, which the fast search reads
    // as it reads the record. The record is made only for the plain search.
    int32_t *freq = ALLOCATE_ARRAY(int32_t, count);
    std::fill(freq, freq + count, 0);
    const TrainingInput input{vectors, freq, count, blockX, blockY, 0, 4};
    Codebook header, codebook;
    TrainingHeader(input, &header);
    BuildCodebook(code, size, &header, &codebook);
    PreparedTrainingSet prepared;
    PrepareTrainingRows(&header, vectors, freq, &prepared);
    SearchScratch scratch;
    CreateSearchScratch(&prepared, size, &scratch);
    bool exact = PreparedNearest(&prepared, &scratch, &codebook, indexOut, distanceOut);
    FreeSearchScratch(&scratch);
    FreePreparedTrainingSet(&prepared);
    if (!exact) {
      Codebook trainingSet;
      CreateNewTrainingSet(&trainingSet, count, blockX, blockY, 4, 0, 0, 0, "");
      const int length = VectorLength(&trainingSet);
      for (int i = 0; i < count; ++i)
        std::memcpy(trainingSet.Book[i].Vector, vectors + static_cast<int64_t>(i) * length,
                    sizeof(int32_t) * static_cast<size_t>(length));
      // The plain search alone: a set without packing declines the fast one.
      NearestSearch search;
      search.TrainingSet = &trainingSet;
      exact = FindNearestCodevectors(&search, &codebook, indexOut, distanceOut);
      FreeCodebook(&trainingSet);
    }
    if (!exact) Refuse("ERROR: A squared distance does not fit in 64 bits.\n");
    FreeCodebook(&codebook);
    deallocate(freq);
  });
  return py::make_tuple(index, distance);
}

// ---- Random codebooks ----

// The draw parameters the prepared draws read from the parameter table.
void SetDrawParameterTable(int size, bool duplicates, bool wholeSpace) {
  SetValue_(ParamSize, size);
  SetValue_(ParamDuplicates, duplicates ? 1 : 0);
  SetValue_(ParamWholeSpace, wholeSpace ? 1 : 0);
}

// The tool's run from the seed on: the same checks, preparations and draws,
// so that the same seed gives the same codebooks.
struct DrawRun {
  Codebook trainingSet;
  Codebook codebook;
  PreparedDraw draw;
  bool wholeSpace = false;

  DrawRun(const TrainingInput &input, int size, int seed, bool duplicates, bool whole)
      : wholeSpace(whole) {
    SetDrawParameterTable(size, duplicates, whole);
    initrandom(seed);
    BuildTrainingSet(input, &trainingSet);
    CheckCodebookCanBeDrawn(&trainingSet);
    CreateNewCodebook(&codebook, size, &trainingSet);
    PrepareDraw(&trainingSet, size, duplicates, whole, &draw);
  }
  ~DrawRun() {
    FreePreparedDraw(&draw);
    FreeCodebook(&codebook);
    FreeCodebook(&trainingSet);
  }
  DrawRun(const DrawRun &) = delete;
  DrawRun &operator=(const DrawRun &) = delete;

  void Fill() {
    if (wholeSpace)
      DrawFullyRandomCodebook(&draw, &codebook);
    else
      DrawRandomCodebook(&draw, &codebook);
  }
};

// The codebooks of a draw run measured on the tool's workers, their errors
// handed back in order, as in the tool's loop; the workers stop on every way
// out, a module failure included.
struct MeasuredDraws {
  PreparedTrainingSet search;
  SearchScratch scratch;
  WorkerPool pool;
  CodebookQueue queue;

  MeasuredDraws(DrawRun *run, int size, int64_t count, int threads) {
    PrepareTrainingSet(&run->trainingSet, &search);
    CreateSearchScratch(&search, size, &scratch);
    StartWorkers(threads > 0 ? threads : RunThreads(), &pool);
    StartCodebookQueue(&pool, &search, &run->draw, &run->codebook, &scratch,
                       static_cast<int>(count), &queue);
  }
  ~MeasuredDraws() { StopWorkers(&pool); }
  MeasuredDraws(const MeasuredDraws &) = delete;
  MeasuredDraws &operator=(const MeasuredDraws &) = delete;

  double Next() { return NextCodebookError(&queue); }
  void Finish() {
    FreeCodebookQueue(&queue);
    StopWorkers(&pool);
    FreeSearchScratch(&scratch);
    FreePreparedTrainingSet(&search);
  }
};

py::array_t<double> RandomErrors(const IntArray &trainingVectors, const IntArray &trainingFreq,
                                 int blockX, int blockY, int maxValue, int bytesPerElement,
                                 int size, int64_t count, int seed, bool duplicates,
                                 bool wholeSpace, int threads) {
  const TrainingInput input =
      TrainingFrom(trainingVectors, trainingFreq, blockX, blockY, maxValue, bytesPerElement);
  py::array_t<double> errors(static_cast<py::ssize_t>(count));
  double *out = errors.mutable_data();
  InterruptPoll poll;
  CallModules([&] {
    DrawRun run(input, size, seed, duplicates, wholeSpace);
    if (count == 0) return;  // a queue without a limit would draw for ever
    MeasuredDraws draws(&run, size, count, threads);
    for (int64_t k = 0; k < count; ++k) {
      out[k] = draws.Next();
      if (poll.Interrupted()) break;
    }
    draws.Finish();
  });
  if (poll.interrupted()) throw py::error_already_set();
  return errors;
}

py::tuple RandomCodebook(const IntArray &trainingVectors, const IntArray &trainingFreq, int blockX,
                         int blockY, int maxValue, int bytesPerElement, int size, int seed,
                         bool duplicates, bool wholeSpace) {
  const TrainingInput input =
      TrainingFrom(trainingVectors, trainingFreq, blockX, blockY, maxValue, bytesPerElement);
  PlainRecord plain = CallModules([&] {
    DrawRun run(input, size, seed, duplicates, wholeSpace);
    run.Fill();
    return PlainFrom(&run.codebook);
  });
  return TupleFrom(plain);
}

// ---- Research: the best of many codebooks, the generalised Lloyd algorithm ----

// The draws of RandomErrors, keeping the codebook of the lowest error (the
// first of equal ones) as `vqtool best` does.
py::tuple Best(const IntArray &trainingVectors, const IntArray &trainingFreq, int blockX,
               int blockY, int maxValue, int bytesPerElement, int size, int64_t count, int seed,
               bool duplicates, bool wholeSpace, int threads) {
  const TrainingInput input =
      TrainingFrom(trainingVectors, trainingFreq, blockX, blockY, maxValue, bytesPerElement);
  py::array_t<double> errors(static_cast<py::ssize_t>(count));
  double *out = errors.mutable_data();
  InterruptPoll poll;
  PlainRecord plain = CallModules([&] {
    DrawRun run(input, size, seed, duplicates, wholeSpace);
    int first = 0, second = 0;
    getseeds2(&first, &second);
    MeasuredDraws draws(&run, size, count, threads);
    int64_t kept = 0;
    for (int64_t k = 0; k < count; ++k) {
      out[k] = draws.Next();
      // Strictly lower only: the first of equal codebooks stays.
      if (out[k] < out[kept]) kept = k;
      if (poll.Interrupted()) break;
    }
    draws.Finish();
    if (poll.interrupted()) return PlainRecord{};
    // The draws are a fixed function of the generator's state: the kept
    // codebook is drawn again from the same start.
    setrangen2(first, second);
    for (int64_t k = 0; k <= kept; ++k) run.Fill();
    return PlainFrom(&run.codebook);
  });
  if (poll.interrupted()) throw py::error_already_set();
  return py::make_tuple(TupleFrom(plain), errors);
}

// `vqtool refine`'s loop, one library iteration at a time, until the run is
// over, the limit (0: none) is reached or Ctrl-C is pressed. Returns the
// error of every iteration in errors.
void RunLloyd(const Codebook *trainingSet, Codebook *codebook, int32_t limit,
              std::vector<double> *errors, InterruptPoll *poll) {
  FastLloydRun run;
  StartFastLloyd(trainingSet, codebook, RunThreads(), &run);
  for (int32_t iteration = 1; limit == 0 || iteration <= limit; ++iteration) {
    double error = 0.0;
    const bool goOn = FastLloydIteration(&run, codebook, &error);
    errors->push_back(error);
    if (!goOn || poll->Interrupted()) break;
  }
  FreeFastLloyd(&run);
}

py::tuple Refine(const IntArray &trainingVectors, const IntArray &trainingFreq, int blockX,
                 int blockY, int maxValue, int bytesPerElement, const IntArray &codevectors,
                 int32_t iterations) {
  const TrainingInput input =
      TrainingFrom(trainingVectors, trainingFreq, blockX, blockY, maxValue, bytesPerElement);
  const int32_t size = static_cast<int32_t>(codevectors.shape(0));
  const int32_t *code = codevectors.data();
  InterruptPoll poll;
  std::vector<double> errors;
  PlainRecord plain = CallBeside([&] {
    Codebook trainingSet, codebook;
    BuildTrainingSet(input, &trainingSet);
    if (!FrequenciesAllowLloyd(&trainingSet))
      Refuse(
          "ERROR: The training set has a negative frequency, or a total frequency of 0 or "
          "above 2147483647: its centroids are undefined.\n");
    BuildCodebook(code, size, &trainingSet, &codebook);
    RunLloyd(&trainingSet, &codebook, iterations, &errors, &poll);
    PlainRecord result = PlainFrom(&codebook);
    FreeCodebook(&codebook);
    FreeCodebook(&trainingSet);
    return result;
  });
  if (poll.interrupted()) throw py::error_already_set();
  return py::make_tuple(TupleFrom(plain), py::array_t<double>(errors.size(), errors.data()));
}

// ---- Designing a codebook: k-means++ starts and random swap ----

void RefuseUnusableFrequencies(const Codebook *trainingSet) {
  if (!FrequenciesAllowLloyd(trainingSet))
    Refuse(
        "ERROR: The training set has a negative frequency, or a total frequency of 0 or "
        "above 2147483647: its centroids are undefined.\n");
}

// What `vqtool kmeanspp` does: the start and its error.
py::tuple KMeansPlusPlusStart(const IntArray &trainingVectors, const IntArray &trainingFreq,
                              int blockX, int blockY, int maxValue, int bytesPerElement, int size,
                              int seed, bool plain, int threads) {
  const TrainingInput input =
      TrainingFrom(trainingVectors, trainingFreq, blockX, blockY, maxValue, bytesPerElement);
  double error = 0.0;
  PlainRecord start = CallModules([&] {
    Codebook trainingSet, codebook;
    BuildTrainingSet(input, &trainingSet);
    RefuseUnusableFrequencies(&trainingSet);
    initrandom(seed);
    KMeansPlusPlusSettings settings{size, !plain, threads > 0 ? threads : RunThreads()};
    error = KMeansPlusPlus(&trainingSet, &settings, &codebook);
    PlainRecord result = PlainFrom(&codebook);
    FreeCodebook(&codebook);
    FreeCodebook(&trainingSet);
    return result;
  });
  return py::make_tuple(TupleFrom(start), error);
}

// Stops a swap run's workers on every way out, a module failure included.
struct SwapWorkersStopper {
  SwapRun *run;
  ~SwapWorkersStopper() { StopWorkers(&run->Lloyd.Pool); }
};

// What `vqtool swap` does, until trials (0: none) are made, seconds (0:
// none; neither: the default trials) have passed or Ctrl-C is pressed: the best codebook, its error, the
// trials made, the trials that lowered the error with their errors, and
// whether Ctrl-C ended it (its Python error is then cleared, for the
// package to raise KeyboardInterrupt with the result).
py::tuple Swap(const IntArray &trainingVectors, const IntArray &trainingFreq, int blockX,
               int blockY, int maxValue, int bytesPerElement, const IntArray &codevectors,
               int64_t trials, double seconds, int seed, int threads) {
  const TrainingInput input =
      TrainingFrom(trainingVectors, trainingFreq, blockX, blockY, maxValue, bytesPerElement);
  const int32_t size = static_cast<int32_t>(codevectors.shape(0));
  const int32_t *code = codevectors.data();
  InterruptPoll poll;
  double error = 0.0;
  int64_t made = 0;
  std::vector<int64_t> gainTrials;
  std::vector<double> gainErrors;
  PlainRecord best = CallModules([&] {
    Codebook trainingSet, codebook;
    BuildTrainingSet(input, &trainingSet);
    RefuseUnusableFrequencies(&trainingSet);
    BuildCodebook(code, size, &trainingSet, &codebook);
    initrandom(seed);
    SwapRun run;
    StartSwap(&trainingSet, &codebook, threads > 0 ? threads : RunThreads(), &run);
    const SwapWorkersStopper stopper{&run};
    // Without a limit of time the trials end the run, by default too.
    if (trials == 0 && seconds == 0.0) trials = DefaultSwapTrials;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (trials == 0 || run.Trials < trials) {
      if (SwapTrial(&run)) {
        gainTrials.push_back(run.Trials);
        gainErrors.push_back(run.BestError);
      }
      if (poll.Interrupted()) break;
      if (seconds > 0.0 && std::chrono::steady_clock::now() >= end) break;
    }
    error = run.BestError;
    made = run.Trials;
    PlainRecord result = PlainFrom(&run.Best);
    FreeSwap(&run);
    FreeCodebook(&codebook);
    FreeCodebook(&trainingSet);
    return result;
  });
  if (poll.interrupted()) PyErr_Clear();
  return py::make_tuple(TupleFrom(best), error, made,
                        py::array_t<int64_t>(gainTrials.size(), gainTrials.data()),
                        py::array_t<double>(gainErrors.size(), gainErrors.data()),
                        poll.interrupted());
}

// ---- Test hooks ----

py::tuple MemoryState() {
  struct Counts {
    uint32_t allocated, released;
    size_t live;
  };
  const Counts counts{std::atomic_ref<uint32_t>(_nallocated).load(),
                      std::atomic_ref<uint32_t>(_ndeallocated).load(), seams::LiveBlocks()};
  return py::make_tuple(counts.allocated, counts.released, counts.live);
}

void ClearCache() {
  py::gil_scoped_release release;
  ClearEvaluationCache();
}

void FailAllocationAfter(long skip) { seams::FailAllocationAfter(skip); }

// The Python exception for a failed call: the class by what failed, the text
// as the tools print it (without its surrounding line ends).
void RaiseFailure(const ModuleFailure &failure) {
  const std::string &text = failure.message;
  PyObject *type = PyExc_ValueError;
  if (failure.status == 1 || text.find("Out of memory") != std::string::npos)
    type = PyExc_MemoryError;
  else if (text.find("Cannot find the file") != std::string::npos)
    type = PyExc_FileNotFoundError;
  else if (text.find("File already exists") != std::string::npos)
    type = PyExc_FileExistsError;
  else if (text.find("Couldn't open the file") != std::string::npos ||
           text.find("Couldn't write") != std::string::npos)
    type = PyExc_OSError;
  else if (text.find("does not fit in 64 bits") != std::string::npos)
    type = PyExc_OverflowError;
  const size_t first = text.find_first_not_of('\n');
  const size_t last = text.find_last_not_of('\n');
  const std::string trimmed = first == std::string::npos ? std::string("ERROR: the call failed")
                                                         : text.substr(first, last - first + 1);
  PyErr_SetString(type, trimmed.c_str());
}

}  // namespace

PYBIND11_MODULE(_tarven, module) {
  module.doc() = "The native half of the tarven package; use the package itself.";
  py::register_exception_translator([](std::exception_ptr pointer) {
    try {
      if (pointer) std::rethrow_exception(pointer);
    } catch (const ModuleFailure &failure) {
      RaiseFailure(failure);
    }
  });
  module.def("narrow_int64", &NarrowInt64);
  module.def("stage_wide", &StageWide);
  module.def("mean_error_kept", &MeanErrorOfKept);
  module.def("read", &Read);
  module.def("write", &Write);
  module.def("mean_error", &MeanErrorOf);
  module.def("nearest", &Nearest);
  module.def("random_errors", &RandomErrors);
  module.def("random_codebook", &RandomCodebook);
  module.def("best", &Best);
  module.def("refine", &Refine);
  module.def("kmeanspp", &KMeansPlusPlusStart);
  module.def("swap", &Swap);
  module.def("clear_cache", &ClearCache);
  module.def("memory_state", &MemoryState);
  module.def("fail_allocation_after", &FailAllocationAfter);
}
