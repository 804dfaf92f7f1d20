// from-csv: a training set (or, with --codebook, a codebook) of the vectors
// in a text file of one vector per line.
//
// A line holds numbers separated by commas or white space. Empty lines and
// lines beginning with "#" are skipped. A first line that is not all numbers
// is a header, and so is an all-number one under --header or, without
// --no-header, one that counts the columns (0, 1, 2, ... or 1, 2, 3, ...)
// above data lines of other values; the header is skipped wherever it comes
// again (files joined with cat). A header column named freq, frequency,
// count or weight is the frequency column; --freq makes the last column it.
// Numbers may be written in floating point when their value is whole
// (numpy's "%.18e"); a fraction is refused.
#include "vqtool.h"

#include <cstring>

#include "file.h"
#include "interfc.h"
#include "memctrl.h"

namespace {

// One line of the file, split into fields.
struct CsvLine {
  char *Text = nullptr;  // owned, the line without its end, NUL-terminated
  int64_t Length = 0;
  int64_t Capacity = 0;
  char **Fields = nullptr;  // owned, pointers into Text, each field NUL-terminated
  int64_t FieldCount = 0;
  int64_t FieldCapacity = 0;
};

struct CsvReader {
  std::FILE *File = nullptr;
  const char *Name = nullptr;
  long Line = 0;  // number of the line read last
  CsvLine Current;
};

enum NumberKind { WholeNumber, FractionNumber, NumberTooLarge, NotANumber };

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void FreeCsvLine(CsvLine *line) {
  deallocate(line->Text);
  deallocate(line->Fields);
  *line = CsvLine{};
}

// Reads the next line into Current; false at the end of the file.
bool ReadRawLine(CsvReader *reader) {
  CsvLine *line = &reader->Current;
  int c = getc(reader->File);
  if (c == EOF) return false;
  ++reader->Line;
  line->Length = 0;
  for (; c != '\n' && c != EOF; c = getc_unlocked(reader->File)) {
    if (line->Length + 1 >= line->Capacity) {
      line->Text = GrowArray(line->Text, line->Length, line->Capacity * 2);
      line->Capacity *= 2;
    }
    line->Text[line->Length++] = static_cast<char>(c);
  }
  line->Text[line->Length] = '\0';
  return true;
}

void AddField(CsvLine *line, char *field) {
  if (line->FieldCount == line->FieldCapacity) {
    line->Fields = GrowArray(line->Fields, line->FieldCount, line->FieldCapacity * 2);
    line->FieldCapacity *= 2;
  }
  line->Fields[line->FieldCount++] = field;
}

// Splits Text at commas, or at white space between fields; blanks around a
// field are cut off. A line of fields with a trailing comma ends in an
// empty field.
void SplitFields(CsvLine *line) {
  line->FieldCount = 0;
  char *c = line->Text;
  while (IsBlank(*c)) ++c;
  for (;;) {
    char *start = c;
    while (*c != '\0' && *c != ',' && !IsBlank(*c)) ++c;
    char *end = c;
    while (IsBlank(*c)) ++c;
    char separator = *c;
    *end = '\0';
    AddField(line, start);
    if (separator == '\0') return;
    if (separator == ',') {
      ++c;
      while (IsBlank(*c)) ++c;
    }
  }
}

// A number in decimal, optionally with a fraction and an exponent; whole
// when its exact value has no fraction. Digits are weighed exactly, so that
// "1.000000000000000000e+02" is 100 and "2.5" has a fraction.
NumberKind ParseNumber(const char *text, int64_t *value) {
  const char *c = text;
  bool negative = *c == '-';
  if (*c == '-' || *c == '+') ++c;
  constexpr int Kept = 30;  // more significant digits than any 32-bit value has
  char digits[Kept];
  int count = 0;      // significant digits kept, the first one not 0
  int64_t scale = 0;  // the value is digits x 10^scale
  bool anyDigit = false;
  bool droppedFraction = false;  // a digit other than 0 beyond those kept, after the point
  for (; IsDigit(*c); ++c) {
    anyDigit = true;
    if (count == 0 && *c == '0') continue;
    if (count < Kept)
      digits[count++] = *c;
    else
      ++scale;
  }
  if (*c == '.') {
    for (++c; IsDigit(*c); ++c) {
      anyDigit = true;
      if (count == 0 && *c == '0') {
        --scale;
      } else if (count < Kept) {
        digits[count++] = *c;
        --scale;
      } else if (*c != '0') {
        droppedFraction = true;
      }
    }
  }
  if (!anyDigit) return NotANumber;
  if (*c == 'e' || *c == 'E') {
    ++c;
    bool negativeExponent = *c == '-';
    if (*c == '-' || *c == '+') ++c;
    if (!IsDigit(*c)) return NotANumber;
    int64_t exponent = 0;
    for (; IsDigit(*c); ++c)
      if (exponent < 100000) exponent = exponent * 10 + (*c - '0');
    scale += negativeExponent ? -exponent : exponent;
  }
  if (*c != '\0') return NotANumber;
  while (count > 0 && digits[count - 1] == '0') {
    --count;
    ++scale;
  }
  *value = 0;
  if (count == 0) return WholeNumber;
  // Kept digits make at least 10^(count + scale - 1): beyond 10 places no
  // 32-bit value is left, whatever the fraction.
  if (count + scale > 10) return NumberTooLarge;
  if (scale < 0 || droppedFraction) return FractionNumber;
  int64_t magnitude = 0;
  for (int k = 0; k < count; ++k) magnitude = magnitude * 10 + (digits[k] - '0');
  for (int64_t k = 0; k < scale; ++k) magnitude *= 10;
  if (magnitude > int64_t{INT32_MAX} + (negative ? 1 : 0)) return NumberTooLarge;
  *value = negative ? -magnitude : magnitude;
  return WholeNumber;
}

// A field that is neither empty nor a number: the line is text, a header.
bool HasText(const CsvLine *line) {
  int64_t value = 0;
  for (int64_t f = 0; f < line->FieldCount; ++f)
    if (line->Fields[f][0] != '\0' && ParseNumber(line->Fields[f], &value) == NotANumber)
      return true;
  return false;
}

// pandas writes its index as a first column without a name.
void RefuseIndexColumn(const CsvReader *reader) {
  const CsvLine &line = reader->Current;
  if (line.FieldCount > 1 && line.Fields[0][0] == '\0')
    Fatal(
        "ERROR: %s, line %ld: the first column has no name, as pandas writes its index; "
        "write the file with index=False (df.to_csv(name, index=False)).\n",
        reader->Name, reader->Line);
}

// What the header says, once one was read.
struct CsvHeader {
  char *Text = nullptr;  // owned copy of the line as read, for its repeats
  int64_t Columns = 0;
  int64_t FreqColumn = -1;  // the column a name marks as the frequency, or -1
};

bool IsFrequencyName(const char *field) {
  char name[16];
  size_t length = std::strlen(field);
  if (length >= 2 && field[0] == '"' && field[length - 1] == '"') {
    ++field;
    length -= 2;
  }
  if (length >= sizeof name) return false;
  for (size_t k = 0; k < length; ++k)
    name[k] = static_cast<char>(field[k] >= 'A' && field[k] <= 'Z' ? field[k] + 32 : field[k]);
  name[length] = '\0';
  return std::strcmp(name, "freq") == 0 || std::strcmp(name, "frequency") == 0 ||
         std::strcmp(name, "count") == 0 || std::strcmp(name, "weight") == 0;
}

char *CopyText(const char *text, int64_t length) {
  char *copy = ALLOCATE_ARRAY(char, length + 1);
  std::memcpy(copy, text, static_cast<size_t>(length) + 1);
  return copy;
}

// Takes the current line, split, as the header; rawText is its text as read.
void TakeHeader(const CsvReader *reader, CsvHeader *header, const char *rawText) {
  header->Text = CopyText(rawText, static_cast<int64_t>(std::strlen(rawText)));
  const CsvLine &line = reader->Current;
  header->Columns = line.FieldCount;
  for (int64_t f = 0; f < line.FieldCount; ++f) {
    if (!IsFrequencyName(line.Fields[f])) continue;
    if (header->FreqColumn >= 0)
      Fatal("ERROR: %s, line %ld: columns %lld and %lld both name a frequency.\n", reader->Name,
            reader->Line, static_cast<long long>(header->FreqColumn + 1),
            static_cast<long long>(f + 1));
    header->FreqColumn = f;
  }
}

bool AllDigits(const char *text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (!IsDigit(*text)) return false;
  return true;
}

// A line of plain whole numbers that count the columns from 0 or from 1, as
// pandas names the columns of an array. Numbers in floating point are
// data: numpy writes them so, and no program writes a header so.
bool CountsColumns(const CsvLine *line) {
  int64_t first = -1;
  for (int64_t f = 0; f < line->FieldCount; ++f) {
    int64_t value = 0;
    if (!AllDigits(line->Fields[f]) || ParseNumber(line->Fields[f], &value) != WholeNumber)
      return false;
    if (f == 0) first = value;
    if ((first != 0 && first != 1) || value != first + f) return false;
  }
  return true;
}

// The numbers of a data line, whole and in 32 bits.
void ReadNumbers(const CsvReader *reader, int64_t *numbers) {
  const CsvLine &line = reader->Current;
  for (int64_t f = 0; f < line.FieldCount; ++f) {
    const char *field = line.Fields[f];
    const long long place = static_cast<long long>(f + 1);
    if (field[0] == '\0')
      Fatal("ERROR: %s, line %ld: field %lld is empty.\n", reader->Name, reader->Line, place);
    switch (ParseNumber(field, &numbers[f])) {
      case WholeNumber:
        break;
      case FractionNumber:
        Fatal(
            "ERROR: %s, line %ld: field %lld (%.40s) has a fraction; vectors are whole "
            "numbers: round them first, or write them so (numpy: fmt=\"%%d\").\n",
            reader->Name, reader->Line, place, field);
      case NumberTooLarge:
        Fatal("ERROR: %s, line %ld: field %lld does not fit in 32 bits.\n", reader->Name,
              reader->Line, place);
      case NotANumber:
        Fatal("ERROR: %s, line %ld: field %lld is not a whole number.\n", reader->Name,
              reader->Line, place);
    }
  }
}

// Where the vectors go, and the values the header of the output needs.
struct CsvVectors {
  VectorSet Set;
  bool Started = false;
  bool KeepAll = false;  // --codebook: every line a vector, in order
  long FirstLine = 0;
  int64_t Columns = 0;
  int64_t FreqColumn = -1;
  VectorElement Smallest = 0;
  VectorElement Largest = 0;
  VectorElement *Vector = nullptr;  // owned, scratch of one vector
  int64_t *Numbers = nullptr;       // owned, scratch of one line's numbers
};

void StartVectors(const CsvReader *reader, CsvVectors *vectors, int64_t freqColumn) {
  const int64_t columns = reader->Current.FieldCount;
  if (freqColumn >= columns || (freqColumn >= 0 && columns < 2))
    Fatal("ERROR: %s, line %ld: a line needs the elements and then the frequency.\n", reader->Name,
          reader->Line);
  vectors->Started = true;
  vectors->FirstLine = reader->Line;
  vectors->Columns = columns;
  vectors->FreqColumn = freqColumn;
  const int64_t length = columns - (freqColumn >= 0 ? 1 : 0);
  InitializeVectorSet(&vectors->Set, static_cast<int>(length));
  vectors->Vector = ALLOCATE_ARRAY(VectorElement, length);
  vectors->Numbers = ALLOCATE_ARRAY(int64_t, columns);
}

void AddVector(const CsvReader *reader, CsvVectors *vectors, const int64_t *numbers) {
  const bool first = vectors->Set.Count == 0;
  int64_t freq = 1;
  int length = 0;
  for (int64_t f = 0; f < vectors->Columns; ++f) {
    if (f == vectors->FreqColumn) {
      freq = numbers[f];
      continue;
    }
    VectorElement value = static_cast<VectorElement>(numbers[f]);
    if (first && length == 0) vectors->Smallest = vectors->Largest = value;
    if (value < vectors->Smallest) vectors->Smallest = value;
    if (value > vectors->Largest) vectors->Largest = value;
    vectors->Vector[length++] = value;
  }
  if (freq < 0)
    Fatal("ERROR: %s, line %ld: the frequency is negative (%lld).\n", reader->Name, reader->Line,
          static_cast<long long>(freq));
  if (vectors->KeepAll)
    (void)AppendToVectorSet(&vectors->Set, vectors->Vector, freq);
  else
    (void)AddToVectorSet(&vectors->Set, vectors->Vector, freq);
}

// Checks the current line against the first data line and adds it.
void TakeDataLine(CsvReader *reader, CsvVectors *vectors, int64_t freqColumn) {
  if (!vectors->Started) StartVectors(reader, vectors, freqColumn);
  if (reader->Current.FieldCount != vectors->Columns)
    Fatal("ERROR: %s, line %ld: %lld number(s), but line %ld has %lld.\n", reader->Name,
          reader->Line, static_cast<long long>(reader->Current.FieldCount), vectors->FirstLine,
          static_cast<long long>(vectors->Columns));
  ReadNumbers(reader, vectors->Numbers);
  AddVector(reader, vectors, vectors->Numbers);
}

enum HeaderRule { HeaderGuessed, HeaderDeclared, NoHeaderDeclared };

struct CsvOptions {
  HeaderRule Header = HeaderGuessed;
  bool FreqLast = false;  // --freq
};

// An all-number first line that may count the columns, held back until the
// next data line shows whether the data differ from it.
struct PendingLine {
  bool Held = false;
  long Line = 0;
  char *Text = nullptr;  // owned
  int64_t Length = 0;
};

int64_t FrequencyColumn(const CsvReader *reader, const CsvHeader *header, bool freqLast,
                        int64_t columns) {
  if (header->FreqColumn >= 0) {
    if (freqLast && header->FreqColumn != columns - 1)
      Fatal(
          "ERROR: %s: --freq takes the last column, but the header names column %lld "
          "as the frequency.\n",
          reader->Name, static_cast<long long>(header->FreqColumn + 1));
    return header->FreqColumn;
  }
  return freqLast ? columns - 1 : -1;
}

// Puts text back as the current line, numbered line, split.
void RestoreLine(CsvReader *reader, const char *text, int64_t length, long line) {
  CsvLine *current = &reader->Current;
  if (length + 1 > current->Capacity) {
    current->Text = GrowArray(current->Text, 0, length + 1);
    current->Capacity = length + 1;
  }
  std::memcpy(current->Text, text, static_cast<size_t>(length) + 1);
  current->Length = length;
  reader->Line = line;
  SplitFields(current);
}

// The data line now current, with the frequency column the header or
// --freq gives.
void TakeLine(CsvReader *reader, const CsvHeader *header, const CsvOptions *options,
              CsvVectors *vectors) {
  const int64_t columns = reader->Current.FieldCount;
  TakeDataLine(reader, vectors, FrequencyColumn(reader, header, options->FreqLast, columns));
}

// The first line that is neither empty nor a comment: a header, data, or a
// line that counts the columns, held back.
void TakeFirstLine(CsvReader *reader, const CsvOptions *options, CsvHeader *header,
                   PendingLine *pending, CsvVectors *vectors) {
  CsvLine *line = &reader->Current;
  char *raw = CopyText(line->Text, line->Length);
  SplitFields(line);
  RefuseIndexColumn(reader);
  if (options->Header == HeaderDeclared || (options->Header == HeaderGuessed && HasText(line))) {
    TakeHeader(reader, header, raw);
  } else if (options->Header == HeaderGuessed && CountsColumns(line)) {
    *pending = PendingLine{true, reader->Line, raw, line->Length};
    return;
  } else {
    TakeLine(reader, header, options, vectors);
  }
  deallocate(raw);
}

// The held line is a header when the current line, the next data line,
// differs from it; otherwise it is data. Leaves the current line as read.
void SettleHeldLine(CsvReader *reader, const CsvOptions *options, CsvHeader *header,
                    PendingLine *pending, CsvVectors *vectors, bool atEnd) {
  CsvLine *line = &reader->Current;
  const long here = reader->Line;
  const int64_t length = line->Length;
  char *raw = atEnd ? nullptr : CopyText(line->Text, length);
  bool differs = false;
  if (!atEnd) {
    SplitFields(line);
    const int64_t columns = line->FieldCount;
    RestoreLine(reader, pending->Text, pending->Length, pending->Line);
    // A header counts the columns of the data below it.
    differs = std::strcmp(raw, pending->Text) != 0 && columns == line->FieldCount;
  }
  RestoreLine(reader, pending->Text, pending->Length, pending->Line);
  if (differs) {
    ErrorMessage(
        "NOTE: %s, line %ld counts the columns; it is taken as a header (give "
        "--no-header if it is data).\n",
        reader->Name, pending->Line);
    TakeHeader(reader, header, pending->Text);
  } else {
    TakeLine(reader, header, options, vectors);
  }
  if (raw != nullptr) {
    RestoreLine(reader, raw, length, here);
    deallocate(raw);
  }
  deallocate(pending->Text);
  *pending = PendingLine{};
}

void ReadAllLines(CsvReader *reader, const CsvOptions *options, CsvVectors *vectors) {
  CsvHeader header;
  PendingLine pending;
  bool seenContent = false;
  while (ReadRawLine(reader)) {
    CsvLine *line = &reader->Current;
    const char *start = line->Text;
    while (IsBlank(*start)) ++start;
    if (*start == '\0' || *start == '#') continue;
    if (header.Text != nullptr && std::strcmp(line->Text, header.Text) == 0) continue;
    if (!seenContent) {
      seenContent = true;
      TakeFirstLine(reader, options, &header, &pending, vectors);
      continue;
    }
    if (pending.Held) {
      SettleHeldLine(reader, options, &header, &pending, vectors, false);
    } else {
      SplitFields(line);
    }
    TakeLine(reader, &header, options, vectors);
  }
  if (pending.Held) SettleHeldLine(reader, options, &header, &pending, vectors, true);
  deallocate(header.Text);
}

void OpenCsv(const char *name, CsvReader *reader) {
  reader->Name = name;
  if (std::strcmp(name, "-") == 0) {
    reader->Name = "standard input";
    reader->File = stdin;
    if (!NoteCompressedStream(stdin, reader->Name)) Fatal("ERROR: Cannot read standard input.\n");
  } else {
    reader->File = OpenFile(name, OpenForReading, 0);
  }
  reader->Current.Capacity = 256;
  reader->Current.Text = ALLOCATE_ARRAY(char, reader->Current.Capacity);
  reader->Current.FieldCapacity = 16;
  reader->Current.Fields = ALLOCATE_ARRAY(char *, reader->Current.FieldCapacity);
}

void CloseCsv(CsvReader *reader) {
  if (reader->File == stdin) {
    if (std::ferror(stdin)) Fatal("ERROR: Cannot read standard input.\n");
  } else {
    CloseFile(reader->File);
  }
  FreeCsvLine(&reader->Current);
}

}  // namespace

