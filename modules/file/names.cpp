// File names: default extensions, comparison without case, base names.
#include "file.h"

#include <cctype>
#include <cstring>

int CheckFileName(char *name, const char *extension, size_t capacity) {
  const size_t length = std::strlen(name);
  size_t end = length;
  while (end > 0 && name[end - 1] != '.' && name[end - 1] != '/' && name[end - 1] != '\\') --end;
  // A dot in the last component (even a final one) is an extension.
  if (end > 0 && name[end - 1] == '.') return 0;
  const size_t extensionLength = std::strlen(extension);
  if (length + 1 + extensionLength + 1 > capacity) return -1;
  name[length] = '.';
  std::memcpy(name + length + 1, extension, extensionLength + 1);
  return 0;
}

int EqualFileNames(const char *a, const char *b) {
  for (;; ++a, ++b) {
    // toupper takes the byte as unsigned char: a negative char would be outside its domain.
    if (std::toupper(static_cast<unsigned char>(*a)) !=
        std::toupper(static_cast<unsigned char>(*b)))
      return 0;
    if (*a == '\0') return 1;
  }
}

void PickFileName(const char *source, char *destination, size_t capacity) {
  if (capacity == 0) return;
  size_t i = 0;
  for (; i + 1 < capacity && source[i] != '\0' && source[i] != '.'; ++i) destination[i] = source[i];
  destination[i] = '\0';
}
