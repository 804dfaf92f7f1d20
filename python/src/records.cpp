// Arrays and records: numpy's arrays as the modules' records and back, and
// the files read and written through them.
#include "records.h"

#include <algorithm>
#include <cstring>

#include "calls.h"

namespace native {

// The loop has no early exit, which keeps it free of branches: elements outside 32 bits are still
// cast and written, so a caller must look at outside before it uses to, least or greatest. The
// buffer at to needs room for count elements.
WideRange NarrowWide(const int64_t *in, size_t count, int32_t *to) {
  uint64_t outside = 0;  // nonzero once an element lies outside 32 bits
  int32_t least = INT32_MAX, greatest = INT32_MIN;
  for (size_t i = 0; i < count; ++i) {
    // Adding 2^31 modulo 2^64 maps the int32 range onto 0 to 2^32 - 1, so the shift leaves zero
    // for exactly those values. 2147483647 becomes 4294967295 and shifts to 0; 2147483648 becomes
    // 4294967296 and shifts to 1; -2147483649 wraps to 2^64 - 1 and keeps high bits set.
    outside |= (static_cast<uint64_t>(in[i]) + (uint64_t{1} << 31)) >> 32;
    const auto e = static_cast<int32_t>(in[i]);
    to[i] = e;
    least = std::min(least, e);
    greatest = std::max(greatest, e);
  }
  // Without elements, least and greatest still hold their inverted starting values, so the default
  // range is returned instead.
  if (count == 0) return WideRange{};
  return WideRange{least, greatest, outside != 0};
}

// A C-contiguous int64 array as int32, with its least and greatest element;
// None when an element lies outside 32 bits (the package refuses the array
// then, in its own words).
py::object NarrowInt64(const WideArray &values) {
  // The result takes the input's shape whatever its number of dimensions. Both arrays are
  // C-contiguous, so one flat pass over size() elements pairs them up.
  IntArray out(std::vector<py::ssize_t>(values.shape(), values.shape() + values.ndim()));
  const int64_t *in = values.data();
  int32_t *to = out.mutable_data();
  const auto count = static_cast<size_t>(values.size());
  WideRange range;
  {
    // The pointers and the count were taken while the GIL was held; from here to the end of the
    // block only raw memory is touched.
    py::gil_scoped_release release;
    range = NarrowWide(in, count, to);
  }
  if (range.outside) return py::none();
  return py::make_tuple(out, range.least, range.greatest);
}

// The result borrows the arrays' memory, so both arrays must outlive it. The count is the first
// dimension of vectors, and freq must hold at least that many elements.
TrainingInput TrainingFrom(const IntArray &vectors, const IntArray &freq, int blockX, int blockY,
                           int maxValue, int bytesPerElement) {
  return {vectors.data(), freq.data(),    static_cast<int32_t>(vectors.shape(0)), blockX, blockY,
          maxValue,       bytesPerElement};
}

// The total of the frequencies, refused as the reader refuses it when a
// running sum leaves 32 bits.
int32_t TotalFrequency(const TrainingInput &input) {
  // The sum is kept in 64 bits and tested after each element, so it cannot overflow before the
  // test. Order matters once frequencies are negative: 2147483647, 1, -1 is refused at the second
  // element although the full total would fit.
  int64_t total = 0;
  for (int i = 0; i < input.count; ++i) {
    total += input.freq[i];
    if (total > INT32_MAX || total < INT32_MIN)
      Refuse(FailureBadContent, "ERROR: Total frequency does not fit in 32 bits.\n");
  }
  return static_cast<int32_t>(total);
}

// The record ReadCodebook would make of the same data: the vectors, their
// frequencies and means, and the total.
void BuildTrainingSet(const TrainingInput &input, Codebook *set) {
  // Totalled before the set is created, so that a refusal comes before there is any record to
  // release.
  const int32_t total = TotalFrequency(input);
  CreateNewTrainingSet(set, input.count, input.blockX, input.blockY, input.bytesPerElement, 0,
                       input.maxValue, 0, "");
  const int length = VectorLength(set);
  for (int i = 0; i < input.count; ++i) {
    // The vectors lie back to back in the input. With a length of 16, vector 3 starts at element
    // 48; the offset is computed in 64 bits because it can pass the int32 range.
    std::memcpy(set->Book[i].Vector, input.vectors + static_cast<int64_t>(i) * length,
                sizeof(int32_t) * static_cast<size_t>(length));
    set->Book[i].Freq = input.freq[i];
  }
  set->TotalFreq = total;
  // The means are computed from the vectors, so this has to follow the copying.
  CalculateVectorMeans(set);
}

// The header fields of that record alone, without its vectors: Book stays
// empty, CodebookSize and TotalFreq are those of the vectors.
void TrainingHeader(const TrainingInput &input, Codebook *header) {
  *header = Codebook{};
  // CreateNewTrainingSet is not called here, so the string that marks the record as a training set
  // has to be set separately.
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
  // The vector length is trainingSet's, so vectors must hold count rows of that length. The caller
  // releases the codebook with FreeCodebook.
  CreateNewCodebook(codebook, count, trainingSet);
  const int length = VectorLength(trainingSet);
  for (int i = 0; i < count; ++i)
    std::memcpy(codebook->Book[i].Vector, vectors + static_cast<int64_t>(i) * length,
                sizeof(int32_t) * static_cast<size_t>(length));
  CalculateVectorMeans(codebook);
}

// Copies everything into containers that own their memory, so the record can be freed as soon as
// this returns. No Python object is involved, so the GIL is not needed.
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
    // A vector without a name keeps the empty string, as a std::string must not be built from a
    // null pointer.
    if (node.Name != nullptr) plain.names[i] = node.Name;
  }
  return plain;
}

