// The text header of training-set, codebook and partitioning files.
#include "textheader.h"

#include <cstring>

#include "cb.h"
#include "file.h"
#include "interfc.h"

namespace {

// A bounded line as the standard line reader takes it: up to and including
// the first LF, at most TextLength characters. False when the file ends
// before any character.
bool ReadBoundedLine(std::FILE *file, char *text) {
  int count = 0;
  while (count < TextLength) {
    int c = std::getc(file);
    if (c == EOF) break;
    text[count++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  text[count] = '\0';
  return count > 0;
}

}  // namespace

void PrematureEndOfFile() { Fatal("ERROR: premature end of file\n"); }

int32_t ReadHeaderInteger(std::FILE *file, const char *field) {
  if (SkipWhiteSpace(file) == EOF) PrematureEndOfFile();
  int32_t value = 0;
  const ScanResult scan = ScanInteger(file, &value);
  if (scan == ScanOutOfRange) Fatal("ERROR: Header field %s does not fit in 32 bits.\n", field);
  if (scan == ScanNone) Fatal("ERROR: Header field %s is not an integer.\n", field);
  SkipWhiteSpace(file);
  return value;
}

void ReadHeaderText(std::FILE *file, char *text) {
  if (!ReadBoundedLine(file, text)) Fatal("ERROR: empty header (NULL)\n");
  const size_t length = std::strlen(text);
  if (length == 0) Fatal("ERROR: empty header (0x00)\n");
  if (text[length - 1] == '\n') text[length - 1] = '\0';
}

void ReadOptionalHeaderText(std::FILE *file, char *text) {
  const int next = std::getc(file);
  if (next != EOF) std::ungetc(next, file);
  if (next == '-')
    text[0] = '\0';
  else
    ReadHeaderText(file, text);
}

void SkipHeaderSeparator(std::FILE *file) {
  int c = std::getc(file);
  while (c == '-') c = std::getc(file);
}
