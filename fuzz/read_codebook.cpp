// The input is a training-set or codebook file. Reading it either ends in a
// fatal error or gives a record; a record that the current layout can carry
// is written back and must read back unchanged.
#include <cstring>
#include <string>

#include "cb.h"
#include "harness.h"

namespace {

bool SameNames(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

bool SameRecords(const Codebook &a, const Codebook &b) {
  if (std::strcmp(a.VersionString, b.VersionString) != 0 ||
      std::strcmp(a.GenerationMethod, b.GenerationMethod) != 0)
    return false;
  if (a.BlockSizeX != b.BlockSizeX || a.BlockSizeY != b.BlockSizeY ||
      a.CodebookSize != b.CodebookSize || a.TotalFreq != b.TotalFreq ||
      a.BytesPerElement != b.BytesPerElement || a.SpareValue1 != b.SpareValue1 ||
      a.MaxValue != b.MaxValue || a.SpareValue2 != b.SpareValue2)
    return false;
  const int length = VectorLength(&a);
  for (int i = 0; i < a.CodebookSize; ++i) {
    const BookNode &x = a.Book[i];
    const BookNode &y = b.Book[i];
    if (x.Freq != y.Freq || x.VectorMean != y.VectorMean || !SameNames(x.Name, y.Name))
      return false;
    if (CompareVectors(x.Vector, y.Vector, length) != 0) return false;
  }
  return true;
}

// What the writer can carry back to the reader: a version 2 line (its first
// digit) and a generation method short enough to keep its line end.
bool Rewritable(const Codebook &record) {
  const char *digit = std::strpbrk(record.VersionString, "0123456789");
  return digit != nullptr && *digit == '2' &&
         std::strlen(record.GenerationMethod) <= TextLength - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Initialize();
  static const std::string input = fuzz::ScratchPath("input.ts");
  static const std::string copy = fuzz::ScratchPath("copy.cb");
  fuzz::WriteScratchFile(input, data, size);

  bool rewriting = false;
  fuzz::Guarded([&] {
    Codebook record;
    ReadCodebook(input.c_str(), &record);
    FUZZ_CHECK(record.AllocatedSize == record.CodebookSize);
    FUZZ_CHECK(record.BytesPerElement >= 1 && record.BytesPerElement <= 4);
    if (Rewritable(record)) {
      rewriting = true;
      WriteCodebook(copy.c_str(), &record, 1);
      Codebook again;
      ReadCodebook(copy.c_str(), &again);
      FUZZ_CHECK(SameRecords(record, again));
      FreeCodebook(&again);
      rewriting = false;
    }
    FreeCodebook(&record);
  });
  // A record that was read and qualifies for the layout must never make the
  // writer or the second reading fail.
  FUZZ_CHECK(!rewriting);
  return 0;
}