void FromCsvCommand(const VqtoolArguments *arguments) {
  const char *csvName = arguments->Positional[0];
  char output[FileNameCapacity];
  const bool codebook = arguments->CodebookOutput != 0;
  NameOutput(arguments->Positional[1], codebook ? "cb" : "ts", output);
  int32_t blockX = 0, blockY = 0;
  if (arguments->PositionalCount == 4) {
    blockX = ParseWholeNumber(arguments->Positional[2], "BX", 1, INT32_MAX);
    blockY = ParseWholeNumber(arguments->Positional[3], "BY", 1, INT32_MAX);
  }
  CheckOutputName(output, csvName, arguments->Overwrite);

  CsvOptions options;
  options.FreqLast = arguments->FreqColumn != 0;
  if (arguments->Header == 1) options.Header = HeaderDeclared;
  if (arguments->Header == 0) options.Header = NoHeaderDeclared;
  CsvReader reader;
  OpenCsv(csvName, &reader);
  CsvVectors vectors;
  vectors.KeepAll = codebook;
  ReadAllLines(&reader, &options, &vectors);
  CloseCsv(&reader);
  if (!vectors.Started) Fatal("ERROR: %s holds no vectors.\n", reader.Name);
  deallocate(vectors.Vector);
  deallocate(vectors.Numbers);

  const int length = vectors.Set.Length;
  if (blockX == 0) {
    blockX = length;
    blockY = 1;
  } else if (static_cast<int64_t>(blockX) * blockY != length) {
    Fatal("ERROR: The vectors of %s have %d elements, not %d x %d.\n", reader.Name, length, blockX,
          blockY);
  }
  const VectorElement largest = vectors.Largest;
  int64_t maxValue = largest > 0 ? largest : 0;
  if (arguments->MaxValue >= 0) {
    if (arguments->MaxValue < largest)
      Fatal("ERROR: --max=%lld is below the largest element (%d).\n",
            static_cast<long long>(arguments->MaxValue), largest);
    maxValue = arguments->MaxValue;
  }
  char method[TextBufferSize];
  DescribeSource(method, blockX, blockY, "vectors", reader.Name);
  Codebook result;
  VectorSetToTrainingSet(&vectors.Set, &result, blockX, blockY,
                         BytesForValues(vectors.Smallest, maxValue), static_cast<int>(maxValue),
                         method);
  if (codebook) SetVerString(result.VersionString, CodebookFile);
  FreeVectorSet(&vectors.Set);
  WriteCodebook(output, &result, arguments->Overwrite);
  FreeCodebook(&result);
}
