// The input is a training-set or codebook file. Reading it either ends in a
// fatal error or gives a record; the compact reader and the plain reader
// must end the same way, with the same messages, and hold the same vectors.
// A record that the current layout can carry is written back and must read
// back unchanged.
#include <cstring>
#include <functional>
#include <string>

#include "capture.h"
#include "cb.h"
#include "compact.h"
#include "harness.h"
#include "reader_forms.h"

namespace {

// What the writer can carry back to the reader: a version 2 line (its first
// digit) and a generation method short enough to keep its line end.
bool Rewritable(const Codebook &record) {
  const char *digit = std::strpbrk(record.VersionString, "0123456789");
  return digit != nullptr && *digit == '2' &&
         std::strlen(record.GenerationMethod) <= TextLength - 1;
}

// How one reader ended: whether it returned, its messages, and the
// contents it held, written out.
struct Outcome {
  bool returned = false;
  std::string out;
  std::string err;
  std::string contents;
};

void Put(std::string *text, int64_t value) {
  text->append(std::to_string(value));
  text->push_back(' ');
}

void PutHeader(std::string *text, const Codebook &h) {
  text->append(h.VersionString).append("|").append(h.GenerationMethod).append("|");
  for (int64_t v : {h.BlockSizeX, h.BlockSizeY, h.CodebookSize, h.TotalFreq, h.BytesPerElement,
                    h.SpareValue1, h.MaxValue, h.SpareValue2})
    Put(text, v);
}

// read(contents) reads the input, writes what it holds into contents and
// releases it.
Outcome Read(const std::function<void(std::string *)> &read) {
  Outcome o;
  RunResult run = RunCaptured([&] { o.returned = fuzz::Guarded([&] { read(&o.contents); }); });
  o.out = run.out;
  o.err = run.err;
  return o;
}

void PutRecords(std::string *text, const Codebook &r) {
  PutHeader(text, r);
  for (int i = 0; i < r.CodebookSize; ++i) {
    const BookNode &node = r.Book[i];
    text->append(node.Name != nullptr ? node.Name : "").append("|");
    Put(text, node.Freq);
    Put(text, node.VectorMean);
    for (int k = 0; k < VectorLength(&r); ++k) Put(text, node.Vector[k]);
  }
}

bool SameOutcome(const Outcome &a, const Outcome &b) {
  return a.returned == b.returned && a.out == b.out && a.err == b.err && a.contents == b.contents;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Initialize();
  static const std::string input = fuzz::ScratchPath("input.ts");
  static const std::string copy = fuzz::ScratchPath("copy.cb");
  fuzz::WriteScratchFile(input, data, size);

  const Outcome compact = Read([](std::string *text) {
    CompactSet set;
    ReadCompactSet(input.c_str(), &set);
    FUZZ_CHECK(set.Header.Book == nullptr && set.Count == set.Header.CodebookSize);
    PutHeader(text, set.Header);
    for (int i = 0; i < set.Count; ++i) {
      const char *name = CompactName(&set, i);
      text->append(name != nullptr ? name : "").append("|");
      Put(text, set.Freq[i]);
      Put(text, CompactMean(&set, i));
      for (int k = 0; k < set.Length; ++k) Put(text, CompactElement(&set, i, k));
    }
    FreeCompactSet(&set);
  });
  const Outcome plain = Read([](std::string *text) {
    Codebook record;
    PlainReadCodebook(input.c_str(), &record);
    PutRecords(text, record);
    FreeCodebook(&record);
  });
  FUZZ_CHECK(SameOutcome(compact, plain));

  const Outcome records = Read([&](std::string *text) {
    Codebook record;
    ReadCodebook(input.c_str(), &record);
    FUZZ_CHECK(record.AllocatedSize == record.CodebookSize);
    FUZZ_CHECK(record.BytesPerElement >= 1 && record.BytesPerElement <= 4);
    PutRecords(text, record);
    FreeCodebook(&record);
  });
  FUZZ_CHECK(SameOutcome(records, plain));

  // The writing back, apart: its second reading may say more of its file.
  bool rewriting = false;
  fuzz::Guarded([&] {
    Codebook record;
    ReadCodebook(input.c_str(), &record);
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
