// The parameter-values record: the Value of every parameter whose SaveToFile
// is set, in table order, as 2-byte big-endian integers with nothing else.
#include "tarven.h"

#include <cstdio>

#include "file.h"

namespace {
constexpr int RecordValueWidth = 2;
}  // namespace

void WriteOptions(std::FILE *file) {
  for (int i = FirstParameter; i <= LastParameter; ++i)
    if (Parameter[i].SaveToFile) WriteIntegerToFile(file, Parameter[i].Value, RecordValueWidth);
}

void ReadOptions(std::FILE *file) {
  for (int i = FirstParameter; i <= LastParameter; ++i)
    if (Parameter[i].SaveToFile) Parameter[i].Value = ReadIntegerFromFile(file, RecordValueWidth);
}