PlainRecord PlainFrom(const CompactSet *set) {
  PlainRecord plain;
  const Codebook &header = set->Header;
  plain.count = set->Count;
  plain.length = set->Length;
  plain.blockX = header.BlockSizeX;
  plain.blockY = header.BlockSizeY;
  plain.maxValue = header.MaxValue;
  plain.bytesPerElement = header.BytesPerElement;
  plain.kind = RecognizeVersionstr(header.VersionString);
  plain.method = header.GenerationMethod;
  plain.vectors.resize(static_cast<size_t>(plain.count) * static_cast<size_t>(plain.length));
  // The frequencies already lie in one array here, so they are copied in one go rather than node
  // by node.
  plain.freq.assign(set->Freq, set->Freq + plain.count);
  plain.names.resize(static_cast<size_t>(plain.count));
  for (int i = 0; i < plain.count; ++i) {
    // Vector i is unpacked straight into its own row of the result, which was sized above.
    CompactVector(set, i, plain.vectors.data() + static_cast<size_t>(i) * plain.length);
    if (const char *name = CompactName(set, i); name != nullptr) plain.names[i] = name;
  }
  return plain;
}

// The Python-side tuple of a record (the package turns it into its file object).
py::tuple TupleFrom(const PlainRecord &plain) {
  // From here on Python objects are created, so the caller must hold the GIL.
  IntArray vectors({static_cast<py::ssize_t>(plain.count), static_cast<py::ssize_t>(plain.length)});
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!plain.vectors.empty())
    std::memcpy(vectors.mutable_data(), plain.vectors.data(),
                plain.vectors.size() * sizeof(int32_t));
  IntArray freq(static_cast<py::ssize_t>(plain.count));
  if (!plain.freq.empty())
    std::memcpy(freq.mutable_data(), plain.freq.data(), plain.freq.size() * sizeof(int32_t));
  py::list names;
  // Names go out as bytes, so that text which is not valid UTF-8 passes through without being
  // decoded.
  for (const std::string &name : plain.names) names.append(py::bytes(name));
  // The fields are told apart by position alone, so a change of order or number here needs the
  // same change on the Python side.
  return py::make_tuple(vectors, freq, plain.blockX, plain.blockY, plain.maxValue,
                        plain.bytesPerElement, plain.kind, names, py::bytes(plain.method));
}

int64_t ElementCount(const TrainingInput &input) {
  // Widened before the first multiplication, so the whole product is computed in 64 bits: 100000
  // vectors of 256 x 256 give 6553600000.
  return static_cast<int64_t>(input.count) * input.blockX * input.blockY;
}

// ---- Files ----

py::tuple Read(const std::string &path) {
  PlainRecord plain = CallModules([&] {
    CompactSet set;
    ReadCompactSet(path.c_str(), &set);
    // The result holds its own copies, so the set can be freed before the Python tuple is made
    // from it.
    PlainRecord result = PlainFrom(&set);
    FreeCompactSet(&set);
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
    // The record was created as a training set; kind replaces that mark, so other kinds of file
    // are written through the same steps.
    SetVerString(record.VersionString, kind);
    const int length = VectorLength(&record);
    for (int i = 0; i < input.count; ++i) {
      BookNode &node = record.Book[i];
      std::memcpy(node.Vector, input.vectors + static_cast<int64_t>(i) * length,
                  sizeof(int32_t) * static_cast<size_t>(length));
      node.Freq = input.freq[i];
      // names is either empty, for no names at all, or must have an entry for every vector; an
      // empty entry sets no name.
      if (!names.empty() && !names[i].empty()) ChangeVectorName(&node, names[i].c_str());
    }
    CalculateVectorMeans(&record);
    WriteCodebook(path.c_str(), &record, overwrite ? 1 : 0);
    FreeCodebook(&record);
  });
}

}  // namespace native
