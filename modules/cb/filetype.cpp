// Recognising a file's kind from its first line, trying extensions in order.
#include "cb.h"

#include <cstring>

#include "cballoc.h"
#include "file.h"
#include "interfc.h"
#include "memctrl.h"

namespace {

// The FileType that the first line of an existing file names; 0 for a file
// that is missing, empty, a directory or of no known kind. Only a look: the
// messages about a file that cannot be read are its reader's.
int RecognizeFile(const char *name) {
  if (!ExistFile(name)) return NoFileType;
  std::FILE *file = OpenForLook(name);
  if (file == nullptr) return NoFileType;
  char line[TextBufferSize];
  bool read = std::fgets(line, sizeof line, file) != nullptr;
  CloseFile(file);
  return read ? RecognizeVersionstr(line) : NoFileType;
}

// The extension a digit of the priority order stands for, or null.
const char *ExtensionOfDigit(char digit) {
  switch (digit) {
    case '1':
      return "ts";
    case '2':
      return "cb";
    case '3':
      return "pa";
    default:
      return nullptr;
  }
}

}  // namespace

int DetermineCBFileTypeConsideringOrder(char *name, int order, size_t capacity) {
  int type = RecognizeFile(name);
  if (type != NoFileType) return type;

  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", order);
  // A candidate is the name, a dot and two letters; it is only ever copied
  // back into name, so it never needs more room than name has.
  size_t length = std::strlen(name);
  size_t room = length + 4 < capacity ? length + 4 : capacity;
  char *candidate = CB_ALLOCATE(char, static_cast<int64_t>(room));
  for (const char *digit = digits; *digit != '\0'; ++digit) {
    const char *extension = ExtensionOfDigit(*digit);
    if (extension == nullptr) {
      deallocate(candidate);
      Fatal("ERROR: invalid priority order in DetermineCBFileTypeConsideringOrder: %d\n", order);
    }
    if (length >= room) continue;  // name does not fit its own buffer
    std::memcpy(candidate, name, length + 1);
    if (CheckFileName(candidate, extension, room) != 0) continue;  // no room for the extension
    type = RecognizeFile(candidate);
    if (type != NoFileType) {
      std::memcpy(name, candidate, std::strlen(candidate) + 1);
      break;
    }
  }
  deallocate(candidate);
  return type;
}
