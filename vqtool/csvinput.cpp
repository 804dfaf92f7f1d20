// from-csv: a training set of the vectors in a text file of one vector per
// line, equal vectors merged.
//
// A line holds whole numbers separated by commas or white space. Empty
// lines and lines beginning with "#" are skipped, and so is a first line
// that begins with a letter (a header such as the one csv writes). With
// --freq the last number of a line is the frequency of its vector; without
// it every line counts once.
#include <cstring>

#include "file.h"
#include "interfc.h"
#include "memctrl.h"
#include "vqtool.h"

namespace {

struct CsvReader {
  std::FILE *File = nullptr;
  const char *Name = nullptr;
  long Line = 0;             // number of the line being read
  bool SeenContent = false;  // a header may only come first
  VectorElement *Numbers = nullptr;  // owned, the numbers of the line
  int64_t Count = 0;
  int64_t Capacity = 0;
};

enum LineKind { EndOfFile, SkippedLine, NumberLine };

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

int SkipBlanks(std::FILE *file, int c) {
  while (IsBlank(c)) c = getc(file);
  return c;
}

void SkipRestOfLine(std::FILE *file, int c) {
  while (c != '\n' && c != EOF) c = getc(file);
}

void Append(CsvReader *reader, int64_t value) {
  if (reader->Count == INT32_MAX)
    VqtoolFail("ERROR: %s, line %ld: more than %d numbers.\n", reader->Name, reader->Line,
               INT32_MAX);
  if (reader->Count == reader->Capacity) {
    int64_t capacity = reader->Capacity * 2;
    VectorElement *grown = ALLOCATE_ARRAY(VectorElement, capacity);
    std::memcpy(grown, reader->Numbers, static_cast<size_t>(reader->Count) * sizeof(VectorElement));
    deallocate(reader->Numbers);
    reader->Numbers = grown;
    reader->Capacity = capacity;
  }
  reader->Numbers[reader->Count++] = static_cast<VectorElement>(value);
}

// Reads one number starting at c; returns the character after it.
int ReadNumber(CsvReader *reader, int c) {
  const long long field = static_cast<long long>(reader->Count) + 1;
  if (c == ',' || c == '\n' || c == EOF)
    VqtoolFail("ERROR: %s, line %ld: field %lld is empty.\n", reader->Name, reader->Line, field);
  bool negative = c == '-';
  if (c == '-' || c == '+') c = getc(reader->File);
  if (!IsDigit(c))
    VqtoolFail("ERROR: %s, line %ld: field %lld is not a whole number.\n", reader->Name,
               reader->Line, field);
  int64_t value = 0;
  bool tooLarge = false;
  for (; IsDigit(c); c = getc(reader->File)) {
    if (!tooLarge) value = value * 10 + (c - '0');
    if (value > int64_t{INT32_MAX} + 1) tooLarge = true;
  }
  if (negative) value = -value;
  if (tooLarge || value > INT32_MAX || value < INT32_MIN)
    VqtoolFail("ERROR: %s, line %ld: field %lld does not fit in 32 bits.\n", reader->Name,
               reader->Line, field);
  Append(reader, value);
  return c;
}

LineKind ReadLine(CsvReader *reader) {
  int c = getc(reader->File);
  if (c == EOF) return EndOfFile;
  ++reader->Line;
  reader->Count = 0;
  c = SkipBlanks(reader->File, c);
  if (c == '\n' || c == EOF) return SkippedLine;
  if (c == '#' || (!reader->SeenContent && (IsLetter(c) || c == '"'))) {
    reader->SeenContent = true;
    SkipRestOfLine(reader->File, c);
    return SkippedLine;
  }
  reader->SeenContent = true;
  for (;;) {
    c = ReadNumber(reader, c);
    int after = SkipBlanks(reader->File, c);
    if (after == '\n' || after == EOF) return NumberLine;
    if (after == ',') {
      c = SkipBlanks(reader->File, getc(reader->File));
    } else if (after != c) {
      c = after;  // white space alone separates the numbers
    } else {
      VqtoolFail("ERROR: %s, line %ld: field %lld is not a whole number.\n", reader->Name,
                 reader->Line, static_cast<long long>(reader->Count));
    }
  }
}

}  // namespace

