// The text that info, print and csv write for a file's vectors, made fast
// for large files: the duplicate count through a hash table, and every line
// built in memory and written in one call, in the bytes the plain printf
// forms give.
#include "vqtool.h"

#include <cstring>

#include "memctrl.h"

namespace {

// A line under construction; grown as needed.
struct LineBuffer {
  char *Text = nullptr;  // owned
  int64_t Length = 0;
  int64_t Capacity = 0;
};

void Reserve(LineBuffer *line, int64_t more) {
  if (line->Length + more <= line->Capacity) return;
  int64_t capacity = line->Capacity * 2 + more;
  line->Text = GrowArray(line->Text, line->Length, capacity);
  line->Capacity = capacity;
}

void AddText(LineBuffer *line, const char *text, int64_t length) {
  Reserve(line, length);
  std::memcpy(line->Text + line->Length, text, static_cast<size_t>(length));
  line->Length += length;
}

void AddChar(LineBuffer *line, char c) { AddText(line, &c, 1); }

// value as "%i" writes it; width pads it with spaces as "%-Ni" (left) or
// "%Ni" (right) do.
void AddInteger(LineBuffer *line, int32_t value, int width, bool left) {
  char digits[16];
  int count = 0;
  int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  if (value < 0) digits[count++] = '-';
  const int padding = width > count ? width - count : 0;
  Reserve(line, count + padding);
  if (!left)
    for (int k = 0; k < padding; ++k) line->Text[line->Length++] = ' ';
  while (count > 0) line->Text[line->Length++] = digits[--count];
  if (left)
    for (int k = 0; k < padding; ++k) line->Text[line->Length++] = ' ';
}

void AddString(LineBuffer *line, const char *text) {
  AddText(line, text, static_cast<int64_t>(std::strlen(text)));
}

void Flush(LineBuffer *line, std::FILE *stream) {
  if (line->Length > 0) std::fwrite(line->Text, 1, static_cast<size_t>(line->Length), stream);
  line->Length = 0;
}

// A CSV field is quoted when it holds a comma, a quote or a line end, or
// begins or ends with a space; quotes inside are doubled.
void AddCsvText(LineBuffer *line, const char *text) {
  size_t length = std::strlen(text);
  bool quote = std::strpbrk(text, ",\"\r\n") != nullptr ||
               (length > 0 && (text[0] == ' ' || text[length - 1] == ' '));
  if (!quote) {
    AddString(line, text);
    return;
  }
  AddChar(line, '"');
  for (const char *c = text; *c != '\0'; ++c) {
    if (*c == '"') AddChar(line, '"');
    AddChar(line, *c);
  }
  AddChar(line, '"');
}

// Lines are gathered up to this many bytes before each write.
constexpr int64_t FlushBytes = 1 << 16;

}  // namespace

int CountDuplicateVectors(const Codebook *codebook) {
  VectorSet set;
  InitializeVectorSet(&set, VectorLength(codebook));
  for (int i = 0; i < codebook->CodebookSize; ++i)
    (void)AddToVectorSet(&set, codebook->Book[i].Vector, 0);
  const int duplicates = codebook->CodebookSize - set.Count;
  FreeVectorSet(&set);
  return duplicates;
}

void WriteListing(std::FILE *stream, const Codebook *codebook) {
  std::fprintf(stream, "Codebook generated: %s\n", codebook->GenerationMethod);
  std::fprintf(stream, "Vectors=%i, Totalfreq=%i \n", codebook->CodebookSize, codebook->TotalFreq);
  const int length = VectorLength(codebook);
  LineBuffer line;
  Reserve(&line, FlushBytes + 64);
  for (int i = 0; i < codebook->CodebookSize; ++i) {
    const BookNode &node = codebook->Book[i];
    AddInteger(&line, i, 3, true);
    AddString(&line, ": (f=");
    AddInteger(&line, node.Freq, 3, true);
    AddString(&line, ", vm=");
    AddInteger(&line, node.VectorMean, 3, true);
    AddString(&line, ")  ");
    for (int k = 0; k < length; ++k) {
      AddInteger(&line, node.Vector[k], 3, false);
      AddChar(&line, ' ');
    }
    AddChar(&line, '\n');
    if (line.Length >= FlushBytes) Flush(&line, stream);
  }
  Flush(&line, stream);
  deallocate(line.Text);
}

void WriteCsv(std::FILE *stream, const Codebook *codebook) {
  const int length = VectorLength(codebook);
  bool names = false;
  for (int i = 0; i < codebook->CodebookSize; ++i)
    if (codebook->Book[i].Name != nullptr) names = true;
  LineBuffer line;
  Reserve(&line, FlushBytes + 64);
  for (int k = 0; k < length; ++k) {
    AddChar(&line, 'e');
    AddInteger(&line, k + 1, 0, false);
    AddChar(&line, ',');
  }
  AddString(&line, names ? "freq,name\n" : "freq\n");
  for (int i = 0; i < codebook->CodebookSize; ++i) {
    const BookNode &node = codebook->Book[i];
    for (int k = 0; k < length; ++k) {
      AddInteger(&line, node.Vector[k], 0, false);
      AddChar(&line, ',');
    }
    AddInteger(&line, node.Freq, 0, false);
    if (names) {
      AddChar(&line, ',');
      if (node.Name != nullptr) AddCsvText(&line, node.Name);
    }
    AddChar(&line, '\n');
    if (line.Length >= FlushBytes) Flush(&line, stream);
  }
  Flush(&line, stream);
  deallocate(line.Text);
}