void FromCsvCommand(const VqtoolArguments *arguments) {
  CheckArguments(arguments, 2, 4, OptionOverwrite | OptionFreq | OptionMax);
  if (arguments->PositionalCount == 3) WrongArgumentCount(arguments);
  const char *csvName = arguments->Positional[0];
  const char *output = arguments->Positional[1];
  int32_t blockX = 0, blockY = 0;
  if (arguments->PositionalCount == 4) {
    blockX = ParseWholeNumber(arguments->Positional[2], "BX", 1, INT32_MAX);
    blockY = ParseWholeNumber(arguments->Positional[3], "BY", 1, INT32_MAX);
  }
  CheckOutputName(output, csvName, arguments->Overwrite);

  CsvReader reader;
  reader.Name = csvName;
  reader.File = OpenFile(csvName, OpenForReading, 0);
  reader.Capacity = 64;
  reader.Numbers = ALLOCATE_ARRAY(VectorElement, reader.Capacity);
  const int freqColumn = arguments->FreqColumn ? 1 : 0;
  VectorSet set;
  long firstLine = 0;
  int64_t firstCount = 0;
  VectorElement smallest = 0, largest = 0;
  for (LineKind kind; (kind = ReadLine(&reader)) != EndOfFile;) {
    if (kind == SkippedLine) continue;
    if (firstLine == 0) {
      if (reader.Count <= freqColumn)
        VqtoolFail("ERROR: %s, line %ld: with --freq a line needs the elements and then the "
                   "frequency.\n",
                   csvName, reader.Line);
      firstLine = reader.Line;
      firstCount = reader.Count;
      InitializeVectorSet(&set, static_cast<int>(reader.Count - freqColumn));
      smallest = largest = reader.Numbers[0];
    } else if (reader.Count != firstCount) {
      VqtoolFail("ERROR: %s, line %ld: %lld number(s), but line %ld has %lld.\n", csvName,
                 reader.Line, static_cast<long long>(reader.Count), firstLine,
                 static_cast<long long>(firstCount));
    }
    int64_t freq = 1;
    if (freqColumn) {
      freq = reader.Numbers[reader.Count - 1];
      if (freq < 0)
        VqtoolFail("ERROR: %s, line %ld: the frequency is negative (%lld).\n", csvName,
                   reader.Line, static_cast<long long>(freq));
    }
    for (int k = 0; k < set.Length; ++k) {
      if (reader.Numbers[k] < smallest) smallest = reader.Numbers[k];
      if (reader.Numbers[k] > largest) largest = reader.Numbers[k];
    }
    (void)AddToVectorSet(&set, reader.Numbers, freq);
  }
  CloseFile(reader.File);
  deallocate(reader.Numbers);
  if (firstLine == 0) VqtoolFail("ERROR: %s holds no vectors.\n", csvName);

  const int length = set.Length;
  if (blockX == 0) {
    blockX = length;
    blockY = 1;
  } else if (static_cast<int64_t>(blockX) * blockY != length) {
    VqtoolFail("ERROR: The vectors of %s have %d elements, not %d x %d.\n", csvName, length,
               blockX, blockY);
  }
  int64_t maxValue = largest > 0 ? largest : 0;
  if (arguments->MaxValue >= 0) {
    if (arguments->MaxValue < largest)
      VqtoolFail("ERROR: --max=%lld is below the largest element (%d).\n",
                 static_cast<long long>(arguments->MaxValue), largest);
    maxValue = arguments->MaxValue;
  }
  char method[TextBufferSize];
  DescribeSource(method, blockX, blockY, "vectors", csvName);
  Codebook trainingSet;
  VectorSetToTrainingSet(&set, &trainingSet, blockX, blockY, BytesForValues(smallest, maxValue),
                         static_cast<int>(maxValue), method);
  FreeVectorSet(&set);
  WriteCodebook(output, &trainingSet, arguments->Overwrite);
  FreeCodebook(&trainingSet);
}
